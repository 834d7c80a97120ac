// Cost of moving one 1,024-sample block through the shared-memory ring (one
// producer write plus one consumer read) against the floor for the same data
// movement: two plain memcpy of 1,024 samples. Target: ring pair <= 3x memcpy.
//
//   build/release/bench/ring_bench
//
// BM_RingVsMemcpy times both in the same loop, interleaved, and reports
// ring_ns, memcpy_ns and their ratio as counters. It reads the thread's CPU
// clock, so time spent preempted on a busy machine does not count.

#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio_ring/buffer.hpp"

namespace {

constexpr std::size_t kBlock = 1024;

using audio_ring::buffer::SharedMemoryRingBuffer;

SharedMemoryRingBuffer make_ring() {
  const std::string name = "/kestrella_ring_bench_" + std::to_string(::getpid());
  auto ring = SharedMemoryRingBuffer::create(name);
  if (!ring) {
    std::fprintf(stderr, "cannot create ring: %s\n", ring.error().to_string().c_str());
    std::abort();
  }
  return std::move(*ring);
}

std::vector<float> test_signal() {
  std::vector<float> samples(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) samples[i] = static_cast<float>(i) * 0.001f;
  return samples;
}

void BM_RingWriteRead(benchmark::State& state) {
  auto ring = make_ring();
  auto producer = ring.producer();
  auto consumer = ring.consumer();
  const auto input = test_signal();
  std::vector<float> output(kBlock);
  for (auto _ : state) {
    benchmark::DoNotOptimize(producer.write(input));
    benchmark::DoNotOptimize(consumer.read(output));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock * sizeof(float)));
}
BENCHMARK(BM_RingWriteRead);

void BM_MemcpyPair(benchmark::State& state) {
  const auto input = test_signal();
  std::vector<float> middle(kBlock);
  std::vector<float> output(kBlock);
  for (auto _ : state) {
    std::memcpy(middle.data(), input.data(), kBlock * sizeof(float));
    benchmark::ClobberMemory();
    std::memcpy(output.data(), middle.data(), kBlock * sizeof(float));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock * sizeof(float)));
}
BENCHMARK(BM_MemcpyPair);

// CPU time consumed by the calling thread.
struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  static std::chrono::nanoseconds now() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
};

// Both in one run, in batches so the clock reads cost little per pair.
void BM_RingVsMemcpy(benchmark::State& state) {
  constexpr int kBatch = 256;
  using Clock = ThreadCpuClock;
  auto ring = make_ring();
  auto producer = ring.producer();
  auto consumer = ring.consumer();
  const auto input = test_signal();
  std::vector<float> middle(kBlock);
  std::vector<float> output(kBlock);
  Clock::duration ring_time{};
  Clock::duration memcpy_time{};
  std::int64_t pairs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(producer.write(input));
      benchmark::DoNotOptimize(consumer.read(output));
      benchmark::ClobberMemory();
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      std::memcpy(middle.data(), input.data(), kBlock * sizeof(float));
      benchmark::ClobberMemory();
      std::memcpy(output.data(), middle.data(), kBlock * sizeof(float));
      benchmark::ClobberMemory();
    }
    const auto t2 = Clock::now();
    ring_time += t1 - t0;
    memcpy_time += t2 - t1;
    pairs += kBatch;
  }
  const double ring_ns = std::chrono::duration<double, std::nano>(ring_time).count() / static_cast<double>(pairs);
  const double memcpy_ns = std::chrono::duration<double, std::nano>(memcpy_time).count() / static_cast<double>(pairs);
  state.counters["ring_ns"] = ring_ns;
  state.counters["memcpy_ns"] = memcpy_ns;
  state.counters["ratio"] = ring_ns / memcpy_ns;
}
BENCHMARK(BM_RingVsMemcpy);

}  // namespace

BENCHMARK_MAIN();

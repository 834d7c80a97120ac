// Cost of the plug-in's real-time IO path: ProcessOutput for one client at
// 512 frames stereo with a non-unity gain from the settings cache (with
// ordinary samples, with an application's denormal tail, and with ordinary
// numbers as quiet as that tail, which the tail must cost the same as), WriteMix into an attached ring whose consumer
// is ready, and a whole device cycle with 1, 8 and 32 clients (N × ProcessOutput + WriteMix), reported as a share of
// the 10.67 ms period of 512 frames at 48 kHz. Target: below 1 %.
//
// ProcessOutput scales the buffer in place, so each iteration first refills
// it from the source, as the host does every cycle (a 4 KB copy, part of
// each figure); scaling the same buffer again and again would decay it into
// denormals and measure those instead.

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio_ring/buffer.hpp"
#include "kestrella_core/app_settings.hpp"
#include "kestrella_driver/plugin/interface.hpp"
#include "kestrella_driver/plugin/state/plugin_state.hpp"
#include "kestrella_driver/plugin/state/ring_buffer.hpp"
#include "kestrella_driver/plugin/state/timing.hpp"

namespace {

namespace state = kestrella_driver::plugin::state;
using kestrella_driver::plugin::interface::AudioServerPlugInInterface;

constexpr UInt32 FRAMES = 512;
constexpr UInt32 CHANNELS = 2;
constexpr double PERIOD_NS = 10'666'666.0;
constexpr UInt32 MAX_CLIENTS = 32;

struct Rig {
  std::string ring_name = "/kestrella_driver_bench_" + std::to_string(getpid());
  std::optional<audio_ring::buffer::SharedMemoryRingBuffer> ring;

  Rig() {
    state::timing::FORMAT_STATE.set_timebase(1, 1);
    auto created = audio_ring::buffer::SharedMemoryRingBuffer::create(ring_name);
    if (created) {
      ring.emplace(std::move(*created));
      ring->set_consumer_ready(true);
      state::ring_buffer::attach_ring_buffer_named(std::uint32_t(getpid()), ring_name);
    }
    for (UInt32 c = 1; c <= MAX_CLIENTS; ++c) {
      const pid_t pid = pid_t(5000 + c);
      AudioServerPlugInClientInfo info{c, pid, 1, nullptr};
      AudioServerPlugInInterface::add_device_client_impl(nullptr, 2, &info);
      kestrella_core::AppSettings settings;
      settings.gain = 0.5f + 0.05f * float(c % 16);
      state::settings_cache().insert(std::uint32_t(pid), settings);
    }
    // Get past the diagnostic notes of the first calls.
    std::vector<float> buffer(FRAMES * CHANNELS, 0.1f);
    for (int i = 0; i < 8; ++i) {
      process(1, buffer.data());
      write(buffer.data());
    }
  }
  ~Rig() { state::ring_buffer::detach_ring_buffer(); }

  static OSStatus process(UInt32 client, float* buffer) {
    return AudioServerPlugInInterface::do_io_operation_impl(
        nullptr, 2, 4, client, kAudioServerPlugInIOOperationProcessOutput, FRAMES, nullptr, buffer, nullptr);
  }
  static OSStatus write(float* buffer) {
    return AudioServerPlugInInterface::do_io_operation_impl(nullptr, 2, 4, 1, kAudioServerPlugInIOOperationWriteMix,
                                                            FRAMES, nullptr, buffer, nullptr);
  }
  // Keeps the ring from filling up (the daemon's side, not measured work of
  // the plug-in, but cheap: two stores).
  void drain() {
    if (ring) ring->consumer().drain();
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

std::vector<float> signal(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.25f * float(int(i % 97) - 48) / 48.0f;
  return v;
}

// The tail of a fade: every sample a denormal.
std::vector<float> denormal_tail(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = std::numeric_limits<float>::denorm_min() * float(1 + i % 1000) * (i % 2 == 0 ? 1.0f : -1.0f);
  }
  return v;
}

// The same pattern just above the denormal range: ordinary numbers that are
// as quiet as the tail. Both fall below the activity threshold, so the
// activity check reads its whole window for either (a loud buffer ends it at
// the first sample); this is the figure the denormal tail must match.
std::vector<float> quiet_normal(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = std::numeric_limits<float>::min() * float(1 + i % 1000) * (i % 2 == 0 ? 1.0f : -1.0f);
  }
  return v;
}

void process_output_one_client(benchmark::State& state, const std::vector<float>& source) {
  Rig& r = rig();
  std::vector<float> buffer(source.size());
  for (auto _ : state) {
    std::memcpy(buffer.data(), source.data(), source.size() * sizeof(float));
    benchmark::DoNotOptimize(r.process(1, buffer.data()));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * FRAMES * CHANNELS);
}

void BM_ProcessOutputOneClient(benchmark::State& state) { process_output_one_client(state, signal(FRAMES * CHANNELS)); }
BENCHMARK(BM_ProcessOutputOneClient);

void BM_ProcessOutputOneClientDenormalInput(benchmark::State& state) {
  process_output_one_client(state, denormal_tail(FRAMES * CHANNELS));
}
BENCHMARK(BM_ProcessOutputOneClientDenormalInput);

void BM_ProcessOutputOneClientQuietInput(benchmark::State& state) {
  process_output_one_client(state, quiet_normal(FRAMES * CHANNELS));
}
BENCHMARK(BM_ProcessOutputOneClientQuietInput);

void BM_WriteMixIntoRing(benchmark::State& state) {
  Rig& r = rig();
  auto buffer = signal(FRAMES * CHANNELS);
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.write(buffer.data()));
    r.drain();
  }
  state.SetItemsProcessed(state.iterations() * FRAMES * CHANNELS);
}
BENCHMARK(BM_WriteMixIntoRing);

void BM_DeviceCycle(benchmark::State& state) {
  Rig& r = rig();
  const auto clients = UInt32(state.range(0));
  const auto source = signal(FRAMES * CHANNELS);
  std::vector<std::vector<float>> buffers(clients, source);
  std::vector<float> mix(FRAMES * CHANNELS);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (UInt32 c = 0; c < clients; ++c) {
      std::memcpy(buffers[c].data(), source.data(), source.size() * sizeof(float));
      benchmark::DoNotOptimize(r.process(c + 1, buffers[c].data()));
    }
    benchmark::DoNotOptimize(r.write(mix.data()));
    r.drain();
    benchmark::ClobberMemory();
  }
  // The share of one 10.67 ms period this cycle costs, in percent.
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  state.counters["pct_of_period"] = ns / double(state.iterations()) / PERIOD_NS * 100.0;
}
BENCHMARK(BM_DeviceCycle)->Arg(1)->Arg(8)->Arg(32)->ArgNames({"clients"});

}  // namespace

BENCHMARK_MAIN();

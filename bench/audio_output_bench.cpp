// One call of the daemon's audio-queue output callback: a 1024-frame stereo
// buffer read from the shared-memory ring, with the peak scan and the
// counters, against a queue whose enqueue does nothing.

#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio_ring/buffer.hpp"
#include "kestrella_daemon/audio_output.hpp"

namespace {

using namespace kestrella_daemon::audio_output;

OSStatus no_enqueue(AudioQueueRef, AudioQueueBufferRef, UInt32, const AudioStreamPacketDescription*) { return 0; }

void BM_OutputCallback(benchmark::State& state) {
  const bool fed = state.range(0) != 0;
  auto ring =
      audio_ring::buffer::SharedMemoryRingBuffer::create("/kestrella_audio_bench_" + std::to_string(::getpid()));
  if (!ring) {
    state.SkipWithError("ring creation failed");
    return;
  }
  CallbackContext context(std::make_shared<std::atomic<bool>>(false), ring->consumer(), 48000, 2, false);
  context.enqueue = &no_enqueue;
  context.prebuffer_done = true;
  std::vector<float> storage(2048);
  AudioQueueBuffer buffer{8192, storage.data(), 0, nullptr, 0, nullptr, 0};
  std::vector<float> chunk(2048, 0.25f);
  auto producer = ring->producer();
  for (auto _ : state) {
    if (fed) {
      state.PauseTiming();
      producer.write(chunk);
      state.ResumeTiming();
    }
    audio_queue_output_callback(&context, nullptr, &buffer);
    benchmark::DoNotOptimize(storage.data());
    // Keep the diagnostics queue from filling (its consumer is a thread).
    while (context.events.pop()) {
    }
  }
  // A 1024-frame buffer is due every 21.33 ms at 48 kHz: compare the time
  // per iteration with that period.
}
BENCHMARK(BM_OutputCallback)->Arg(1)->Arg(0)->ArgNames({"fed"});

}  // namespace

BENCHMARK_MAIN();

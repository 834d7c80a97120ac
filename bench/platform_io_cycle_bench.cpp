// Cost of one IO cycle of the platform's audio host against the pass-through
// plug-in: 8 clients at 512 frames / 48 kHz (fill each client's buffer, the
// plug-in's ProcessOutput per client, mix, WriteMix, the owner's mix
// callback). Reported as a share of the 10.67 ms period; the target is < 2 %.

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "kestrella_testing/build_tree.hpp"
#include "platform_audio_util/capture_buffer.hpp"
#include "platform_audio_util/tone.hpp"
#include "platform_plugin_host/plugin_bundle.hpp"
#include "platform_plugin_host/plugin_device_io.hpp"

namespace {

namespace ph = platform::plugin_host;
namespace au = platform::audio_util;

// One client's source: a second of pre-rendered tone read out like a ring.
struct Source {
  std::vector<float> table;
  std::size_t pos = 0;
  void fill(float* out, UInt32 frames) {
    std::size_t done = 0;
    while (done < frames) {
      const std::size_t n = std::min<std::size_t>(frames - done, table.size() / 2 - pos);
      std::memcpy(out + done * 2, table.data() + pos * 2, n * 2 * sizeof(float));
      done += n;
      pos = (pos + n) % (table.size() / 2);
    }
  }
};

void BM_PluginIoCycle(benchmark::State& state) {
  const auto clients = UInt32(state.range(0));
  auto bundle = ph::PluginBundle::load(kestrella_testing::build_tree_path(PLATFORM_PASSTHROUGH_DRIVER_DIR));
  if (!bundle) {
    state.SkipWithError(bundle.error().message.c_str());
    return;
  }
  (*bundle)->initialize(nullptr);
  au::CaptureBuffer hardware(2, 48000, 48000);
  auto io = ph::PluginDeviceIo::create(
      **bundle, {.device = 2,
                 .frames_per_cycle = 512,
                 .on_mix = [&](const float* mix, UInt32 frames,
                               const AudioServerPlugInIOCycleInfo&) { hardware.write(mix, frames); },
                 .manual_clock = true});
  if (!io) {
    state.SkipWithError(io.error().message.c_str());
    return;
  }
  std::vector<std::unique_ptr<Source>> sources;
  for (UInt32 id = 1; id <= clients; ++id) {
    auto src = std::make_unique<Source>();
    src->table.resize(48000 * 2);
    au::ToneGenerator(110.0 * id, 0.1, 48000, 2).generate(src->table.data(), 48000);
    Source* s = src.get();
    sources.push_back(std::move(src));
    (*io)->add_client({.client_id = id, .pid = pid_t(1000 + id), .bundle_id = "bench.client"},
                      [s](float* out, UInt32 frames) { s->fill(out, frames); });
    (*io)->start(id);
  }

  const double period_ns = 512.0 * 1e9 / 48000.0;
  Float64 sample_time = 0;
  std::int64_t total_ns = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    (*io)->run_cycle(sample_time, 0);
    total_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    sample_time += 512;
  }
  state.counters["period_pct"] = double(total_ns) / double(state.iterations()) / period_ns * 100.0;
  state.counters["frames"] = 512;
  for (UInt32 id = 1; id <= clients; ++id) (*io)->remove_client(id);
}

}  // namespace

BENCHMARK(BM_PluginIoCycle)->Arg(1)->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

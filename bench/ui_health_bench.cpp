// The interface's health monitor:
//   BM_UiHeartbeatCheck/apps:500/matching:1   one heartbeat of 500
//       applications checked against a local list that matches it (the
//       usual case: build the local list, sort, compare): p50 and p99 in µs
//   BM_UiHeartbeatCheck/apps:500/matching:0   the same with every gain
//       differing, so the warning text is built too (its line is dropped)
//
//   build/release/bench/ui_health_bench

#include <algorithm>
#include <bit>
#include <chrono>
#include <memory>
#include <vector>

#include <QGuiApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "bench_stats.hpp"
#include "kestrella_ui/state/health_monitor.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/preferences.hpp"
#include "ui_bench_state.hpp"

namespace {

using kestrella_bench::percentile;
using kestrella_bench::quiet;
using Clock = std::chrono::steady_clock;
using namespace kestrella_ui;

void BM_UiHeartbeatCheck(benchmark::State& state) {
  const int count = int(state.range(0));
  const bool matching = state.range(1) != 0;
  QTemporaryDir dir;
  PreferencesManager preferences(dir.filePath(QStringLiteral("Kestrella.conf")),
                                 std::make_shared<AutostartLoginItem>(dir.filePath(QStringLiteral("k.desktop")),
                                                                      QStringLiteral("/opt/kestrella")));
  ConnectionOptions options;
  options.watchPower = false;
  KestrellaState appState(preferences, options);
  state::HealthMonitor& monitor = appState.healthMonitor();

  // The local list in the order the interface keeps it (not by pid), the
  // heartbeat in the daemon's ascending order.
  QList<AppEntry> apps;
  std::vector<HeartbeatAppEntry> beat;
  for (int i = 0; i < count; ++i) {
    const auto pid = std::uint32_t(1000 + (i * 7919) % count);
    AppSettings settings;
    settings.gain = 0.25f + float(i % 8) * 0.1f;
    settings.mute = i % 5 == 0;
    apps.push_back(AppEntry::make(pid, AppInfo{settings, std::nullopt, std::nullopt}, {},
                                  i % 2 ? AudioState::playing : AudioState::idle));
  }
  for (const auto& entry : apps) {
    const float gain = matching ? entry.info.settings.gain : entry.info.settings.gain + 0.5f;
    beat.push_back({entry.pid, std::bit_cast<std::uint32_t>(gain), entry.info.settings.mute, entry.audioState});
  }
  std::sort(beat.begin(), beat.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  appState.setApps(apps);

  const QtMessageHandler previous = qInstallMessageHandler(&quiet);
  std::uint64_t sequence = 0;
  std::vector<double> us;
  us.reserve(std::size_t(state.max_iterations));
  for (auto _ : state) {
    ++sequence;
    const auto t0 = Clock::now();
    monitor.handleHeartbeat(beat, sequence, sequence);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  qInstallMessageHandler(previous);
  if (matching && monitor.consecutiveMismatches != 0) state.SkipWithError("the lists did not match");
  state.counters["p50_us"] = percentile(us, 50);
  state.counters["p99_us"] = percentile(us, 99);
}
BENCHMARK(BM_UiHeartbeatCheck)
    ->Args({500, 1})
    ->Args({500, 0})
    ->ArgNames({"apps", "matching"})
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

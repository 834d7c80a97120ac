// The interface's application list and the pushes that reach it:
//   BM_UiUpdateSections/apps:500        updateSections() over 500 entries,
//       half of them without a name in their metadata (their name comes
//       from the workspace on every sort): p50 and p99 in ms
//   BM_UiSettingsPush/apps:500          one settings_updated push routed
//       into those 500 entries: p50 and p99 in ms, and the dataChanged
//       signals of the row's list per push
//   BM_UiAppListSnapshot/apps:500       one 500-app app_list_snapshot line
//       decoded and applied (a new sequence each time): p50 and p99 in ms
//   BM_UiSetToEntry                     another client's "set" written to
//       the real daemon until the interface's entry shows the new gain:
//       p50 and p99 in ms
//
//   build/release/bench/ui_app_list_bench

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "bench_stats.hpp"
#include "kestrella_e2e/stack.hpp"
#include "kestrella_ui/client/client_notification.hpp"
#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/preferences.hpp"
#include "ui_bench_state.hpp"

namespace {

using kestrella_bench::ms;
using kestrella_bench::percentile;
using kestrella_bench::quiet;
using kestrella_bench::UiState;
using Clock = std::chrono::steady_clock;
using namespace kestrella_ui;
using namespace std::chrono_literals;

// A state on private preferences, its connection's waits on Qt timers.
// 500 entries in the list's own order: half named by their metadata, half
// without a name (pids that do not run, so every name lookup falls through
// the workspace to "Process <pid>"); a quarter playing, some pinned, some
// ignored, most saved.
QList<AppEntry> entries(int count) {
  QList<AppEntry> apps;
  for (int i = 0; i < count; ++i) {
    AppSettings settings;
    settings.gain = 0.5f;
    settings.added = i % 4 != 0;
    settings.pinned = i % 10 == 0;
    settings.ignored = i % 17 == 0;
    AppMetadata metadata;
    if (i % 2 == 0) metadata.appName = "Application " + std::to_string(i);
    metadata.bundleId = "org.example.app" + std::to_string(i);
    metadata.lastSeen = 1700000000 + i;
    const AudioState audio = i % 4 == 1 ? AudioState::playing : AudioState::inactive;
    // Pids above any real one: nothing in /proc answers for them.
    apps.push_back(AppEntry::make(std::uint32_t(3000000 + i), AppInfo{settings, metadata, audio}, {}, audio));
  }
  return apps;
}

void BM_UiUpdateSections(benchmark::State& bench) {
  UiState s;
  s.state->setShowSavedApps(true);
  s.state->setApps(entries(int(bench.range(0))));
  s.state->appList().updateSections();
  std::vector<double> times;
  for (auto _ : bench) {
    const auto t0 = Clock::now();
    s.state->appList().updateSections();
    times.push_back(ms(Clock::now() - t0));
  }
  bench.counters["p50_ms"] = percentile(times, 50);
  bench.counters["p99_ms"] = percentile(times, 99);
  bench.counters["saved_rows"] = double(s.state->savedApps().size());
}
BENCHMARK(BM_UiUpdateSections)->Arg(500)->ArgNames({"apps"})->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_UiSettingsPush(benchmark::State& bench) {
  UiState s;
  s.state->setShowSavedApps(true);
  s.state->setApps(entries(int(bench.range(0))));
  s.state->appList().sortApps();
  // A saved, named, inactive entry: its row is in the saved list.
  const AppEntry target = s.state->apps().at(s.state->apps().size() / 2);
  QSignalSpy changed(s.state->savedAppsModel(), &QAbstractItemModel::dataChanged);
  std::vector<double> times;
  std::vector<double> emitted;
  int i = 0;
  for (auto _ : bench) {
    AppSettings settings = target.info.settings;
    settings.gain = (i++ % 2) ? 0.25f : 0.75f;
    const ClientNotification push(ClientNotification::SettingsUpdated{target.pid, settings});
    changed.clear();
    const auto t0 = Clock::now();
    s.state->connection().handleNotification(push);
    times.push_back(ms(Clock::now() - t0));
    emitted.push_back(double(changed.count()));
  }
  bench.counters["p50_ms"] = percentile(times, 50);
  bench.counters["p99_ms"] = percentile(times, 99);
  bench.counters["data_changed_max"] = *std::max_element(emitted.begin(), emitted.end());
  bench.counters["data_changed_min"] = *std::min_element(emitted.begin(), emitted.end());
}
BENCHMARK(BM_UiSettingsPush)->Arg(500)->ArgNames({"apps"})->Iterations(300)->Unit(benchmark::kMillisecond);

// What the daemon writes: a 500-app app_list_snapshot, every app with
// metadata.
std::string snapshotLine(int count, std::uint64_t sequence) {
  std::string line = R"({"notification":"app_list_snapshot","apps":[)";
  for (int i = 0; i < count; ++i) {
    if (i) line += ',';
    line += R"({"pid":)" + std::to_string(3000000 + i) + R"(,"settings":{"gain":0.75,"mute":)" +
            (i % 3 ? "false" : "true") + R"(,"added":true,"pinned":)" + (i % 5 ? "false" : "true") +
            R"(,"ignored":false},"metadata":{"app_name":"Application )" + std::to_string(i) +
            R"(","bundle_id":"org.example.application)" + std::to_string(i) +
            R"(","bundle_path":"/Applications/Application )" + std::to_string(i) +
            R"(.app","is_system_process":false,"last_seen":)" + std::to_string(1700000000 + i) +
            R"(},"audio_state":")" + (i % 2 ? "playing" : "idle") + "\"}";
  }
  return line + R"(],"sequence":)" + std::to_string(sequence) + R"(,"reason":"periodic"})";
}

void BM_UiAppListSnapshot(benchmark::State& bench) {
  UiState s;
  const int count = int(bench.range(0));
  // Each run applies a new sequence; the lines are made beforehand.
  std::vector<std::string> lines;
  for (std::uint64_t seq = 1; seq <= 200; ++seq) lines.push_back(snapshotLine(count, seq));
  std::vector<double> times;
  std::size_t next = 0;
  for (auto _ : bench) {
    const std::string& line = lines[next++ % lines.size()];
    const auto t0 = Clock::now();
    auto decoded = ClientNotification::fromJson(line);
    if (!decoded) {
      bench.SkipWithError(decoded.error().to_string().c_str());
      return;
    }
    s.state->connection().handleNotification(*decoded);
    times.push_back(ms(Clock::now() - t0));
  }
  if (s.state->apps().size() != count) bench.SkipWithError("the snapshot was not applied");
  bench.counters["p50_ms"] = percentile(times, 50);
  bench.counters["p99_ms"] = percentile(times, 99);
  bench.counters["line_bytes"] = double(lines.front().size());
}
BENCHMARK(BM_UiAppListSnapshot)->Arg(500)->ArgNames({"apps"})->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_UiSetToEntry(benchmark::State& bench) {
  kestrella_e2e::Stack stack(kestrella_e2e::one_device_machine("spk", "usb "));
  stack.write_saved_state({{"output_device", "spk"}});
  if (!stack.start_host() || !stack.start_daemon()) {
    bench.SkipWithError("the host or the daemon did not start");
    return;
  }
  auto& player = stack.start_player({.bundle_id = "org.example.music",
                                     .app_name = "Music",
                                     .frequency = 440.0,
                                     .amplitude = 0.2,
                                     .device = "io.kestrella.device",
                                     .extra_args = {}});
  const auto pid = std::uint32_t(player.pid());
  auto control = kestrella_e2e::LineClient::connect(stack.socket());
  if (!control) {
    bench.SkipWithError("no control connection");
    return;
  }
  UiState s(QString::fromStdString(stack.socket().string()));
  s.state->connection().connect();
  auto entryGain = [&]() -> std::optional<float> {
    for (const auto& e : s.state->apps()) {
      if (e.pid == pid) return e.info.settings.gain;
    }
    return std::nullopt;
  };
  QElapsedTimer waited;
  waited.start();
  while (!entryGain() && waited.elapsed() < 20000) {
    // The player shows up once the daemon has seen it play; a "set" makes
    // the daemon announce it.
    control->request({{"command", "set"}, {"pid", pid}, {"gain", 1.0}});
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  if (!entryGain()) {
    bench.SkipWithError("the player never reached the interface's list");
    return;
  }
  std::vector<double> times;
  int i = 0;
  for (auto _ : bench) {
    const float gain = (i++ % 2) ? 0.25f : 0.75f;
    const auto t0 = Clock::now();
    control->send_line(kestrella_e2e::Json({{"command", "set"}, {"pid", pid}, {"gain", gain}}).dump());
    bool shown = false;
    while (Clock::now() - t0 < 2s) {
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      if (entryGain() == gain) {
        shown = true;
        break;
      }
    }
    times.push_back(ms(Clock::now() - t0));
    if (!shown) {
      bench.SkipWithError("the entry did not show the gain within 2 s");
      return;
    }
    // The control client's own reply (and its copy of the push).
    while (auto line = control->read_line(1s)) {
      if (line->find("\"status\"") != std::string::npos) break;
    }
  }
  bench.counters["p50_ms"] = percentile(times, 50);
  bench.counters["p99_ms"] = percentile(times, 99);
}
BENCHMARK(BM_UiSetToEntry)->Iterations(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  qInstallMessageHandler(quiet);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The selection toolbar's bulk volume and the Apps tab's filtered list:
//   BM_UiBulkVolumeDrag                 a full-width drag of the toolbar's
//       volume slider (200 values, one every 5 ms) over 10 selected
//       applications, through the toolbar model to the real daemon: every
//       value starts its own bulk send, one request per application. After
//       the last value: ms until every entry shows it (the queue drained),
//       the requests made, and whether the daemon holds the last value for
//       all ten (requests leave in the order they were made)
//   BM_UiFilteredApps/apps:500          the Apps tab's filteredApps
//       recomputed over 500 applications with a search text: p50 and p99
//       in ms
//
//   build/release/bench/ui_bulk_volume_bench

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "apps_tab_view_model.hpp"
#include "bench_stats.hpp"
#include "kestrella_e2e/stack.hpp"
#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/preferences.hpp"
#include "kestrella_ui/state/selection_manager.hpp"
#include "selection_toolbar_model.hpp"
#include "ui_bench_state.hpp"

namespace {

using kestrella_bench::ms;
using kestrella_bench::percentile;
using kestrella_bench::quiet;
using kestrella_bench::UiState;
using Clock = std::chrono::steady_clock;
using namespace kestrella_ui;
using namespace std::chrono_literals;

// Times two interface paths: a slider drag that goes through SelectionToolbarModel to a running
// daemon and back into the entries, and a search filter that works on an in-memory state alone.
// The drag case builds up in a fixed order: host and daemon, players, the interface's connection,
// every entry listed, then selection and toolbar. Pushes reach the entries as the Qt event loop
// turns, which happens here in pump() and in the drain loop, so a plain sleep in their place would
// stall what is being measured.
void pump(std::chrono::milliseconds span) {
  // processEvents returns at once when nothing is pending, so this polls up to the deadline; a
  // slow handler can carry it past the span.
  const auto until = Clock::now() + span;
  while (Clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

void BM_UiBulkVolumeDrag(benchmark::State& bench) {
  constexpr int kApps = 10;
  kestrella_e2e::Stack stack(kestrella_e2e::one_device_machine("spk", "usb "));
  stack.write_saved_state({{"output_device", "spk"}});
  if (!stack.start_host() || !stack.start_daemon()) {
    bench.SkipWithError("the host or the daemon did not start");
    return;
  }
  std::vector<std::uint32_t> pids;
  for (int i = 0; i < kApps; ++i) {
    auto& player = stack.start_player({.bundle_id = "org.example.app" + std::to_string(i),
                                       .app_name = "App " + std::to_string(i),
                                       .frequency = 300.0 + 40.0 * i,
                                       .amplitude = 0.05,
                                       .device = "io.kestrella.device",
                                       .extra_args = {}});
    pids.push_back(std::uint32_t(player.pid()));
  }
  auto control = kestrella_e2e::LineClient::connect(stack.socket());
  if (!control) {
    bench.SkipWithError("no control connection");
    return;
  }
  UiState s(QString::fromStdString(stack.socket().string()));
  s.state->connection().connect();
  // An empty result means "not listed yet" and compares unequal to every gain, so the drain check
  // below also fails for an entry that has vanished.
  auto gainOf = [&](std::uint32_t pid) -> std::optional<float> {
    for (const auto& e : s.state->apps()) {
      if (e.pid == pid) return e.info.settings.gain;
    }
    return std::nullopt;
  };
  QElapsedTimer waited;
  waited.start();
  auto allListed = [&] {
    return std::all_of(pids.begin(), pids.end(), [&](auto pid) { return gainOf(pid).has_value(); });
  };
  while (!allListed() && waited.elapsed() < 30000) pump(50ms);
  if (!allListed()) {
    bench.SkipWithError("the players never reached the interface's list");
    return;
  }
  s.state->selectionManager().setSelectedPIDs(QSet<std::uint32_t>(pids.begin(), pids.end()));
  SelectionToolbarModel toolbar;
  toolbar.setAppState(s.state.get());

  std::vector<double> drains;
  bool allLast = true;
  int run = 0;
  for (auto _ : bench) {
    // 200 values across the slider, upwards on even runs, downwards on odd.
    std::vector<double> values;
    // Run 0 goes 0.01 to 2.00, run 1 goes 2.00 to 0.01. Ending at opposite ends keeps the entries
    // from already showing the final value when a drag begins.
    for (int i = 1; i <= 200; ++i) values.push_back((run % 2 == 0 ? i : 201 - i) / 100.0);
    ++run;
    for (double v : values) {
      toolbar.setVolumeSliderValue(v);
      toolbar.sliderMoved(v);
      pump(5ms);
    }
    // The entries hold float gains and are compared with ==, so the target is narrowed too: 0.01
    // as a double does not equal 0.01f.
    const float last = static_cast<float>(values.back());
    const auto released = Clock::now();
    bool drained = false;
    while (Clock::now() - released < 20s) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
      if (std::all_of(pids.begin(), pids.end(), [&](auto pid) { return gainOf(pid) == last; })) {
        drained = true;
        break;
      }
    }
    drains.push_back(ms(Clock::now() - released));
    if (!drained) {
      bench.SkipWithError("the entries did not reach the last value within 20 s");
      return;
    }
    // Gives anything still in flight time to land, so that an older value arriving late would show
    // in the daemon's answer.
    pump(200ms);
    const auto reply = control->request({{"command", "list"}});
    for (auto pid : pids) {
      const auto key = std::to_string(pid);
      // A missing reply or application counts as a miss, and a missing gain reads as -1.0, which
      // no slider value comes near. The tolerance absorbs number formatting on the way through
      // JSON.
      const bool atLast = reply && (*reply)["data"].contains(key) &&
                          std::abs((*reply)["data"][key]["settings"].value("gain", -1.0) - double(last)) < 1e-6;
      allLast = allLast && atLast;
    }
  }
  // Dereferencing max_element needs a non-empty vector; the fixed iteration count and the early
  // returns above guarantee it.
  bench.counters["drain_ms_max"] = *std::max_element(drains.begin(), drains.end());
  bench.counters["drain_ms_p50"] = percentile(drains, 50);
  // Computed, not counted: 200 values times 10 applications gives 2000. It has to follow the value
  // loop if that changes.
  bench.counters["requests_per_drag"] = 200.0 * kApps;
  bench.counters["all_at_last"] = allLast ? 1.0 : 0.0;
}
BENCHMARK(BM_UiBulkVolumeDrag)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Flags come from the index, so they overlap: entry 30 is pinned but not added. Names pair two
// words and add the index, which keeps them unique: entry 10 is "Call Video 10".
QList<AppEntry> manyApps(int count) {
  static const char* words[] = {"Music", "Video", "Call", "Game", "Notes", "Browser", "Wave", "Studio"};
  QList<AppEntry> apps;
  for (int i = 0; i < count; ++i) {
    AppSettings settings;
    settings.added = i % 3 != 0;
    settings.pinned = i % 10 == 0;
    settings.ignored = i % 17 == 0;
    AppMetadata meta;
    meta.appName = std::string(words[i % 8]) + " " + words[(i / 8) % 8] + " " + std::to_string(i);
    meta.bundleId = "org.example.app" + std::to_string(i);
    const AudioState audio = i % 4 == 0 ? AudioState::playing : AudioState::inactive;
    apps.push_back(AppEntry::make(std::uint32_t(100000 + i), AppInfo{settings, meta, std::nullopt}, {}, audio));
  }
  return apps;
}

void BM_UiFilteredApps(benchmark::State& bench) {
  UiState s;
  s.state->setApps(manyApps(int(bench.range(0))));
  s.state->appList().updateSections();
  AppsTabViewModel tab(s.state.get());
  std::vector<double> times;
  // Neighbouring texts differ, also from the last back to the first, so each step of the rotation
  // changes the search. The percentiles mix all four.
  const QString searches[] = {QStringLiteral("wa"), QStringLiteral("WAVE"), QStringLiteral("music 1"), QString()};
  int i = 0;
  for (auto _ : bench) {
    const auto t0 = Clock::now();
    tab.setSearchText(searches[i++ % 4]);
    times.push_back(ms(Clock::now() - t0));
  }
  bench.counters["p50_ms"] = percentile(times, 50);
  bench.counters["p99_ms"] = percentile(times, 99);
  // The count belongs to the last search only: call 399 uses index 399 % 4 = 3, the fourth text.
  bench.counters["rows"] = tab.filteredApps().count();
}
BENCHMARK(BM_UiFilteredApps)->Arg(500)->ArgName("apps")->Iterations(400)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Has to precede QGuiApplication, which picks its platform plugin while being constructed. A
  // platform set by the caller is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  qInstallMessageHandler(quiet);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The settings window and the main panel's device menu:
//   BM_UiSettingsWindowFirstFrame   show() of the closed settings window to
//       its first rendered frame (the General tab), offscreen: the first
//       opening of the process (the QML engine and the tabs' types loaded
//       then) and each reopening after a close, p50 and p99 in ms
//   BM_UiSelectorListUpdate         a load of the device menu against a
//       scripted daemon socket: from the third of its three replies (the
//       known devices; 32 listed devices) to the menu's list and label
//       updated, p50 and p99 in ms
//
//   build/release/bench/ui_settings_bench

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <benchmark/benchmark.h>

#include "../ui/client/tests/client_test_support.hpp"
#include "bench_stats.hpp"
#include "device_selector_view_model.hpp"
#include "kestrella_ui/client/daemon_client.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/preferences.hpp"
#include "settings_window_controller.hpp"
#include "ui_bench_state.hpp"

namespace {

using kestrella_bench::ms;
using kestrella_bench::percentile;
using kestrella_bench::quiet;
using Clock = std::chrono::steady_clock;
using namespace kestrella_ui;

// Runs the event loop until `signal` of `sender` fires (true) or the time-out
// passes; unlike QTest::qWaitFor it does not sleep between checks, which
// would add up to 10 ms to every figure.
template <class Sender, class Signal>
bool runUntil(Sender* sender, Signal signal, int timeoutMs) {
  QEventLoop loop;
  bool fired = false;
  QObject::connect(sender, signal, &loop, [&] {
    fired = true;
    loop.quit();
  });
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  loop.exec();
  return fired;
}

struct BenchPreferences {
  QTemporaryDir dir;
  PreferencesManager preferences{dir.filePath(QStringLiteral("Kestrella.conf")),
                                 std::make_shared<AutostartLoginItem>(dir.filePath(QStringLiteral("k.desktop")),
                                                                      QStringLiteral("/opt/kestrella"))};
};

void BM_UiSettingsWindowFirstFrame(benchmark::State& bench) {
  BenchPreferences prefs;
  KestrellaState state(prefs.preferences);
  auto& controller = SettingsWindowController::shared();
  controller.setPreferences(&prefs.preferences);
  std::vector<double> reopen;
  std::optional<double> first;
  for (auto _ : bench) {
    const auto t0 = Clock::now();
    controller.show(&state);
    QQuickWindow* window = controller.window();
    if (window == nullptr) {
      bench.SkipWithError("the settings window was not built");
      return;
    }
    if (!runUntil(window, &QQuickWindow::frameSwapped, 10000)) {
      bench.SkipWithError("no frame was rendered");
      return;
    }
    const double took = ms(Clock::now() - t0);
    if (!first) {
      first = took;
    } else {
      reopen.push_back(took);
    }
    bench.PauseTiming();
    window->close();
    (void)QTest::qWaitFor([&] { return controller.window() == nullptr; }, 5000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    bench.ResumeTiming();
  }
  bench.counters["first_ms"] = first.value_or(0);
  bench.counters["reopen_p50_ms"] = percentile(reopen, 50);
  bench.counters["reopen_p99_ms"] = percentile(reopen, 99);
}
BENCHMARK(BM_UiSettingsWindowFirstFrame)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string benchDeviceList(int count) {
  std::string out = R"({"status":"ok","data":{"devices":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += R"({"uid":"dev-)" + std::to_string(i) + R"(","name":"Output )" + std::to_string(i) +
           R"(","manufacturer":"Example","is_default":)" + (i == 3 ? "true" : "false") + "}";
  }
  return out + "]}}\n";
}

std::string benchKnownList(int count) {
  std::string out = R"({"status":"ok","data":{"devices":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += R"({"device_uid":"dev-)" + std::to_string(i) + R"(","device_name":"Output )" + std::to_string(i) +
           R"(","is_bluetooth":false,"first_seen":1,"excluded":)" + (i % 8 == 7 ? "true" : "false") + "}";
  }
  return out + "]}}\n";
}

void BM_UiSelectorListUpdate(benchmark::State& bench) {
  BenchPreferences prefs;
  kestrella_ui::testing::ScriptedServer daemon;
  ConnectionOptions options;
  options.socketPath = daemon.path();
  options.watchPower = false;
  KestrellaState state(prefs.preferences, options);
  auto connecting = kestrella_ui::testing::start(state.connection().client().connect());
  if (!daemon.accept() || !QTest::qWaitFor([&] { return connecting->done && state.isConnected(); }, 5000)) {
    bench.SkipWithError("the client did not connect");
    return;
  }
  DeviceSelectorViewModel model(&state);
  const QByteArray list = QByteArray::fromStdString(benchDeviceList(32));
  const QByteArray known = QByteArray::fromStdString(benchKnownList(32));
  std::vector<double> times;
  int round = 0;
  for (auto _ : bench) {
    // Another device plays each round, so the label changes too.
    const QByteArray output = QByteArray::fromStdString(R"({"status":"ok","data":{"device_uid":"dev-)" +
                                                        std::to_string(round++ % 7) + "\"}}\n");
    model.loadDevices();
    if (!daemon.readLine()) break;
    daemon.write(list);
    if (!daemon.readLine()) break;
    daemon.write(output);
    if (!daemon.readLine()) break;
    daemon.write(known);
    daemon.peer()->flush();
    const auto t0 = Clock::now();
    if (!runUntil(&model, &DeviceSelectorViewModel::loadFinished, 5000)) {
      bench.SkipWithError("the load did not finish");
      return;
    }
    times.push_back(ms(Clock::now() - t0));
  }
  bench.counters["p50_ms"] = percentile(times, 50);
  bench.counters["p99_ms"] = percentile(times, 99);
  bench.counters["rows"] = double(model.availableDevicesModel()->count());
}
BENCHMARK(BM_UiSelectorListUpdate)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication app(argc, argv);
  qInstallMessageHandler(quiet);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

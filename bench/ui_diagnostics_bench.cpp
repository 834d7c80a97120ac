// The diagnostics window's reports:
//   BM_UiListReports/reports:500   listing a folder of 500 reports (names
//       matched, stamps parsed, sorted): p50 and p99 in ms
//   BM_UiDecodeReport               decoding a 2 MB report on the main
//       thread, as the list rows and the report pane do: p50 and p99 in ms
//   BM_UiDetailView                 building the report pane offscreen for a
//       report with 8 logs of 100 lines (all open) and 50 issues: p50 and
//       p99 in ms, until the page is laid out
//
//   build/release/bench/ui_diagnostics_bench

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "bench_stats.hpp"
#include "kestrella_core/json.hpp"
#include "kestrella_ui/diagnostics/diagnostics_data.hpp"
#include "kestrella_ui/diagnostics/diagnostics_manager.hpp"

namespace {

using kestrella_bench::percentile;
using Clock = std::chrono::steady_clock;
using Value = kestrella_core::json::Value;
using namespace kestrella_ui;

// Reads the clock itself, so a measurement ends at the call: whatever runs between `t0` and this
// call is counted, whatever follows it is not.
double ms(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A report shaped like the daemon's, with `logLines` lines in each of the
// eight logs, `issues` issues and `apps` applications in the settings.
Value benchReport(int logLines, int issues, int apps) {
  Value logs = Value::object();
  // Each key gets its own array, so `logLines` counts per log: 1,800 makes 14,400 lines in all.
  // The key is repeated in the text of every line, which keeps lines of different logs distinct.
  for (const char* key : {"daemon_log", "driver_file_log", "ui_log", "coreaudiod_log", "audioclocksyncd_log",
                          "driver_system_log", "launchd_log", "audio_subsystem_log"}) {
    Value lines = Value::array();
    for (int i = 0; i < logLines; ++i)
      lines.push_back("2026-12-14T09:48:35.400454+00:00  INFO kestrella_daemon::network::handlers::events: line " +
                      std::to_string(i) + " of " + key);
    logs[key] = lines;
  }
  // Sits among the logs but holds no log lines; it stays empty whatever the arguments.
  logs["collection_errors"] = Value::array();
  Value list = Value::array();
  // Severities rotate with i % 3, so 50 issues give 17 errors, 17 warnings and 16 infos.
  for (int i = 0; i < issues; ++i)
    list.push_back({{"code", "CODE_" + std::to_string(i)},
                    {"component", "daemon"},
                    {"message", "Something to look at, number " + std::to_string(i)},
                    {"severity", i % 3 == 0   ? "error"
                                 : i % 3 == 1 ? "warning"
                                              : "info"},
                    {"suggestion", "Try this"}});
  Value snapshot = Value::object();
  // The key is the pid as text and matches the "pid" field inside. Counting up from 1000 keeps the
  // keys unique, so 400 applications fill "1000" to "1399" and none replaces another.
  for (int i = 0; i < apps; ++i)
    snapshot[std::to_string(1000 + i)] = {{"added", true},
                                          {"app_name", "App " + std::to_string(i)},
                                          {"audio_state", "playing"},
                                          {"bundle_id", "org.example.app" + std::to_string(i)},
                                          {"gain", 0.5},
                                          {"mute", false},
                                          {"pid", 1000 + i},
                                          {"process_alive", true}};
  Value ring = {{"attached", true},  {"available_samples", 10},  {"consumer_ready", true},
                {"creator_pid", 1},  {"expected_daemon_pid", 2}, {"overruns", 0},
                {"read_pos", 1},     {"session_id", 3},          {"session_valid", true},
                {"total_read", 100}, {"total_written", 100},     {"underruns", 0},
                {"write_pos", 2}};
  Value counters = {{"io_start_count", 1},    {"io_stop_count", 1},          {"ipc_messages_received", 1},
                    {"ipc_messages_sent", 1}, {"ipc_reconnect_attempts", 0}, {"ipc_send_failures", 0},
                    {"nonzero_io_ops", 1},    {"ring_write_count", 1},       {"total_io_ops", 1}};
  // All stamps and figures are fixed, so equal arguments give the same report on every run.
  // "app_count" follows `apps` and so agrees with the number of entries in the snapshot.
  return {{"build_hash", "dev"},
          {"daemon",
           {{"actively_playing", 1},
            {"app_count", apps},
            {"audio_output_active", true},
            {"auto_manage_output_device", true},
            {"broadcast_lag_events", 0},
            {"driver_connected", true},
            {"output_device", "spk"},
            {"pid", 42},
            {"recreation_in_progress", false},
            {"ring_buffer", ring},
            {"running", true},
            {"settings_snapshot", snapshot},
            {"streams_registered", 1},
            {"uptime_secs", 100},
            {"version", "0.1.37"}}},
          {"driver",
           {{"active_clients", Value::object()},
            {"connected", true},
            {"counters", counters},
            {"io_client_count", 0},
            {"io_running", true},
            {"master_mute", false},
            {"master_volume", 1.0}}},
          {"issues", list},
          {"logs", logs},
          {"system",
           {{"kestrella_device_exists", true},
            {"kestrella_is_default", true},
            {"macos_version", "14"},
            {"output_devices", Value::array()}}},
          {"timestamp", "2026-12-14T09:49:08.877996268+00:00"},
          {"version", "0.1.37"}};
}

// Opened without the Text flag, so the bytes go out as given. The file closes when the function
// returns, so a caller can read it back straight away.
void writeText(const QString& path, const std::string& text) {
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  file.write(text.data(), qint64(text.size()));
}

void BM_UiListReports(benchmark::State& state) {
  QTemporaryDir dir;
  const QDateTime start(QDate(2025, 1, 1), QTime(0, 0));
  // Steps of 3,677 s (1 h 1 min 17 s) change hour, minute and second from one name to the next;
  // 500 reports span about 21 days. The names must differ, as a repeated one would overwrite a
  // file and fail the count below.
  for (int i = 0; i < int(state.range(0)); ++i)
    writeText(QDir(dir.path()).filePath(diagnosticsFileName(start.addSecs(i * 3677))), "{}");
  DiagnosticsManager manager(dir.path());
  std::vector<double> out;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto files = manager.listFiles();
    benchmark::DoNotOptimize(files);
    // Taken before the count is checked, so the check stays out of the figure.
    out.push_back(ms(t0));
    // Marks the whole run as failed, so a listing that misses files is not reported as a fast one.
    if (files.size() != qsizetype(state.range(0))) state.SkipWithError("not every report listed");
  }
  state.counters["p50_ms"] = percentile(out, 50);
  state.counters["p99_ms"] = percentile(out, 99);
}
BENCHMARK(BM_UiListReports)->Arg(500)->ArgName("reports")->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UiDecodeReport(benchmark::State& state) {
  // About 2 MB: 8 logs of 1,800 lines and 400 applications.
  const std::string text = benchReport(1800, 50, 400).dump(2);
  std::vector<double> out;
  // The text is built and serialized once, above; only the decoding is repeated and timed.
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto data = decodeDiagnostics(text);
    benchmark::DoNotOptimize(data);
    // `data` is still alive here, so freeing the decoded report is not part of the figure.
    out.push_back(ms(t0));
    if (!data) state.SkipWithError(data.error().to_string().c_str());
  }
  // The real size of the input, to read the times against when the report's shape changes.
  state.counters["bytes"] = double(text.size());
  state.counters["p50_ms"] = percentile(out, 50);
  state.counters["p99_ms"] = percentile(out, 99);
}
BENCHMARK(BM_UiDecodeReport)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UiDetailView(benchmark::State& state) {
  QTemporaryDir dir;
  // The stamp in the name is the same second as the report's "timestamp", 09:49:08.
  const QString path = dir.filePath("diagnostics-2026-12-14-094908.json");
  writeText(path, benchReport(100, 50, 20).dump(2));
  // Declared before the component so that it is destroyed after it; the component needs its engine
  // for as long as it lives.
  QQmlEngine engine;
  // Lets QML imports find modules stored in the application's resources.
  engine.addImportPath(QStringLiteral("qrc:/"));
  // Never shown: it only provides the content item that the page is placed under.
  QQuickWindow window;
  window.resize(700, 900);
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Kestrella/Diagnostics/DiagnosticsDetailView.qml")));
  // A qrc URL loads synchronously, so import and syntax errors are already known here, before the
  // loop uses what the component creates.
  if (component.isError()) {
    state.SkipWithError(component.errorString().toUtf8().constData());
    return;
  }
  std::vector<double> out;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // The path is set during creation, before the component completes, so the page starts with its
    // report. The created item belongs to this function: `setParentItem` sets only the visual
    // parent, hence the `delete` at the end of the pass.
    auto* item = qobject_cast<QQuickItem*>(component.createWithInitialProperties({{"filePath", path}}));
    item->setParentItem(window.contentItem());
    item->setSize(QSizeF(700, 900));
    // Every section and every log open: the most the page builds.
    auto* report = item->property("report").value<QObject*>();
    // Called by name through the meta-object. Caller and receiver share a thread, so it runs at
    // once, and the section is expanded before the search for groups below.
    QMetaObject::invokeMethod(report, "setExpanded", Q_ARG(QString, "logs"), Q_ARG(bool, true));
    // A log group is recognized by having both an "open" and a "countText" property; `property()`
    // gives an invalid value for a name the item lacks. The list is a snapshot, so items created
    // by opening a group do not disturb the walk.
    for (auto* group : item->findChildren<QQuickItem*>()) {
      if (group->property("open").isValid() && group->property("countText").isValid()) group->setProperty("open", true);
    }
    // `polish()` only schedules work, so the event loop gets a turn before the clock is read.
    item->polish();
    window.contentItem()->polish();
    QCoreApplication::processEvents();
    out.push_back(ms(t0));
    delete item;
    // Handles events left by the deleted page outside the timed part, so they do not count towards
    // the next pass.
    QCoreApplication::processEvents();
  }
  state.counters["p50_ms"] = percentile(out, 50);
  state.counters["p99_ms"] = percentile(out, 99);
}
BENCHMARK(BM_UiDetailView)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Set only when empty, so a caller can still choose another platform. It must come before the
  // QGuiApplication, whose constructor picks the platform plugin.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  // Qt takes its own options out of `argv` first, then the benchmark library takes its flags; what
  // remains is unknown to both and ends the program with 1 before anything runs.
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

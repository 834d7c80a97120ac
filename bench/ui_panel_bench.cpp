// The main panel with a long application list:
//   BM_UiPanelGainPush/rows:500         500 playing applications in the
//       panel (offscreen window, software renderer); one settings_updated
//       push with a new gain for a row on screen, timed from the push until
//       the window's next frameSwapped: p50 and p99 in ms, and the list
//       delegates created by all the pushes together (a push only changes
//       the row it names), and whether the pushed row kept its delegate
//   BM_UiPanelNamesArrive/rows:500      500 playing applications listed
//       before their names are known (as the daemon lists a burst of new
//       players); one metadata_updated push naming one of them, timed from
//       the push until the next frame: p50 and p99 in ms
//   BM_UiPanelFullSnapshot/rows:500     a full_state_snapshot of the same
//       500 applications (as after every reconnection), timed from the push
//       until the next frame: p50 and max in ms
//
//   build/release/bench/ui_panel_bench

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractItemModel>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QSet>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "bench_stats.hpp"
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

// Every one playing and added, so all of them are rows of the panel.
QList<AppEntry> playingApps(int count) {
  QList<AppEntry> apps;
  for (int i = 0; i < count; ++i) {
    AppSettings settings;
    settings.gain = 1.0f;
    settings.added = true;
    AppMetadata metadata;
    metadata.appName = "Application " + std::to_string(i);
    metadata.bundleId = "org.example.app" + std::to_string(i);
    apps.push_back(AppEntry::make(std::uint32_t(3000000 + i), AppInfo{settings, metadata, AudioState::playing}, {},
                                  AudioState::playing));
  }
  return apps;
}

QQuickItem* findItem(QQuickItem* item, const QString& name) {
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = findItem(child, name)) return found;
  return nullptr;
}

QSet<QQuickItem*> delegatesOf(QQuickItem* list) {
  auto* content = list->property("contentItem").value<QQuickItem*>();
  const auto children = content ? content->childItems() : QList<QQuickItem*>{};
  return QSet<QQuickItem*>(children.begin(), children.end());
}

// The panel of `apps`, shown offscreen; counts its frames.
struct Panel {
  UiState s;
  QQuickView view;
  int frames = 0;
  QQuickItem* list = nullptr;
  std::string error;

  explicit Panel(const QList<AppEntry>& apps) {
    s.state->setIsConnected(true);
    s.state->setIsKestrellaDefault(true);
    s.state->setApps(apps);
    s.state->appList().updateSections();
    view.setInitialProperties({{QStringLiteral("appState"), QVariant::fromValue<QObject*>(s.state.get())}});
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(600, 460);
    view.setSource(QUrl(QStringLiteral("qrc:/Kestrella/MainWindow/MainView.qml")));
    if (view.status() != QQuickView::Ready) {
      error = ("the panel did not load: " + view.errors().value(0).toString()).toStdString();
      return;
    }
    view.show();
    QObject::connect(&view, &QQuickWindow::frameSwapped, [this] { ++frames; });
    QElapsedTimer waited;
    waited.start();
    while (frames < 3 && waited.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    list = findItem(view.rootObject(), QStringLiteral("appList"));
    if (!list || list->property("count").toInt() != apps.size()) error = "the panel does not list every application";
  }

  // Runs `act`, then the event loop until the next frame: the time it took
  // in ms, or nothing after 30 s without one.
  template <class Act>
  std::optional<double> untilFrame(Act&& act) {
    const int before = frames;
    const auto t0 = Clock::now();
    act();
    while (frames == before) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
      if (Clock::now() - t0 > std::chrono::seconds(30)) return std::nullopt;
    }
    return ms(Clock::now() - t0);
  }
};

// Playing applications whose names the daemon has not found yet.
QList<AppEntry> unnamedApps(int count) {
  QList<AppEntry> apps;
  for (int i = 0; i < count; ++i) {
    AppSettings settings;
    settings.added = true;
    apps.push_back(AppEntry::make(std::uint32_t(3000000 + i), AppInfo{settings, std::nullopt, AudioState::playing}, {},
                                  AudioState::playing));
  }
  return apps;
}

void BM_UiPanelNamesArrive(benchmark::State& bench) {
  const int count = int(bench.range(0));
  Panel panel(unnamedApps(count));
  if (!panel.error.empty()) {
    bench.SkipWithError(panel.error.c_str());
    return;
  }
  std::vector<double> times;
  int i = 0;
  for (auto _ : bench) {
    AppMetadata metadata;
    metadata.appName = "Application " + std::to_string(i);
    metadata.bundleId = "org.example.app" + std::to_string(i);
    const ClientNotification push(ClientNotification::MetadataUpdated{std::uint32_t(3000000 + i % count), metadata});
    ++i;
    const auto took = panel.untilFrame([&] { panel.s.state->connection().handleNotification(push); });
    if (!took) {
      bench.SkipWithError("no frame within 30 s of a push");
      return;
    }
    times.push_back(*took);
  }
  bench.counters["p50_ms"] = percentile(times, 50);
  bench.counters["p99_ms"] = percentile(times, 99);
  bench.counters["rows"] = panel.list->property("count").toDouble();
}
BENCHMARK(BM_UiPanelNamesArrive)
    ->Arg(500)
    ->ArgName("rows")
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_UiPanelFullSnapshot(benchmark::State& bench) {
  const int count = int(bench.range(0));
  const QList<AppEntry> apps = playingApps(count);
  Panel panel(apps);
  if (!panel.error.empty()) {
    bench.SkipWithError(panel.error.c_str());
    return;
  }
  std::vector<double> times;
  int round = 0;
  for (auto _ : bench) {
    FullStateSnapshot snapshot;
    snapshot.sequence = std::uint64_t(++round);
    snapshot.masterVolume = 0.5f;
    snapshot.isKestrellaDefault = true;
    for (const AppEntry& e : apps) {
      AppSettings settings = e.info.settings;
      settings.gain = (round % 2) ? 0.8f : 1.0f;
      snapshot.apps.push_back(AppSnapshotEntry{e.pid, settings, e.info.metadata, AudioState::playing});
    }
    const ClientNotification push(ClientNotification::FullStateSnapshotPush{std::move(snapshot)});
    const auto took = panel.untilFrame([&] { panel.s.state->connection().handleNotification(push); });
    if (!took) {
      bench.SkipWithError("no frame within 30 s of a snapshot");
      return;
    }
    times.push_back(*took);
  }
  bench.counters["p50_ms"] = percentile(times, 50);
  bench.counters["max_ms"] = *std::max_element(times.begin(), times.end());
  bench.counters["rows"] = panel.list->property("count").toDouble();
}
BENCHMARK(BM_UiPanelFullSnapshot)
    ->Arg(500)
    ->ArgName("rows")
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_UiPanelGainPush(benchmark::State& bench) {
  UiState s;
  s.state->setIsConnected(true);
  s.state->setIsKestrellaDefault(true);
  s.state->setApps(playingApps(int(bench.range(0))));
  s.state->appList().updateSections();

  QQuickView view;
  view.setInitialProperties({{QStringLiteral("appState"), QVariant::fromValue<QObject*>(s.state.get())}});
  view.engine()->addImportPath(QStringLiteral("qrc:/"));
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.resize(600, 460);
  view.setSource(QUrl(QStringLiteral("qrc:/Kestrella/MainWindow/MainView.qml")));
  if (view.status() != QQuickView::Ready) {
    const std::string why = ("the panel did not load: " + view.errors().value(0).toString()).toStdString();
    bench.SkipWithError(why.c_str());
    return;
  }
  view.show();
  int frames = 0;
  QObject::connect(&view, &QQuickWindow::frameSwapped, [&] { ++frames; });
  QElapsedTimer waited;
  waited.start();
  while (frames < 3 && waited.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

  QQuickItem* list = findItem(view.rootObject(), QStringLiteral("appList"));
  // The list's first row: on screen from the start.
  auto* rows = list ? list->property("model").value<QAbstractItemModel*>() : nullptr;
  const std::uint32_t firstPid =
      rows && rows->rowCount() > 0 ? rows->data(rows->index(0, 0), rows->roleNames().key("pid")).toUInt() : 0;
  const auto found = std::find_if(s.state->apps().begin(), s.state->apps().end(),
                                  [&](const AppEntry& e) { return e.pid == firstPid; });
  if (found == s.state->apps().end()) {
    bench.SkipWithError("the panel's list is empty");
    return;
  }
  const AppEntry target = *found;
  const QString key = QStringLiteral("playing-%1").arg(target.pid);
  QQuickItem* row = findItem(list, key);
  QQuickItem* slider = row ? findItem(row, QStringLiteral("volumeSlider")) : nullptr;
  if (!slider || list->property("count").toInt() != int(bench.range(0))) {
    bench.SkipWithError("the panel does not list every application, or the first row is not on screen");
    return;
  }
  // The list goes on making the delegates of its cache area for a while
  // after the first frame: wait until ten frames in a row make none.
  QSet<QQuickItem*> seen = delegatesOf(list);
  int stableFrames = 0;
  while (stableFrames < 10 && waited.elapsed() < 15000) {
    const int at = frames;
    view.update();
    while (frames == at && waited.elapsed() < 15000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const QSet<QQuickItem*> now = delegatesOf(list);
    stableFrames = now == seen ? stableFrames + 1 : 0;
    seen = now;
  }

  const QSet<QQuickItem*> before = delegatesOf(list);
  std::vector<double> times;
  bool sliderFollowed = true;
  bool rowKept = true;  // the pushed row's delegate is the same item throughout
  int i = 0;
  for (auto _ : bench) {
    AppSettings settings = target.info.settings;
    settings.gain = (i++ % 2) ? 0.5f : 1.5f;
    const ClientNotification push(ClientNotification::SettingsUpdated{target.pid, settings});
    const int framesBefore = frames;
    const auto t0 = Clock::now();
    s.state->connection().handleNotification(push);
    while (frames == framesBefore) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
      if (Clock::now() - t0 > std::chrono::seconds(5)) {
        bench.SkipWithError("no frame within 5 s of a push");
        return;
      }
    }
    times.push_back(ms(Clock::now() - t0));
    sliderFollowed = sliderFollowed && std::abs(slider->property("value").toDouble() - double(settings.gain)) < 1e-6;
    rowKept = rowKept && findItem(list, key) == row;
  }
  const QSet<QQuickItem*> after = delegatesOf(list);
  bench.counters["p50_ms"] = percentile(times, 50);
  bench.counters["p99_ms"] = percentile(times, 99);
  bench.counters["delegates_created"] = double((after - before).size());
  bench.counters["slider_followed"] = sliderFollowed ? 1.0 : 0.0;
  bench.counters["row_kept"] = rowKept ? 1.0 : 0.0;
  bench.counters["rows"] = list->property("count").toDouble();
}
BENCHMARK(BM_UiPanelGainPush)->Arg(500)->ArgName("rows")->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The figure is for the software renderer, whatever the environment asks for.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  qInstallMessageHandler(quiet);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

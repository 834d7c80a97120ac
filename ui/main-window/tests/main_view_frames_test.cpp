// The main panel draws only when its picture changes: once the list has
// settled after rows came and went, and its short animations have ended,
// the window swaps no further frames.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include "../../state/tests/support.hpp"
#include "kestrella_ui/state/app_list_manager.hpp"

namespace kestrella_ui {
namespace {

using namespace std::chrono_literals;
using test::entry;
using test::flags;
using test::meta;

// A panel at rest swaps no frame for this long. A scene kept dirty swaps
// frame after frame however loaded the machine is (each one of this small
// window takes far less), and never rests that long; one whose animations
// end does, once they have run, however slowly a loaded machine runs them.
constexpr auto kQuiet = 1s;
// How long a panel may take to come to rest.
constexpr auto kLimit = 60s;

struct PanelFrames {
  test::StateFixture fixture;
  QQuickView view;
  int frames = 0;

  PanelFrames() {
    fixture.state.setIsConnected(true);
    fixture.state.setIsKestrellaDefault(true);
    fixture.state.setShowSavedApps(true);
    view.setInitialProperties({{QStringLiteral("appState"), QVariant::fromValue<QObject*>(&fixture.state)}});
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(600, 460);
    QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [this] { ++frames; });
  }
  void set(const QList<AppEntry>& apps) {
    fixture.state.setApps(apps);
    fixture.state.appList().updateSections();
  }
  int rows() const {
    auto* list = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("appList"));
    return list ? list->property("count").toInt() : -1;
  }
  bool show() {
    view.setSource(QUrl(QStringLiteral("qrc:/Kestrella/MainWindow/MainView.qml")));
    if (view.status() != QQuickView::Ready) {
      ADD_FAILURE() << view.errors().value(0).toString().toStdString();
      return false;
    }
    view.show();
    return QTest::qWaitForWindowExposed(&view);
  }
  // Whether the panel comes to rest: no frame swapped for kQuiet, within
  // kLimit.
  bool comesToRest() {
    QElapsedTimer total;
    total.start();
    QElapsedTimer quiet;
    quiet.start();
    int seen = frames;
    while (std::chrono::milliseconds(total.elapsed()) < kLimit) {
      QTest::qWait(50);
      if (frames != seen) {
        seen = frames;
        quiet.restart();
      } else if (std::chrono::milliseconds(quiet.elapsed()) >= kQuiet) {
        return true;
      }
    }
    return false;
  }
};

QList<AppEntry> players(int count) {
  QList<AppEntry> apps;
  for (int i = 0; i < count; ++i) {
    apps.append(entry(100 + i, meta("Player " + std::to_string(10 + i)), AudioState::playing, flags(false)));
  }
  return apps;
}

TEST(MainViewFrames, AnUnchangedPanelSwapsNoFrames) {
  // One application saved from before: the list's first row.
  const QList<AppEntry> saved{entry(50, meta("Radio"), AudioState::inactive, flags(true))};

  PanelFrames p;
  p.set(saved);
  ASSERT_TRUE(p.show());
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.frames > 0; }));
  EXPECT_TRUE(p.comesToRest()) << "after the first showing";

  // Twenty players start above the saved row, then all of them stop and
  // leave the list.
  p.set(saved + players(20));
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.rows() == 21; }));
  EXPECT_TRUE(p.comesToRest()) << "after twenty rows came";

  p.set(saved);
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.rows() == 1; }));
  EXPECT_TRUE(p.comesToRest()) << "after twenty rows left";
}

}  // namespace
}  // namespace kestrella_ui

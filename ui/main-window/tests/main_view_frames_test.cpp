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

// Far longer than any of the panel's own animations (0.2 s at most).
constexpr auto kSettle = 1s;
// How long an unchanged panel is watched for frames.
constexpr auto kWatch = 1s;
// A busy machine may swap the last frame of an ended animation late; a
// scene kept dirty swaps dozens a second.
constexpr int kLateFrames = 2;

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
  // Frames swapped while nothing changes, after the settling time.
  int framesOfAnUnchangedPanel() {
    QTest::qWait(std::chrono::duration_cast<std::chrono::milliseconds>(kSettle).count());
    const int before = frames;
    QTest::qWait(std::chrono::duration_cast<std::chrono::milliseconds>(kWatch).count());
    return frames - before;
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
  EXPECT_LE(p.framesOfAnUnchangedPanel(), kLateFrames) << "after the first showing";

  // Twenty players start above the saved row, then all of them stop and
  // leave the list.
  p.set(saved + players(20));
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.rows() == 21; }));
  EXPECT_LE(p.framesOfAnUnchangedPanel(), kLateFrames) << "after twenty rows came";

  p.set(saved);
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.rows() == 1; }));
  EXPECT_LE(p.framesOfAnUnchangedPanel(), kLateFrames) << "after twenty rows left";
}

}  // namespace
}  // namespace kestrella_ui

// The one settings window: built once, fronted while open, rebuilt fresh
// after a close, with its tabs in their fixed order.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>

#include <QCoroSignal>

#include "../../state/tests/connected_state.hpp"
#include "../../state/tests/support.hpp"
#include "kestrella_ui/devices/device_management_view_model.hpp"
#include "kestrella_ui/settings/settings_view_model.hpp"
#include "kestrella_ui/testing/shots.hpp"
#include "settings_window_controller.hpp"

// Opens when the test lets the uninstaller go on.
class WindowGate : public QObject {
  Q_OBJECT
 signals:
  void opened();
};

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;

// Reads a model from a dynamic lookup of the window's property. A missing property or a model of
// another type gives a null pointer, so callers check the result before use. The QPointer also
// turns null when the model is destroyed, which lets tests watch it die with its window. The
// window itself must not be null.
template <class T>
QPointer<T> windowModel(QQuickWindow* window, const char* name) {
  return QPointer<T>(qobject_cast<T*>(window->property(name).value<QObject*>()));
}

// Succeeds at once when no window is open. Otherwise it closes the window and runs the event loop
// until the controller lets go of it or the wait times out. True doesn't prove that the window
// object is destroyed; tests that need that wait on a QPointer as well.
bool windowClosed(SettingsWindowController& controller) {
  QQuickWindow* window = controller.window();
  if (window == nullptr) return true;
  window->close();
  return QTest::qWaitFor([&] { return controller.window() == nullptr; });
}

TEST(SettingsWindowTabs, PositionsInToolbarOrder) {
  const struct {
    SettingsTab tab;
    const char* label;
    int index;
  } cases[] = {{SettingsTab::general, "General", 0},
               {SettingsTab::appearance, "Appearance", 1},
               {SettingsTab::apps, "Apps", 2},
               {SettingsTab::devices, "Devices", 3},
               {SettingsTab::advanced, "Advanced", 4}};
  auto& controller = SettingsWindowController::shared();
  for (const auto& c : cases) {
    EXPECT_EQ(SettingsWindowController::tabIndex(c.tab), c.index) << c.label;
    EXPECT_EQ(controller.tabIndex(QString::fromLatin1(c.label)), c.index) << c.label;
  }
  // An unknown label gives -1, the same value selectedTab() reports while no window is open.
  EXPECT_EQ(controller.tabIndex(QStringLiteral("Sound")), -1);
}

TEST(SettingsWindowShow, OneWindowKeepsItsTabAndACloseStartsAfresh) {
  StateFixture f;
  auto& controller = SettingsWindowController::shared();
  // The controller is shared by the whole process while the fixture lives for one test, so every
  // test that shows a window first points the controller at its own preferences.
  controller.setPreferences(&f.preferences);
  SettingsWindowController::install();
  ASSERT_EQ(&settingsWindows(), &controller);

  settingsWindows().show(&f.state);
  QPointer<QQuickWindow> first = controller.window();
  ASSERT_TRUE(first);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(first.data()));
  controller.show(&f.state);
  EXPECT_EQ(controller.window(), first.data());
  EXPECT_EQ(first->title(), QStringLiteral("Settings"));
  EXPECT_EQ(first->size(), QSize(500, 400));
  // Equal minimum and maximum sizes are what keep the user from resizing the window.
  EXPECT_EQ(first->minimumSize(), QSize(500, 400));
  EXPECT_EQ(first->maximumSize(), QSize(500, 400));
  EXPECT_FALSE(first->flags() & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(first->flags() & Qt::WindowCloseButtonHint);
  const QRect area = first->screen()->availableGeometry();
  // Centred in the screen's available area, with integer division. For an area of 1920 by 1040 at
  // (0, 0), the position is ((1920 - 500) / 2, (1040 - 400) / 2) = (710, 320).
  EXPECT_EQ(first->position(), QPoint(area.x() + (area.width() - 500) / 2, area.y() + (area.height() - 400) / 2));
  EXPECT_EQ(controller.selectedTab(), 0);
  EXPECT_FALSE(kestrella_ui::testing::saveShot(*first, QStringLiteral("settings-window-general")).isEmpty());

  // A caller picks Devices; a plain show keeps it.
  settingsWindows().selectTab(settingsWindows().tabIndex(QStringLiteral("Devices")));
  controller.show(&f.state);
  EXPECT_EQ(controller.selectedTab(), 3);

  // These pointers are taken while the window is open, since the models can't be reached through
  // it after the close.
  auto advanced = windowModel<SettingsViewModel>(first, "advancedSettingsVM");
  auto devicesSettings = windowModel<SettingsViewModel>(first, "devicesSettingsVM");
  auto devices = windowModel<DeviceManagementViewModel>(first, "devicesVM");
  ASSERT_TRUE(advanced && devicesSettings && devices);
  // Leaves a mark on the old model. The second window's model must show an empty message, which
  // proves it was not carried over.
  advanced->setErrorMessage(QStringLiteral("Failed to reset volumes: Not connected to daemon"));

  ASSERT_TRUE(windowClosed(controller));
  // Destruction may come later than the controller dropping its pointer, so this waits for the
  // window and its three models separately.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !first && !advanced && !devicesSettings && !devices; }));
  EXPECT_EQ(controller.selectedTab(), -1);
  // The frame is remembered under the window's autosave name.
  EXPECT_TRUE(f.preferences.userDefaults().contains(QStringLiteral("SettingsWindow/x")));

  controller.show(&f.state);
  QQuickWindow* second = controller.window();
  ASSERT_NE(second, nullptr);
  // Devices (3) was selected before the close; a rebuilt window starts at General again.
  EXPECT_EQ(controller.selectedTab(), 0);
  auto fresh = windowModel<SettingsViewModel>(second, "advancedSettingsVM");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->errorMessageText(), QString());
  ASSERT_TRUE(windowClosed(controller));
  setSettingsWindows(nullptr);
}

// A window whose views fail to load (here: an engine that finds none of
// the modules) is no window: show() logs why and leaves nothing to show,
// and the next show with the modules builds the window.
QStringList capturedWarnings;
// Qt takes a plain function pointer as its message handler, so the messages go to a
// namespace-level list instead of a captured one. Messages of other types are dropped while this
// is installed.
void captureWarning(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtWarningMsg) capturedWarnings << message;
}

// The window's own keys, wherever the focus is: Ctrl+Tab and Ctrl+Shift+Tab
// step through the pages round the ends; Ctrl+W and Escape close it.
TEST(SettingsWindowKeys, PagesStepRoundAndTheWindowCloses) {
  StateFixture f;
  auto& controller = SettingsWindowController::shared();
  controller.setPreferences(&f.preferences);
  const struct {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  } closers[] = {{Qt::Key_W, Qt::ControlModifier}, {Qt::Key_Escape, Qt::NoModifier}};
  for (const auto& close : closers) {
    SCOPED_TRACE(close.key);
    controller.show(&f.state);
    QPointer<QQuickWindow> window = controller.window();
    ASSERT_TRUE(window);
    // Key shortcuts need the active window, so being exposed is not enough here.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.data()));
    // The steps build on each other from tab 0: forward to 1, back to 0, back round the start to
    // 4, forward round the end to 0. Qt reports Shift+Tab as Key_Backtab, hence that key for the
    // backward steps.
    const struct {
      Qt::Key key;
      Qt::KeyboardModifiers modifiers;
      int tab;
    } steps[] = {{Qt::Key_Tab, Qt::ControlModifier, 1},
                 {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, 0},
                 {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, 4},
                 {Qt::Key_Tab, Qt::ControlModifier, 0}};
    for (const auto& step : steps) {
      QTest::keyClick(window.data(), step.key, step.modifiers);
      EXPECT_EQ(controller.selectedTab(), step.tab);
    }
    QTest::keyClick(window.data(), close.key, close.modifiers);
    EXPECT_TRUE(QTest::qWaitFor([&] { return controller.window() == nullptr; }));
    // The next round must begin with a new window on tab 0, so the old one has to be gone first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }));
  }
}

TEST(SettingsWindowShow, AWindowThatFailsToLoadIsNoWindow) {
  StateFixture f;
  auto& controller = SettingsWindowController::shared();
  controller.setPreferences(&f.preferences);
  QQmlEngine bare;
  bare.setImportPathList({});
  controller.setEngine(&bare);
  capturedWarnings.clear();
  // The handler is process-wide, so it is swapped in for the one show() call and put back before
  // any expectation runs.
  const QtMessageHandler previous = qInstallMessageHandler(captureWarning);
  controller.show(&f.state);
  qInstallMessageHandler(previous);
  EXPECT_EQ(controller.window(), nullptr);
  EXPECT_EQ(controller.selectedTab(), -1);
  // Other warnings may accompany the failure; only this message must appear exactly once. On a
  // mismatch everything captured is printed.
  EXPECT_TRUE(capturedWarnings.filter(QStringLiteral("Failed to build the settings window")).size() == 1)
      << capturedWarnings.join(QLatin1Char('\n')).toStdString();

  // The bare engine is local to this test, so the shared controller must drop it before the test
  // returns. With null set, the next show() builds the window.
  controller.setEngine(nullptr);
  controller.show(&f.state);
  ASSERT_NE(controller.window(), nullptr);
  ASSERT_TRUE(windowClosed(controller));
}

// An uninstallation outlives the window that started it. Closed while the
// uninstaller runs, the window comes back on the Advanced tab when it ends,
// showing "Uninstall Complete", after the bundle's removal was scheduled and
// the daemon connection closed; its OK ends the process.
TEST(SettingsWindowDeathTest, AnUninstallationOutlivesItsWindow) {
  // This style runs the test binary afresh for the child instead of only forking, which matters
  // because Qt may already have threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ChildTempRoot childTemp;
  // The body runs in a child process, where each failed step leaves with its own code from 2 to
  // 12, so the reported code names the step. Only the OK button can produce the expected 0: code
  // 12 means the process was still alive two seconds after the click. The single "Failed to
  // schedule app removal" warning (code 9) shows that scheduling was attempted once. The empty
  // pattern accepts any error output.
  EXPECT_EXIT(
      {
        ConnectedState f;
        LogCapture log;
        auto& controller = SettingsWindowController::shared();
        controller.setPreferences(&f.preferences);
        // The uninstaller reports its first step, then waits for the gate.
        WindowGate gate;
        controller.setUninstaller([&gate](std::function<void(QString)> progress) -> QCoro::Task<void> {
          progress(QStringLiteral("Stopping background service..."));
          // Suspends here, so the uninstallation is still running while the window is closed. The
          // gate is captured by reference and outlives the coroutine because the child ends
          // without unwinding this scope.
          co_await qCoro(&gate, &WindowGate::opened);
          // Reported after the first window and its model are gone, so the progress callback must
          // work without them.
          progress(QStringLiteral("Removing files..."));
        });
        controller.show(f.state.get());
        controller.selectTab(SettingsWindowController::tabIndex(SettingsTab::advanced));
        auto advanced = windowModel<SettingsViewModel>(controller.window(), "advancedSettingsVM");
        if (!advanced || !f.state->isConnected()) std::_Exit(2);
        advanced->uninstall();
        if (!QTest::qWaitFor([&] {
              // Seeing this text proves that the uninstaller has started, so the close that
              // follows really happens in the middle of its run.
              return advanced->uninstallProgressText() == QStringLiteral("Stopping background service...");
            })) {
          std::_Exit(3);
        }
        if (!windowClosed(controller) || !QTest::qWaitFor([&] { return !advanced; })) std::_Exit(4);

        emit gate.opened();
        if (!QTest::qWaitFor([&] { return controller.window() != nullptr; })) std::_Exit(5);
        QQuickWindow* window = controller.window();
        if (controller.selectedTab() != SettingsWindowController::tabIndex(SettingsTab::advanced)) std::_Exit(6);
        QObject* done = window->findChild<QObject*>(QStringLiteral("uninstallCompleteAlert"));
        if (!QTest::qWaitFor([&] { return done && done->property("opened").toBool(); })) std::_Exit(7);
        if (f.state->isConnected()) std::_Exit(8);
        if (log.lines().filter(QStringLiteral("WARN Failed to schedule app removal")).size() != 1) std::_Exit(9);
        auto reopened = windowModel<SettingsViewModel>(window, "advancedSettingsVM");
        if (!reopened || !reopened->isUninstalling() ||
            reopened->uninstallProgressText() != QStringLiteral("Finishing...")) {
          // The reopened window has a new model, yet it must still report the running
          // uninstallation. Its "Finishing..." text is not one the uninstaller above sends, so it
          // has to come from the code that runs it.
          std::_Exit(10);
        }
        auto* footer = done->property("footer").value<QQuickItem*>();
        auto* ok = footer ? footer->findChild<QQuickItem*>(QStringLiteral("okButton")) : nullptr;
        if (ok == nullptr) std::_Exit(11);
        QTest::mouseClick(window, Qt::LeftButton, {},
                          ok->mapToScene(QPointF(ok->width() / 2, ok->height() / 2)).toPoint());
        QTest::qWait(2000);
        std::_Exit(12);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

#include "settings_window_test.moc"

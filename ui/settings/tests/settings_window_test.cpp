// The one settings window: built once, fronted while open, rebuilt fresh
// after a close, with its tabs in their fixed order.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPointer>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>

#include "../../shell/tests/support.hpp"
#include "kestrella_ui/device_management_view_model.hpp"
#include "kestrella_ui/settings_view_model.hpp"
#include "kestrella_ui/testing/shots.hpp"
#include "settings_window_controller.hpp"

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;

template <class T>
QPointer<T> windowModel(QQuickWindow* window, const char* name) {
  return QPointer<T>(qobject_cast<T*>(window->property(name).value<QObject*>()));
}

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
  EXPECT_EQ(controller.tabIndex(QStringLiteral("Sound")), -1);
}

TEST(SettingsWindowShow, OneWindowKeepsItsTabAndACloseStartsAfresh) {
  StateFixture f;
  auto& controller = SettingsWindowController::shared();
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
  EXPECT_EQ(first->minimumSize(), QSize(500, 400));
  EXPECT_EQ(first->maximumSize(), QSize(500, 400));
  EXPECT_FALSE(first->flags() & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(first->flags() & Qt::WindowCloseButtonHint);
  const QRect area = first->screen()->availableGeometry();
  EXPECT_EQ(first->position(), QPoint(area.x() + (area.width() - 500) / 2, area.y() + (area.height() - 400) / 2));
  EXPECT_EQ(controller.selectedTab(), 0);
  EXPECT_FALSE(kestrella_ui::testing::saveShot(*first, QStringLiteral("settings-window-general")).isEmpty());

  // A caller picks Devices; a plain show keeps it.
  settingsWindows().selectTab(settingsWindows().tabIndex(QStringLiteral("Devices")));
  controller.show(&f.state);
  EXPECT_EQ(controller.selectedTab(), 3);

  auto advanced = windowModel<SettingsViewModel>(first, "advancedSettingsVM");
  auto devicesSettings = windowModel<SettingsViewModel>(first, "devicesSettingsVM");
  auto devices = windowModel<DeviceManagementViewModel>(first, "devicesVM");
  ASSERT_TRUE(advanced && devicesSettings && devices);
  advanced->setErrorMessage(QStringLiteral("Failed to reset volumes: Not connected to daemon"));

  ASSERT_TRUE(windowClosed(controller));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !first && !advanced && !devicesSettings && !devices; }));
  EXPECT_EQ(controller.selectedTab(), -1);
  // The frame is remembered under the window's autosave name.
  EXPECT_TRUE(f.preferences.userDefaults().contains(QStringLiteral("SettingsWindow/x")));

  controller.show(&f.state);
  QQuickWindow* second = controller.window();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(controller.selectedTab(), 0);
  auto fresh = windowModel<SettingsViewModel>(second, "advancedSettingsVM");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->errorMessageText(), QString());
  ASSERT_TRUE(windowClosed(controller));
  setSettingsWindows(nullptr);
}

}  // namespace

// The main panel's controller and its title strip's menu, on the offscreen
// platform: one window made once, the click-outside monitor, the shortcut's
// floating level, the sheet on hide, and the menu's three actions.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <functional>
#include <memory>

#include "app_test_support.hpp"
#include "kestrella_ui/app/app_delegate.hpp"
#include "kestrella_ui/app/main_window_controller.hpp"
#include "kestrella_ui/client/timer_source.hpp"
#include "kestrella_ui/state/app_hooks.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/neighbour_windows.hpp"
#include "kestrella_ui/state/preferences.hpp"
#include "kestrella_ui/testing/fixture_state.hpp"
#include "kestrella_ui/testing/shots.hpp"

namespace {

using kestrella_ui::ApplicationActivity;
using kestrella_ui::KestrellaState;
using kestrella_ui::MainWindowController;
using kestrella_ui::MenuItem;

struct PanelFixture {
  app_test::AppTestPreferences prefs;
  QTemporaryDir sockets;
  KestrellaState state{*prefs.preferences, app_test::inertConnection(sockets.filePath("none.sock"))};
  ApplicationActivity activity;
  MainWindowController controller{&state, &activity};
};

QQuickItem* panelChild(MainWindowController& controller, const char* name) {
  return controller.panel()->rootObject()->findChild<QQuickItem*>(QString::fromLatin1(name));
}

// Also the list's rows, which are visual children only.
QQuickItem* panelItem(QQuickItem* item, const QString& name) {
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = panelItem(child, name)) return found;
  }
  return nullptr;
}

TEST(MainPanel, MadeOnceCentredAndReused) {
  PanelFixture f;
  EXPECT_EQ(f.controller.panel(), nullptr);
  f.controller.hide();  // before any show: only the sheet is cleared
  EXPECT_EQ(f.controller.panel(), nullptr);

  f.controller.show(false);
  QQuickView* first = f.controller.panel();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->rootObject(), nullptr) << "the panel's QML did not load";
  EXPECT_EQ(first->size(), QSize(580, 450));
  EXPECT_EQ(first->title(), QStringLiteral("Kestrella"));
  EXPECT_TRUE(first->flags().testFlag(Qt::FramelessWindowHint));
  EXPECT_EQ(first->minimumSize(), QSize(550, 384));
  const QRect area = first->screen()->availableGeometry();
  EXPECT_LE(std::abs(first->geometry().center().x() - area.center().x()), 1);
  EXPECT_LE(std::abs(first->geometry().center().y() - area.center().y()), 1);
  EXPECT_TRUE(f.controller.isPanelVisible());

  f.controller.hide();
  EXPECT_FALSE(f.controller.isPanelVisible());
  f.controller.show(false);
  EXPECT_EQ(f.controller.panel(), first);

  // The close button only hides: the next show brings back the same window.
  first->close();
  EXPECT_FALSE(f.controller.isPanelVisible());
  f.controller.show(false);
  EXPECT_EQ(f.controller.panel(), first);
  EXPECT_TRUE(f.controller.isPanelVisible());
}

TEST(MainPanel, OneClickOutsideMonitorThatHides) {
  PanelFixture f;
  f.controller.show(false);
  f.controller.show(false);
  EXPECT_EQ(f.controller.clickOutsideMonitors(), 1);

  int hides = 0;
  QObject::connect(&f.state, &KestrellaState::activeSheetChanged, [&] { ++hides; });
  f.state.setActiveSheet(MenuItem::about);
  hides = 0;
  emit f.activity.deactivated();
  QTRY_VERIFY(!f.controller.isPanelVisible());
  EXPECT_EQ(hides, 1) << "two monitors would hide twice";
  EXPECT_FALSE(f.state.activeSheet().has_value());
  EXPECT_EQ(f.controller.clickOutsideMonitors(), 0);

  // With no monitor installed, a deactivation changes nothing.
  f.controller.show(false);
  f.controller.hide();
  f.controller.show(false);
  f.controller.panel()->hide();
  emit f.activity.deactivated();
  QTest::qWait(0);
  EXPECT_EQ(f.controller.clickOutsideMonitors(), 0);
}

// Fault: the focus-out of a hide, told by the window system only after the
// next show (on a busy machine), closed the panel that had just opened.
TEST(MainPanel, AFocusLostBeforeThePanelIsOnScreenLeavesItOpen) {
  PanelFixture f;
  f.controller.show(false);
  QTRY_COMPARE(f.controller.clickOutsideMonitors(), 1);
  f.controller.hide();
  f.controller.show(true);
  emit f.activity.deactivated();  // the last hide's, told late
  QTest::qWait(0);
  EXPECT_TRUE(f.controller.isPanelVisible());

  // From its first frame on, losing the focus hides it.
  QTRY_COMPARE(f.controller.clickOutsideMonitors(), 1);
  emit f.activity.deactivated();
  QTRY_VERIFY(!f.controller.isPanelVisible());
}

TEST(MainPanel, HideClearsTheSheetAndTheLevel) {
  PanelFixture f;
  f.state.setActiveSheet(MenuItem::about);
  f.controller.hide();
  EXPECT_FALSE(f.state.activeSheet().has_value());

  f.controller.show(true);
  EXPECT_TRUE(f.controller.isOnTop());
  f.state.setActiveSheet(MenuItem::about);
  f.controller.hide();
  EXPECT_FALSE(f.state.activeSheet().has_value());
  EXPECT_FALSE(f.controller.isOnTop());
  f.controller.show(false);
  EXPECT_FALSE(f.controller.isOnTop());
}

TEST(MainPanel, ShortcutShownStopsFloatingWhenAnotherWindowTakesFocus) {
  PanelFixture f;
  f.controller.show(true);
  QQuickView* panel = f.controller.panel();
  QTRY_VERIFY(panel->isActive());
  EXPECT_TRUE(f.controller.isOnTop());

  // Another window of the interface takes focus: the application stays
  // active, the panel stays shown, but no longer above other windows.
  QWindow other;
  other.resize(100, 100);
  other.show();
  other.requestActivate();
  QTRY_VERIFY(!panel->isActive());
  EXPECT_FALSE(f.controller.isOnTop());
  EXPECT_TRUE(f.controller.isPanelVisible());
}

// Ctrl+, opens the settings window from whatever window of the interface
// has the focus: the first launch's installer windows come before the panel
// exists (and a minimised start may never build it); once the panel is
// there, one press still opens it once.
TEST(SettingsKey, WorksBeforeThePanelExistsAndOnceWithIt) {
  kestrella_ui::recordingSettingsWindows().calls.clear();
  auto& hooks = kestrella_ui::appHooks();
  hooks = {};
  std::function<void()> installed;
  hooks.performInstallation = [&](KestrellaState&, kestrella_ui::ComponentStatus,
                                  std::function<void()> onComplete) -> QCoro::Task<void> {
    installed = std::move(onComplete);
    co_return;
  };
  app_test::AppTestPreferences prefs;
  QTemporaryDir sockets;
  auto timers = std::make_shared<kestrella_ui::ManualTimerSource>();
  kestrella_ui::AppDelegateOptions options;
  options.checks.driverPresent = [] { return false; };
  options.checks.daemonInstalled = [] { return false; };
  options.checks.launchAgentInstalled = [] { return false; };
  options.checks.daemonRunning = [] { return false; };
  options.checks.deviceAvailable = [] { return false; };
  options.checks.driverInstalled = [] { return false; };
  options.timers = timers;
  options.connection = app_test::inertConnection(sockets.filePath("none.sock"));
  kestrella_ui::AppDelegate delegate(options, prefs.preferences.get());
  delegate.applicationDidFinishLaunching({"Kestrella"});
  for (int i = 0; i < 10; ++i) timers->advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(installed) << "the installer did not take over";
  ASSERT_FALSE(delegate.hasMainWindowController() && delegate.mainWindowController().panel());

  // The installer's window has the focus; no panel exists.
  QWindow installer;
  installer.resize(200, 100);
  installer.show();
  installer.requestActivate();
  QTRY_VERIFY(installer.isActive());
  QTest::keyClick(&installer, Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(kestrella_ui::recordingSettingsWindows().calls, QStringList{"show"});
  installer.hide();

  installed();
  ASSERT_TRUE(delegate.hasFinishedLaunching());
  delegate.mainWindowController().show(false);
  QQuickView* panel = delegate.mainWindowController().panel();
  QTRY_VERIFY(panel->isActive());
  QTest::keyClick(panel, Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(kestrella_ui::recordingSettingsWindows().calls, (QStringList{"show", "show"}));
  hooks = {};
}

// --- The title strip and its menu ---

struct MenuFixture : PanelFixture {
  MenuFixture() {
    kestrella_ui::recordingSettingsWindows().calls.clear();
    controller.show(false);
    menu = controller.panel()->rootObject()->findChild<QObject*>(QStringLiteral("appMenu"));
  }
  void choose(const char* item) {
    QMetaObject::invokeMethod(menu, "open");
    QObject* entry = controller.panel()->rootObject()->findChild<QObject*>(QString::fromLatin1(item));
    ASSERT_NE(entry, nullptr) << item;
    QMetaObject::invokeMethod(entry, "triggered");
  }
  QObject* menu = nullptr;
};

TEST(TitleBarMenu, AboutSettingsAndQuit) {
  MenuFixture f;
  ASSERT_NE(f.menu, nullptr);

  int sheetChanges = 0;
  QObject::connect(&f.state, &KestrellaState::activeSheetChanged, [&] { ++sheetChanges; });
  f.choose("aboutItem");
  EXPECT_EQ(f.state.activeSheet(), MenuItem::about);
  f.choose("aboutItem");
  EXPECT_EQ(f.state.activeSheet(), MenuItem::about);
  QPointer<QObject> sheet = f.controller.panel()->rootObject()->findChild<QObject*>(QStringLiteral("aboutSheet"));
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(sheet->property("visible").toBool());
  // Escape closes it, as it closes Settings; Ctrl+W too.
  for (const auto& [key, modifiers] : {std::pair{Qt::Key_Escape, Qt::NoModifier}, {Qt::Key_W, Qt::ControlModifier}}) {
    auto* window = qobject_cast<QWindow*>(sheet.data());
    ASSERT_NE(window, nullptr);
    // The window system gives a new sheet the focus.
    window->requestActivate();
    QTRY_VERIFY(window->isActive());
    QTest::keyClick(window, key, modifiers);
    EXPECT_EQ(f.state.activeSheet(), std::nullopt) << QKeySequence(key | modifiers).toString().toStdString();
    QTRY_VERIFY(sheet.isNull());
    f.choose("aboutItem");
    sheet = f.controller.panel()->rootObject()->findChild<QObject*>(QStringLiteral("aboutSheet"));
    ASSERT_NE(sheet, nullptr);
  }
  f.controller.hide();
  // The sheet's window goes with its presentation.
  QTRY_VERIFY(sheet.isNull());

  f.controller.show(false);
  f.choose("settingsItem");
  f.choose("settingsItem");
  EXPECT_EQ(kestrella_ui::recordingSettingsWindows().calls, (QStringList{"show", "show"}));

  QList<int> terminations;
  kestrella_ui::setTerminator([&](int code) { terminations.append(code); });
  f.choose("quitItem");
  kestrella_ui::setTerminator({});
  EXPECT_EQ(terminations, QList<int>{0});
}

TEST(TitleBarMenu, StripCarriesIconNameAndButton) {
  MenuFixture f;
  QQuickItem* strip = panelChild(f.controller, "titleStrip");
  QQuickItem* icon = panelChild(f.controller, "titleIcon");
  QQuickItem* text = panelChild(f.controller, "titleText");
  QQuickItem* button = panelChild(f.controller, "titleBarMenuButton");
  ASSERT_TRUE(strip && icon && text && button);
  EXPECT_TRUE(icon->isVisible()) << "the product's icon resource is missing";
  EXPECT_EQ(icon->width(), 14);
  EXPECT_EQ(text->property("text").toString(), QStringLiteral("Kestrella"));
  EXPECT_EQ(text->property("font").value<QFont>().pointSize(), 13);
  // Icon and name centred in the strip; the button at its trailing end.
  const QRectF content = icon->parentItem()->mapRectToItem(strip, icon->parentItem()->boundingRect());
  EXPECT_LE(std::abs(content.center().x() - strip->width() / 2), 1.0);
  const QRectF buttonRect = button->mapRectToItem(strip, button->boundingRect());
  EXPECT_GE(buttonRect.right(), strip->width() - 8);
}

// The menu open in both appearances: its surface follows the palette.
TEST(TitleBarMenu, ShotWithTheMenuOpen) {
  for (const auto mode : {kestrella_ui::AppearanceMode::light, kestrella_ui::AppearanceMode::dark}) {
    const bool dark = mode == kestrella_ui::AppearanceMode::dark;
    SCOPED_TRACE(dark ? "dark" : "light");
    auto fixture = kestrella_ui::testing::FixtureState::fromJson(R"({"apps": [
        {"pid": 11, "name": "Music", "gain": 0.5, "audio_state": "playing", "added": true},
        {"pid": 12, "name": "Video call", "mute": true, "audio_state": "playing", "added": true},
        {"pid": 13, "name": "Game", "gain": 1.5, "audio_state": "playing", "added": true, "pinned": true}]})");
    ASSERT_TRUE(fixture.has_value()) << fixture.error().toStdString();
    QGuiApplication::setPalette(kestrella_ui::appearancePalette(mode));
    KestrellaState& state = (*fixture)->state();
    state.setIsConnected(true);
    state.setIsKestrellaDefault(true);
    ApplicationActivity activity;
    MainWindowController controller(&state, &activity);
    controller.show(false);
    QQuickView* panel = controller.panel();
    QObject* menu = panel->rootObject()->findChild<QObject*>(QStringLiteral("appMenu"));
    QQuickItem* button = panelChild(controller, "titleBarMenuButton");
    ASSERT_NE(button, nullptr);
    // A click on the button, as the user opens it.
    const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
    QTest::mouseClick(panel, Qt::LeftButton, {}, centre.toPoint());
    QTRY_VERIFY(menu->property("opened").toBool());
    QTest::qWait(200);
    auto* settings = panel->rootObject()->findChild<QQuickItem*>(QStringLiteral("settingsItem"));
    ASSERT_NE(settings, nullptr);
    const QImage shot = panel->grabWindow();
    const QPoint surface = settings->mapToScene(QPointF(settings->width() - 6, 3)).toPoint();
    EXPECT_EQ(shot.pixelColor(surface).lightnessF() < 0.5, dark) << "the menu follows the palette";
    const QString file =
        kestrella_ui::testing::saveShot(*panel, QString::fromLatin1(dark ? "main-panel-menu-dark" : "main-panel-menu"));
    EXPECT_FALSE(file.isEmpty());
  }
  QGuiApplication::setPalette(kestrella_ui::appearancePalette(kestrella_ui::AppearanceMode::system));
}

// --- The title strip's window buttons ---

// Close and minimise at the strip's leading end: buttons a reader names,
// Tab stops, pressed by a click, by Space or Return, by their accessible
// action and by Ctrl+W or Ctrl+M. Closing hides the panel and keeps it (the
// same window shows next time); minimising tucks it away until the next
// show, which brings it back as it was.
TEST(TitleStrip, CloseHidesAndMinimiseTucksAwayTheSamePanel) {
  MenuFixture f;
  QQuickView* panel = f.controller.panel();
  ASSERT_NE(panel, nullptr);
  QQuickItem* close = panelChild(f.controller, "closeButton");
  QQuickItem* minimize = panelChild(f.controller, "minimizeButton");
  ASSERT_TRUE(close && minimize);
  for (const auto& [button, name] : {std::pair{close, "Close"}, std::pair{minimize, "Minimize"}}) {
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(spoken, nullptr) << name;
    EXPECT_EQ(spoken->role(), QAccessible::Button) << name;
    EXPECT_EQ(spoken->text(QAccessible::Name), QString::fromLatin1(name));
    EXPECT_FALSE(spoken->text(QAccessible::Description).isEmpty()) << name;
    ASSERT_NE(spoken->actionInterface(), nullptr) << name;
    EXPECT_TRUE(spoken->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    EXPECT_TRUE(button->activeFocusOnTab()) << name;
  }
  // In the strip's leading half, clear of the centred name.
  QQuickItem* strip = panelChild(f.controller, "titleStrip");
  const QRectF closeRect = close->mapRectToItem(strip, close->boundingRect());
  EXPECT_LT(closeRect.right(), strip->width() / 4);

  auto centreOf = [&](QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  };
  auto press = [&](QQuickItem* button, Qt::Key key) {
    button->forceActiveFocus();
    QTest::keyClick(panel, key);
  };
  struct Route {
    const char* name;
    std::function<void()> go;
  };
  const Route closes[] = {
      {"click", [&] { QTest::mouseClick(panel, Qt::LeftButton, {}, centreOf(close)); }},
      {"Space", [&] { press(close, Qt::Key_Space); }},
      {"Return", [&] { press(close, Qt::Key_Return); }},
      {"accessible press",
       [&] {
         QAccessible::queryAccessibleInterface(close)->actionInterface()->doAction(
             QAccessibleActionInterface::pressAction());
       }},
      {"Ctrl+W",
       [&] {
         panel->requestActivate();
         EXPECT_TRUE(QTest::qWaitFor([&] { return panel->isActive(); }));
         QTest::keyClick(panel, Qt::Key_W, Qt::ControlModifier);
       }},
  };
  for (const auto& route : closes) {
    SCOPED_TRACE(route.name);
    f.controller.show(false);
    ASSERT_TRUE(f.controller.isPanelVisible());
    f.state.setActiveSheet(MenuItem::about);
    route.go();
    QTRY_VERIFY(!f.controller.isPanelVisible());
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(f.state.activeSheet(), std::nullopt) << "closing is the panel's hide";
    EXPECT_EQ(f.controller.clickOutsideMonitors(), 0);
    f.controller.show(false);
    EXPECT_EQ(f.controller.panel(), panel) << "the same panel shows again";
    EXPECT_TRUE(panel->isVisible());
  }

  const Route minimizes[] = {
      {"click", [&] { QTest::mouseClick(panel, Qt::LeftButton, {}, centreOf(minimize)); }},
      {"Space", [&] { press(minimize, Qt::Key_Space); }},
      {"Return", [&] { press(minimize, Qt::Key_Return); }},
      {"Ctrl+M",
       [&] {
         panel->requestActivate();
         EXPECT_TRUE(QTest::qWaitFor([&] { return panel->isActive(); }));
         QTest::keyClick(panel, Qt::Key_M, Qt::ControlModifier);
       }},
  };
  for (const auto& route : minimizes) {
    SCOPED_TRACE(route.name);
    f.controller.show(false);
    QTRY_COMPARE(f.controller.clickOutsideMonitors(), 1);
    route.go();
    QTRY_VERIFY(panel->windowStates().testFlag(Qt::WindowMinimized));
    EXPECT_FALSE(f.controller.isPanelVisible()) << "a minimised panel is not on show: the tray shows it";
    EXPECT_EQ(f.controller.clickOutsideMonitors(), 0) << "putting it away is not a click elsewhere";
    // The focus that leaves with it does not hide it.
    emit f.activity.deactivated();
    QCoreApplication::processEvents();
    EXPECT_TRUE(panel->isVisible());
    f.controller.show(false);
    EXPECT_EQ(f.controller.panel(), panel);
    EXPECT_FALSE(panel->windowStates().testFlag(Qt::WindowMinimized));
    EXPECT_TRUE(f.controller.isPanelVisible());
  }
}

// The new title strip in both appearances, with the close button focused.
TEST(TitleStrip, ShotsLightAndDark) {
  for (const auto mode : {kestrella_ui::AppearanceMode::light, kestrella_ui::AppearanceMode::dark}) {
    const bool dark = mode == kestrella_ui::AppearanceMode::dark;
    SCOPED_TRACE(dark ? "dark" : "light");
    auto fixture = kestrella_ui::testing::FixtureState::fromJson(R"({"apps": [
        {"pid": 11, "name": "Music", "gain": 0.5, "audio_state": "playing", "added": true},
        {"pid": 13, "name": "Game", "gain": 1.5, "audio_state": "playing", "added": true, "pinned": true}]})");
    ASSERT_TRUE(fixture.has_value()) << fixture.error().toStdString();
    QGuiApplication::setPalette(kestrella_ui::appearancePalette(mode));
    KestrellaState& state = (*fixture)->state();
    state.setIsConnected(true);
    state.setIsKestrellaDefault(true);
    ApplicationActivity activity;
    MainWindowController controller(&state, &activity);
    controller.show(false);
    QQuickView* panel = controller.panel();
    QQuickItem* close = panelChild(controller, "closeButton");
    ASSERT_NE(close, nullptr);
    close->forceActiveFocus(Qt::TabFocusReason);
    QTest::qWait(200);
    const QImage shot = panel->grabWindow();
    EXPECT_FALSE(kestrella_ui::testing::saveShot(
                     *panel, QString::fromLatin1(dark ? "main-title-strip-dark" : "main-title-strip"))
                     .isEmpty());
    // The strip's background follows the appearance.
    EXPECT_EQ(shot.pixelColor(shot.width() / 3, 4).lightnessF() < 0.5, dark);
  }
  QGuiApplication::setPalette(kestrella_ui::appearancePalette(kestrella_ui::AppearanceMode::system));
}

// About opens in the middle of the screen, as Settings and Diagnostics do.
TEST(TitleBarMenu, AboutOpensCentred) {
  MenuFixture f;
  // The panel away from the centre: About still opens in the middle.
  f.controller.panel()->setPosition(10, 10);
  f.choose("aboutItem");
  auto* sheet =
      qobject_cast<QWindow*>(f.controller.panel()->rootObject()->findChild<QObject*>(QStringLiteral("aboutSheet")));
  ASSERT_NE(sheet, nullptr);
  QTRY_VERIFY(sheet->isVisible());
  const QRect area = sheet->screen()->availableGeometry();
  EXPECT_LE((sheet->geometry().center() - area.center()).manhattanLength(), 4)
      << sheet->geometry().x() << "," << sheet->geometry().y();
  f.controller.hide();
}

// Every stop of the panel's Tab chain is itself an element a reader names:
// a reader is told of the focus on the item that takes it, so a stop that
// is left out of the tree (a drawn button whose words another element
// speaks) is heard as a nameless filler.
TEST(MainPanel, EveryTabStopIsANamedElement) {
  auto fixture = kestrella_ui::testing::FixtureState::fromJson(R"({"apps": [
      {"pid": 11, "name": "Music", "gain": 0.5, "audio_state": "playing", "added": true}]})");
  ASSERT_TRUE(fixture.has_value()) << fixture.error().toStdString();
  KestrellaState& state = (*fixture)->state();
  state.setIsConnected(true);
  state.setIsKestrellaDefault(true);
  ApplicationActivity activity;
  MainWindowController controller(&state, &activity);
  controller.show(false);
  QQuickView* panel = controller.panel();
  ASSERT_NE(panel, nullptr);
  panel->requestActivate();
  QTRY_VERIFY(panel->isActive());
  // The device row and its output-device button.
  QTRY_VERIFY(panel->rootObject()->findChild<QQuickItem*>(QStringLiteral("deviceMenuAccessible")) != nullptr);
  panel->rootObject()->forceActiveFocus();
  QStringList heard;
  QList<QQuickItem*> stops;
  for (int i = 0; i < 30; ++i) {
    QTest::keyClick(panel, Qt::Key_Tab);
    QQuickItem* item = panel->activeFocusItem();
    ASSERT_NE(item, nullptr);
    if (!stops.isEmpty() && item == stops.front()) break;  // round
    stops << item;
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(item);
    const QString name = spoken != nullptr ? spoken->text(QAccessible::Name) : QString();
    heard << (name.isEmpty() ? QStringLiteral("<%1 %2>").arg(QString::fromLatin1(item->metaObject()->className()),
                                                             item->objectName())
                             : name);
  }
  for (qsizetype i = 0; i < stops.size(); ++i) {
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(stops[i]);
    ASSERT_NE(spoken, nullptr) << heard.join(QStringLiteral(" | ")).toStdString();
    EXPECT_FALSE(spoken->text(QAccessible::Name).isEmpty())
        << "stop " << i << " of " << heard.join(QStringLiteral(" | ")).toStdString();
    EXPECT_NE(spoken->role(), QAccessible::NoRole) << heard[i].toStdString();
    EXPECT_NE(spoken->role(), QAccessible::Client) << heard[i].toStdString();
  }
  // The device row's buttons are among them, the power button last.
  EXPECT_TRUE(heard.contains(QStringLiteral("Master volume"))) << heard.join(QStringLiteral(" | ")).toStdString();
  ASSERT_FALSE(heard.isEmpty());
  EXPECT_EQ(heard.back(), QStringLiteral("Disable Kestrella")) << heard.join(QStringLiteral(" | ")).toStdString();
}

}  // namespace

namespace {

// Fault: the banner went (the daemon back) while its "Diagnostics" button
// had the focus; the focus stayed on the hidden button, a reader heard only
// the window ("Kestrella frame"), and Space opened Diagnostics. The focus
// goes to the first control, a named element; the hidden button does
// nothing, not by key and not by a reader's press. Both ways back: the
// banner going while the panel is active, and the panel coming back after
// the banner went while another window was active.
TEST(MainPanel, AHiddenBannerButtonGivesUpTheFocusAndNeverActs) {
  auto fixture = kestrella_ui::testing::FixtureState::fromJson(R"({"apps": [
      {"pid": 11, "name": "Music", "gain": 0.5, "audio_state": "playing", "added": true}]})");
  ASSERT_TRUE(fixture.has_value()) << fixture.error().toStdString();
  KestrellaState& state = (*fixture)->state();
  state.setIsConnected(false);
  kestrella_ui::setDiagnosticsWindows(nullptr);
  auto& diagnostics = kestrella_ui::recordingDiagnosticsWindows();
  ApplicationActivity activity;
  MainWindowController controller(&state, &activity);
  controller.show(false);
  QQuickView* panel = controller.panel();
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel->rootObject() != nullptr; }));
  panel->requestActivate();
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel->isActive(); }));
  for (const bool whileAway : {false, true}) {
    SCOPED_TRACE(whileAway ? "the banner goes while another window is active" : "the banner goes");
    state.setIsConnected(false);
    QQuickItem* button = panelChild(controller, "diagnosticsButton");
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return button->isVisible(); }));
    button->forceActiveFocus(Qt::TabFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return button->hasActiveFocus(); }));
    diagnostics.calls.clear();
    QTest::keyClick(panel, Qt::Key_Space);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !diagnostics.calls.isEmpty(); }));
    EXPECT_EQ(diagnostics.calls, QStringList{QStringLiteral("diagnostics")});
    diagnostics.calls.clear();

    std::unique_ptr<QQuickView> other;
    if (whileAway) {
      other = std::make_unique<QQuickView>();
      other->resize(100, 100);
      other->show();
      other->requestActivate();
      ASSERT_TRUE(QTest::qWaitFor([&] { return other->isActive(); }));
    }
    state.setIsConnected(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !button->isVisible(); }));
    if (whileAway) {
      other.reset();
      panel->requestActivate();
      ASSERT_TRUE(QTest::qWaitFor([&] { return panel->isActive(); }));
    }
    // The first control, an element a reader names, takes the focus.
    auto spokenFocus = [&]() -> QString {
      QQuickItem* focused = panel->activeFocusItem();
      if (focused == nullptr) return QStringLiteral("<none>");
      QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(focused);
      return spoken != nullptr ? spoken->text(QAccessible::Name)
                               : QStringLiteral("<%1 %2>").arg(QString::fromLatin1(focused->metaObject()->className()),
                                                               focused->objectName());
    };
    (void)QTest::qWaitFor([&] { return spokenFocus() == QStringLiteral("Open Music"); });
    EXPECT_EQ(spokenFocus(), QStringLiteral("Open Music"));
    QTest::keyClick(panel, Qt::Key_Space);
    QTest::qWait(100);
    EXPECT_TRUE(diagnostics.calls.isEmpty()) << diagnostics.calls.join(',').toStdString();
    // A reader's press on the hidden button does nothing either.
    QAccessibleInterface* hidden = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(hidden, nullptr);
    if (QAccessibleActionInterface* actions = hidden->actionInterface()) {
      actions->doAction(QAccessibleActionInterface::pressAction());
    }
    QTest::qWait(50);
    EXPECT_TRUE(diagnostics.calls.isEmpty()) << diagnostics.calls.join(',').toStdString();
    EXPECT_FALSE(button->isEnabled());
    EXPECT_FALSE(button->activeFocusOnTab());
  }
}

// The banners are notifications, which a reader announces when they show;
// a mute button is a toggle whose state a reader hears change.
TEST(MainPanel, BannersAreNotificationsAndMuteButtonsToggles) {
  auto fixture = kestrella_ui::testing::FixtureState::fromJson(R"({"apps": [
      {"pid": 11, "name": "Music", "gain": 0.5, "mute": true, "audio_state": "playing", "added": true}]})");
  ASSERT_TRUE(fixture.has_value()) << fixture.error().toStdString();
  KestrellaState& state = (*fixture)->state();
  state.setIsConnected(false);
  ApplicationActivity activity;
  MainWindowController controller(&state, &activity);
  controller.show(false);
  QQuickView* panel = controller.panel();
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel->rootObject() != nullptr; }));
  QQuickItem* banner = panelChild(controller, "issueBanner");
  ASSERT_NE(banner, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return banner->isVisible(); }));
  QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(banner);
  ASSERT_NE(spoken, nullptr);
  EXPECT_EQ(spoken->role(), QAccessible::Notification);
  EXPECT_EQ(spoken->text(QAccessible::Name), QStringLiteral("Issue: Not connected to daemon"));
  QQuickItem* notification = panelChild(controller, "notificationBanner");
  ASSERT_NE(notification, nullptr);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(notification)->role(), QAccessible::Notification);

  QQuickItem* mute = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (mute = panelItem(panel->rootObject(), QStringLiteral("muteButton"))) != nullptr; }));
  QAccessibleInterface* toggle = QAccessible::queryAccessibleInterface(mute);
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(toggle->text(QAccessible::Name), QStringLiteral("Unmute Music"));
  EXPECT_EQ(toggle->role(), QAccessible::CheckBox);
  EXPECT_TRUE(toggle->state().checkable);
  EXPECT_TRUE(toggle->state().checked);
  mute->setProperty("muted", false);
  EXPECT_FALSE(QAccessible::queryAccessibleInterface(mute)->state().checked);
}

}  // namespace

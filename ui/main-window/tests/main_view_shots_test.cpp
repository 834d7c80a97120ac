// Pictures of the main panel for a person to look at:
// build/<preset>/ui/shots/main-*.png. The checks only make sure each
// picture shows what it is named after.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSettings>
#include <QTest>

#include "../../state/tests/support.hpp"
#include "environment.hpp"
#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/neighbour_windows.hpp"
#include "kestrella_ui/state/preferences.hpp"
#include "kestrella_ui/state/selection_manager.hpp"
#include "kestrella_ui/testing/shots.hpp"
#include "main_view_model.hpp"

namespace kestrella_ui {
namespace {

using test::entry;
using test::flags;
using test::meta;

AppSettings settingsWith(AppSettings s, float gain, bool mute = false) {
  s.gain = gain;
  s.mute = mute;
  return s;
}

QList<AppEntry> mainPanelApps() {
  return {
      entry(12, meta("Music"), AudioState::playing, settingsWith(flags(true), 0.5f)),
      entry(13, meta("Video call"), AudioState::playing, settingsWith(flags(true), 1.0f, true)),
      entry(14, meta("Game"), AudioState::playing, settingsWith(flags(true), 2.0f)),
  };
}

struct MainPanelShot {
  test::StateFixture fixture;
  test::FakeVolumeRequests volume;
  QQuickView view;

  explicit MainPanelShot(const QList<AppEntry>& apps, QSize size = {600, 460}) {
    fixture.state.setServices(nullptr, &volume, nullptr);
    fixture.state.setIsConnected(true);
    fixture.state.setIsKestrellaDefault(true);
    fixture.state.setApps(apps);
    fixture.state.appList().updateSections();
    view.setInitialProperties({{QStringLiteral("appState"), QVariant::fromValue<QObject*>(&fixture.state)}});
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setColor(QGuiApplication::palette().window().color());
    view.resize(size);
    view.setSource(QUrl(QStringLiteral("qrc:/Kestrella/MainWindow/MainView.qml")));
  }
  KestrellaState& state() { return fixture.state; }
  // The user's appearance, through the preferences as the application
  // applies it.
  void appearance(AppearanceMode mode) {
    fixture.preferences.setAppearanceMode(mode);
    fixture.preferences.applyAppearance();
    view.setColor(QGuiApplication::palette().window().color());
  }
  // List delegates are visual children only: walk the item tree.
  static QQuickItem* findIn(QQuickItem* item, const QString& name) {
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems())
      if (QQuickItem* found = findIn(child, name)) return found;
    if (auto* object = item->findChild<QQuickItem*>(name, Qt::FindDirectChildrenOnly)) return object;
    return nullptr;
  }
  QQuickItem* find(const QString& name) { return findIn(view.rootObject(), name); }
  bool show() {
    if (view.status() != QQuickView::Ready) {
      ADD_FAILURE() << view.errors().value(0).toString().toStdString();
      return false;
    }
    view.show();
    return QTest::qWaitForWindowExposed(&view);
  }
  QString save(const QString& name) {
    QTest::qWait(300);  // the banners' fade
    const QString suffix =
        Environment::shared().reduceTransparency() ? QStringLiteral("-reduce-transparency") : QString();
    return testing::saveShot(view, QStringLiteral("main-") + name + suffix);
  }
};

TEST(MainViewShots, ThreeApplications) {
  for (bool reduce : {false, true}) {
    Environment::shared().setReduceTransparency(reduce);
    MainPanelShot p(mainPanelApps());
    ASSERT_TRUE(p.show());
    ASSERT_NE(p.find(QStringLiteral("playing-12")), nullptr);
    EXPECT_FALSE(p.save(QStringLiteral("three-apps")).isEmpty());
  }
  Environment::shared().setReduceTransparency(false);
}

TEST(MainViewShots, EmptyStates) {
  struct Case {
    const char* name;
    bool connected, isDefault, enableShown;
    const char* title;
  };
  const Case cases[] = {
      {"empty-no-apps", true, true, false, "No apps playing"},
      {"empty-disabled", true, false, true, "Kestrella disabled"},
      {"empty-disconnected", false, false, false, "Kestrella disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MainPanelShot p({});
    p.state().setIsConnected(c.connected);
    p.state().setIsKestrellaDefault(c.isDefault);
    ASSERT_TRUE(p.show());
    EXPECT_EQ(p.find(QStringLiteral("emptyTitle"))->property("text").toString(), QString::fromLatin1(c.title));
    EXPECT_EQ(p.find(QStringLiteral("enableButton"))->isVisible(), c.enableShown);
    EXPECT_FALSE(p.save(QString::fromLatin1(c.name)).isEmpty());
  }
}

TEST(MainViewShots, Banners) {
  using Type = AppNotification::NotificationType;
  struct Case {
    const char* name;
    Type type;
    const char* message;
    bool action;
    const char* spoken;
  };
  const Case cases[] = {
      {"banner-error", Type::error, "Failed to ignore app: Unknown PID 31", false, "Error: "},
      {"banner-warning", Type::warning,
       "Studio speakers disconnected while three applications were still playing through them, so the sound "
       "moved to the next device on the list; this message is long enough to need cutting after two lines",
       false, "Warning: "},
      {"banner-info-manage", Type::info, "Game ignored", true, "Info: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MainPanelShot p(mainPanelApps());
    ASSERT_TRUE(p.show());
    std::optional<NotificationAction> action;
    if (c.action) action = NotificationAction{QStringLiteral("Manage"), [] {}};
    p.state().connection().showNotification(QString::fromLatin1(c.message), c.type, action);
    QTest::qWait(50);
    auto* banner = p.find(QStringLiteral("notificationBanner"));
    ASSERT_NE(banner, nullptr);
    EXPECT_TRUE(banner->isVisible());
    // What a screen reader says of the banner: its kind, then the message.
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(banner);
    ASSERT_NE(spoken, nullptr);
    EXPECT_EQ(spoken->text(QAccessible::Name), QString::fromLatin1(c.spoken) + QString::fromLatin1(c.message));
    EXPECT_FALSE(p.save(QString::fromLatin1(c.name)).isEmpty());
  }
}

// The daemon's word on its settings file, as the panel shows it: saves that
// fail (with the way to the diagnostics), a damaged file, and both files
// damaged past restoring, in both appearances.
TEST(MainViewShots, SettingsFileBanners) {
  struct Case {
    const char* name;
    StateFileStatus status;
    const char* spoken;
    const char* action;
  };
  const Case cases[] = {
      {"settings-unsaved", StateFileStatus{"no space left on device", std::nullopt},
       "Error: Kestrella cannot save its settings: no space left on device", "Diagnostics"},
      {"settings-damaged",
       StateFileStatus{std::nullopt, StateFileDamage{14, "daemon_state.json.corrupt-20261215T221500Z"}},
       "Warning: Kestrella's settings file was damaged; 14 settings were restored, the damaged copy is kept as "
       "daemon_state.json.corrupt-20261215T221500Z",
       ""},
      {"settings-reset",
       StateFileStatus{std::nullopt, StateFileDamage{0,
                                                     "daemon_state.json.corrupt-20261216T101500Z and "
                                                     "daemon_state.json.last-good.corrupt-20261216T101500Z"}},
       "Warning: Kestrella's settings files were damaged and its settings were reset; the damaged copies are kept "
       "as daemon_state.json.corrupt-20261216T101500Z and daemon_state.json.last-good.corrupt-20261216T101500Z",
       ""},
  };
  for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The panel at its narrowest.
      MainPanelShot p(mainPanelApps(), {550, 460});
      p.appearance(mode);
      ASSERT_TRUE(p.show());
      p.state().connection().handleStateFileStatus(c.status);
      QTest::qWait(50);
      auto* banner = p.find(QStringLiteral("notificationBanner"));
      ASSERT_NE(banner, nullptr);
      EXPECT_TRUE(banner->isVisible());
      QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(banner);
      ASSERT_NE(spoken, nullptr);
      EXPECT_EQ(spoken->text(QAccessible::Name), QString::fromUtf8(c.spoken));
      EXPECT_EQ(banner->property("actionLabel").toString(), QString::fromLatin1(c.action));
      // Fault: the kept copy's name was cut ("kept as daemon_state.json.co…")
      // at the panel's width. The whole message is drawn.
      auto* text = MainPanelShot::findIn(banner, QStringLiteral("message"));
      ASSERT_NE(text, nullptr);
      EXPECT_FALSE(text->property("truncated").toBool());
      const QString name = QString::fromLatin1(c.name) +
                           (mode == AppearanceMode::dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
      EXPECT_FALSE(p.save(name).isEmpty());
    }
  }
}

// The interface's own preferences cannot be written (here their folder's
// place is taken by a file): the banner says so, in both appearances, and
// goes once a retry writes the file.
TEST(MainViewShots, PreferencesBannerWhileWritesFail) {
  for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
    MainPanelShot p(mainPanelApps());
    p.appearance(mode);
    ASSERT_TRUE(p.show());
    PreferencesManager& preferences = p.fixture.preferences;
    const QString folder = p.fixture.dir.filePath(QStringLiteral("Kestrella"));
    ASSERT_TRUE(QDir(folder).removeRecursively());
    {
      QFile blocker(folder);
      ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    auto* banner = p.find(QStringLiteral("preferencesBanner"));
    ASSERT_NE(banner, nullptr);
    EXPECT_FALSE(banner->isVisible());
    preferences.setStartMinimized(true);
    EXPECT_TRUE(preferences.startMinimized());
    ASSERT_TRUE(QTest::qWaitFor([&] { return banner->isVisible(); }, 15000));
    const QString expected = QStringLiteral("Kestrella cannot save its preferences: Cannot create folder ") + folder;
    EXPECT_EQ(banner->property("message").toString(), expected);
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(banner);
    ASSERT_NE(spoken, nullptr);
    EXPECT_EQ(spoken->text(QAccessible::Name), QStringLiteral("Warning: ") + expected);
    const QString name = QStringLiteral("preferences-unsaved") +
                         (mode == AppearanceMode::dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
    EXPECT_FALSE(p.save(name).isEmpty());
    ASSERT_TRUE(QFile::remove(folder));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !banner->isVisible(); }, 30000));
    EXPECT_EQ(QSettings(folder + QStringLiteral("/Kestrella.conf"), QSettings::IniFormat)
                  .value(QStringLiteral("startMinimized"))
                  .toString(),
              QStringLiteral("true"));
  }
}

TEST(MainViewShots, StatusBannersToolbarAndSavedSection) {
  {
    MainPanelShot p(mainPanelApps());
    p.state().setIsConnected(false);
    ASSERT_TRUE(p.show());
    EXPECT_TRUE(p.find(QStringLiteral("issueBanner"))->isVisible());
    EXPECT_FALSE(p.save(QStringLiteral("issue-banner")).isEmpty());
    // The banner's button does for an assistive tool's Press what a click does.
    QQuickItem* diagnostics = p.find(QStringLiteral("diagnosticsButton"));
    ASSERT_NE(diagnostics, nullptr);
    QAccessibleInterface* button = QAccessible::queryAccessibleInterface(diagnostics);
    ASSERT_TRUE(button && button->actionInterface());
    setDiagnosticsWindows(nullptr);
    recordingDiagnosticsWindows().calls.clear();
    button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(recordingDiagnosticsWindows().calls, QStringList{QStringLiteral("diagnostics")});
  }
  {
    MainPanelShot p(mainPanelApps());
    p.state().setIsWaitingForDevice(true);
    p.state().setIsConnected(false);
    ASSERT_TRUE(p.show());
    QTest::qWait(50);
    auto* waiting = p.find(QStringLiteral("waitingBanner"));
    ASSERT_NE(waiting, nullptr);
    waiting->setProperty("ticking", false);
    // Alone: the issue banner stays away while waiting.
    EXPECT_FALSE(p.find(QStringLiteral("issueBanner"))->isVisible());
    EXPECT_FALSE(p.save(QStringLiteral("waiting-0s")).isEmpty());
    for (int i = 0; i < 10; ++i) QMetaObject::invokeMethod(waiting, "tick");
    EXPECT_EQ(waiting->property("message").toString(), QStringLiteral("Installing driver, this can take a minute..."));
    EXPECT_FALSE(p.save(QStringLiteral("waiting-10s")).isEmpty());
  }
  {
    MainPanelShot p(mainPanelApps());
    p.state().selectionManager().setSelectedPIDs({12, 14});
    p.state().connection().showNotification(QStringLiteral("Switched to Studio speakers"),
                                            AppNotification::NotificationType::info);
    p.state().setIsWaitingForDevice(true);
    ASSERT_TRUE(p.show());
    EXPECT_TRUE(p.find(QStringLiteral("selectionToolbar"))->isVisible());
    EXPECT_FALSE(p.save(QStringLiteral("toolbar-over-list")).isEmpty());
  }
  {
    QList<AppEntry> apps = mainPanelApps();
    apps << entry(41, meta("Radio"), AudioState::inactive, flags(true))
         << entry(42, meta("Podcasts with a very long name that does not fit"), AudioState::inactive, flags(true));
    MainPanelShot p(apps);
    p.state().setShowSavedApps(true);
    ASSERT_TRUE(p.show());
    QTest::qWait(50);
    EXPECT_NE(p.find(QStringLiteral("saved-41")), nullptr);
    EXPECT_FALSE(p.save(QStringLiteral("saved-section")).isEmpty());
  }
}

// The socket path held by another user: the issue banner names the owner
// (the connection's own text, kept plain) and offers Reconnect, in both
// appearances; a screen reader hears the same text.
TEST(MainViewShots, IssueBannerNamesWhoHoldsTheSocketPath) {
  const QString issue =
      QStringLiteral("The daemon socket /tmp/kestrella.sock belongs to nobody (uid 65534), not to you");
  for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
    const bool dark = mode == AppearanceMode::dark;
    SCOPED_TRACE(dark ? "dark" : "light");
    MainPanelShot p(mainPanelApps());
    p.appearance(mode);
    p.state().setIsConnected(false);
    p.state().setConnectionIssue(issue);
    p.state().setReconnectOffered(true);
    ASSERT_TRUE(p.show());
    QTest::qWait(50);
    auto* banner = p.find(QStringLiteral("issueBanner"));
    ASSERT_NE(banner, nullptr);
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->property("message").toString(), issue);
    auto* reconnect = p.find(QStringLiteral("reconnectButton"));
    ASSERT_NE(reconnect, nullptr);
    EXPECT_TRUE(reconnect->isVisible());
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(banner);
    ASSERT_NE(spoken, nullptr);
    EXPECT_EQ(spoken->text(QAccessible::Description), issue);
    EXPECT_FALSE(p.save(QString::fromLatin1(dark ? "issue-path-owner-dark" : "issue-path-owner")).isEmpty());
  }
}

// Fault: the connection banner was always spoken as "Issue: Not connected
// to daemon", its reason only in the description, and a stalled audio
// system showed no banner at all (or, once the connection went, blamed the
// daemon). The banner names the real reason, shown and spoken alike, in
// both appearances.
TEST(MainViewShots, IssueBannerNamesTheRealReason) {
  struct Case {
    const char* name;
    bool connected;
    bool audioResponding;
    const char* issue;
    const char* shown;
  };
  const Case cases[] = {
      {"issue-audio-stalled", true, false, "", "The audio system is not responding"},
      {"issue-busy", false, true, "Kestrella's daemon is busy (too many connections)",
       "Kestrella's daemon is busy (too many connections)"},
      {"issue-not-responding", false, true, "Kestrella's daemon is not responding (nothing heard from it for 25 s)",
       "Kestrella's daemon is not responding (nothing heard from it for 25 s)"},
      {"issue-not-connected", false, true, "", "Not connected to daemon"},
  };
  for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
    const bool dark = mode == AppearanceMode::dark;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (dark ? " dark" : " light"));
      MainPanelShot p(mainPanelApps());
      p.appearance(mode);
      p.state().setIsConnected(c.connected);
      p.state().setAudioSystemResponding(c.audioResponding);
      p.state().setConnectionIssue(QString::fromUtf8(c.issue));
      ASSERT_TRUE(p.show());
      QTest::qWait(50);
      auto* banner = p.find(QStringLiteral("issueBanner"));
      ASSERT_NE(banner, nullptr);
      EXPECT_TRUE(banner->isVisible());
      EXPECT_EQ(banner->property("message").toString(), QString::fromUtf8(c.shown));
      QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(banner);
      ASSERT_NE(spoken, nullptr);
      EXPECT_EQ(spoken->text(QAccessible::Name), QStringLiteral("Issue: ") + QString::fromUtf8(c.shown));
      EXPECT_FALSE(p.save(QString::fromLatin1(c.name) + (dark ? QStringLiteral("-dark") : QString())).isEmpty());
    }
  }
  // Connected and answered: no banner.
  MainPanelShot p(mainPanelApps());
  ASSERT_TRUE(p.show());
  EXPECT_FALSE(p.find(QStringLiteral("issueBanner"))->isVisible());
}

// The row's menu in both appearances: its surface and its text follow the
// palette (the picture's menu surface is dark in the dark appearance), the
// items carry their symbols and Ignore and Remove are drawn as destructive.
TEST(MainViewShots, HoveredRowWithItsMenu) {
  for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
    const bool dark = mode == AppearanceMode::dark;
    SCOPED_TRACE(dark ? "dark" : "light");
    MainPanelShot p(mainPanelApps());
    p.appearance(mode);
    ASSERT_TRUE(p.show());
    auto* row = p.find(QStringLiteral("playing-14"));
    ASSERT_NE(row, nullptr);
    auto* more = MainPanelShot::findIn(row, QStringLiteral("moreButton"));
    ASSERT_NE(more, nullptr);
    const QPoint at = more->mapToScene(QPointF(more->width() / 2, more->height() / 2)).toPoint();
    QTest::mouseMove(&p.view, at);
    QTest::qWait(50);
    QTest::mouseClick(&p.view, Qt::LeftButton, {}, at);
    QTest::qWait(200);
    auto* menu = row->property("menu").value<QObject*>();
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(menu->property("opened").toBool());

    // The menu's surface: sampled inside its first item, left of the text.
    auto item = [&](const char* name) {
      return MainPanelShot::findIn(p.view.contentItem(), QString::fromLatin1(name));
    };
    QQuickItem* pin = item("pinItem");
    ASSERT_NE(pin, nullptr);
    const QImage shot = p.view.grabWindow();
    const QPoint surface = pin->mapToScene(QPointF(pin->width() - 6, 3)).toPoint();
    EXPECT_EQ(shot.pixelColor(surface).lightnessF() < 0.5, dark) << "the menu follows the palette";
    EXPECT_EQ(pin->property("symbol").toString(), QStringLiteral("pin"));
    EXPECT_EQ(item("resetItem")->property("symbol").toString(), QStringLiteral("arrow.counterclockwise"));
    EXPECT_EQ(item("ignoreItem")->property("symbol").toString(), QStringLiteral("nosign"));
    EXPECT_TRUE(item("ignoreItem")->property("destructive").toBool());
    EXPECT_EQ(item("removeItem")->property("symbol").toString(), QStringLiteral("xmark.circle"));
    EXPECT_TRUE(item("removeItem")->property("destructive").toBool());
    EXPECT_FALSE(item("pinItem")->property("destructive").toBool());
    EXPECT_FALSE(p.save(QString::fromLatin1(dark ? "row-menu-dark" : "row-menu")).isEmpty());

    // Closing the menu gives the keyboard back to the panel: Escape clears
    // a selection again.
    QMetaObject::invokeMethod(menu, "close");
    QTest::qWait(100);
    p.state().selectionManager().setSelectedPIDs({12});
    QTest::keyClick(&p.view, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return p.state().selectionManager().selectedPIDs().isEmpty(); }, 1000));
  }
}

// The toolbar belongs to one selection. Its volume panel opened at 170 %,
// the selection emptied and a new one started: the toolbar comes back
// closed, its slider at 100 %, in both appearances.
TEST(MainViewShots, ToolbarSecondAppearanceStartsClosedAt100) {
  for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
    const bool dark = mode == AppearanceMode::dark;
    SCOPED_TRACE(dark ? "dark" : "light");
    MainPanelShot p(mainPanelApps());
    p.appearance(mode);
    ASSERT_TRUE(p.show());
    p.state().selectionManager().setSelectedPIDs({12, 14});
    QQuickItem* toolbar = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (toolbar = p.find(QStringLiteral("selectionToolbar"))) != nullptr; }));
    auto* model = toolbar->property("model").value<QObject*>();
    ASSERT_NE(model, nullptr);
    QMetaObject::invokeMethod(model, "togglePanel");
    model->setProperty("volumeSliderValue", 1.7);
    QTest::qWait(300);
    EXPECT_EQ(model->property("panelPercentText").toString(), QStringLiteral("170%"));
    EXPECT_FALSE(p.save(QString::fromLatin1(dark ? "toolbar-open-dark" : "toolbar-open")).isEmpty());

    p.state().selectionManager().setSelectedPIDs({});
    EXPECT_TRUE(QTest::qWaitFor([&] { return p.find(QStringLiteral("selectionToolbar")) == nullptr; }))
        << "no toolbar without a selection";
    p.state().selectionManager().setSelectedPIDs({13});
    QQuickItem* second = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (second = p.find(QStringLiteral("selectionToolbar"))) != nullptr; }));
    auto* secondModel = second->property("model").value<QObject*>();
    EXPECT_FALSE(secondModel->property("panelOpen").toBool());
    EXPECT_DOUBLE_EQ(secondModel->property("volumeSliderValue").toDouble(), 1.0);
    EXPECT_FALSE(MainPanelShot::findIn(second, QStringLiteral("volumePanel"))->isVisible());
    EXPECT_FALSE(p.save(QString::fromLatin1(dark ? "toolbar-second-dark" : "toolbar-second")).isEmpty());
  }
}

// The toolbar comes in from the top edge and leaves to it, fading as it
// moves; it stays while it leaves and goes once it has left. The
// transitions are slowed down here so that a busy machine still shows
// them midway.
TEST(MainViewShots, ToolbarMovesInFromAndOutToTheTopEdge) {
  for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
    const bool dark = mode == AppearanceMode::dark;
    SCOPED_TRACE(dark ? "dark" : "light");
    MainPanelShot p(mainPanelApps());
    p.appearance(mode);
    ASSERT_TRUE(p.show());
    QQuickItem* banners = p.find(QStringLiteral("bannersArea"));
    QQuickItem* slot = p.find(QStringLiteral("toolbarSlot"));
    ASSERT_NE(banners, nullptr);
    ASSERT_NE(slot, nullptr);
    banners->setProperty("transitionDuration", 4000);
    auto suffix = [&](const char* name) { return QString::fromLatin1(name) + (dark ? "-dark" : ""); };

    p.state().selectionManager().setSelectedPIDs({12, 14});
    ASSERT_TRUE(QTest::qWaitFor([&] { return slot->opacity() > 0.05 && slot->opacity() < 0.95; }, 20000));
    QQuickItem* toolbar = p.find(QStringLiteral("selectionToolbar"));
    ASSERT_NE(toolbar, nullptr);
    EXPECT_LT(slot->y(), 16.0) << "it comes down from above its place";
    EXPECT_FALSE(testing::saveShot(p.view, QStringLiteral("main-toolbar-entering") + suffix("")).isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return slot->opacity() == 1.0 && slot->y() == 16.0; }, 20000));

    p.state().selectionManager().setSelectedPIDs({});
    EXPECT_TRUE(slot->property("leaving").toBool());
    EXPECT_EQ(p.find(QStringLiteral("selectionToolbar")), toolbar) << "it stays while it leaves";
    ASSERT_TRUE(QTest::qWaitFor([&] { return slot->property("leaving").toBool() && slot->opacity() < 0.95; }, 20000));
    ASSERT_NE(p.find(QStringLiteral("selectionToolbar")), nullptr);
    EXPECT_LT(toolbar->y(), 0.0) << "it moves up out of its place as it fades";
    EXPECT_FALSE(testing::saveShot(p.view, QStringLiteral("main-toolbar-leaving") + suffix("")).isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return p.find(QStringLiteral("selectionToolbar")) == nullptr; }, 20000));
    EXPECT_FALSE(slot->property("leaving").toBool());

    // A selection that starts while the toolbar leaves gets one of its own,
    // shown whole.
    banners->setProperty("transitionDuration", 200);
    p.state().selectionManager().setSelectedPIDs({13});
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.find(QStringLiteral("selectionToolbar")) != nullptr; }));
    banners->setProperty("transitionDuration", 4000);
    p.state().selectionManager().setSelectedPIDs({});
    ASSERT_TRUE(slot->property("leaving").toBool());
    p.state().selectionManager().setSelectedPIDs({12});
    EXPECT_FALSE(slot->property("leaving").toBool());
    QQuickItem* fresh = p.find(QStringLiteral("selectionToolbar"));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->y(), 0.0);
    EXPECT_EQ(slot->opacity(), 1.0);
  }
}

// A name cut off with "…" shows whole on hover; a short one shows no
// tooltip. A list longer than the panel carries its scroll bar while it
// rests. The power button says what it does on hover.
TEST(MainViewShots, TooltipsAndTheScrollBarOfALongList) {
  const std::string longName = "A Digital Audio Workstation With A Very Long Name";
  for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
    const bool dark = mode == AppearanceMode::dark;
    SCOPED_TRACE(dark ? "dark" : "light");
    QList<AppEntry> apps{entry(20, meta(longName), AudioState::playing, flags(true))};
    for (std::uint32_t pid = 21; pid < 29; ++pid) {
      apps << entry(pid, meta("App " + std::to_string(pid)), AudioState::playing, flags(true));
    }
    MainPanelShot p(apps);
    p.appearance(mode);
    ASSERT_TRUE(p.show());
    auto* list = p.find(QStringLiteral("appList"));
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->property("contentHeight").toReal() > list->height(); }));
    auto* bar = p.find(QStringLiteral("appListScrollBar"));
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->property("policy").toInt(), 2) << "always on while the list overflows";  // ScrollBar.AlwaysOn

    auto hoverName = [&](const QString& row) -> QObject* {
      QQuickItem* item = p.find(row);
      if (item == nullptr) return nullptr;
      QQuickItem* name = MainPanelShot::findIn(item, QStringLiteral("name"));
      QTest::mouseMove(&p.view, name->mapToScene(QPointF(20, name->height() / 2)).toPoint());
      return item->findChild<QObject*>(QStringLiteral("nameToolTip"));
    };
    QObject* shortTip = hoverName(QStringLiteral("playing-21"));
    ASSERT_NE(shortTip, nullptr);
    QTest::qWait(700);
    EXPECT_FALSE(shortTip->property("visible").toBool()) << "a whole name needs no tooltip";
    QObject* longTip = hoverName(QStringLiteral("playing-20"));
    ASSERT_NE(longTip, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return longTip->property("opened").toBool(); }));
    auto* tipText = longTip->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(tipText, nullptr);
    EXPECT_EQ(tipText->property("text").toString(), QString::fromStdString(longName));
    EXPECT_FALSE(testing::saveShot(p.view, QStringLiteral("main-long-name-tooltip") + (dark ? "-dark" : "")).isEmpty());

    // The device row is the devices module's; the panel's own power button
    // stands in for it here.
    QQuickItem* power = p.find(QStringLiteral("fallbackPowerButton"));
    ASSERT_NE(power, nullptr);
    QTest::mouseMove(&p.view, power->mapToScene(QPointF(power->width() / 2, power->height() / 2)).toPoint());
    QTest::qWait(800);
    EXPECT_FALSE(testing::saveShot(p.view, QStringLiteral("main-power-tooltip") + (dark ? "-dark" : "")).isEmpty());
  }
}

// With reduced transparency the row's base is opaque and lies over the
// hover and selection fills: a selected row shows the base colour inside
// its border, untinted; without it the selection tints the row.
TEST(MainViewShots, SelectedRowUnderAnOpaqueBaseShowsOnlyItsBorder) {
  for (bool reduce : {true, false}) {
    SCOPED_TRACE(reduce ? "reduced transparency" : "translucent");
    Environment::shared().setReduceTransparency(reduce);
    MainPanelShot p(mainPanelApps());
    ASSERT_TRUE(p.show());
    p.state().selectionManager().setSelectedPIDs({12});
    QTest::qWait(400);  // the toolbar's entry and the list's move
    QQuickItem* selected = p.find(QStringLiteral("playing-12"));
    QQuickItem* plain = p.find(QStringLiteral("playing-14"));
    ASSERT_TRUE(selected && plain);
    // Inside each row, in its top padding, clear of the border and content.
    const QImage shot = p.view.grabWindow();
    auto inside = [&](QQuickItem* row) {
      return shot.pixelColor(row->mapToScene(QPointF(row->width() / 2, 5)).toPoint());
    };
    if (reduce) {
      EXPECT_EQ(inside(selected), inside(plain)) << "the opaque base covers the selection fill";
      EXPECT_EQ(inside(selected), QGuiApplication::palette().base().color());
    } else {
      EXPECT_NE(inside(selected), inside(plain)) << "the translucent base lets the selection tint through";
    }
    EXPECT_FALSE(p.save(QStringLiteral("selected-row")).isEmpty());
  }
  Environment::shared().setReduceTransparency(false);
}

// A row shows the application's own icon where the list has one, and the
// "app.fill" placeholder where it has none; a new icon for the same
// application replaces the drawn one.
TEST(MainViewShots, RowIconsFromTheList) {
  auto solid = [](QColor colour) {
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    image.fill(colour);
    return image;
  };
  QList<AppEntry> apps = mainPanelApps();
  apps[0].icon = solid(QColor(255, 128, 0));
  MainPanelShot p(apps);
  ASSERT_TRUE(p.show());
  QTest::qWait(300);
  auto iconOf = [&](const char* key) {
    return MainPanelShot::findIn(p.find(QString::fromLatin1(key)), QStringLiteral("appIcon"));
  };
  auto placeholderOf = [&](const char* key) {
    return MainPanelShot::findIn(p.find(QString::fromLatin1(key)), QStringLiteral("appIconPlaceholder"));
  };
  ASSERT_NE(iconOf("playing-12"), nullptr);
  EXPECT_TRUE(iconOf("playing-12")->isVisible());
  EXPECT_FALSE(placeholderOf("playing-12")->isVisible());
  EXPECT_FALSE(iconOf("playing-14")->isVisible());
  EXPECT_TRUE(placeholderOf("playing-14")->isVisible());
  EXPECT_EQ(iconOf("playing-12")->width(), 36);
  EXPECT_EQ(iconOf("playing-12")->height(), 36);

  auto centreColour = [&] {
    QQuickItem* icon = iconOf("playing-12");
    const QPoint at = icon->mapToScene(QPointF(icon->width() / 2, icon->height() / 2)).toPoint();
    return p.view.grabWindow().pixelColor(at);
  };
  EXPECT_EQ(centreColour(), QColor(255, 128, 0));

  apps[0].icon = solid(QColor(0, 96, 255));
  p.state().setApps(apps);
  p.state().appList().updateSections();
  QTest::qWait(50);
  EXPECT_EQ(centreColour(), QColor(0, 96, 255));
  EXPECT_FALSE(p.save(QStringLiteral("row-icons")).isEmpty());
}

// Pinning from the keyboard moves the application to the pinned section,
// where its row is made anew: the focus goes with the application, to the
// same button of its new row, not to whichever row took its place. A row
// that has the focus anywhere draws its "more" button, as hovering does.
TEST(MainViewKeyboard, PinByReturnKeepsTheFocusOnTheApp) {
  MainPanelShot p(mainPanelApps());
  ASSERT_TRUE(p.show());
  p.view.requestActivate();
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.view.isActive(); }, 5000));
  auto focusedRow = [&]() -> QString {
    for (QQuickItem* at = p.view.activeFocusItem(); at != nullptr; at = at->parentItem()) {
      if (at->property("pid").isValid() && at->property("menu").isValid()) return at->objectName();
    }
    return QStringLiteral("<none>");
  };
  QQuickItem* game = p.find(QStringLiteral("playing-14"));
  ASSERT_NE(game, nullptr);
  QQuickItem* more = MainPanelShot::findIn(game, QStringLiteral("moreButton"));
  ASSERT_NE(more, nullptr);

  // Any of the row's controls focused draws its "more" button.
  QQuickItem* slider = MainPanelShot::findIn(game, QStringLiteral("volumeSlider"));
  ASSERT_NE(slider, nullptr);
  EXPECT_DOUBLE_EQ(more->property("drawnOpacity").toDouble(), 0.0) << "not hovered, not focused";
  slider->forceActiveFocus(Qt::TabFocusReason);
  EXPECT_DOUBLE_EQ(more->property("drawnOpacity").toDouble(), 1.0) << "the row's slider has the focus";

  more->forceActiveFocus(Qt::TabFocusReason);
  QTest::keyClick(&p.view, Qt::Key_Return);
  auto* menu = game->property("menu").value<QObject*>();
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 2000));
  QTest::keyClick(&p.view, Qt::Key_Down);
  QTest::keyClick(&p.view, Qt::Key_Return);  // "Pin"
  ASSERT_TRUE(QTest::qWaitFor([&] { return !p.volume.sent.empty(); }, 2000));
  EXPECT_EQ(p.volume.sent.back(), std::make_pair(std::uint32_t{14}, QStringLiteral("pinned=1")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }, 2000));
  EXPECT_EQ(focusedRow(), QStringLiteral("playing-14"));

  // The daemon's answer: the game is pinned, and first in the list.
  QList<AppEntry> apps = mainPanelApps();
  apps[2] = entry(14, meta("Game"), AudioState::playing, settingsWith(flags(true, true), 2.0f));
  p.state().setApps(apps);
  p.state().appList().updateSections();
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.find(QStringLiteral("pinned-14")) != nullptr; }, 2000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return focusedRow() == QStringLiteral("pinned-14"); }, 2000))
      << focusedRow().toStdString();
  QQuickItem* focused = p.view.activeFocusItem();
  ASSERT_NE(focused, nullptr);
  EXPECT_EQ(focused->objectName(), QStringLiteral("moreButton"));
  EXPECT_DOUBLE_EQ(focused->property("drawnOpacity").toDouble(), 1.0) << "the focused row's button is drawn";
  // The keyboard goes on from there: Return opens the pinned row's menu.
  QTest::keyClick(&p.view, Qt::Key_Return);
  QQuickItem* pinnedRow = p.find(QStringLiteral("pinned-14"));
  auto* pinnedMenu = pinnedRow->property("menu").value<QObject*>();
  EXPECT_TRUE(QTest::qWaitFor([&] { return pinnedMenu->property("opened").toBool(); }, 2000));
  QTest::keyClick(&p.view, Qt::Key_Escape);
}

}  // namespace
}  // namespace kestrella_ui

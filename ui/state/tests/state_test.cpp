// The app-wide state's initial values and its showSavedApps setter, the
// selection and its bulk actions, the toggle model and the banner record.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <set>

#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/state/selection_manager.hpp"
#include "kestrella_ui/state/toggle_view_model.hpp"
#include "support.hpp"

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;

TEST(KestrellaState, InitialValues) {
  FakeWorkspace ws;
  StateFixture f;
  const KestrellaState& s = f.state;
  EXPECT_TRUE(s.apps().isEmpty());
  EXPECT_FALSE(s.isConnected());
  EXPECT_FALSE(s.errorMessageValue().has_value());
  EXPECT_FALSE(s.isResyncing());
  EXPECT_EQ(s.deviceChangeCounter(), 0);
  EXPECT_FALSE(s.isKestrellaDefault());
  EXPECT_FALSE(s.isWaitingForDevice());
  EXPECT_FALSE(s.activeSheet().has_value());
  EXPECT_FALSE(s.currentNotification().has_value());
  EXPECT_FLOAT_EQ(s.masterVolume(), 0.5f);
  EXPECT_FALSE(s.masterMute());
  EXPECT_FALSE(s.unavailableDeviceUid().has_value());
  EXPECT_TRUE(s.nativeSampleRate());
  EXPECT_EQ(s.sampleRate(), 48000u);
  EXPECT_TRUE(s.supportedSampleRates().isEmpty());
  EXPECT_FALSE(s.showSavedApps());
  // The state starts with no apps, so each of the five derived lists must be empty before the
  // first update as well.
  for (const auto* list : {&s.pinnedApps(), &s.playingApps(), &s.savedApps(), &s.ignoredApps(), &s.allSavedApps()}) {
    EXPECT_TRUE(list->isEmpty());
  }
  EXPECT_EQ(rawValue(MenuItem::about), QStringLiteral("About"));
  // The published fields as the views see them.
  EXPECT_EQ(f.state.property("masterVolume").toFloat(), 0.5f);
  // The property hands out the state's own model object, so a view bound to it follows later
  // changes to the list.
  EXPECT_EQ(f.state.property("pinnedApps").value<AppListModel*>(), f.state.pinnedAppsModel());
}

TEST(KestrellaState, ShowSavedAppsStartsFromThePreferenceAndWritesItBack) {
  FakeWorkspace ws;
  QTemporaryDir dir;
  const QString conf = dir.filePath(QStringLiteral("Kestrella.conf"));
  {
    // The block ends the QSettings object, which writes the value to the file before the
    // preferences are opened on it.
    QSettings settings(conf, QSettings::IniFormat);
    settings.setValue("showSavedApps", true);
  }
  auto login = std::make_shared<CountingLoginItem>(dir.filePath(QStringLiteral("autostart/k.desktop")));
  PreferencesManager prefs(conf, login);
  KestrellaState state(prefs);
  EXPECT_TRUE(state.showSavedApps());

  state.setApps({entry(1, meta("Saved"), AudioState::inactive, flags(true))});
  EXPECT_TRUE(state.savedApps().isEmpty());  // only updateSections writes the lists
  // Nothing is selected in this test, but the selection's signal is still sent when the sections
  // are recomputed, so counting it shows how often that happened.
  QSignalSpy recomputed(&state.selectionManager(), &SelectionManager::selectedPIDsChanged);
  state.setShowSavedApps(true);  // the same value still stores and recomputes
  EXPECT_EQ(recomputed.count(), 1);
  EXPECT_EQ(pids(state.savedApps()), std::vector<std::uint32_t>{1});
  state.setShowSavedApps(false);
  EXPECT_TRUE(state.savedApps().isEmpty());
  // Hiding saved apps empties only the list that is shown. The full list keeps pid 1, so the entry
  // can come back without a new setApps.
  EXPECT_EQ(pids(state.allSavedApps()), std::vector<std::uint32_t>{1});
  EXPECT_FALSE(prefs.showSavedApps());
  // A fresh QSettings reads the stored value. The INI format keeps a bool as text, hence the
  // comparison with "false".
  EXPECT_EQ(QSettings(conf, QSettings::IniFormat).value("showSavedApps").toString(), QStringLiteral("false"));
}

TEST(Selection, SelectAllAndToggle) {
  StateFixture f;
  auto& sel = f.state.selectionManager();
  // selectAll replaces the selection and does not add to it: the repeated pid 1 counts once, and
  // the empty list that follows clears everything.
  sel.selectAll({entry(1), entry(2), entry(1)});
  EXPECT_EQ(sel.selectedPIDs(), (QSet<std::uint32_t>{1, 2}));
  sel.selectAll({});
  EXPECT_TRUE(sel.selectedPIDs().isEmpty());
  // Pid 5 is in no app list here: toggle works on the bare number and does not look for an entry.
  sel.toggle(5);
  sel.toggle(5);
  EXPECT_TRUE(sel.selectedPIDs().isEmpty());
  sel.toggle(5);
  EXPECT_EQ(sel.selectedPIDs(), QSet<std::uint32_t>{5});
}

TEST(Selection, BulkActionSendsWhatWasSelectedWhenItStarted) {
  StateFixture f;
  FakeVolumeRequests volume;
  f.state.setServices(nullptr, &volume, nullptr);
  auto& sel = f.state.selectionManager();

  // With nothing selected the task still completes, without sending a request.
  QCoro::waitFor(sel.setMuteForSelected(true));  // nothing selected
  EXPECT_TRUE(volume.sent.empty());

  sel.setSelectedPIDs({11, 12, 13});  // 13 has no entry (left the list, not pruned yet)
  // A QCoro task runs at once up to its first suspension, so the pids have to be copied before
  // that point. Were the selection read again after each answer, the clear() on the next line
  // would cut the remaining requests short.
  auto task = sel.setMuteForSelected(true);
  sel.clear();
  QCoro::waitFor(std::move(task));
  ASSERT_EQ(volume.sent.size(), 3u);
  // The order of a QSet is not fixed, so the pids are compared as a set. Together with the count
  // of 3 this shows that each one got exactly one request.
  std::set<std::uint32_t> sentTo;
  for (const auto& [pid, what] : volume.sent) {
    sentTo.insert(pid);
    EXPECT_EQ(what, QStringLiteral("mute=1"));
  }
  EXPECT_EQ(sentTo, (std::set<std::uint32_t>{11, 12, 13}));

  volume.sent.clear();
  sel.setSelectedPIDs({4, 5});
  QCoro::waitFor(sel.setVolumeForSelected(0.25f));
  QCoro::waitFor(sel.setPinnedForSelected(false));
  // Two pids times two actions, volume and pin, make four requests.
  EXPECT_EQ(volume.sent.size(), 4u);
  EXPECT_EQ(sel.selectedPIDs(), (QSet<std::uint32_t>{4, 5}));  // left as it was
}

// Stands in for the daemon's device requests. Each one is counted when it starts, so refused ones
// count too, and then sleeps briefly so that the caller really is suspended. A failed toggle
// leaves systemDefault unchanged.
class FakeDevices : public DeviceRequests {
 public:
  // The toggles write this and the query reads it, so a read-back after a toggle sees that
  // toggle's effect.
  bool systemDefault = false;
  int enables = 0;
  int disables = 0;
  int queries = 0;
  // One text fails both toggle directions, while failQuery is separate, so a test can let the
  // toggle succeed and only the read-back fail.
  std::optional<QString> failToggle;
  std::optional<QString> failQuery;
  QCoro::Task<std::expected<void, RequestError>> setKestrellaAsSystemDefault() override {
    ++enables;
    co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    if (failToggle) co_return std::unexpected(RequestError{*failToggle});
    systemDefault = true;
    co_return std::expected<void, RequestError>{};
  }
  QCoro::Task<std::expected<void, RequestError>> disableKestrella() override {
    ++disables;
    co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    if (failToggle) co_return std::unexpected(RequestError{*failToggle});
    systemDefault = false;
    co_return std::expected<void, RequestError>{};
  }
  QCoro::Task<std::expected<bool, RequestError>> isKestrellaSystemDefault() override {
    ++queries;
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    if (failQuery) co_return std::unexpected(RequestError{*failQuery});
    co_return systemDefault;
  }
};

TEST(ToggleModel, DisconnectedSendsNothing) {
  StateFixture f;
  FakeDevices devices;
  f.state.setServices(nullptr, nullptr, &devices);
  auto& vm = f.state.toggleVM();
  EXPECT_FALSE(vm.canToggle());
  // toggle() has to refuse by itself when disconnected: it is called here although canToggle()
  // said no, and not even a query may go out.
  QCoro::waitFor(vm.toggle());
  EXPECT_EQ(devices.enables + devices.disables + devices.queries, 0);
  EXPECT_EQ(vm.buttonTitle(), QStringLiteral("Enable Kestrella"));
}

TEST(ToggleModel, EnableReadsTheAnswerBackAfterSettling) {
  StateFixture f;
  FakeDevices devices;
  f.state.setServices(nullptr, nullptr, &devices);
  // The spy is attached before the connection is set, as that change alters canToggle() and the
  // button must be told exactly once.
  QSignalSpy redraw(&f.state.toggleVM(), &KestrellaToggleViewModel::changed);
  f.state.setIsConnected(true);
  EXPECT_EQ(redraw.count(), 1);
  auto& vm = f.state.toggleVM();
  ASSERT_TRUE(vm.canToggle());
  QElapsedTimer clock;
  clock.start();
  // The first task has already run to its first wait when the call returns, so the toggling flag
  // is set by the time of the second press, which then ends without a request of its own.
  auto first = vm.toggle();
  auto second = vm.toggle();  // a second press while toggling
  EXPECT_FALSE(vm.canToggle());
  QCoro::waitFor(std::move(second));
  QCoro::waitFor(std::move(first));
  // Only a lower limit is checked, since a busy machine may take longer.
  EXPECT_GE(clock.elapsed(), 450);  // the settling pause (a coarse timer may fire 5% early)
  EXPECT_EQ(devices.enables, 1);
  EXPECT_EQ(devices.queries, 1);
  EXPECT_TRUE(f.state.isKestrellaDefault());
  EXPECT_EQ(vm.buttonTitle(), QStringLiteral("Disable Kestrella"));
  EXPECT_TRUE(vm.canToggle());
}

// One press sends one request: a disable only disables, an enable only
// enables (the disable used to be followed by an enable, leaving the
// system output on the virtual device), and the read-back follows.
TEST(ToggleModel, OnePressSendsOneRequestOfItsKind) {
  struct Case {
    bool isDefault;
    int enables, disables;
    const char* title;
  };
  const Case cases[] = {{true, 0, 1, "Enable Kestrella"}, {false, 1, 0, "Disable Kestrella"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.isDefault ? "disable" : "enable");
    StateFixture f;
    FakeDevices devices;
    devices.systemDefault = c.isDefault;
    f.state.setServices(nullptr, nullptr, &devices);
    f.state.setIsConnected(true);
    // The direction of a press follows the state's own flag, so it is set to agree with the fake.
    // One query in total also shows that connecting did not ask for the default by itself.
    f.state.setIsKestrellaDefault(c.isDefault);
    QCoro::waitFor(f.state.toggleVM().toggle());
    EXPECT_EQ(devices.enables, c.enables);
    EXPECT_EQ(devices.disables, c.disables);
    EXPECT_EQ(devices.queries, 1);
    EXPECT_EQ(f.state.isKestrellaDefault(), !c.isDefault);
    EXPECT_EQ(f.state.toggleVM().buttonTitle(), QString::fromLatin1(c.title));
  }
}

TEST(ToggleModel, Failures) {
  {
    StateFixture f;
    FakeDevices devices;
    devices.systemDefault = true;
    devices.failToggle = QStringLiteral("Not connected to daemon");
    f.state.setServices(nullptr, nullptr, &devices);
    f.state.setIsConnected(true);
    f.state.setIsKestrellaDefault(true);
    QCoro::waitFor(f.state.toggleVM().toggle());
    EXPECT_EQ(devices.disables, 1);
    // A refused toggle is not read back: the flag and the button title stay as they were, the
    // error goes to the user, and toggling ends so that the button can be pressed again.
    EXPECT_EQ(devices.queries, 0);
    EXPECT_EQ(f.state.errorMessage(), QStringLiteral("Failed to toggle: Not connected to daemon"));
    EXPECT_EQ(f.state.toggleVM().buttonTitle(), QStringLiteral("Disable Kestrella"));
    EXPECT_FALSE(f.state.toggleVM().isToggling());
  }
  {
    StateFixture f;
    LogCapture log;
    FakeDevices devices;
    devices.failQuery = QStringLiteral("Connection to daemon timed out");
    f.state.setServices(nullptr, nullptr, &devices);
    f.state.setIsConnected(true);
    QCoro::waitFor(f.state.toggleVM().toggle());
    // The enable itself went through, but without a read-back the state keeps its old value and
    // does not assume success. This is only logged as a warning, and no error is shown to the
    // user.
    EXPECT_FALSE(f.state.isKestrellaDefault());
    EXPECT_EQ(log.lines(),
              QStringList{"WARN Failed to check if Kestrella is system default: Connection to daemon timed out"});
    EXPECT_FALSE(f.state.errorMessageValue().has_value());
  }
}

TEST(AppNotificationRecord, SameTextTwoBanners) {
  const auto a = AppNotification::make(QStringLiteral("Switched to Speakers"), AppNotification::NotificationType::info);
  const auto b = AppNotification::make(QStringLiteral("Switched to Speakers"), AppNotification::NotificationType::info);
  // Each make() gives a new id and equality takes it into account, so the same message shown twice
  // counts as two banners.
  EXPECT_NE(a.id, b.id);
  EXPECT_FALSE(a == b);
  StateFixture f;
  int ran = 0;
  f.state.setCurrentNotification(AppNotification::make(QStringLiteral("Music ignored"),
                                                       AppNotification::NotificationType::info,
                                                       NotificationAction{QStringLiteral("Manage"), [&] { ++ran; }}));
  // Views get the banner as a map of plain values, with the type as text and the action as its
  // label.
  const QVariantMap shown = f.state.property("currentNotification").toMap();
  EXPECT_EQ(shown.value("message").toString(), QStringLiteral("Music ignored"));
  EXPECT_EQ(shown.value("type").toString(), QStringLiteral("info"));
  EXPECT_EQ(shown.value("actionLabel").toString(), QStringLiteral("Manage"));
  // The handler is called through the record held by the state, which shows that the stored copy
  // still carries the action.
  f.state.currentNotification()->action->handler();
  EXPECT_EQ(ran, 1);
}

}  // namespace

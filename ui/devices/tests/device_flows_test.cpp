// The device manager's pushes and commands, the Devices page's list model
// and the settings model, on a state connected to a scripted daemon socket
// (the test reads each request and writes the reply) and a manual clock.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <QSignalSpy>

#include <functional>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "../../state/tests/connected_state.hpp"
#include "kestrella_ui/devices/device_management_view_model.hpp"
#include "kestrella_ui/devices/sample_rate_options.hpp"
#include "kestrella_ui/settings/settings_view_model.hpp"
#include "kestrella_ui/state/audio_device_icon_provider.hpp"
#include "kestrella_ui/state/device_manager.hpp"
#include "kestrella_ui/state/device_state_cache.hpp"
#include "platform_coreaudio/testing.hpp"

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;
using namespace std::chrono_literals;
using Type = AppNotification::NotificationType;
using kestrella_ui::testing::start;

// Replies go out as one line each.
bool reply(ConnectedState& f, const std::string& command, std::string data) {
  // The raw string constants below span several lines. Their line breaks stand between JSON
  // tokens, so dropping them leaves the meaning unchanged.
  std::erase(data, '\n');
  return f.answer(command, data);
}

// No notification gives an empty string, which is what lets the push table write "" for a case
// without a banner.
QString bannerText(KestrellaState& state) {
  return state.currentNotification() ? state.currentNotification()->message : QString();
}

// --- Push handlers ---

struct PushCase {
  const char* what;
  // Makes the one call under test, on a manager whose state has been prepared by the loop below.
  std::function<void(DeviceManager&)> push;
  // The first captured log line in full, with its level in front, so both the severity and the
  // wording are checked.
  const char* line;
  // How far deviceChangeCounter must rise through this one push, 0 or 1 in this table.
  int counted;
  const char* banner;  // "" for none
  // Compared only when a banner is expected; the rows without one carry Type::info as a filler.
  Type bannerType;
  // With "spk" recorded as unavailable and a warning pending beforehand:
  const char* unavailableAfter;  // "" for absent
  bool warningCancelled;
};

// Each row runs on a state of its own, so neither a banner nor a counter value can leak from one
// push into the next. The preparation is the same for all rows: "spk" is marked unavailable and a
// warning is pending, which lets a row show whether its push clears, keeps or cancels them.
TEST(DevicePushes, EachKindLogsChangesCountsAndShowsItsBanner) {
  // Has no priority on purpose: the log line of its row then has to show priority=0.
  KnownDevice desk;
  desk.deviceName = "Desk";
  const PushCase cases[] = {
      {"auto-switched", [](DeviceManager& d) { d.handleDeviceAutoSwitched("bt", std::nullopt, "added"); },
       "INFO Device auto-switched to bt from unknown (reason: added)", 1, "", Type::info, "", true},
      {"system default", [](DeviceManager& d) { d.handleSystemDefaultDeviceChanged("io.kestrella.device", true); },
       "INFO System default device changed to io.kestrella.device (isKestrella: true)", 1, "", Type::info, "spk",
       false},
      {"output changed", [](DeviceManager& d) { d.handleOutputDeviceChanged("hp", std::string("spk"), "user"); },
       "INFO Output device changed to hp from spk (reason: user)", 1, "", Type::info, "", true},
      {"switch failed", [](DeviceManager& d) { d.handleDeviceSwitchFailed("hp", "busy"); },
       "ERROR Device switch failed for hp: busy", 0, "Failed to switch audio device: busy", Type::error, "spk", false},
      {"unavailable, awaited", [](DeviceManager& d) { d.handleDeviceUnavailable("bt", "Buds", true, true); },
       "INFO Device unavailable: Buds (bluetooth: true, awaiting: true)", 1, "Waiting for Buds to reconnect...",
       Type::info, "spk", true},
      {"unavailable", [](DeviceManager& d) { d.handleDeviceUnavailable("usb", "DAC", false, false); },
       "INFO Device unavailable: DAC (bluetooth: false, awaiting: false)", 1, "DAC disconnected", Type::warning, "spk",
       true},
      {"reconnected, the recorded one", [](DeviceManager& d) { d.handleDeviceReconnected("spk", "Speaker"); },
       "INFO Device reconnected: Speaker", 1, "Speaker reconnected", Type::info, "", true},
      {"reconnected, another one", [](DeviceManager& d) { d.handleDeviceReconnected("bt", "Buds"); },
       "INFO Device reconnected: Buds", 1, "Buds reconnected", Type::info, "spk", true},
      {"list changed", [](DeviceManager& d) { d.handleDeviceListChanged("device_added"); },
       "INFO Device list changed: device_added", 1, "", Type::info, "spk", false},
      {"fallback selected",
       [](DeviceManager& d) { d.handleFallbackDeviceSelected("hp", "Headphones", "spk", "device_removed"); },
       "INFO Fallback device selected: Headphones (reason: device_removed, disconnected: spk)", 1,
       "Switched to Headphones", Type::info, "spk", true},
      {"fallback failed", [](DeviceManager& d) { d.handleFallbackFailed("spk", "none left"); },
       "ERROR Fallback failed for device spk: none left", 0, "No fallback device available: none left", Type::error,
       "spk", false},
      {"known device, no priority", [desk](DeviceManager& d) { d.handleKnownDeviceChanged("desk", desk); },
       "INFO Known device updated: Desk (priority=0, excluded=false)", 1, "", Type::info, "spk", false},
      {"known device removed", [](DeviceManager& d) { d.handleKnownDeviceChanged("desk", std::nullopt); },
       "INFO Known device removed: desk", 1, "", Type::info, "spk", false},
      {"allow virtual", [](DeviceManager& d) { d.handleAllowVirtualDevicesChanged(true); },
       "INFO Allow virtual devices changed: true", 1, "", Type::info, "spk", false},
      {"auto-manage", [](DeviceManager& d) { d.handleAutoManageOutputDeviceChanged(false); },
       "INFO Auto-manage output device changed: false", 1, "", Type::info, "spk", false},
      {"grace period, largest", [](DeviceManager& d) { d.handleBluetoothGracePeriodChanged(18446744073709551615ull); },
       "INFO Bluetooth grace period changed: 18446744073709551615 seconds", 1, "", Type::info, "spk", false},
      {"sample rate", [](DeviceManager& d) { d.handleSampleRateChanged(96000); }, "INFO Sample rate changed: 96000 Hz",
       0, "", Type::info, "spk", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectedState f(false);
    // Created after the state, so lines logged while connecting are not captured and the push's
    // own line can be expected at index 0.
    LogCapture log;
    f.state->setUnavailableDeviceUid(QStringLiteral("spk"));
    // The manager gets a copy, and the two share their cancellation. That is why the local one can
    // still be asked at the end, even if the manager has dropped its handle by then.
    WarningTask pending;
    f.state->devices().pendingWarningTask = pending;
    // Read after the preparation, so only what the push itself adds is measured.
    const auto before = f.state->deviceChangeCounter();
    c.push(f.state->devices());
    // value(0) yields an empty string when nothing was logged, so the comparison fails cleanly
    // where an index access would be out of range.
    EXPECT_EQ(log.lines().value(0), QString::fromLatin1(c.line));
    EXPECT_EQ(f.state->deviceChangeCounter() - before, c.counted);
    EXPECT_EQ(bannerText(*f.state), QString::fromLatin1(c.banner));
    // The type can be read only when there is a notification: for rows with "" the optional is
    // expected to be empty and must not be dereferenced.
    if (*c.banner != 0) {
      EXPECT_EQ(f.state->currentNotification()->type, c.bannerType);
    }
    EXPECT_EQ(f.state->unavailableDeviceUidText(), QString::fromLatin1(c.unavailableAfter));
    EXPECT_EQ(pending.isCancelled(), c.warningCancelled);
  }
}

// Plays pushes at set moments on the manual clock and looks at the marked device once, at the end.
// No real time passes, so the limits can be tested to the millisecond.
TEST(DevicePushes, TheUnavailableWarningFiresAfterOneAndAHalfSeconds) {
  struct Step {
    // Counted from the start of the case, not from the previous step; steps must therefore be
    // listed in rising order, or the clock would be asked to go backwards.
    int atMs;
    std::function<void(DeviceManager&)> push;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    // Also counted from the start of the case, and not before the last step.
    int checkAtMs;
    const char* expected;
  };
  // Uses the UID as the name too. The pointer is captured as it is, which is fine for the string
  // literals passed below because they outlive the lambdas.
  auto down = [](const char* uid) {
    return [uid](DeviceManager& d) { d.handleDeviceUnavailable(uid, uid, true, true); };
  };
  // The checks stand one millisecond on either side of the expected moment: 1499 and 1500 for a
  // push at 0, and 2499 and 2500 when a second push at 1000 starts the wait anew. The cases
  // checked at 3000 leave ample time for a wait that was not cancelled to run out.
  const Case cases[] = {
      {"not yet at 1499 ms", {{0, down("a")}}, 1499, ""},
      {"set at 1500 ms", {{0, down("a")}}, 1500, "a"},
      {"back within the wait",
       {{0, down("a")}, {1000, [](DeviceManager& d) { d.handleDeviceReconnected("a", "a"); }}},
       3000,
       ""},
      {"two in a row: only the second, 1.5 s after it", {{0, down("a")}, {1000, down("b")}}, 2499, ""},
      {"two in a row: the second fires", {{0, down("a")}, {1000, down("b")}}, 2500, "b"},
      {"a snapshot cancels it",
       {{0, down("a")},
        {100,
         [](DeviceManager& d) {
           // Carries no output UID, so the handler clears the mark as well as cancelling the wait.
           DeviceStateSnapshot s;
           s.sequence = 1;
           d.handleDeviceStateSnapshot(s);
         }}},
       3000,
       ""},
      {"a fallback cancels the wait",
       {{0, down("a")}, {100, [](DeviceManager& d) { d.handleFallbackDeviceSelected("x", "X", "a", "r"); }}},
       3000,
       ""},
      {"a fallback after it fired leaves the mark",
       {{0, down("a")}, {2000, [](DeviceManager& d) { d.handleFallbackDeviceSelected("x", "X", "a", "r"); }}},
       3000,
       "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectedState f(false);
    int now = 0;
    for (const auto& step : c.steps) {
      // Turns the absolute moments into differences. For steps at 0 and 1000 with a check at 2499
      // the clock moves by 0, 1000 and then 1499.
      f.timers->advance(std::chrono::milliseconds(step.atMs - now));
      now = step.atMs;
      step.push(f.state->devices());
    }
    f.timers->advance(std::chrono::milliseconds(c.checkAtMs - now));
    EXPECT_EQ(f.state->unavailableDeviceUidText(), QString::fromLatin1(c.expected));
  }
}

TEST(DevicePushes, AFullSnapshotCountsFiveDeviceChanges) {
  ConnectedState f;
  // Taken after connecting, so changes counted during the setup do not enter the difference.
  const auto before = f.state->deviceChangeCounter();
  f.write(
      R"({"notification":"full_state_snapshot","apps":[],"sequence":0,"device_state":{"output_device_uid":null,"output_device_name":null,"output_device_unavailable":false,"awaiting_reconnect":false,"available_devices":[],"sequence":0,"reason":"connect"},"master_volume":0.5,"master_mute":false,"is_kestrella_default":true,"auto_manage_enabled":true,"switching_strategy":"auto","bluetooth_grace_period":5,"native_sample_rate":true,"sample_rate":48000,"supported_sample_rates":[48000],"allow_virtual_devices":false,"daemon_version":"0","daemon_build_sha":"x"})");
  // The wait ends as soon as the counter moves at all. The exact count checked next therefore also
  // relies on the whole message being handled before the condition is looked at again.
  ASSERT_TRUE(waitFor([&] { return f.state->deviceChangeCounter() != before; }));
  EXPECT_EQ(f.state->deviceChangeCounter() - before, 5);
}

// --- Commands ---

TEST(DeviceCommands, DisablingMarksEveryAppInactiveOnlyWhenTheDaemonDidIt) {
  // Runs the same scene twice, once with a reply of success false and once with success true. The
  // refusal is part of the reply's data and not an error status, so the command has to look into
  // the data to notice it.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "done");
    ConnectedState f;
    // Three apps in three audio states, given in an order that is not alphabetical, so that both
    // the change of state and the new order can be seen afterwards.
    QList<AppEntry> apps;
    for (const auto& [pid, name, audio] :
         {std::tuple{1u, "Zed", AudioState::playing}, std::tuple{2u, "Alpha", AudioState::inactive},
          std::tuple{3u, "Mid", AudioState::idle}}) {
      AppEntry e;
      e.pid = pid;
      // The metadata is optional and must exist before a name can be written into it.
      e.info.metadata = AppMetadata{};
      e.info.metadata->appName = name;
      e.audioState = audio;
      apps.push_back(e);
    }
    f.setApps(apps);
    f.state->setIsKestrellaDefault(true);
    // Keeps the running command in a handle with done and error, so the test can play the daemon's
    // part in the meantime.
    auto disabling = start(f.state->devices().disableKestrella());
    ASSERT_TRUE(reply(f, "disablekestrella", refused ? R"({"success":false})" : R"({"success":true})"));
    ASSERT_TRUE(waitFor([&] { return disabling->done; }));
    // After a refusal nothing may have changed: Kestrella is still the default, and app 1 is still
    // playing.
    if (refused) {
      EXPECT_EQ(disabling->error, "The system output could not be given back to a real device");
      EXPECT_TRUE(f.state->isKestrellaDefault());
      EXPECT_EQ(f.find(1)->audioState, AudioState::playing);
      continue;
    }
    EXPECT_FALSE(disabling->error) << *disabling->error;
    EXPECT_FALSE(f.state->isKestrellaDefault());
    QStringList order;
    for (const auto& e : f.state->apps()) {
      EXPECT_EQ(e.audioState, AudioState::inactive) << e.name().toStdString();
      order << e.name();
    }
    // With the audio states now equal the names are left to decide, so "Zed" moves from first
    // place to last.
    EXPECT_EQ(order, (QStringList{"Alpha", "Mid", "Zed"}));
  }
}

TEST(DeviceCommands, UpdateKnownDeviceWritesItsKeysAndReadsTheStatus) {
  ConnectedState f;
  auto ranked = start(f.state->devices().updateKnownDevice("u", "Desk", 3, true));
  // readLine gives an optional, empty when no line came; the ASSERT has to stand before the
  // dereference.
  auto line = f.daemon.readLine();
  ASSERT_TRUE(line);
  // Compares the raw text and not parsed JSON, so the order of the keys is part of what is
  // checked.
  EXPECT_EQ(*line,
            R"({"command":"updateknowndevice","device_uid":"u","device_name":"Desk","priority":3,"excluded":true})");
  // The data is an arbitrary object: a status of "ok" alone must be enough for success.
  f.write(R"({"status":"ok","data":{"whatever":1}})");
  ASSERT_TRUE(waitFor([&] { return ranked->done; }));
  EXPECT_FALSE(ranked->error);
  // Without a priority the key is left out altogether, neither null nor 0, as the expected line
  // shows.
  auto unranked = start(f.state->devices().updateKnownDevice("u", "Desk", std::nullopt, false));
  line = f.daemon.readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"command":"updateknowndevice","device_uid":"u","device_name":"Desk","excluded":false})");
  f.write(R"({"status":"err","message":"no such device"})");
  ASSERT_TRUE(waitFor([&] { return unranked->done; }));
  // The daemon's message reaches the caller word for word as the error.
  EXPECT_EQ(unranked->error, "no such device");
}

// --- The Devices page's list ---

constexpr const char* kKnown = R"({"devices":[
  {"device_uid":"hp","device_name":"Headphones","is_bluetooth":true,"first_seen":1,"last_used":100,"excluded":false},
  {"device_uid":"desk","device_name":"Desk","is_bluetooth":false,"first_seen":1,"priority":5,"excluded":true},
  {"device_uid":"old","device_name":"Old","is_bluetooth":false,"first_seen":1,"excluded":false}]})";
// Chosen with kKnown to cover each way of merging: "hp" is in both lists under different names,
// "new" is only present, and "desk" and "old" are only recorded.
constexpr const char* kPresent = R"({"devices":[
  {"uid":"hp","name":"Renamed","manufacturer":"","is_default":false},
  {"uid":"new","name":"New","manufacturer":"","is_default":true}]})";

// The model is a member and the state belongs to the base, so the state is built first and
// destroyed last, and the model's reference to it stays valid throughout.
struct ListFixture : ConnectedState {
  DeviceManagementViewModel model{*state};
  ListFixture() {
    // Says yes for "new" only. A Bluetooth flag on "hp" can then come from nowhere but its record.
    model.setBluetoothLookup([](const QString& uid) { return uid == QLatin1String("new"); });
  }
  // Answers the three queries in the order in which the model sends them. The && chain stops at
  // the first answer that fails, so a false result does not go on to wait for the rest.
  bool load(const char* output = R"({"device_uid":"hp"})") {
    model.loadDevices();
    return reply(*this, "getknowndevices", kKnown) && reply(*this, "listdevices", kPresent) &&
           reply(*this, "getoutputdevice", output) && waitFor([&] { return !model.isLoading(); });
  }
  // Gives the UIDs in the model's current order, which makes order checks a comparison of two
  // lists.
  QStringList ids() const {
    QStringList out;
    for (const auto& d : model.devices()) out << d.id;
    return out;
  }
};

TEST(DeviceList, ALoadMergesTheThreeAnswersInDisplayOrder) {
  ListFixture f;
  ASSERT_TRUE(f.load());
  // Three recorded and two present devices share "hp", which makes 3 + 2 - 1 = 4 rows.
  ASSERT_EQ(f.model.count(), 4);
  // Ranked first; then the most recent use; then available before not.
  EXPECT_EQ(f.ids(), (QStringList{"desk", "hp", "new", "old"}));
  const auto& hp = f.model.devices()[1];
  EXPECT_EQ(hp.name, QStringLiteral("Headphones"));  // the daemon's record, not the live name
  // Taken from the record, since the lookup would answer false for "hp".
  EXPECT_TRUE(hp.isBluetooth);
  EXPECT_TRUE(hp.isCurrentlyAvailable);
  const auto& fresh = f.model.devices()[2];
  // There is no record for "new", so this comes from the lookup.
  EXPECT_TRUE(fresh.isBluetooth);
  EXPECT_FALSE(fresh.priority);
  EXPECT_FALSE(f.model.devices()[3].isCurrentlyAvailable);
  EXPECT_EQ(f.model.selectedDeviceUid(), QStringLiteral("hp"));
  EXPECT_FALSE(f.model.errorMessage());
}

TEST(DeviceList, FailedAnswersKeepTheRowsOrOnlyDropTheSelection) {
  ListFixture f;
  ASSERT_TRUE(f.load());
  const QStringList before = f.ids();
  // Known devices refused: the message, the rows kept.
  f.model.loadDevices();
  // The refusal is written by hand because reply sends only successful answers. The other two
  // queries are still expected and must be answered, or the load would not end.
  ASSERT_TRUE(f.nextCommand() == std::optional<std::string>("getknowndevices"));
  f.write(R"({"status":"err","message":"busy"})");
  ASSERT_TRUE(reply(f, "listdevices", kPresent));
  ASSERT_TRUE(reply(f, "getoutputdevice", R"({"device_uid":"hp"})"));
  ASSERT_TRUE(waitFor([&] { return !f.model.isLoading(); }));
  EXPECT_EQ(f.model.errorMessage(), QStringLiteral("Failed to load devices: busy"));
  // A second good load is not needed to get the rows back: those of the first one are still shown.
  EXPECT_EQ(f.ids(), before);
  // Output device refused: rows shown, no selection, no message, a warning.
  LogCapture log;
  f.model.loadDevices();
  ASSERT_TRUE(reply(f, "getknowndevices", kKnown));
  ASSERT_TRUE(reply(f, "listdevices", kPresent));
  ASSERT_TRUE(f.nextCommand() == std::optional<std::string>("getoutputdevice"));
  f.write(R"({"status":"err","message":"none"})");
  ASSERT_TRUE(waitFor([&] { return !f.model.isLoading(); }));
  // Also shows that the message of the failed load above has been cleared by this one.
  EXPECT_FALSE(f.model.errorMessage());
  EXPECT_FALSE(f.model.selectedDeviceUid());
  // Accepts either spelling of the level, so the check depends on the message and not on how the
  // level is named.
  EXPECT_TRUE(log.lines().contains(QStringLiteral("WARN Failed to get current output device: none")) ||
              log.lines().contains(QStringLiteral("WARNING Failed to get current output device: none")))
      << log.lines().join('\n').toStdString();
}

TEST(DeviceList, MovingSendsEveryPriorityInTurnAndStopsAtTheFirstFailure) {
  ListFixture f;
  ASSERT_TRUE(f.load());
  QSignalSpy resets(&f.model, &QAbstractItemModel::modelReset);
  // Moves row 3, "old", to the top. The new order is checked before any reply is written, so it
  // must be shown at once and not after the daemon has agreed.
  f.model.moveDevices(QSet<int>{3}, 0);
  EXPECT_EQ(f.ids(), (QStringList{"old", "desk", "hp", "new"}));
  // The ASSERT returns only from this lambda; the test itself goes on after a missing line.
  auto expectUpdate = [&](const char* uid, int priority) {
    const auto line = f.daemon.readLine();
    ASSERT_TRUE(line);
    const QJsonObject o = QJsonDocument::fromJson(*line).object();
    EXPECT_EQ(o.value("device_uid").toString(), QString::fromLatin1(uid));
    // An absent priority reads as -1 and so fails, where toInt's default of 0 would pass for the
    // first row.
    EXPECT_EQ(o.value("priority").toInt(-1), priority);
  };
  expectUpdate("old", 0);
  // Strictly one after the other: nothing more before the reply.
  EXPECT_TRUE(f.daemon.nothingWritten(50));
  f.write(R"({"status":"ok","data":{}})");
  // The priorities sent are the new positions: "desk" had 5 and now gets 1 for its second place.
  expectUpdate("desk", 1);
  f.write(R"({"status":"err","message":"disk full"})");
  // The third is never sent: the list reloads instead.
  EXPECT_EQ(f.nextCommand(), std::optional<std::string>("getknowndevices"));
  EXPECT_EQ(f.model.errorMessage(), QStringLiteral("Failed to update priorities: disk full"));
  // Looked at while the reload is still unanswered, so it concerns the move alone: views must be
  // told of it without a model reset, which would lose their scroll position and selection.
  EXPECT_EQ(resets.count(), 0);
}

TEST(DeviceList, ExclusionAndSelectionUndoTheirFailures) {
  ListFixture f;
  ASSERT_TRUE(f.load());
  // Exclusion: flipped at once, carried with the row's priority, undone on failure.
  f.model.toggleExcludedAt(0);  // "desk", excluded, priority 5
  // No reply has been written yet, so the flip is visible before the daemon knows of it.
  EXPECT_FALSE(f.model.devices()[0].excluded);
  auto line = f.daemon.readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(
      *line,
      R"({"command":"updateknowndevice","device_uid":"desk","device_name":"Desk","priority":5,"excluded":false})");
  f.write(R"({"status":"err","message":"Not connected to daemon"})");
  // The row was excluded at first, so waiting for true again is waiting for the undo.
  ASSERT_TRUE(waitFor([&] { return f.model.devices()[0].excluded; }));
  EXPECT_EQ(f.model.errorMessage(), QStringLiteral("Failed to update device: Not connected to daemon"));

  // An unavailable device is refused without a request.
  f.model.selectDeviceAt(3);
  // Row 3 is "old", which is recorded but not in kPresent.
  EXPECT_EQ(f.model.errorMessage(), QStringLiteral("Device is not currently available"));
  EXPECT_TRUE(f.daemon.nothingWritten(50));
  // A failed selection puts the previous one back.
  f.model.selectDeviceAt(2);
  // The choice shows at once, before the daemon has answered. The refusal below then has to
  // restore "hp", the output reported by the load.
  EXPECT_EQ(f.model.selectedDeviceUid(), QStringLiteral("new"));
  ASSERT_TRUE(f.nextCommand() == std::optional<std::string>("setoutputdevice"));
  f.write(R"({"status":"err","message":"gone"})");
  ASSERT_TRUE(waitFor([&] { return f.model.selectedDeviceUid() == QStringLiteral("hp"); }));
  EXPECT_EQ(f.model.errorMessage(), QStringLiteral("Failed to select device: gone"));
  // The daemon fell back to another device: the selection follows it.
  f.model.selectDeviceAt(2);
  // The reply names a device other than the "new" that was asked for, so the UID in the reply
  // decides and not the one requested.
  ASSERT_TRUE(reply(f, "setoutputdevice", R"({"device_uid":"desk"})"));
  EXPECT_TRUE(waitFor([&] { return f.model.selectedDeviceUid() == QStringLiteral("desk"); }));
}

TEST(DeviceOrder, RowsSortByPriorityUseAvailabilityAndComposedName) {
  // A fixed moment, so the cases do not depend on when the test runs.
  const QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000);
  // Uses the name as the id as well; only the four values passed in play a part in the order.
  auto row = [](const char* name, std::optional<std::uint32_t> priority, std::optional<QDateTime> used, bool avail) {
    ManagedDevice d;
    d.id = QString::fromUtf8(name);
    d.name = QString::fromUtf8(name);
    d.priority = priority;
    d.lastUsed = used;
    d.isCurrentlyAvailable = avail;
    return d;
  };
  struct Case {
    const char* what;
    ManagedDevice a, b;
  };
  // In the first five cases the keys further down favour the other row, so the result can come
  // only from the key being tested: "b" beats "a" by use although it is unavailable and later by
  // name. For the last case, U+1F3A7 begins with the unit 0xD83C in UTF-16, which is below 0xFF21,
  // so a comparison by units would reverse the pair.
  const Case cases[] = {
      {"priority before a recent use", row("p", 5, std::nullopt, false), row("r", std::nullopt, now, true)},
      {"lower priority first", row("x", 1, std::nullopt, false), row("y", 2, std::nullopt, true)},
      {"used yesterday before never used", row("y", std::nullopt, now.addDays(-1), false),
       row("n", std::nullopt, std::nullopt, true)},
      {"more recent first", row("b", std::nullopt, now, false), row("a", std::nullopt, now.addSecs(-60), true)},
      {"available before unavailable", row("z", std::nullopt, std::nullopt, true),
       row("a", std::nullopt, std::nullopt, false)},
      {"upper-case Z before lower-case a", row("Zeta", std::nullopt, std::nullopt, true),
       row("alpha", std::nullopt, std::nullopt, true)},
      {"by code point, not UTF-16 unit", row("\xef\xbc\xa1", std::nullopt, std::nullopt, true),  // U+FF21
       row("\xf0\x9f\x8e\xa7", std::nullopt, std::nullopt, true)},                               // U+1F3A7
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both directions are checked: the second shows that the order is strict, as std::sort
    // requires of a comparison.
    EXPECT_TRUE(comesBefore(c.a, c.b));
    EXPECT_FALSE(comesBefore(c.b, c.a));
  }
  // Canonically equivalent names tie.
  EXPECT_FALSE(comesBefore(row("\xc3\xa9", std::nullopt, std::nullopt, true),
                           row("e\xcc\x81", std::nullopt, std::nullopt, true)));
  // One false result alone could also mean that the row sorts later; only both together show a
  // tie. Composed, "e" with U+0301 becomes U+00E9, so the two keys are the same.
  EXPECT_FALSE(comesBefore(row("e\xcc\x81", std::nullopt, std::nullopt, true),
                           row("\xc3\xa9", std::nullopt, std::nullopt, true)));
}

// --- Settings ---

struct SettingsFixture : ConnectedState {
  // Built after the state it refers to and destroyed before it, as in ListFixture.
  SettingsViewModel settings{*state};
};

// Answers the six queries of a load; `fail` names the ones refused.
void answerLoad(ConnectedState& f, const std::set<std::string>& fail, const char* grace = "20") {
  // Listed in the order in which the load sends its queries; each step expects its own command
  // next, so a changed order fails here. The grace value is inserted as text and must be a valid
  // JSON number.
  const std::pair<const char*, std::string> steps[] = {
      {"getautomanageoutputdevice", R"({"enabled":false})"},
      {"getdeviceswitchingstrategy", R"({"strategy":"manual"})"},
      {"getbluetoothgraceperiod", std::string(R"({"seconds":)") + grace + "}"},
      {"getallowvirtualdevices", R"({"enabled":true})"},
      {"getnativesamplerate", R"({"enabled":false})"},
      {"getsamplerate", R"({"sample_rate":96000})"},
  };
  for (const auto& [command, data] : steps) {
    // A refused query does not end the load, so the loop goes on to the next command.
    if (fail.contains(command)) {
      ASSERT_EQ(f.nextCommand(), std::optional<std::string>(command));
      f.write(R"({"status":"err","message":"busy"})");
    } else {
      ASSERT_TRUE(reply(f, command, data));
    }
  }
}

TEST(Settings, LoadsWriteTheFieldsAndSendNothing) {
  SettingsFixture f;
  LogCapture log;
  f.settings.startLoad();
  answerLoad(f, {}, "60");
  ASSERT_TRUE(waitFor([&] { return !f.settings.isLoadingAudioPrefs(); }));
  // These three values come from the answers above: false, "manual" and 60.
  EXPECT_FALSE(f.settings.autoManageOutputDevice());
  EXPECT_EQ(f.settings.deviceSwitchingStrategy(), DeviceSwitchingStrategy::manual);
  EXPECT_EQ(f.settings.bluetoothGracePeriod(), 60u);  // above the stepper's 30, shown as stored
  EXPECT_EQ(f.settings.gracePeriodText(), QStringLiteral("60"));
  // A second opening, whose grace query fails: the fallback is shown, and
  // nothing goes back to the daemon.
  f.settings.startLoad();
  // The first load left 60 and false behind, so the 5 and true expected below can only be the
  // fallbacks and not leftovers.
  answerLoad(f, {"getbluetoothgraceperiod", "getautomanageoutputdevice"});
  ASSERT_TRUE(waitFor([&] { return !f.settings.isLoadingAudioPrefs(); }));
  EXPECT_EQ(f.settings.bluetoothGracePeriod(), 5u);
  EXPECT_TRUE(f.settings.autoManageOutputDevice());
  // Setting the fields must not look like a choice by the user, which would write the fallback
  // values over the daemon's own settings.
  EXPECT_TRUE(f.daemon.nothingWritten(100));
  // A query that fails while loading is only logged; the page shows no message for it.
  EXPECT_FALSE(f.settings.errorMessage());
  EXPECT_TRUE(log.lines().contains(QStringLiteral("WARN Failed to load bluetooth grace period: busy")) ||
              log.lines().contains(QStringLiteral("WARNING Failed to load bluetooth grace period: busy")))
      << log.lines().join('\n').toStdString();
}

TEST(Settings, TheStepperStepsFromTheShownValueWithinItsRange) {
  struct Case {
    std::uint64_t shown;
    int direction;
    // Empty when the step must send nothing and leave the shown value alone.
    std::optional<std::uint64_t> sent;
  };
  // The range is 0 to 30. From 30 up or 0 down there is nowhere to go. A stored 60 lies outside
  // the range: one step down goes to 30 and not to 59, and a step up does nothing.
  const Case cases[] = {{5, 1, 6},    {5, -1, 4},           {30, 1, std::nullopt}, {0, -1, std::nullopt},
                        {60, -1, 30}, {60, 1, std::nullopt}};
  for (const auto& c : cases) {
    // Packs value and direction into one number for the failure message: 60 going up is 601, and 5
    // going down is 50.
    SCOPED_TRACE(c.shown * 10 + (c.direction > 0));
    SettingsFixture f;
    // Sets the shown value without sending a command; otherwise the checks for silence below could
    // not hold.
    f.settings.setGracePeriodField(c.shown);
    f.settings.stepBluetoothGracePeriod(c.direction);
    if (!c.sent) {
      EXPECT_TRUE(f.daemon.nothingWritten(30));
      EXPECT_EQ(f.settings.bluetoothGracePeriod(), c.shown);
      continue;
    }
    const auto line = f.daemon.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, QByteArray(R"({"command":"setbluetoothgraceperiod","seconds":)") +
                         QByteArray::number(qulonglong(*c.sent)) + "}");
  }
}

TEST(Settings, SampleRateChoicesSendWhatTheNativeModeNeeds) {
  struct Case {
    bool native;
    quint32 chosen;
    // The complete list of commands, in order. The check for silence after the loop makes an extra
    // one fail.
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {true, 0, {R"({"command":"setnativesamplerate","enabled":true})"}},
      // The daemon stops following the device itself once it takes the
      // rate: a refused rate leaves it following.
      {true, 48000, {R"({"command":"setsamplerate","sample_rate":48000})"}},
      {false, 48000, {R"({"command":"setsamplerate","sample_rate":48000})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    SettingsFixture f;
    f.settings.setNativeSampleRateField(c.native);
    f.settings.chooseSampleRate(c.chosen);
    for (const auto& expected : c.sent) {
      const auto line = f.daemon.readLine();
      ASSERT_TRUE(line);
      EXPECT_EQ(line->toStdString(), expected);
      // Each command is answered before the next is read, since a further one may be held back
      // until the reply.
      f.write(R"({"status":"ok","data":{"success":true}})");
    }
    EXPECT_TRUE(f.daemon.nothingWritten(30));
  }
  // A rate the daemon refuses: the message, the mode unchanged, following
  // the device or not.
  for (const bool native : {false, true}) {
    SCOPED_TRACE(native ? "following the device" : "at a fixed rate");
    SettingsFixture f;
    // As the daemon's pushes left it.
    f.state->setNativeSampleRate(native);
    // The model takes the mode over from the state, so the choice has to wait until it has
    // arrived.
    ASSERT_TRUE(waitFor([&] { return f.settings.nativeSampleRate() == native; }));
    f.settings.chooseSampleRate(176400);
    ASSERT_TRUE(reply(f, "setsamplerate", R"({"success":false})"));
    ASSERT_TRUE(waitFor([&] { return f.settings.errorMessage().has_value(); }));
    EXPECT_EQ(f.settings.errorMessage(),
              QStringLiteral("Failed to set sample rate: Sample rate 176400 Hz was refused"));
    // The refused 176400 must not stay in the field; 48000 is the value shown before the choice.
    EXPECT_EQ(f.settings.sampleRate(), 48000u);
    EXPECT_EQ(f.settings.nativeSampleRate(), native);
    EXPECT_TRUE(f.daemon.nothingWritten(30));
  }
  // Six fixed rates and the entry with rate 0.
  EXPECT_EQ(sampleRateOptions().size(), 7);
}

// Each failure names the row it belongs to, so that the page says it where
// the choice was made; a refusal repeated goes away and comes back, so that
// it is shown (and told) again; a success clears both.
TEST(Settings, AFailureNamesItsRowAndARepeatedOneIsShownAgain) {
  SettingsFixture f;
  QStringList seen;
  // Notes source and message together at every signal, as "source|message", so the list keeps the
  // short moment in which both are empty, which a check at the end would miss.
  QObject::connect(&f.settings, &SettingsViewModel::errorMessageChanged, &f.settings,
                   [&] { seen << f.settings.errorSourceText() + "|" + f.settings.errorMessageText(); });
  const QString refusal = QStringLiteral("Failed to set sample rate: Sample rate 176400 Hz was refused");
  for (int i = 0; i < 2; ++i) {
    f.settings.setNativeSampleRateField(false);
    f.settings.chooseSampleRate(176400);
    ASSERT_TRUE(reply(f, "setsamplerate", R"({"success":false})"));
    // The first refusal gives one signal. The second gives two, the clearing and the same message
    // again, so the totals to wait for are 1 and 3.
    ASSERT_TRUE(waitFor([&] { return seen.size() == 1 + 2 * i; }));
  }
  EXPECT_EQ(seen, (QStringList{"sampleRate|" + refusal, "|", "sampleRate|" + refusal}));
  EXPECT_EQ(f.settings.errorSourceText(), QStringLiteral("sampleRate"));

  // Following the device, from the same row.
  seen.clear();
  f.settings.chooseSampleRate(0);
  ASSERT_EQ(f.nextCommand(), std::optional<std::string>("setnativesamplerate"));
  f.write(R"({"status":"err","message":"busy"})");
  ASSERT_TRUE(waitFor([&] { return !seen.isEmpty(); }));
  EXPECT_EQ(seen.last(), QStringLiteral("sampleRate|Failed to set native sample rate: busy"));

  // Another row's failure is that row's.
  f.settings.chooseAutoManageOutputDevice(false);
  ASSERT_EQ(f.nextCommand(), std::optional<std::string>("setautomanageoutputdevice"));
  f.write(R"({"status":"err","message":"busy"})");
  // The previous failure is still shown at this point, so the test waits for the source to change
  // and not merely for a message to exist.
  ASSERT_TRUE(waitFor([&] { return f.settings.errorSourceText() == QStringLiteral("autoManage"); }));
  EXPECT_EQ(f.settings.errorMessageText(), QStringLiteral("Failed to set auto-manage: busy"));

  // A success clears the message and its row.
  f.settings.setNativeSampleRateField(false);
  f.settings.chooseSampleRate(96000);
  ASSERT_TRUE(reply(f, "setsamplerate", R"({"success":true})"));
  ASSERT_TRUE(waitFor([&] { return !f.settings.errorMessage().has_value(); }));
  // The source is cleared along with the message, so no row is left marked without a text.
  EXPECT_EQ(f.settings.errorSourceText(), QString());
}

TEST(Settings, PriorityBasedSwitchingFirstRanksTheDevices) {
  SettingsFixture f;
  // Counts the calls and does not just set a flag, so a second call would show up in the final
  // check as well.
  int reloads = 0;
  f.settings.onPrioritiesInitialized = [&] { ++reloads; };
  // Nothing is switched yet: the devices are read and ranked first, and the strategy command is
  // expected only after the last update has been answered.
  f.settings.chooseDeviceSwitchingStrategy(QStringLiteral("auto"));
  // Excluded devices' priorities do not count as an order.
  ASSERT_TRUE(reply(f, "getknowndevices", R"({"devices":[
    {"device_uid":"a","device_name":"A","is_bluetooth":false,"first_seen":10,"excluded":false},
    {"device_uid":"b","device_name":"B","is_bluetooth":false,"first_seen":1,"last_used":50,"excluded":true,"priority":0},
    {"device_uid":"c","device_name":"C","is_bluetooth":false,"first_seen":30,"excluded":false}]})"));
  ASSERT_TRUE(reply(f, "getoutputdevice", R"({"device_uid":"spk"})"));
  ASSERT_TRUE(
      reply(f, "listdevices", R"({"devices":[{"uid":"spk","name":"Speakers","manufacturer":"","is_default":true}]})"));
  ASSERT_TRUE(reply(
      f, "listdevices",
      R"({"devices":[{"uid":"spk","name":"Speakers","manufacturer":"","is_default":true},{"uid":"d","name":"D","manufacturer":"","is_default":false}]})"));
  // "spk" leads as the current output. The recorded devices follow by their times, 50 for the last
  // use of "b", then 30 and 10 for when "c" and "a" were first seen. "d" has no record and comes
  // last. The excluded "b" gets a new rank but stays excluded.
  const char* expected[][3] = {{"spk", "0", "false"},
                               {"b", "1", "true"},
                               {"c", "2", "false"},
                               {"a", "3", "false"},
                               {"d", "4", "false"}};
  for (const auto& e : expected) {
    const auto line = f.daemon.readLine();
    ASSERT_TRUE(line);
    const QJsonObject o = QJsonDocument::fromJson(*line).object();
    EXPECT_EQ(o.value("device_uid").toString(), QString::fromLatin1(e[0]));
    EXPECT_EQ(QString::number(o.value("priority").toInt()), QString::fromLatin1(e[1]));
    EXPECT_EQ(o.value("excluded").toBool() ? "true" : "false", std::string(e[2]));
    // Replies one at a time, because the next update is sent only after this one has been
    // confirmed.
    f.write(R"({"status":"ok","data":{}})");
  }
  ASSERT_TRUE(reply(f, "setdeviceswitchingstrategy", R"({"success":true})"));
  // The callback lets the device list know that the ranks have changed; it has to come once, after
  // the whole sequence.
  ASSERT_TRUE(waitFor([&] { return reloads == 1; }));
  EXPECT_FALSE(f.settings.errorMessage());
}

// --- Icons ---

TEST(DeviceIcons, NameFirstThenTransportThenTheCache) {
  // Puts the in-process audio system back to its starting devices, so the transport lookups do not
  // depend on tests that ran before.
  platform::testing::InProcessAudioSystem::reset();
  struct Case {
    const char* uid;
    const char* name;
    const char* symbol;
  };
  // The names test which match comes first: "MacBook Speakers" is a laptop before it is a speaker,
  // and "Display Speaker" a speaker before it is a display. Matching ignores case and finds parts
  // of words, as the "tv" in "Kitv" and the "mic" in "Comic" show. The last three names match
  // nothing, so the transport of the UID decides, with a plain speaker as the last resort.
  const Case cases[] = {
      {"n1", "My AirPods Pro", "airpodspro"},
      {"n2", "AIRPODS MAX", "airpodsmax"},
      {"n3", "airpods", "airpods"},
      {"n4", "MacBook Speakers", "laptopcomputer"},
      {"n5", "Display Speaker", "hifispeaker"},
      {"n6", "Kitv", "display"},
      {"n7", "Comic", "mic"},
      {"USB-DAC-0001", "USB Audio DAC", "cable.connector"},
      {"BT-HEADPHONES-01", "Wireless", "headphones"},
      {"nowhere", "Plain", "speaker.wave.2"},
  };
  auto& provider = AudioDeviceIconProvider::shared();
  // The provider is shared by the whole process, so answers cached elsewhere have to go first.
  provider.clearCache();
  for (const auto& c : cases) {
    EXPECT_EQ(provider.iconName(QString::fromLatin1(c.uid), QString::fromLatin1(c.name)), QString::fromLatin1(c.symbol))
        << c.name;
  }
  // The first answer stays for the UID.
  EXPECT_EQ(provider.iconName(QStringLiteral("n1"), QStringLiteral("Speaker")), QStringLiteral("airpodspro"));
  EXPECT_EQ(transportType(QStringLiteral("BT-HEADPHONES-01")), AudioTransportType::bluetooth);
  EXPECT_EQ(transportType(QStringLiteral("BuiltInSpeakerDevice")), AudioTransportType::builtIn);
  EXPECT_EQ(transportType(QStringLiteral("nowhere")), AudioTransportType::unknown);
  EXPECT_EQ(transportTypeFromCode(0x626c6561 /* 'blea' */), AudioTransportType::bluetoothLE);
  // An unrecognised code gives unknown and is not an error.
  EXPECT_EQ(transportTypeFromCode(0x12345678), AudioTransportType::unknown);
  // Leaves no cached answers behind for tests that use the same provider later.
  provider.clearCache();
}

}  // namespace

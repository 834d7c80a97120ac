// Push dispatch: every kind of push from a daemon line to the owner that
// handles it, the reset resync with its queue, its replay and its 10 s race
// (manual timer), the full state snapshot, and pushes after the state is gone.
#include <gtest/gtest.h>

#include <set>

#include "connected_state.hpp"
#include "kestrella_core/build_sha.hpp"
#include "kestrella_core/version.hpp"
#include "kestrella_ui/state/device_manager.hpp"
#include "kestrella_ui/state/device_state_cache.hpp"
#include "kestrella_ui/state/health_monitor.hpp"
#include "kestrella_ui/state/selection_manager.hpp"
#include "kestrella_ui/state/volume_manager.hpp"

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;
using namespace std::chrono_literals;

const std::string kDeviceState =
    R"({"output_device_uid":"spk","output_device_name":"Speaker","output_device_unavailable":false,)"
    R"("awaiting_reconnect":false,"available_devices":[{"uid":"spk","name":"Speaker","is_bluetooth":false,)"
    R"("is_default":true}],"sequence":0,"reason":"connect"})";
const std::string kApp =
    R"({"pid":42,"settings":{"gain":0.8,"mute":false,"added":true},"metadata":{"app_name":"Music"},)"
    R"("audio_state":"playing"})";

std::string fullSnapshot(const std::string& sha, std::uint64_t sequence = 0,
                         const std::string& apps = "[" + kApp + "]") {
  return R"({"notification":"full_state_snapshot","apps":)" + apps + R"(,"device_state":)" + kDeviceState +
         R"(,"master_volume":0.25,"master_mute":true,"is_kestrella_default":true,"auto_manage_enabled":false,)"
         R"("switching_strategy":"manual","bluetooth_grace_period":30,"allow_virtual_devices":false,)"
         R"("native_sample_rate":false,"sample_rate":44100,"supported_sample_rates":[44100,48000],"sequence":)" +
         std::to_string(sequence) + R"(,"daemon_version":")" + kestrella_core::VERSION + R"(","daemon_build_sha":")" +
         sha + R"("})";
}

struct Route {
  std::string line;
  // The first line the routing makes its handler log (a prefix), or empty
  // for handlers that log nothing.
  QString logs;
  std::function<bool(ConnectedState&)> applied;
};

// One fixture line per kind, in the daemon's words, with what shows that
// the right owner handled it. The state starts with "Music" (pid 42).
std::vector<Route> routes() {
  return {
      {R"({"notification":"settings_updated","pid":42,"settings":{"gain":0.25,"mute":true,"added":true}})",
       "DEBUG Received settingsUpdated for PID 42: added=true, gain=0.25",
       [](ConnectedState& f) { return f.find(42)->info.settings.gain == 0.25f && f.find(42)->info.settings.mute; }},
      {R"({"notification":"settings_removed","pid":42})", "INFO Removed app entry PID 42 (Music)",
       [](ConnectedState& f) { return f.find(42) == nullptr; }},
      {R"({"notification":"settings_migrated","old_pid":42,"new_pid":43,"settings":{"gain":0.5,"mute":false}})",
       "INFO Removed old app entry PID 42 as part of migration to PID 43",
       [](ConnectedState& f) { return f.find(42) == nullptr && f.find(43) != nullptr; }},
      {R"({"notification":"audio_started","pid":42})", "",
       [](ConnectedState& f) { return f.find(42)->audioState == AudioState::playing; }},
      {R"({"notification":"audio_idle","pid":42})", "",
       [](ConnectedState& f) { return f.find(42)->audioState == AudioState::idle; }},
      {R"({"notification":"audio_stopped","pid":42})", "INFO Audio stopped for PID 42 (Music)",
       [](ConnectedState& f) { return f.find(42)->audioState == AudioState::inactive; }},
      {R"({"notification":"metadata_updated","pid":42,"metadata":{"app_name":"Radio"}})",
       "INFO Received metadataUpdated for PID 42: Radio",
       [](ConnectedState& f) { return f.find(42)->name() == QStringLiteral("Radio"); }},
      {R"({"notification":"device_auto_switched","device_uid":"hp","previous_device_uid":"spk","reason":"r"})",
       "INFO Device auto-switched to hp from spk (reason: r)", nullptr},
      {R"({"notification":"system_default_device_changed","device_uid":"spk","is_kestrella":false})",
       "INFO System default device changed to spk (isKestrella: false)", nullptr},
      {R"({"notification":"output_device_changed","device_uid":"hp","reason":"user"})",
       "INFO Output device changed to hp from unknown (reason: user)", nullptr},
      {R"({"notification":"device_switch_failed","device_uid":"hp","error":"busy"})",
       "ERROR Device switch failed for hp: busy", nullptr},
      {R"({"notification":"master_volume_changed","volume":0.3})", "DEBUG Master volume changed: 0.3",
       [](ConnectedState& f) { return f.state->masterVolume() == 0.3f; }},
      {R"({"notification":"master_mute_changed","mute":true})", "DEBUG Master mute changed: true",
       [](ConnectedState& f) { return f.state->masterMute(); }},
      {R"({"notification":"device_unavailable","device_uid":"spk","device_name":"Speaker","is_bluetooth":false,)"
       R"("awaiting_reconnect":false})",
       "INFO Device unavailable: Speaker (bluetooth: false, awaiting: false)", nullptr},
      {R"({"notification":"device_reconnected","device_uid":"spk","device_name":"Speaker"})",
       "INFO Device reconnected: Speaker", nullptr},
      {R"({"notification":"device_list_changed","reason":"device_removed"})",
       "INFO Device list changed: device_removed", nullptr},
      {R"({"notification":"fallback_device_selected","device_uid":"hp","device_name":"Phones",)"
       R"("disconnected_device_uid":"spk","reason":"device_removed"})",
       "INFO Fallback device selected: Phones (reason: device_removed, disconnected: spk)", nullptr},
      {R"({"notification":"fallback_failed","device_uid":"spk","error":"none left"})",
       "ERROR Fallback failed for device spk: none left", nullptr},
      {R"({"notification":"auto_manage_output_device_changed","enabled":true})",
       "INFO Auto-manage output device changed: true",
       [](ConnectedState& f) { return f.state->deviceChangeCounter() == 1; }},
      {R"({"notification":"device_switching_strategy_changed","strategy":"follow_system"})",
       "INFO Device switching strategy changed: follow_system",
       [](ConnectedState& f) { return f.state->deviceChangeCounter() == 1; }},
      {R"({"notification":"bluetooth_grace_period_changed","seconds":12})",
       "INFO Bluetooth grace period changed: 12 seconds", nullptr},
      {R"({"notification":"known_device_changed","device_uid":"spk","device":null})", "INFO Known device removed: spk",
       nullptr},
      {R"({"notification":"allow_virtual_devices_changed","enabled":true})", "INFO Allow virtual devices changed: true",
       nullptr},
      {R"({"notification":"native_sample_rate_changed","enabled":false})", "INFO Native sample rate changed: false",
       [](ConnectedState& f) { return !f.state->nativeSampleRate(); }},
      {R"({"notification":"sample_rate_changed","sample_rate":96000})", "INFO Sample rate changed: 96000 Hz",
       [](ConnectedState& f) { return f.state->sampleRate() == 96000u; }},
      {R"({"notification":"supported_sample_rates_changed","supported_sample_rates":[48000,96000]})",
       "INFO Supported sample rates changed: [48000, 96000]",
       [](ConnectedState& f) {
         return f.state->supportedSampleRates() == QList<quint32>{48000, 96000};
       }},
      {R"({"notification":"device_state_snapshot",)" + kDeviceState.substr(1),
       "INFO Device state snapshot 0: connect (device=spk, unavailable=false)",
       [](ConnectedState& f) { return f.state->deviceStateCache().currentDeviceUidText() == QStringLiteral("spk"); }},
      {R"({"notification":"app_list_snapshot","apps":[{"pid":7,"settings":{"gain":1,"mute":false},)"
       R"("audio_state":"idle"}],"sequence":0,"reason":"periodic"})",
       "", [](ConnectedState& f) { return f.state->apps().size() == 1 && f.find(7) != nullptr; }},
      {fullSnapshot(kestrella_core::BUILD_SHA), "INFO Received FullStateSnapshot: 1 apps, seq=0",
       [](ConnectedState& f) { return f.state->masterVolume() == 0.25f && f.state->isKestrellaDefault(); }},
      {R"({"notification":"heartbeat","apps":[],"daemon_uptime_secs":40,"sequence":7})", "",
       [](ConnectedState& f) { return f.state->healthMonitor().lastHeartbeatSequence == 7u; }},
      {R"({"notification":"all_settings_reset"})", "INFO Re-reading all 1 apps due to all_settings_reset",
       [](ConnectedState& f) { return f.state->isResyncing() && f.state->apps().size() == 1; }},
      {R"({"notification":"state_file_status_changed","save_error":"no space left on device","damage":null})",
       "WARN Settings cannot be saved: no space left on device",
       [](ConnectedState& f) {
         const auto& shown = f.state->currentNotification();
         return shown &&
                shown->message == QStringLiteral("Kestrella cannot save its settings: no space left on device");
       }},
      {R"({"notification":"audio_system_status_changed","responding":false,"stalled_ms":2500})",
       "WARN The audio system is not responding (a call of the daemon has waited 2500 ms)",
       [](ConnectedState& f) {
         return !f.state->audioSystemResponding() && f.connection().client().expectsSlowReplies();
       }},
  };
}

TEST(PushDispatch, EveryKindReachesItsOwner) {
  std::set<std::string> kinds;
  for (const auto& route : routes()) {
    SCOPED_TRACE(route.line);
    ConnectedState f(false);
    f.setApps({entry(42, meta("Music", "org.example.music"), AudioState::inactive, flags(true))});
    LogCapture log;
    const ClientNotification notification = push(route.line);
    kinds.insert(std::string(notification.name()));
    f.connection().handleNotification(notification);
    if (!route.logs.isEmpty()) {
      const QStringList lines = log.lines();
      EXPECT_TRUE(!lines.isEmpty() && lines.front().startsWith(route.logs)) << lines.join('\n').toStdString();
    }
    if (route.applied) {
      EXPECT_TRUE(route.applied(f));
    }
    EXPECT_TRUE(log.lines().filter(QStringLiteral("Queuing notification")).isEmpty());
  }
  // Every kind of the decoder has its row.
  EXPECT_EQ(kinds.size(), std::variant_size_v<ClientNotification::Variant>);
}

TEST(PushDispatch, FullSnapshotAppliesInOrderAndEndsWithTheBuildCheck) {
  ConnectedState f(false);
  LogCapture log;
  f.state->volume().pendingSetRequests[42] = state::VolumeManager::Clock::now();
  const std::string apps = "[" + kApp + "," + R"({"pid":43,"settings":{"gain":1,"mute":false},"audio_state":"idle"})" +
                           "," + R"({"pid":44,"settings":{"gain":1,"mute":false},"audio_state":"idle"})" + "," +
                           R"({"pid":45,"settings":{"gain":1,"mute":false},"audio_state":"inactive"})" + "," +
                           R"({"pid":46,"settings":{"gain":1,"mute":false},"audio_state":"inactive"})" + "]";
  f.connection().handleNotification(push(fullSnapshot(kestrella_core::BUILD_SHA, 12, apps)));
  const QStringList lines = log.lines();
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_EQ(lines.front(), QStringLiteral("INFO Received FullStateSnapshot: 5 apps, seq=12"));
  EXPECT_EQ(f.state->apps().size(), 5);
  EXPECT_EQ(f.list().lastAppListSequence(), 12u);
  EXPECT_TRUE(f.state->volume().pendingSetRequests.empty());
  EXPECT_EQ(f.state->masterVolume(), 0.25f);
  EXPECT_TRUE(f.state->masterMute());
  EXPECT_TRUE(f.state->isKestrellaDefault());
  EXPECT_FALSE(f.state->nativeSampleRate());
  EXPECT_EQ(f.state->sampleRate(), 44100u);
  EXPECT_EQ(f.state->supportedSampleRates(), (QList<quint32>{44100, 48000}));
  // The device snapshot and the four counted settings.
  EXPECT_EQ(f.state->deviceChangeCounter(), 5);
  // The device lines come in the snapshot's field order; the build check is
  // last (no plug-in in this tree: the interface and the daemon agree).
  QStringList order;
  for (const auto& line : lines) {
    for (const char* start :
         {"INFO Device state snapshot", "INFO Auto-manage", "INFO Device switching strategy", "INFO Bluetooth grace",
          "INFO Native sample", "INFO Sample rate", "INFO Supported sample", "DEBUG All component builds match: "}) {
      if (line.startsWith(QLatin1String(start))) order.push_back(QLatin1String(start));
    }
  }
  EXPECT_EQ(order, (QStringList{"INFO Device state snapshot", "INFO Auto-manage", "INFO Device switching strategy",
                                "INFO Bluetooth grace", "INFO Native sample", "INFO Sample rate",
                                "INFO Supported sample", "DEBUG All component builds match: "}));
  EXPECT_FALSE(f.state->currentNotification().has_value());
}

// The daemon opens every connection with sequence 0 for the list and for
// the device state; both apply it, and the next periodic ones (1 and up)
// still pass.
TEST(PushDispatch, TheOpeningSnapshotAppliesWhateverItsSequence) {
  ConnectedState f(false);
  f.connection().handleNotification(push(fullSnapshot(kestrella_core::BUILD_SHA, 0)));
  EXPECT_EQ(f.state->apps().size(), 1);
  EXPECT_EQ(f.state->deviceStateCache().currentDeviceUidText(), QStringLiteral("spk"));
  f.connection().handleNotification(
      push(R"({"notification":"app_list_snapshot","apps":[],"sequence":1,"reason":"periodic"})"));
  EXPECT_TRUE(f.state->apps().isEmpty());
  f.connection().handleNotification(
      push(R"({"notification":"device_state_snapshot","output_device_uid":"hp","output_device_name":"Phones",)"
           R"("output_device_unavailable":false,"awaiting_reconnect":false,"available_devices":[],"sequence":1,)"
           R"("reason":"periodic"})"));
  EXPECT_EQ(f.state->deviceStateCache().currentDeviceUidText(), QStringLiteral("hp"));
}

std::string settingsLine(int pid, double gain) {
  return R"({"notification":"settings_updated","pid":)" + std::to_string(pid) + R"(,"settings":{"gain":)" +
         std::to_string(gain) + R"(,"mute":false}})";
}

// Fault: every push of a flood was handled on its own (a store, a sort,
// two log lines), so the interface fell behind the daemon. Pushes that come
// together are delivered together, the newest settings of a pid standing
// for the ones before; any other kind keeps its place in the order.
TEST(PushDispatch, SettingsPushesThatComeTogetherAreAppliedOncePerPid) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<float> gain9;  // pid 9's gain at the end, none: no entry
    int applied9;                // settings_updated pushes for pid 9 handled, at most
  };
  const std::string removed9 = R"({"notification":"settings_removed","pid":9})";
  std::vector<std::string> burst;
  for (int i = 1; i <= 300; ++i) burst.push_back(settingsLine(i % 3 == 0 ? 9 : 10, i / 1000.0));
  const Case cases[] = {
      // 100 for pid 9; one each, or a few when the client reads them in parts.
      {"a burst for two pids: one each", burst, 0.3f, 3},
      {"a removal between two: both sides kept", {settingsLine(9, 0.1), removed9, settingsLine(9, 0.2)}, 0.2f, 2},
      {"a removal last: the entry goes", {settingsLine(9, 0.1), settingsLine(9, 0.2), removed9}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedState f;
    f.setApps({entry(42, meta("Music"), AudioState::playing)});
    LogCapture log;
    std::string all;
    for (const auto& line : c.lines) all += line + "\n";
    // One write: the client reads them in one go.
    f.daemon.write(QByteArray::fromStdString(all));
    ASSERT_TRUE(waitFor([&] {
      return f.connection().heldPushCount() == 0 && !log.lines().filter("for PID 9").isEmpty() &&
             (c.gain9 ? f.find(9) != nullptr && f.find(9)->info.settings.gain == *c.gain9 : f.find(9) == nullptr);
    })) << log.lines().join('\n').toStdString();
    EXPECT_LE(log.lines().filter("Received settingsUpdated for PID 9:").size(), c.applied9)
        << log.lines().join('\n').toStdString();
    EXPECT_NE(f.find(42), nullptr);
  }
}

// Fault: every push waited for the end of a frame (16 ms) once any other
// had been delivered in it, so another client's change reached the panel a
// frame late each time. Pushes that come one by one, each after the one
// before was applied, are applied at once: none waits for its frame.
TEST(PushDispatch, PushesThatComeAloneAreAppliedAtOnce) {
  ConnectedState f;
  f.setApps({entry(9, meta("Music"), AudioState::playing)});
  const auto heldBefore = f.connection().deliveriesHeldForFrame();
  for (int i = 1; i <= 5; ++i) {
    const float gain = float(i) / 10.0f;
    f.daemon.write(QByteArray::fromStdString(settingsLine(9, gain) + "\n"));
    ASSERT_TRUE(waitFor([&] { return f.find(9) != nullptr && f.find(9)->info.settings.gain == gain; })) << i;
  }
  EXPECT_EQ(f.connection().deliveriesHeldForFrame(), heldBefore);
}

const std::string kSettings7 = R"({"notification":"settings_updated","pid":7,"settings":{"gain":0.5,"mute":false}})";

TEST(ResetResync, PushesWaitForTheResyncWhileSnapshotsApply) {
  ConnectedState f;
  f.setApps({entry(7, meta("Music")), entry(8, meta("Game"))});
  f.state->selectionManager().setSelectedPIDs({7, 8});
  f.state->setUnavailableDeviceUid(QStringLiteral("spk"));
  LogCapture log;
  f.write(R"({"notification":"all_settings_reset"})");
  ASSERT_TRUE(waitFor([&] { return f.state->isResyncing(); }));
  // The rows stay while the list is read again; the re-read list replaces
  // them in one step (8 is gone from it, 7 stays).
  EXPECT_EQ(f.state->apps().size(), 2);
  EXPECT_TRUE(f.state->selectionManager().selectedPIDs().isEmpty());
  EXPECT_EQ(f.state->unavailableDeviceUid(), std::nullopt);
  ASSERT_EQ(f.nextCommand(), "list");  // the resync has started; its reply is held

  f.write(kSettings7);
  ASSERT_TRUE(waitFor([&] { return !log.lines().filter("Queuing notification during resync: ").isEmpty(); }));
  EXPECT_EQ(
      log.lines().filter("Queuing notification during resync: ").value(0).toStdString(),
      R"(DEBUG Queuing notification during resync: settings_updated {"pid":7,"settings":{"gain":0.5,"mute":false,"added":false,"pinned":false,"ignored":false}})");
  EXPECT_EQ(f.connection().resyncNotificationQueue.size(), 1);

  // Whole-state pushes are not held back.
  f.write(R"({"notification":"heartbeat","apps":[],"daemon_uptime_secs":40,"sequence":3})");
  f.write(R"({"notification":"device_state_snapshot",)" + kDeviceState.substr(1));
  ASSERT_TRUE(waitFor([&] { return f.state->healthMonitor().lastHeartbeatSequence == 3u; }));
  ASSERT_TRUE(waitFor([&] { return f.state->deviceStateCache().currentDeviceUidText() == QStringLiteral("spk"); }));
  EXPECT_EQ(f.connection().resyncNotificationQueue.size(), 1);

  f.write(R"({"status":"ok","data":{"7":{"settings":{"gain":1.0,"mute":false}}}})");
  ASSERT_TRUE(f.answer("iskestrellasystemdefault", R"({"is_default":true})"));
  ASSERT_TRUE(f.answer("getoutputdevice", R"({"device_uid":"spk"})"));
  ASSERT_TRUE(f.answer("getmastervolume", R"({"volume":0.4,"mute":false})"));
  ASSERT_TRUE(waitFor([&] { return !f.state->isResyncing(); }));
  EXPECT_TRUE(log.lines().contains(QStringLiteral("INFO Replaying 1 queued notification(s)")));
  EXPECT_TRUE(log.lines().filter("Resync timed out").isEmpty());
  ASSERT_NE(f.find(7), nullptr);
  EXPECT_EQ(f.find(8), nullptr);
  EXPECT_EQ(f.find(7)->info.settings.gain, 0.5f);  // the replayed push, after the re-read list
  EXPECT_EQ(f.state->masterVolume(), 0.4f);
  EXPECT_TRUE(f.state->isKestrellaDefault());
  EXPECT_TRUE(f.connection().resyncNotificationQueue.isEmpty());
  // The 10 s timer that lost does nothing later.
  log.clear();
  f.timers->advance(10s);
  EXPECT_TRUE(log.lines().filter("Resync timed out").isEmpty());
}

TEST(ResetResync, TenSecondsEndTheResyncAndReplayTheQueue) {
  ConnectedState f;
  f.setApps({entry(7, meta("Music"))});
  LogCapture log;
  f.write(R"({"notification":"all_settings_reset"})");
  ASSERT_EQ(f.nextCommand(), "list");  // never answered in time
  f.write(kSettings7);
  ASSERT_TRUE(waitFor([&] { return f.connection().resyncNotificationQueue.size() == 1; }));
  f.timers->advance(9999ms);
  EXPECT_TRUE(f.state->isResyncing());
  f.timers->advance(1ms);
  EXPECT_FALSE(f.state->isResyncing());
  const QStringList lines = log.lines();
  const auto timedOut = lines.indexOf(QStringLiteral("WARN Resync timed out after 10s, clearing resync state"));
  const auto replaying = lines.indexOf(QStringLiteral("INFO Replaying 1 queued notification(s)"));
  EXPECT_GE(timedOut, 0) << lines.join('\n').toStdString();
  EXPECT_GT(replaying, timedOut);
  // The replayed push made the entry the reset had removed.
  ASSERT_NE(f.find(7), nullptr);
  EXPECT_EQ(f.find(7)->info.settings.gain, 0.5f);
  // The late replies change nothing of the resync's outcome and log no
  // second replay.
  f.write(R"({"status":"ok","data":{}})");
  ASSERT_TRUE(f.answer("iskestrellasystemdefault", R"({"is_default":false})"));
  ASSERT_TRUE(f.answer("getoutputdevice", R"({"device_uid":"spk"})"));
  ASSERT_TRUE(f.answer("getmastervolume", R"({"volume":0.4,"mute":false})"));
  ASSERT_TRUE(waitFor([&] { return f.state->masterVolume() == 0.4f; }));
  EXPECT_EQ(log.lines().filter("Replaying").size(), 1);
}

TEST(ResetResync, AReplayedResetStartsASecondResync) {
  // Not connected: each resync fails its requests at once and ends in time.
  ConnectedState f(false);
  LogCapture log;
  f.setApps({entry(5, meta("Music"))});
  auto& connection = f.connection();
  connection.handleNotification(push(R"({"notification":"all_settings_reset"})"));
  ASSERT_TRUE(f.state->isResyncing());
  connection.handleNotification(push(kSettings7));
  connection.handleNotification(push(R"({"notification":"all_settings_reset"})"));
  connection.handleNotification(
      push(R"({"notification":"settings_updated","pid":8,"settings":{"gain":0.7,"mute":false}})"));
  EXPECT_EQ(connection.resyncNotificationQueue.size(), 3);

  ASSERT_TRUE(waitFor([&] { return log.lines().contains(QStringLiteral("INFO Replaying 3 queued notification(s)")); }));
  // Pid 7 was applied, then the second reset started a second resync and
  // held pid 8 back for it.
  EXPECT_EQ(log.lines().filter("due to all_settings_reset").size(), 2);
  ASSERT_TRUE(waitFor([&] { return log.lines().contains(QStringLiteral("INFO Replaying 1 queued notification(s)")); }));
  ASSERT_TRUE(waitFor([&] { return !f.state->isResyncing(); }));
  // Without a connection no list replaced the rows: they stay.
  EXPECT_NE(f.find(5), nullptr);
  EXPECT_NE(f.find(7), nullptr);
  ASSERT_NE(f.find(8), nullptr);
  EXPECT_EQ(f.find(8)->info.settings.gain, 0.7f);
  EXPECT_EQ(log.lines().filter("Replaying").size(), 2);
  EXPECT_TRUE(log.lines().filter("Resync timed out").isEmpty());
}

TEST(ResetResync, QueuedPushesReplayInOrderAndAnEmptyQueueLogsNothing) {
  ConnectedState f(false);
  LogCapture log;
  auto& connection = f.connection();
  connection.handleNotification(push(R"({"notification":"all_settings_reset"})"));
  for (const char* gain : {"0.1", "0.2", "0.3"}) {
    connection.handleNotification(
        push(std::string(R"({"notification":"settings_updated","pid":9,"settings":{"gain":)") + gain +
             R"(,"mute":false}})"));
  }
  ASSERT_TRUE(waitFor([&] { return !f.state->isResyncing(); }));
  EXPECT_TRUE(log.lines().contains(QStringLiteral("INFO Replaying 3 queued notification(s)")));
  const QStringList received = log.lines().filter("Received settingsUpdated for PID 9");
  ASSERT_EQ(received.size(), 3);
  EXPECT_TRUE(received[0].endsWith("gain=0.1") && received[1].endsWith("gain=0.2") && received[2].endsWith("gain=0.3"));
  ASSERT_NE(f.find(9), nullptr);
  EXPECT_EQ(f.find(9)->info.settings.gain, 0.3f);

  log.clear();
  connection.handleNotification(push(R"({"notification":"all_settings_reset"})"));
  ASSERT_TRUE(waitFor([&] { return !f.state->isResyncing(); }));
  EXPECT_TRUE(log.lines().filter("Replaying").isEmpty());
}

// Fault: with the audio system stalled the daemon's replies came late; the
// interface took the daemon for hung, marked every row "reconnecting",
// blamed the daemon and restarted it. The daemon's word that the audio
// system does not answer it names the real cause, keeps the connection
// through a slow reply, and ends with the daemon's word that it answers.
TEST(AudioSystemStall, ASlowReplyDuringAStallKeepsTheConnectionAndTheBannerNamesTheAudioSystem) {
  ConnectedState f;
  LogCapture log;
  f.write(fullSnapshot(kestrella_core::BUILD_SHA));
  ASSERT_TRUE(waitFor([&] { return f.find(42) != nullptr; }));
  EXPECT_TRUE(f.state->audioSystemResponding());
  f.write(R"({"notification":"audio_system_status_changed","responding":false,"stalled_ms":2500})");
  ASSERT_TRUE(waitFor([&] { return !f.state->audioSystemResponding(); }));
  EXPECT_TRUE(
      log.lines().contains("WARN The audio system is not responding (a call of the daemon has waited 2500 ms)"));

  // A reply later than the request time-out: the daemon waited on the
  // audio system, it is not hung.
  f.connection().client().setRequestTimeout(300ms);
  auto asking = kestrella_ui::testing::start(f.state->volume().getMasterVolume());
  ASSERT_EQ(f.nextCommand(), "getmastervolume");
  QTest::qWait(700);
  f.write(R"({"status":"ok","data":{"volume":0.4,"mute":false}})");
  ASSERT_TRUE(waitFor([&] { return asking->done; }));
  EXPECT_FALSE(asking->error) << *asking->error;
  EXPECT_TRUE(f.state->isConnected());
  ASSERT_NE(f.find(42), nullptr);
  EXPECT_FALSE(f.find(42)->reconnecting);
  EXPECT_FALSE(f.connection().isReconnecting());
  EXPECT_TRUE(f.tools.verbs.empty()) << f.tools.joined().toStdString();

  // The audio system answers again: all as before.
  f.write(R"({"notification":"audio_system_status_changed","responding":true,"stalled_ms":0})");
  ASSERT_TRUE(waitFor([&] { return f.state->audioSystemResponding(); }));
  EXPECT_TRUE(log.lines().contains("INFO The audio system is responding again"));
  EXPECT_FALSE(f.connection().client().expectsSlowReplies());
  EXPECT_TRUE(f.state->isConnected());
}

// The stall outlives the connection (its cause is outside the daemon): the
// lost connection's banner names the audio system, and a new connection's
// snapshot without the daemon's word clears it.
TEST(AudioSystemStall, TheStallIsKeptAcrossALostConnectionUntilANewSnapshotComesWithoutIt) {
  ConnectedState f;
  f.write(fullSnapshot(kestrella_core::BUILD_SHA));
  ASSERT_TRUE(waitFor([&] { return f.find(42) != nullptr; }));
  f.write(R"({"notification":"audio_system_status_changed","responding":false,"stalled_ms":9000})");
  ASSERT_TRUE(waitFor([&] { return !f.state->audioSystemResponding(); }));
  f.daemon.closePeer();
  ASSERT_TRUE(waitFor([&] { return !f.state->isConnected(); }));
  EXPECT_EQ(f.state->connectionIssue(), "The audio system is not responding");
  EXPECT_FALSE(f.state->audioSystemResponding());
  ASSERT_NE(f.find(42), nullptr);
  EXPECT_TRUE(f.find(42)->reconnecting);
  // The cycle's first attempt connects; the daemon's snapshot comes alone.
  ASSERT_TRUE(waitFor([&] { return f.timers->pending() > 0; }));
  f.timers->fireNext();
  ASSERT_TRUE(f.daemon.accept());
  f.write(fullSnapshot(kestrella_core::BUILD_SHA));
  ASSERT_TRUE(waitFor([&] { return f.state->isConnected() && f.state->audioSystemResponding(); }));
  EXPECT_TRUE(f.state->connectionIssue().isEmpty()) << f.state->connectionIssue().toStdString();
  EXPECT_FALSE(f.connection().client().expectsSlowReplies());
}

TEST(PushDispatch, PushesAfterTheStateIsGoneDoNothingAndLogNothing) {
  // Daemon lines on their way when the state goes.
  {
    auto f = std::make_unique<ConnectedState>();
    LogCapture log;
    f->write(kSettings7);
    ASSERT_TRUE(waitFor([&] { return f->state->apps().size() == 1; }));
    log.clear();
    f->write(kSettings7);
    f->write(R"({"notification":"all_settings_reset"})");
    f->state.reset();
    QTest::qWait(50);
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
  }
  // A manager whose state has gone.
  auto fixture = std::make_unique<StateFixture>();
  state::ConnectionManager orphan(&fixture->state);
  fixture.reset();
  LogCapture log;
  for (const auto& route : routes()) orphan.handleNotification(push(route.line));
  orphan.resyncWithTimeout();
  QTest::qWait(20);
  EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
  EXPECT_TRUE(orphan.resyncNotificationQueue.isEmpty());
}

}  // namespace

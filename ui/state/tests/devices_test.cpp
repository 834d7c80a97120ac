// The device services as the push routing uses them: the device-state
// cache's sequence guard (with the connection's opening snapshot), the
// device manager's settings handlers and snapshot handling, the warning
// handle, and what happens once the state is gone.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <memory>

#include "kestrella_ui/client/kestrella_error.hpp"
#include "kestrella_ui/state/audio_device_icon_provider.hpp"
#include "kestrella_ui/state/device_manager.hpp"
#include "kestrella_ui/state/device_state_cache.hpp"
#include "support.hpp"

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;

// Builds a snapshot whose defaults describe a periodic one with "spk" in reach. Without a UID the
// name stays unset too, while the list of available devices still holds its one entry, so the two
// can be tested apart.
DeviceStateSnapshot snapshot(std::uint64_t sequence, std::optional<std::string> uid = "spk", bool unavailable = false,
                             std::string reason = "periodic") {
  DeviceStateSnapshot s;
  s.outputDeviceUid = uid;
  if (uid) s.outputDeviceName = "Speaker " + *uid;
  s.outputDeviceUnavailable = unavailable;
  s.availableDevices = {{"spk", "Speaker spk", false, true}};
  s.sequence = sequence;
  s.reason = std::move(reason);
  return s;
}

TEST(DeviceStateCache, StartsEmpty) {
  DeviceStateCache cache;
  EXPECT_EQ(cache.currentDeviceUid(), std::nullopt);
  // "No device" means that no snapshot has been applied; a snapshot that names no device reads
  // "Unknown" instead, as a later test shows.
  EXPECT_EQ(cache.currentDeviceName(), QStringLiteral("No device"));
  EXPECT_FALSE(cache.isDeviceUnavailable());
  EXPECT_FALSE(cache.isAwaitingReconnect());
  EXPECT_TRUE(cache.availableDevices().empty());
  EXPECT_EQ(cache.lastSequence(), 0u);
}

// The daemon opens each connection with sequence 0 and counts its periodic
// snapshots from 1; a restarted daemon counts from 1 again.
TEST(DeviceStateCache, SequenceGuardWithTheOpeningSnapshot) {
  // applied is what apply must return, and lastAfter is the last sequence afterwards. For a stale
  // step lastAfter is also the number the log line compares with.
  struct Step {
    const char* what;
    bool resetFirst;
    std::uint64_t sequence;
    const char* uid;
    bool applied;
    std::uint64_t lastAfter;
  };
  // The steps share one cache. The first two show that the guard cannot go by the number alone:
  // the last sequence reads 0 before and after the opening snapshot, yet the first 0 is taken and
  // the second refused. The cache must therefore know whether it has applied a snapshot at all.
  const Step steps[] = {
      {"opening snapshot of the first connection", false, 0, "a", true, 0},
      {"a second sequence 0 is stale", false, 0, "b", false, 0},
      {"first periodic snapshot", false, 1, "c", true, 1},
      {"a repeated sequence is stale", false, 1, "d", false, 1},
      {"a later one", false, 5, "e", true, 5},
      {"an older one is stale", false, 4, "f", false, 5},
      {"the next connection opens with 0", true, 0, "g", true, 0},
      {"a new daemon's first periodic snapshot", false, 1, "h", true, 1},
  };
  LogCapture log;
  DeviceStateCache cache;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // The reset stands for a new connection. Without it the opening 0 of the seventh step would be
    // refused as older than 5.
    if (step.resetFirst) cache.reset();
    log.clear();
    // Read after the reset, so that a refused snapshot is compared with what the cache held just
    // before it.
    const QString before = cache.currentDeviceUidText();
    EXPECT_EQ(cache.apply(snapshot(step.sequence, step.uid)), step.applied);
    EXPECT_EQ(cache.lastSequence(), step.lastAfter);
    if (step.applied) {
      EXPECT_EQ(cache.currentDeviceUidText(), QString::fromLatin1(step.uid));
      EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
    } else {
      // Each step has a UID of its own, so a stale snapshot that was applied by mistake would show
      // here.
      EXPECT_EQ(cache.currentDeviceUidText(), before);
      EXPECT_EQ(
          log.lines(),
          QStringList{QStringLiteral("DEBUG Ignoring stale snapshot %1 <= %2").arg(step.sequence).arg(step.lastAfter)});
    }
  }
}

TEST(DeviceStateCache, ApplyAndResetWriteEveryField) {
  DeviceStateCache cache;
  // The values are chosen to differ from those of an empty cache: no UID but the name "Unknown",
  // unavailable, awaiting a reconnect and one listed device. A field that apply or reset forgot
  // would keep its old value and be noticed.
  DeviceStateSnapshot s = snapshot(3, std::nullopt, true);
  s.awaitingReconnect = true;
  QSignalSpy name(&cache, &DeviceStateCache::currentDeviceNameChanged);
  ASSERT_TRUE(cache.apply(s));
  EXPECT_EQ(cache.currentDeviceUid(), std::nullopt);
  EXPECT_EQ(cache.currentDeviceName(), QStringLiteral("Unknown"));
  EXPECT_TRUE(cache.isDeviceUnavailable());
  EXPECT_TRUE(cache.isAwaitingReconnect());
  EXPECT_EQ(cache.availableDevices().size(), 1u);
  // Counted before the reset, which changes the name once more.
  EXPECT_EQ(name.count(), 1);
  cache.reset();
  EXPECT_EQ(cache.currentDeviceName(), QStringLiteral("No device"));
  EXPECT_FALSE(cache.isDeviceUnavailable());
  EXPECT_FALSE(cache.isAwaitingReconnect());
  EXPECT_TRUE(cache.availableDevices().empty());
  EXPECT_EQ(cache.lastSequence(), 0u);
}

// The order of the members matters: the manager takes the addresses of the state, which the base
// class builds first, and of the cache, so both exist before it and are destroyed after it.
struct Devices : StateFixture {
  DeviceStateCache cache;
  DeviceManager devices{&state, nullptr, &cache};
  LogCapture log;
};

TEST(DeviceManager, SettingsHandlersLogAndStore) {
  // counted is the value deviceChangeCounter must have after the one call. The two sample rate
  // reports log and store their value but leave the counter at 0; the other handlers raise it to
  // 1.
  struct Case {
    const char* line;
    std::function<void(DeviceManager&)> call;
    int counted;
  };
  const Case cases[] = {
      {"INFO Auto-manage output device changed: true",
       [](DeviceManager& d) { d.handleAutoManageOutputDeviceChanged(true); }, 1},
      {"INFO Device switching strategy changed: auto",
       [](DeviceManager& d) { d.handleDeviceSwitchingStrategyChanged(DeviceSwitchingStrategy::automatic); }, 1},
      {"INFO Bluetooth grace period changed: 45 seconds",
       [](DeviceManager& d) { d.handleBluetoothGracePeriodChanged(45); }, 1},
      {"INFO Native sample rate changed: false", [](DeviceManager& d) { d.handleNativeSampleRateChanged(false); }, 1},
      {"INFO Sample rate changed: 96000 Hz", [](DeviceManager& d) { d.handleSampleRateChanged(96000); }, 0},
      {"INFO Supported sample rates changed: [44100, 48000]",
       [](DeviceManager& d) {
         d.handleSupportedSampleRatesChanged({44100, 48000});
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A new fixture for each case starts the counter at 0 again, and clearing the log drops what
    // building the fixture may have written.
    Devices t;
    t.log.clear();
    c.call(t.devices);
    EXPECT_EQ(t.log.lines(), QStringList{QString::fromLatin1(c.line)});
    EXPECT_EQ(t.state.deviceChangeCounter(), c.counted);
  }
  // The table checks lines and counts only; here the values are read back from the state.
  Devices t;
  t.devices.handleNativeSampleRateChanged(false);
  t.devices.handleSampleRateChanged(96000);
  t.devices.handleSupportedSampleRatesChanged({44100, 48000});
  EXPECT_FALSE(t.state.nativeSampleRate());
  EXPECT_EQ(t.state.sampleRate(), 96000u);
  EXPECT_EQ(t.state.supportedSampleRates(), (QList<quint32>{44100, 48000}));
}

TEST(DeviceManager, DeviceEventsLogTheirLines) {
  Devices t;
  KnownDevice known;
  known.deviceName = "Desk speakers";
  known.priority = 2;
  // The missing second argument is the previous device and is logged as "unknown"; in the output
  // change below it is given and appears as "bt".
  t.devices.handleDeviceAutoSwitched("bt", std::nullopt, "device_added");
  t.devices.handleSystemDefaultDeviceChanged("io.kestrella.device", true);
  t.devices.handleOutputDeviceChanged("spk", std::string("bt"), "user");
  t.devices.handleDeviceSwitchFailed("spk", "gone");
  t.devices.handleDeviceUnavailable("spk", "Speaker", false, true);
  t.devices.handleDeviceReconnected("spk", "Speaker");
  t.devices.handleDeviceListChanged("device_removed");
  t.devices.handleFallbackDeviceSelected("hp", "Headphones", "spk", "device_removed");
  t.devices.handleFallbackFailed("spk", "no device");
  t.devices.handleKnownDeviceChanged("desk", known);
  // The same handler covers removal: without a device it logs the UID, because there is no name
  // left to show.
  t.devices.handleKnownDeviceChanged("desk", std::nullopt);
  t.devices.handleAllowVirtualDevicesChanged(true);
  // Compared as one list, so the order, the level of each line and the absence of further lines
  // are checked together. Only the failed switch and the failed fallback are errors.
  EXPECT_EQ(t.log.lines(), (QStringList{
                               "INFO Device auto-switched to bt from unknown (reason: device_added)",
                               "INFO System default device changed to io.kestrella.device (isKestrella: true)",
                               "INFO Output device changed to spk from bt (reason: user)",
                               "ERROR Device switch failed for spk: gone",
                               "INFO Device unavailable: Speaker (bluetooth: false, awaiting: true)",
                               "INFO Device reconnected: Speaker",
                               "INFO Device list changed: device_removed",
                               "INFO Fallback device selected: Headphones (reason: device_removed, disconnected: spk)",
                               "ERROR Fallback failed for device spk: no device",
                               "INFO Known device updated: Desk speakers (priority=2, excluded=false)",
                               "INFO Known device removed: desk",
                               "INFO Allow virtual devices changed: true",
                           }));
}

TEST(DeviceManager, SnapshotFillsTheCacheAndTheUnavailableMarker) {
  Devices t;
  WarningTask warning;
  // The manager receives a copy of the handle, and the copy shares its state with the original.
  // That is why the local warning can tell that the manager cancelled it.
  t.devices.pendingWarningTask = warning;
  // The device is available in this snapshot, so the pending warning has lost its reason: it is
  // cancelled, and the manager lets go of its handle.
  t.devices.handleDeviceStateSnapshot(snapshot(0, "spk", false, "connect"));
  EXPECT_EQ(t.log.lines(), QStringList{"INFO Device state snapshot 0: connect (device=spk, unavailable=false)"});
  EXPECT_TRUE(warning.isCancelled());
  EXPECT_FALSE(t.devices.pendingWarningTask.has_value());
  EXPECT_EQ(t.cache.currentDeviceUidText(), QStringLiteral("spk"));
  EXPECT_EQ(t.state.unavailableDeviceUid(), std::nullopt);
  EXPECT_EQ(t.state.deviceChangeCounter(), 1);

  t.devices.handleDeviceStateSnapshot(snapshot(1, "spk", true));
  EXPECT_EQ(t.state.unavailableDeviceUid(), QStringLiteral("spk"));
  // A stale one still sets the marker from what it says (the cache keeps its
  // state) and counts.
  t.devices.handleDeviceStateSnapshot(snapshot(1, "spk", false));
  EXPECT_EQ(t.state.unavailableDeviceUid(), std::nullopt);
  EXPECT_TRUE(t.cache.isDeviceUnavailable());
  // Three snapshots, three counts: the stale one is refused by the cache but still counted by the
  // manager.
  EXPECT_EQ(t.state.deviceChangeCounter(), 3);

  // The marker and the warning are set by hand, so that clearing is tested without a snapshot; it
  // must take both back.
  t.state.setUnavailableDeviceUid(QStringLiteral("spk"));
  WarningTask second;
  t.devices.pendingWarningTask = second;
  t.devices.clearUnavailableDeviceWarning();
  EXPECT_TRUE(second.isCancelled());
  EXPECT_EQ(t.state.unavailableDeviceUid(), std::nullopt);
}

TEST(DeviceManager, OnceTheStateIsGoneNothingHappensAndNothingIsLogged) {
  LogCapture log;
  DeviceStateCache cache;
  auto fixture = std::make_unique<StateFixture>();
  DeviceManager devices(&fixture->state, nullptr, &cache);
  // Destroys the state while the manager that was given its address lives on. Each call below must
  // notice this before it uses the state.
  fixture.reset();
  // Drops anything logged while the state was built and taken down, so that the check below sees
  // the manager's lines alone.
  log.clear();
  devices.handleDeviceStateSnapshot(snapshot(4));
  devices.handleSampleRateChanged(44100);
  devices.handleDeviceUnavailable("spk", "Speaker", false, false);
  devices.handleKnownDeviceChanged("x", std::nullopt);
  EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
  // The cache is still alive, yet sequence 4 was not applied: the manager stops before it reaches
  // the cache.
  EXPECT_EQ(cache.lastSequence(), 0u);
  // The warning is still cancelled.
  WarningTask warning;
  devices.pendingWarningTask = warning;
  devices.clearUnavailableDeviceWarning();
  EXPECT_TRUE(warning.isCancelled());
  // Both queries fail as not connected (awaited inside a coroutine: an
  // error thrown before the first suspension must reach the awaiter).
  auto failsNotConnected = [](auto task) {
    bool notConnected = false;
    // The task and the flag are passed as parameters and not captured, since a coroutine keeps its
    // parameters in its own frame while captures stay in the lambda object. The reference to the
    // flag holds because waitFor returns only after the coroutine has ended.
    QCoro::waitFor([](auto t, bool& out) -> QCoro::Task<void> {
      try {
        co_await std::move(t);
      } catch (const KestrellaError& error) {
        // An error of another kind leaves the flag false, and so does a task that succeeds, so
        // either fails the test.
        out = error.kind() == KestrellaError::Kind::notConnected;
      }
    }(std::move(task), notConnected));
    return notConnected;
  };
  EXPECT_TRUE(failsNotConnected(devices.getOutputDevice()));
  EXPECT_TRUE(failsNotConnected(devices.isKestrellaSystemDefault()));
}

// The shared provider keeps a device's first symbol under its UID, so a
// renamed device keeps its symbol; clearing the cache lets the new name
// decide again.
TEST(AudioDeviceIconProvider, TheSharedCacheKeepsAUidsSymbolUntilCleared) {
  // The cache belongs to the whole process, so it is emptied before the test and again at its end;
  // otherwise symbols would pass from one test to another.
  AudioDeviceIconProvider::shared().clearCache();
  const QString uid = QStringLiteral("icon-cache-test-uid");
  EXPECT_EQ(AudioDeviceIconProvider::shared().iconName(uid, QStringLiteral("AirPods Pro")),
            QStringLiteral("airpodspro"));
  // Renamed: the symbol stays, through every use of the shared provider.
  EXPECT_EQ(AudioDeviceIconProvider::shared().iconName(uid, QStringLiteral("Office iMac")),
            QStringLiteral("airpodspro"));
  AudioDeviceIconProvider::shared().clearCache();
  EXPECT_EQ(AudioDeviceIconProvider::shared().iconName(uid, QStringLiteral("Office iMac")),
            QStringLiteral("desktopcomputer"));
  AudioDeviceIconProvider::shared().clearCache();
}

}  // namespace

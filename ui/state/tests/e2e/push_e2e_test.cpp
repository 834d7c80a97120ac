// Pushes, volume requests, the reset resync and the build check against the
// real daemon: three players in a private tree, one state connected through
// its connection manager (its waits on a manual timer, launchctl scripted,
// the relaunch recorded). One stack for the whole program; the tests run in
// order and build on what the earlier ones left.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>

#include <map>
#include <memory>
#include <set>

#include "../../../client/tests/client_test_support.hpp"
#include "../manager_support.hpp"
#include "../support.hpp"
#include "kestrella_core/build_sha.hpp"
#include "kestrella_e2e/stack.hpp"
#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/state/component_versions.hpp"
#include "kestrella_ui/state/device_state_cache.hpp"
#include "kestrella_ui/state/health_monitor.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/volume_manager.hpp"

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;
using kestrella_e2e::Json;
using kestrella_e2e::LineClient;
using kestrella_e2e::Stack;
using kestrella_ui::testing::start;
using namespace std::chrono_literals;

constexpr const char* kPushDevice = "io.kestrella.device";

// One interface: preferences, a state and its connection.
struct PushUi {
  QTemporaryDir prefsDir;
  std::shared_ptr<CountingLoginItem> login =
      std::make_shared<CountingLoginItem>(prefsDir.filePath(QStringLiteral("autostart/k.desktop")));
  PreferencesManager preferences{prefsDir.filePath(QStringLiteral("Kestrella.conf")), login};
  ScriptedTools tools;
  std::shared_ptr<ManualTimerSource> timers = std::make_shared<ManualTimerSource>();
  std::vector<QStringList> relaunches;
  std::unique_ptr<KestrellaState> state;

  explicit PushUi(const Stack& stack) {
    state::ConnectionManager::Options options;
    options.timers = timers;
    options.runTool = tools.runner();
    options.socketPath = QString::fromStdString(stack.socket().string());
    options.watchPower = false;
    options.relaunch = [this](const QString&, const QStringList& arguments) {
      relaunches.push_back(arguments);
      return true;
    };
    state = std::make_unique<KestrellaState>(preferences, std::move(options));
  }
  state::ConnectionManager& connection() { return state->connection(); }
  bool connect() {
    connection().connect();
    return QTest::qWaitFor([&] { return state->isConnected(); }, 15000);
  }
  const AppEntry* byName(const QString& name) const {
    for (const auto& e : state->apps()) {
      if (e.name() == name) return &e;
    }
    return nullptr;
  }
  const AppEntry* byPid(std::uint32_t pid) const {
    for (const auto& e : state->apps()) {
      if (e.pid == pid) return &e;
    }
    return nullptr;
  }
};

std::set<QString> entryNames(const QList<AppEntry>& entries) {
  std::set<QString> out;
  for (const auto& e : entries) out.insert(e.name());
  return out;
}

bool ok(const std::optional<Json>& reply) { return reply && reply->value("status", "") == "ok"; }

class PushE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack = new Stack(kestrella_e2e::one_device_machine("spk"));
    // The build check reads the plug-in installed in the tree.
    qputenv("PLATFORM_ROOT", QByteArray::fromStdString(stack->root().string()));
    stack->write_saved_state({{"output_device", "spk"}});
    ASSERT_TRUE(stack->start_host());
    ASSERT_TRUE(stack->start_daemon());
    auto connected = LineClient::connect(stack->socket());
    ASSERT_TRUE(connected.has_value()) << connected.error();
    control = new LineClient(std::move(*connected));
    ASSERT_TRUE(ok(control->request({{"command", "setautomanageoutputdevice"}, {"enabled", false}})));
    log = new LogCapture;
  }
  static void TearDownTestSuite() {
    ui.reset();
    delete log;
    delete control;
    delete stack;
    qunsetenv("PLATFORM_ROOT");
  }

  static std::map<std::uint32_t, std::string> daemonList() {
    std::map<std::uint32_t, std::string> out;
    const auto reply = control->request({{"command", "list"}});
    if (!reply || !(*reply)["data"].is_object()) return out;
    for (const auto& [key, value] : (*reply)["data"].items()) {
      out[static_cast<std::uint32_t>(std::stoul(key))] = value.value("audio_state", std::string());
    }
    return out;
  }
  static bool logHas(const QString& text) { return !log->lines().filter(text).isEmpty(); }
  static std::uint32_t pidOf(const char* app) { return static_cast<std::uint32_t>(players[app]); }

  static inline Stack* stack = nullptr;
  static inline LineClient* control = nullptr;
  static inline LogCapture* log = nullptr;
  static inline std::unique_ptr<PushUi> ui;
  static inline std::map<std::string, pid_t> players;
};

TEST_F(PushE2E, ConnectingAppliesTheOpeningSnapshot) {
  for (const auto& [app, bundle, tone] :
       {std::tuple{"Music", "org.example.music", 330.0}, std::tuple{"Video call", "org.example.call", 440.0},
        std::tuple{"Game", "org.example.game", 550.0}}) {
    players[app] = stack
                       ->start_player({.bundle_id = bundle,
                                       .app_name = app,
                                       .frequency = tone,
                                       .amplitude = 0.2,
                                       .device = kPushDevice,
                                       .extra_args = {}})
                       .pid();
  }
  ASSERT_TRUE(kestrella_e2e::wait_until(
      [&] {
        int playing = 0;
        for (const auto& [pid, state] : daemonList()) playing += state == "playing";
        return playing >= 3;
      },
      20s))
      << stack->daemon_log();

  ui = std::make_unique<PushUi>(*stack);
  log->clear();
  ASSERT_TRUE(ui->connect());
  // Only the connection's opening snapshot (sequence 0, for the list and the
  // device state) can fill these: the players were announced long before.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return ui->state->apps().size() == 3 &&
               ui->state->deviceStateCache().currentDeviceUidText() == QStringLiteral("spk");
      },
      1000))
      << ui->state->apps().size() << " apps, device "
      << ui->state->deviceStateCache().currentDeviceUidText().toStdString();
  EXPECT_EQ(entryNames(ui->state->apps()),
            (std::set<QString>{QStringLiteral("Game"), QStringLiteral("Music"), QStringLiteral("Video call")}));
  EXPECT_TRUE(log->lines().contains(QStringLiteral("INFO Received FullStateSnapshot: 3 apps, seq=0")))
      << log->lines().join('\n').toStdString();
  // The interface, the daemon and the plug-in come from one build.
  EXPECT_TRUE(logHas(QStringLiteral("DEBUG All component builds match: ")));
  EXPECT_FALSE(ui->state->currentNotification().has_value());
}

TEST_F(PushE2E, ASetFromAnotherClientUpdatesTheEntry) {
  ASSERT_TRUE(ui);
  const std::uint32_t music = pidOf("Music");
  ASSERT_TRUE(ok(control->request({{"command", "set"}, {"pid", music}, {"gain", 0.5}})));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return ui->byPid(music) != nullptr && ui->byPid(music)->info.settings.gain == 0.5f; }, 15000));
}

TEST_F(PushE2E, AnotherClientsPushDuringTheOwnRequestIsSkipped) {
  ASSERT_TRUE(ui);
  const std::uint32_t call = pidOf("Video call");
  auto observer = LineClient::connect(stack->socket());
  ASSERT_TRUE(observer.has_value());
  ASSERT_TRUE(observer->wait_push("full_state_snapshot", 10s).has_value());
  log->clear();
  // Another client's change is on its way to this connection (this thread
  // runs no event loop meanwhile) when the interface sends its own: the
  // push is handled while the request is pending.
  ASSERT_TRUE(ok(control->request({{"command", "set"}, {"pid", call}, {"gain", 0.6}})));
  ASSERT_TRUE(observer->wait_push("settings_updated", 5s).has_value());
  auto request = start(ui->state->volume().setVolume(call, 0.8f));
  ASSERT_TRUE(QTest::qWaitFor([&] { return request->done; }, 15000));
  EXPECT_TRUE(log->lines().contains(
      QStringLiteral("DEBUG Skipping settingsUpdated notification for PID %1 - pending request in progress").arg(call)))
      << log->lines().join('\n').toStdString();
  EXPECT_TRUE(QTest::qWaitFor([&] { return ui->byPid(call)->info.settings.gain == 0.8f; }, 15000));
  EXPECT_FALSE(ui->state->errorMessageValue().has_value());
}

TEST_F(PushE2E, HeartbeatsAgreeOnTheGainsSet) {
  ASSERT_TRUE(ui);
  const std::map<const char*, float> gains{{"Music", 0.1f}, {"Video call", 0.7f}, {"Game", 1.33f}};
  for (const auto& [app, gain] : gains) QCoro::waitFor(ui->state->volume().setVolume(pidOf(app), gain));
  for (const auto& [app, gain] : gains) EXPECT_EQ(ui->byPid(pidOf(app))->info.settings.gain, gain) << app;
  log->clear();
  // The daemon sends one every 10 s: three new ones.
  std::set<std::uint64_t> seen{ui->state->healthMonitor().lastHeartbeatSequence};
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        seen.insert(ui->state->healthMonitor().lastHeartbeatSequence);
        return seen.size() >= 4;
      },
      40000));
  static const QRegularExpression gainDiff(
      QStringLiteral(R"(PID (\d+): local\(gain=(\d+), .*? vs daemon\(gain=(\d+),)"));
  for (const auto& line : log->lines().filter(QStringLiteral("State mismatch"))) {
    for (auto it = gainDiff.globalMatch(line); it.hasNext();) {
      const auto m = it.next();
      EXPECT_EQ(m.captured(2), m.captured(3)) << line.toStdString();
    }
  }
}

TEST_F(PushE2E, MasterVolumeChangesAfterTheReply) {
  ASSERT_TRUE(ui);
  const float before = ui->state->masterVolume();
  ASSERT_NE(before, 0.3f);
  auto request = start(ui->state->volume().setMasterVolume(0.3f));
  EXPECT_EQ(ui->state->masterVolume(), before);
  ASSERT_TRUE(QTest::qWaitFor([&] { return request->done; }, 15000));
  EXPECT_EQ(ui->state->masterVolume(), 0.3f);
  EXPECT_FALSE(ui->state->errorMessageValue().has_value()) << ui->state->errorMessage().toStdString();
}

TEST_F(PushE2E, AResetHoldsPushesBackAndReplaysThem) {
  ASSERT_TRUE(ui);
  KestrellaState& state = *ui->state;
  std::vector<bool> flags;
  QObject context;
  QObject::connect(&state, &KestrellaState::isResyncingChanged, &context,
                   [&] { flags.push_back(state.isResyncing()); });
  const std::uint32_t music = pidOf("Music");
  log->clear();
  // Both answered before this thread runs the event loop again: the push
  // of the "set" arrives while the interface is resyncing.
  ASSERT_TRUE(ok(control->request({{"command", "resetkestrellas"}})));
  ASSERT_TRUE(ok(control->request({{"command", "set"}, {"pid", music}, {"gain", 0.45}})));
  ASSERT_TRUE(QTest::qWaitFor([&] { return logHas(QStringLiteral("queued notification(s)")); }, 15000))
      << log->lines().join('\n').toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !state.isResyncing(); }, 15000));
  ASSERT_FALSE(flags.empty());
  EXPECT_TRUE(flags.front());
  EXPECT_FALSE(flags.back());
  EXPECT_TRUE(
      logHas(QStringLiteral("DEBUG Queuing notification during resync: settings_updated {\"pid\":%1").arg(music)))
      << log->lines().join('\n').toStdString();
  EXPECT_TRUE(log->lines().contains(QStringLiteral("INFO Replaying 1 queued notification(s)")))
      << log->lines().join('\n').toStdString();
  EXPECT_FALSE(logHas(QStringLiteral("Resync timed out")));
  // The re-read list, then the replayed push on top of it.
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return ui->byPid(music) && ui->byPid(music)->info.settings.gain == 0.45f; }, 15000));
  EXPECT_EQ(state.apps().size(), 3);

  // A second reset arriving during the first is replayed and starts a
  // second resync.
  log->clear();
  ASSERT_TRUE(ok(control->request({{"command", "resetkestrellas"}})));
  ASSERT_TRUE(ok(control->request({{"command", "resetkestrellas"}})));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return log->lines().filter(QStringLiteral("Re-syncing state after reset")).size() == 2; }, 15000))
      << log->lines().join('\n').toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !state.isResyncing(); }, 15000));
  EXPECT_EQ(log->lines().filter(QStringLiteral("due to all_settings_reset")).size(), 2);
  EXPECT_TRUE(QTest::qWaitFor([&] { return state.apps().size() == 3; }, 15000));
}

TEST_F(PushE2E, AResyncThatHangsEndsAfterTenSeconds) {
  ASSERT_TRUE(ui);
  KestrellaState& state = *ui->state;
  auto observer = LineClient::connect(stack->socket());
  ASSERT_TRUE(observer.has_value());
  ASSERT_TRUE(observer->wait_push("full_state_snapshot", 10s).has_value());
  const pid_t daemon = stack->daemon().pid();
  // Once the push is out to the observer, the daemon stops answering. On a
  // busy machine it may stop before it has written the same push to the
  // interface, which then hears of no reset until the daemon goes on: that
  // try is let finish, and the reset asked for again.
  bool resyncing = false;
  for (int attempt = 0; attempt < 3 && !resyncing; ++attempt) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state.isResyncing() && state.apps().size() == 3; }, 10000));
    log->clear();
    ASSERT_TRUE(ok(control->request({{"command", "resetkestrellas"}})));
    ASSERT_TRUE(observer->wait_push("all_settings_reset", 5s).has_value());
    ::kill(daemon, SIGSTOP);
    // Resyncing, with its 10 s wait started (the line comes after it).
    resyncing = QTest::qWaitFor(
        [&] { return state.isResyncing() && logHas(QStringLiteral("Re-syncing state after reset...")); }, 3000);
    if (!resyncing) {
      ::kill(daemon, SIGCONT);
      // The late reset must have reached the interface before the next
      // try: else it starts a resync during that try, the try's own reset
      // is queued behind it, and the resync the test times out is the
      // first one, whose end replays the second.
      ASSERT_TRUE(QTest::qWaitFor([&] { return logHas(QStringLiteral("Re-syncing state after reset...")); }, 15000))
          << log->lines().join('\n').toStdString();
    }
  }
  if (resyncing) {
    ui->timers->advance(9999ms);
    EXPECT_TRUE(state.isResyncing());
    ui->timers->advance(1ms);
    EXPECT_FALSE(state.isResyncing()) << log->lines().join('\n').toStdString();
    EXPECT_TRUE(log->lines().contains(QStringLiteral("WARN Resync timed out after 10s, clearing resync state")))
        << log->lines().join('\n').toStdString();
  }
  ::kill(daemon, SIGCONT);
  ASSERT_TRUE(resyncing);
  // The late answers arrive; the list is read again.
  EXPECT_TRUE(QTest::qWaitFor([&] { return state.apps().size() == 3; }, 15000));
  EXPECT_TRUE(state.isConnected());
}

TEST_F(PushE2E, AnOutdatedPluginOffersARestartWithoutKickstart) {
  ASSERT_TRUE(ui);
  const QString plist = driverInfoPlistPath();
  QFile file(plist);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << plist.toStdString();
  const QByteArray original = file.readAll();
  file.close();
  const QString sha = QString::fromLatin1(kestrella_core::BUILD_SHA);
  QByteArray changed = original;
  changed.replace("<string>" + sha.toUtf8() + "</string>", "<string>0000000</string>");
  ASSERT_NE(changed, original);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(changed);
  file.close();

  // A new connection: its full snapshot ends with the build check.
  ui->connection().disconnect();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ui->state->isConnected(); }, 15000));
  ASSERT_TRUE(ui->connect());
  EXPECT_TRUE(QTest::qWaitFor([&] { return ui->state->currentNotification().has_value(); }, 15000));
  ASSERT_TRUE(ui->state->currentNotification().has_value());
  EXPECT_EQ(ui->state->currentNotification()->message,
            QStringLiteral("Some components are outdated. Restart recommended."));
  EXPECT_TRUE(logHas(QStringLiteral("WARN Mismatched components: Driver")));
  // The probe's state shows the banner its own connection raised.
  // The probe loads no plug-in: it keeps this test's own leak-checker
  // settings rather than the stack's (whose skipped thread-local scan would
  // report glib's per-thread blocks).
  std::vector<std::string> env;
  for (const auto& entry : stack->env()) {
    if (!entry.starts_with("LSAN_OPTIONS=")) env.push_back(entry);
  }
  env.push_back("LSAN_OPTIONS=" + qEnvironmentVariable("LSAN_OPTIONS").toStdString());
  const auto probe = kestrella_e2e::run({KESTRELLA_UI_PROBE, "--state", "--seconds", "2"}, env, stack->root(), 30s);
  EXPECT_EQ(probe.status, 0) << probe.err;
  for (const char* line : {"isResyncing false\n", "masterMute ", "masterVolume ", "currentNotification none\n",
                           "currentNotification warning \"Some components are outdated. Restart recommended.\" "
                           "action \"Restart\"\n"}) {
    EXPECT_NE(probe.out.find(line), std::string::npos) << line << "\n" << probe.out;
  }

  ui->tools.verbs.clear();
  ui->state->currentNotification()->action->handler();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !ui->relaunches.empty(); }, 15000));
  EXPECT_TRUE(ui->tools.verbs.empty());
  EXPECT_EQ(ui->relaunches.front().value(1),
            QStringLiteral("sleep 0.5 && KESTRELLA_RELAUNCHED=1 && export KESTRELLA_RELAUNCHED && exec \"$0\" \"$@\""));

  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(original);
}

// Saves that fail are the daemon's to report and the panel's to show, for
// as long as they fail: a disk that takes no more (a file-size limit on the
// daemon, which root cannot write around) until there is room again.
TEST_F(PushE2E, TheSavingBannerShowsWhileSavesFailAndGoesAfterOneSucceeds) {
  ASSERT_TRUE(ui);
  const pid_t daemon = stack->daemon().pid();
  auto limitFileSize = [daemon](rlim_t bytes) {
    rlimit current{};
    if (::prlimit(daemon, RLIMIT_FSIZE, nullptr, &current) != 0) return false;
    const rlimit wanted{bytes, current.rlim_max};
    return ::prlimit(daemon, RLIMIT_FSIZE, &wanted, nullptr) == 0;
  };
  ASSERT_TRUE(limitFileSize(0));
  auto request = start(ui->state->volume().setVolume(pidOf("Music"), 0.3f));
  ASSERT_TRUE(QTest::qWaitFor([&] { return request->done; }, 15000));
  const QString failing = QStringLiteral("Kestrella cannot save its settings: file too large");
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return ui->state->currentNotification() && ui->state->currentNotification()->message == failing; }, 15000))
      << (ui->state->currentNotification() ? ui->state->currentNotification()->message.toStdString() : "no banner");
  ASSERT_TRUE(ui->state->currentNotification() && ui->state->currentNotification()->action);
  EXPECT_EQ(ui->state->currentNotification()->type, AppNotification::NotificationType::error);
  EXPECT_EQ(ui->state->currentNotification()->action->label, QStringLiteral("Diagnostics"));
  // It does not go by itself while saves still fail.
  ui->timers->advance(5s);
  EXPECT_EQ(ui->state->currentNotification() ? ui->state->currentNotification()->message : QString(), failing);

  ASSERT_TRUE(limitFileSize(RLIM_INFINITY));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !ui->state->currentNotification().has_value(); }, 60000));
  EXPECT_TRUE(logHas(QStringLiteral("INFO Settings are saved again")));
}

TEST_F(PushE2E, ARemovedDeviceReachesTheDeviceHandlers) {
  ASSERT_TRUE(ui);
  log->clear();
  const Json removed = stack->hostctl({"remove", "spk"});
  ASSERT_FALSE(removed.is_null());
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return logHas(QStringLiteral("INFO Device unavailable: ")) ||
               logHas(QStringLiteral("INFO Device list changed: "));
      },
      10000))
      << log->lines().join('\n').toStdString() << stack->daemon_log();
}

TEST_F(PushE2E, WithTheDaemonStoppedAVolumeChangeSaysNotConnected) {
  ASSERT_TRUE(ui);
  const std::uint32_t music = pidOf("Music");
  stack->stop_daemon();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ui->state->isConnected(); }, 15000));
  QCoro::waitFor(ui->state->volume().setVolume(music, 0.2f));
  EXPECT_EQ(ui->state->errorMessage(), QStringLiteral("Failed to set volume: Not connected to daemon"));
}

}  // namespace

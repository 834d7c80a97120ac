// The reconnect cycle in compressed time: a socket that refuses every
// connection, launchctl scripted, every wait taken from a manual timer.
#include <gtest/gtest.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>

#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/state/app_list_model.hpp"
#include "kestrella_ui/state/health_monitor.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "manager_support.hpp"
#include "support.hpp"

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

struct CycleFixture {
  PrivateTree tree;
  ScriptedTools tools;
  RecordedSignals recorded;
  std::shared_ptr<ManualTimerSource> timers = std::make_shared<ManualTimerSource>();
  QTemporaryDir prefsDir;
  std::shared_ptr<CountingLoginItem> login =
      std::make_shared<CountingLoginItem>(prefsDir.filePath(QStringLiteral("autostart/k.desktop")));
  PreferencesManager preferences{prefsDir.filePath(QStringLiteral("Kestrella.conf")), login};
  FakeWorkspace ws;
  std::unique_ptr<KestrellaState> state;
  QStringList errorMessages;
  std::vector<int> attempts;
  int ended = 0;

  explicit CycleFixture(std::optional<QString> socket = std::nullopt) {
    state::ConnectionManager::Options options;
    options.timers = timers;
    options.runTool = tools.runner();
    options.sendSignal = recorded.sender();
    options.procRoot = tree.procRoot();
    options.socketPath = socket ? *socket : tree.refusingSocket();
    options.watchPower = false;
    state = std::make_unique<KestrellaState>(preferences, std::move(options));
    QObject::connect(state.get(), &KestrellaState::errorMessageChanged,
                     [this] { errorMessages.push_back(state->errorMessage()); });
    QObject::connect(&connection(), &state::ConnectionManager::reconnectAttemptStarted,
                     [this](int n) { attempts.push_back(n); });
    QObject::connect(&connection(), &state::ConnectionManager::reconnectTaskEnded, [this] { ++ended; });
  }
  state::ConnectionManager& connection() { return state->connection(); }

  // Runs the cycle: fires each wait once the flow has asked for it, until
  // `stop()` holds or the task ends.
  template <class Stop>
  bool drive(Stop stop, int endedBefore) {
    for (int guard = 0; guard < 200; ++guard) {
      if (!waitFor([&] { return stop() || ended > endedBefore || timers->pending() > 0; })) return false;
      if (stop() || ended > endedBefore) return true;
      timers->fireNext();
    }
    return false;
  }
  bool driveToEnd() {
    const int before = ended;
    return drive([] { return false; }, before);
  }
};

// Fault: a daemon that refused connections (restarting, crash-looping under
// its supervisor) was restarted at the second attempt of every cycle: each
// restart a clean stop that hands the sound back to the real device. A
// refusal is waited for with back-off and never restarted.
TEST(ReconnectCycle, ScheduleOfAFullCycleAgainstARefusingSocket) {
  CycleFixture f;
  LogCapture log;
  addUptime(f.tree.procRoot(), 5000.0);
  addFakeProcess(f.tree.procRoot(), {4242, ::getuid(), "/bin/true", 'S', 100});
  f.tools.answer("print", {ScriptedTools::exit(0, "state = running\n\tpid = 4242\n")});
  f.connection().connect();
  ASSERT_TRUE(waitFor([&] { return f.connection().isReconnecting(); }));
  EXPECT_TRUE(f.errorMessages.value(0).startsWith("Failed to connect: ")) << f.errorMessages.value(0).toStdString();
  ASSERT_TRUE(f.driveToEnd());

  // 200 ms before the first attempt, then the back-off after each failed
  // attempt; nothing after the tenth, and never a restart.
  const std::vector<ms> expected{200ms, 500ms, 1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms, 30000ms};
  EXPECT_EQ(f.timers->requested(), expected);
  EXPECT_EQ(f.attempts, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(f.tools.joined(), "print,print,print,print,print,print,print,print,print,print");
  EXPECT_TRUE(log.lines().contains("INFO Auto-reconnect attempt 3/10"));
  EXPECT_FALSE(log.lines().contains("WARN Service loaded but not responding, attempting kickstart..."));
  EXPECT_TRUE(log.lines().contains(
      "INFO Not restarting the daemon: it refused the connection or has no socket yet; waiting for it"));
  EXPECT_TRUE(f.errorMessages.contains("Reconnecting... (attempt 3/10)"));
  EXPECT_FALSE(f.errorMessages.contains("Restarting daemon process..."));
  EXPECT_EQ(f.state->errorMessage(), "Failed to reconnect after 10 attempts");
  EXPECT_EQ(f.connection().reconnectAttempts(), 10);
  EXPECT_FALSE(f.state->isConnected());

  // A later loss starts a task that makes no attempt.
  f.tools.verbs.clear();
  f.timers->clearRequested();
  f.connection().handleConnectionStatusChange(false);
  ASSERT_TRUE(f.driveToEnd());
  EXPECT_EQ(f.attempts.size(), 10u);
  EXPECT_TRUE(f.tools.verbs.empty());
  EXPECT_EQ(f.timers->requested(), (std::vector<ms>{200ms}));

  // disconnect() re-arms: its status change starts a full new cycle.
  f.connection().disconnect();
  ASSERT_TRUE(f.drive([&] { return f.attempts.size() >= 12; }, f.ended));
  EXPECT_EQ(f.attempts[10], 1);
  EXPECT_EQ(f.attempts[11], 2);
}

TEST(ReconnectCycle, RepairTable) {
  struct Row {
    const char* name;
    std::vector<ToolResult> print;
    std::vector<ToolResult> kickstart;
    std::vector<ToolResult> bootstrap;
    std::vector<ToolResult> load;
    bool plist;
    int attempts;  // attempts to run
    QString verbs;
    QString finalMessage;  // checked when set
  };
  const auto loaded = ScriptedTools::exit(0, "state = running\n");
  const auto unloaded = ScriptedTools::exit(113, "Could not find service");
  const auto ok = ScriptedTools::exit(0);
  const auto fail = ScriptedTools::exit(1);
  const Row rows[] = {
      {"loaded but refusing: no attempt restarts it", {loaded}, {ok}, {}, {}, true, 4, "print,print,print,print", {}},
      {"not loaded: bootstrap once, then no repair in this cycle",
       {unloaded},
       {},
       {ok},
       {},
       true,
       3,
       "print,bootstrap,print,print",
       {}},
      {"after a bootstrap, a loaded service gets no kickstart",
       {unloaded, loaded},
       {},
       {ok},
       {},
       true,
       3,
       "print,bootstrap,print,print",
       {}},
      {"a failed bootstrap and load are tried again",
       {unloaded},
       {},
       {fail},
       {fail},
       true,
       2,
       "print,bootstrap,load,print,bootstrap,load",
       {}},
      {"a failed bootstrap with a working load counts as done",
       {unloaded},
       {},
       {fail},
       {ok},
       true,
       2,
       "print,bootstrap,load,print",
       {}},
      {"the plist missing ends the cycle",
       {unloaded},
       {},
       {},
       {},
       false,
       1,
       "print",
       "Installation incomplete. Please reinstall Kestrella."},
  };
  for (const auto& row : rows) {
    CycleFixture f;
    LogCapture log;
    if (row.plist) f.tree.writePlist();
    f.tools.answer("print", row.print);
    if (!row.kickstart.empty()) f.tools.answer("kickstart", row.kickstart);
    if (!row.bootstrap.empty()) f.tools.answer("bootstrap", row.bootstrap);
    if (!row.load.empty()) f.tools.answer("load", row.load);
    f.connection().scheduleReconnect();
    // Up to the back-off wait that follows the last attempt wanted.
    const QString lastFailure = QStringLiteral("Reconnecting... (attempt %1/10)").arg(row.attempts);
    ASSERT_TRUE(f.drive([&] { return f.state->errorMessage() == lastFailure && f.timers->pending() > 0; }, 0))
        << row.name;
    EXPECT_EQ(f.tools.joined(), row.verbs) << row.name;
    if (!row.finalMessage.isEmpty()) {
      ASSERT_TRUE(waitFor([&] { return f.ended > 0; })) << row.name;
      EXPECT_EQ(f.state->errorMessage(), row.finalMessage) << row.name;
      EXPECT_TRUE(log.lines().contains("ERROR Cannot recover: LaunchAgent plist missing")) << row.name;
      // No back-off wait follows, and the count stays where it was.
      EXPECT_EQ(f.timers->pending(), 0u) << row.name;
      EXPECT_EQ(f.connection().reconnectAttempts(), 1) << row.name;
    }
  }
}

TEST(ReconnectCycle, ConnectedWhileWaitingEndsTheTaskWithoutTouchingTheMessage) {
  CycleFixture f;
  f.tools.answer("print", {ScriptedTools::exit(0)});
  f.connection().scheduleReconnect();
  ASSERT_TRUE(f.drive(
      [&] {
        return !f.attempts.empty() && f.timers->pending() > 0 && f.state->errorMessage().startsWith("Reconnecting...");
      },
      0));
  const QString before = f.state->errorMessage();
  f.connection().handleConnectionStatusChange(true);
  EXPECT_FALSE(f.connection().isReconnecting());
  // The count goes back to 0 with the connection's opening snapshot only.
  EXPECT_EQ(f.connection().reconnectAttempts(), 1);
  while (f.timers->fireNext()) {
  }
  QCoreApplication::processEvents();
  EXPECT_EQ(f.attempts.size(), 1u);
  EXPECT_EQ(f.state->errorMessage(), before);
}

TEST(ReconnectCycle, LostConnectionPutsTheStateBackToItsDisconnectedForm) {
  CycleFixture f;
  f.state->setIsConnected(true);
  f.state->setApps({entry(7, std::nullopt, AudioState::playing)});
  f.state->setMasterVolume(0.9f);
  f.state->setMasterMute(true);
  f.state->setUnavailableDeviceUid(QStringLiteral("bt"));
  f.state->setActiveSheet(MenuItem::about);
  f.state->setCurrentNotification(AppNotification::make("x", AppNotification::NotificationType::info));
  f.state->healthMonitor().lastDaemonUptime = 40;
  f.state->healthMonitor().lastHeartbeatSequence = 9;
  f.state->healthMonitor().consecutiveMismatches = 2;
  f.state->appList().interactingInPlaying().insert(7);
  f.connection().resyncNotificationQueue.push_back(ClientNotification{ClientNotification::AudioIdle{7}});

  f.connection().handleConnectionStatusChange(false);
  EXPECT_FALSE(f.state->isConnected());
  // The rows stay, marked, until the next connection's snapshot.
  ASSERT_EQ(f.state->apps().size(), 1);
  EXPECT_TRUE(f.state->apps()[0].reconnecting);
  ASSERT_EQ(f.state->playingApps().size(), 1);
  EXPECT_EQ(
      f.state->playingAppsModel()->data(f.state->playingAppsModel()->index(0), AppListModel::StatusRole).toString(),
      QStringLiteral("Reconnecting…"));
  EXPECT_FLOAT_EQ(f.state->masterVolume(), 0.5f);
  EXPECT_FALSE(f.state->masterMute());
  EXPECT_FALSE(f.state->unavailableDeviceUid());
  EXPECT_FALSE(f.state->activeSheet());
  EXPECT_FALSE(f.state->currentNotification());
  EXPECT_EQ(f.state->healthMonitor().lastDaemonUptime, 0u);
  EXPECT_EQ(f.state->healthMonitor().lastHeartbeatSequence, 0u);
  EXPECT_EQ(f.state->healthMonitor().consecutiveMismatches, 0);
  EXPECT_TRUE(f.state->appList().interactingInPlaying().empty());
  EXPECT_TRUE(f.connection().resyncNotificationQueue.isEmpty());
  EXPECT_TRUE(f.connection().isReconnecting());
}

// A daemon that accepts and closes unread is at its connection cap: busy,
// not hung. Faults: the cycle took it for hung and restarted it (a
// kickstart), dropping every other client; later each turned-away try
// spent an attempt, so a daemon full for long made the cycle give up, the
// rows vanish ("No apps playing") and the panel stay disconnected after
// room had freed, until Reconnect was pressed. Busy tries spend nothing,
// come at most every 3 s, keep the rows, and the first try after the
// daemon has room connects.
TEST(ReconnectCycle, ABusyDaemonIsNeverRestartedNeverSpendsTheBudgetAndIsJoinedWhenItHasRoom) {
  QTemporaryDir dir;
  QLocalServer full;
  const QString path = dir.filePath(QStringLiteral("full.sock"));
  ASSERT_TRUE(full.listen(path));
  int accepted = 0;
  bool room = false;
  std::vector<QLocalSocket*> served;
  QObject::connect(&full, &QLocalServer::newConnection, [&] {
    while (QLocalSocket* peer = full.nextPendingConnection()) {
      ++accepted;
      if (room) {
        // The opening snapshot, as the daemon's.
        peer->write(
            R"({"notification":"full_state_snapshot","apps":[{"pid":7,"settings":{"gain":1,"mute":false},)"
            R"("audio_state":"playing"}],"device_state":{"output_device_uid":"spk","output_device_name":"Speaker",)"
            R"("output_device_unavailable":false,"awaiting_reconnect":false,"available_devices":[],"sequence":0,)"
            R"("reason":"connect"},"master_volume":1.0,"master_mute":false,"is_kestrella_default":true,)"
            R"("auto_manage_enabled":true,"switching_strategy":"manual","bluetooth_grace_period":30,)"
            R"("allow_virtual_devices":false,"native_sample_rate":false,"sample_rate":44100,)"
            R"("supported_sample_rates":[44100],"sequence":0,"daemon_version":"0","daemon_build_sha":"x"})"
            "\n");
        served.push_back(peer);
        continue;
      }
      peer->abort();
      peer->deleteLater();
    }
  });
  CycleFixture f(path);
  LogCapture log;
  addUptime(f.tree.procRoot(), 5000.0);
  addFakeProcess(f.tree.procRoot(), {4242, ::getuid(), "/bin/true", 'S', 100});
  f.tools.answer("print", {ScriptedTools::exit(0, "state = running\n\tpid = 4242\n")});
  // Connected with a playing app, then the connection goes.
  f.state->setIsConnected(true);
  f.state->setApps({entry(7, std::nullopt, AudioState::playing)});
  f.state->appList().updateSections();
  bool emptied = false;
  QObject::connect(f.state.get(), &KestrellaState::appsChanged, [&] {
    if (f.state->apps().isEmpty()) emptied = true;
  });
  f.connection().handleConnectionStatusChange(false);
  // Three budgets' worth of tries.
  ASSERT_TRUE(f.drive([&] { return f.attempts.size() >= 30 || f.state->reconnectOffered(); }, 1000))
      << f.attempts.size();
  EXPECT_EQ(f.attempts.size(), 30u);
  EXPECT_FALSE(f.state->reconnectOffered());
  EXPECT_FALSE(f.connection().hasGivenUp());
  EXPECT_LE(f.connection().reconnectAttempts(), 1);
  EXPECT_FALSE(f.state->isConnected());
  EXPECT_GE(accepted, 29);
  EXPECT_EQ(f.tools.joined().count(QStringLiteral("kickstart")), 0) << f.tools.joined().toStdString();
  EXPECT_FALSE(log.lines().contains("WARN Service loaded but not responding, attempting kickstart..."));
  EXPECT_FALSE(log.lines().contains("INFO Auto-reconnect successful!"));
  EXPECT_EQ(f.state->connectionIssue(), "Kestrella's daemon is busy (too many connections)");
  // The rows stayed, marked, all along.
  EXPECT_FALSE(emptied);
  ASSERT_EQ(f.state->apps().size(), 1);
  EXPECT_TRUE(f.state->apps()[0].reconnecting);
  // No wait between two tries is longer than the busy limit.
  for (const ms wait : f.timers->requested()) EXPECT_LE(wait, ms(3000));

  // Room frees: the next try connects, with no Reconnect pressed.
  room = true;
  ASSERT_TRUE(
      f.drive([&] { return f.state->isConnected() && log.lines().contains("INFO Auto-reconnect successful!"); }, 1000));
  EXPECT_TRUE(f.state->connectionIssue().isEmpty()) << f.state->connectionIssue().toStdString();
  EXPECT_EQ(f.connection().reconnectAttempts(), 0);
  EXPECT_EQ(f.tools.joined().count(QStringLiteral("kickstart")), 0);
  ASSERT_EQ(f.state->apps().size(), 1);
  EXPECT_FALSE(f.state->apps()[0].reconnecting);
}

// A restart is for a daemon that runs, has had ten seconds to start, takes
// the connection and says nothing (stopped, hung). Anything else is waited
// for: a refusal, no socket, no process, a process that started a moment
// ago, a busy daemon, and a daemon whose audio system does not answer it.
TEST(ReconnectCycle, OnlyAnOldSilentDaemonIsRestarted) {
  enum class Socket { refusing, missing, silent, busy };
  struct Row {
    const char* name;
    Socket socket;
    const char* print;          // launchctl print's output
    std::optional<double> age;  // the process's age in seconds; none: no such process
    bool audioStalled;
    std::vector<ToolResult> kickstart;
    QString verbsStart;  // what launchctl saw, from the start
    int kickstarts;      // at least this many (0: none at all)
    QString refusal;     // the log line's reason, when refused
  };
  const auto ok = ScriptedTools::exit(0);
  const auto fail = ScriptedTools::exit(1);
  const char* running = "state = running\n\tpid = 4242\n";
  const Row rows[] = {
      {"refusing, old process",
       Socket::refusing,
       running,
       600.0,
       false,
       {ok},
       "print,print,print,print",
       0,
       "it refused the connection or has no socket yet; waiting for it"},
      {"no socket file",
       Socket::missing,
       running,
       600.0,
       false,
       {ok},
       "print,print,print,print",
       0,
       "it refused the connection or has no socket yet; waiting for it"},
      {"silent, the service runs no process",
       Socket::silent,
       "state = spawn scheduled\n",
       std::nullopt,
       false,
       {ok},
       "print,print,print,print",
       0,
       "the service runs no daemon process now; waiting for it to start one"},
      {"silent, its process is gone",
       Socket::silent,
       running,
       std::nullopt,
       false,
       {ok},
       "print,print,print,print",
       0,
       "its process 4242 is gone; waiting for the next one"},
      {"silent, started 3 s ago",
       Socket::silent,
       running,
       3.0,
       false,
       {ok},
       "print,print,print,print",
       0,
       "its process 4242 started "},
      {"silent while the audio system does not answer",
       Socket::silent,
       running,
       600.0,
       true,
       {ok},
       "print,print,print,print",
       0,
       "the audio system is not responding, not the daemon"},
      {"busy, old process", Socket::busy, running, 600.0, false, {ok}, "print,print,print,print", 0, {}},
      {"silent and old: restarted at the second attempt",
       Socket::silent,
       running,
       600.0,
       false,
       {ok},
       "print,print,kickstart",
       1,
       {}},
      {"a failed restart is tried again at the next attempt",
       Socket::silent,
       running,
       600.0,
       false,
       {fail, ok},
       "print,print,kickstart,print,kickstart",
       2,
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QTemporaryDir dir;
    QLocalServer server;
    std::vector<QLocalSocket*> held;
    QString path = dir.filePath(QStringLiteral("d.sock"));
    std::optional<CycleFixture> holder;
    if (row.socket == Socket::refusing) {
      holder.emplace();
    } else {
      if (row.socket != Socket::missing) {
        ASSERT_TRUE(server.listen(path));
        QObject::connect(&server, &QLocalServer::newConnection, [&] {
          while (QLocalSocket* peer = server.nextPendingConnection()) {
            if (row.socket == Socket::busy) {
              peer->abort();
              peer->deleteLater();
            } else {
              held.push_back(peer);  // taken, never answered
            }
          }
        });
      }
      holder.emplace(path);
    }
    CycleFixture& f = *holder;
    // Short for the silent sockets, which only time out; a busy daemon's
    // close must never be taken for silence, however late a loaded machine
    // delivers it.
    f.connection().client().setConnectTimeout(row.socket == Socket::busy ? 30000ms : 100ms);
    LogCapture log;
    addUptime(f.tree.procRoot(), 5000.0);
    if (row.age) addFakeProcess(f.tree.procRoot(), {4242, ::getuid(), "/bin/true", 'S', startedAgo(5000.0, *row.age)});
    f.tools.answer("print", {ScriptedTools::exit(0, QString::fromLatin1(row.print))});
    f.tools.answer("kickstart", row.kickstart);
    if (row.audioStalled) f.connection().handleAudioSystemStatus(false, 2500);
    f.connection().scheduleReconnect();
    // Every wait fired as it is asked for, until four attempts have begun.
    bool reached = false;
    for (int guard = 0; guard < 400 && !reached; ++guard) {
      if (!waitFor([&] { return f.attempts.size() >= 5 || f.timers->pending() > 0; })) break;
      reached = f.attempts.size() >= 5;
      if (!reached) f.timers->fireNext();
    }
    ASSERT_TRUE(reached) << f.tools.joined().toStdString();
    const QString verbs = f.tools.joined();
    EXPECT_TRUE(verbs.startsWith(row.verbsStart)) << verbs.toStdString();
    const auto kicks = verbs.count(QStringLiteral("kickstart"));
    if (row.kickstarts == 0) {
      EXPECT_EQ(kicks, 0) << verbs.toStdString();
      EXPECT_FALSE(log.lines().contains("WARN Service loaded but not responding, attempting kickstart..."));
    } else {
      EXPECT_GE(kicks, row.kickstarts) << verbs.toStdString();
    }
    if (!row.refusal.isEmpty()) {
      EXPECT_FALSE(log.lines().filter(QStringLiteral("INFO Not restarting the daemon: ") + row.refusal).isEmpty())
          << log.lines().join('\n').toStdString();
    }
    if (row.audioStalled) {
      EXPECT_EQ(f.state->connectionIssue(), "The audio system is not responding");
      EXPECT_FALSE(f.state->audioSystemResponding());
    }
  }
}

// Fault: once the cycle had given up the panel stayed disconnected for
// good. The banner says why and offers Reconnect; that, a second launch or
// showing the panel starts a fresh cycle.
TEST(ReconnectCycle, AGivenUpCycleOffersReconnectWhichStartsAfresh) {
  for (const bool plist : {true, false}) {
    SCOPED_TRACE(plist ? "ten refused attempts" : "plist missing");
    CycleFixture f;
    if (plist) {
      f.tree.writePlist();
      f.tools.answer("print", {ScriptedTools::exit(0, "state = running\n")});
    } else {
      f.tools.answer("print", {ScriptedTools::exit(113)});
    }
    f.connection().scheduleReconnect();
    ASSERT_TRUE(f.driveToEnd());
    EXPECT_TRUE(f.state->reconnectOffered());
    EXPECT_TRUE(f.connection().hasGivenUp());
    EXPECT_EQ(f.state->errorMessage(),
              plist ? "Failed to reconnect after 10 attempts" : "Installation incomplete. Please reinstall Kestrella.");
    const auto made = f.attempts.size();

    // The user's Reconnect: a new cycle whose count starts at 1.
    f.state->reconnect();
    EXPECT_FALSE(f.state->reconnectOffered());
    ASSERT_TRUE(f.drive([&] { return f.attempts.size() > made; }, f.ended));
    EXPECT_EQ(f.attempts.back(), 1);
    ASSERT_TRUE(f.driveToEnd());
    EXPECT_TRUE(f.state->reconnectOffered());

    // Showing the panel does the same, but only once the cycle gave up.
    const auto again = f.attempts.size();
    f.connection().reconnectIfGivenUp();
    ASSERT_TRUE(f.drive([&] { return f.attempts.size() > again; }, f.ended));
    EXPECT_EQ(f.attempts.back(), 1);
    EXPECT_FALSE(f.connection().hasGivenUp());
    const auto running = f.attempts.size();
    f.connection().reconnectIfGivenUp();  // a cycle runs: nothing new
    QCoreApplication::processEvents();
    EXPECT_EQ(f.attempts.size(), running);
  }
}

TEST(ConnectionState, ACorruptRequestWithoutAConnectionFailsAndChangesNothing) {
  CycleFixture f;
  QSignalSpy errors(f.state.get(), &KestrellaState::errorMessageChanged);
  std::optional<QString> failure;
  bool done = false;
  [](QCoro::Task<void> send, std::optional<QString>& out, bool& finished) -> QCoro::Task<void> {
    try {
      co_await std::move(send);
    } catch (const ClientError& e) {
      out = QString::fromStdString(e.description());
    }
    finished = true;
  }(f.state->sendCorruptRequest(), failure, done);
  ASSERT_TRUE(waitFor([&] { return done; }));
  EXPECT_EQ(failure, "Not connected to daemon");
  EXPECT_EQ(errors.count(), 0);
  EXPECT_FALSE(f.state->isConnected());
}

}  // namespace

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

TEST(ReconnectCycle, ScheduleOfAFullCycleAgainstARefusingSocket) {
  CycleFixture f;
  LogCapture log;
  f.tools.answer("print", {ScriptedTools::exit(0, "state = running\n\tpid = 1\n")});
  f.connection().connect();
  ASSERT_TRUE(waitFor([&] { return f.connection().isReconnecting(); }));
  EXPECT_TRUE(f.errorMessages.value(0).startsWith("Failed to connect: ")) << f.errorMessages.value(0).toStdString();
  ASSERT_TRUE(f.driveToEnd());

  // 200 ms before the first attempt, the 2 s after the kickstart, then the
  // back-off after each failed attempt; nothing after the tenth.
  const std::vector<ms> expected{200ms,  500ms,   2000ms,  1000ms,  2000ms, 4000ms,
                                 8000ms, 16000ms, 30000ms, 30000ms, 30000ms};
  EXPECT_EQ(f.timers->requested(), expected);
  EXPECT_EQ(f.attempts, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(f.tools.joined(), "print,print,kickstart,print,print,print,print,print,print,print,print");
  EXPECT_TRUE(log.lines().contains("INFO Auto-reconnect attempt 3/10"));
  EXPECT_TRUE(log.lines().contains("WARN Service loaded but not responding, attempting kickstart..."));
  EXPECT_TRUE(f.errorMessages.contains("Reconnecting... (attempt 3/10)"));
  EXPECT_TRUE(f.errorMessages.contains("Restarting daemon process..."));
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
      {"loaded: attempt 1 only connects, 2 kickstarts, later ones only connect",
       {loaded},
       {ok},
       {},
       {},
       true,
       4,
       "print,print,kickstart,print,print",
       {}},
      {"a failed kickstart is tried again at the next attempt",
       {loaded},
       {fail, ok},
       {},
       {},
       true,
       4,
       "print,print,kickstart,print,kickstart,print",
       {}},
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

// Fault: a daemon beyond its 32nd client accepts and closes; every such
// connection reset the attempt count, so the cycle ran for ever. A
// connection that ends before its opening snapshot is a failed attempt.
// A daemon that accepts and closes unread is at its connection cap: busy,
// not hung. Fault: the cycle took it for hung and restarted it (a
// kickstart), dropping every other client. It waits and retries, says why,
// and logs no success before a snapshot.
TEST(ReconnectCycle, ADaemonThatAcceptsAndClosesIsBusyNeverRestartedAndEndsAfterTenAttempts) {
  QTemporaryDir dir;
  QLocalServer full;
  const QString path = dir.filePath(QStringLiteral("full.sock"));
  ASSERT_TRUE(full.listen(path));
  int accepted = 0;
  QObject::connect(&full, &QLocalServer::newConnection, [&] {
    while (QLocalSocket* peer = full.nextPendingConnection()) {
      ++accepted;
      peer->abort();
      peer->deleteLater();
    }
  });
  CycleFixture f(path);
  LogCapture log;
  f.tools.answer("print", {ScriptedTools::exit(0, "state = running\n")});
  f.connection().scheduleReconnect();
  ASSERT_TRUE(f.drive([&] { return f.state->reconnectOffered(); }, 1000));
  EXPECT_EQ(f.attempts, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(f.state->errorMessage(), "Failed to reconnect after 10 attempts");
  EXPECT_FALSE(f.state->isConnected());
  EXPECT_EQ(accepted, 10);
  EXPECT_EQ(f.tools.joined().count(QStringLiteral("kickstart")), 0) << f.tools.joined().toStdString();
  EXPECT_FALSE(log.lines().contains("WARN Service loaded but not responding, attempting kickstart..."));
  EXPECT_FALSE(log.lines().contains("INFO Auto-reconnect successful!"));
  EXPECT_EQ(f.state->connectionIssue(), "Kestrella's daemon is busy (too many connections)");
  // Nothing further happens by itself.
  const auto made = f.attempts.size();
  while (f.timers->fireNext()) {
  }
  QTest::qWait(100);
  EXPECT_EQ(f.attempts.size(), made);
  // Each attempt after a connection that ended early waited its back-off.
  const auto& waits = f.timers->requested();
  EXPECT_NE(std::find(waits.begin(), waits.end(), ms(16000)), waits.end());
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

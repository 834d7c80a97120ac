// The connection manager against the real daemon under the service
// supervisor, in one private tree: recovery from a killed daemon, a booted
// out service and a missing LaunchAgent, the duplicate clean-up, a restart
// on request, and the checks after the machine wakes. The tests run in
// order and each leaves the interface connected for the next.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <iostream>
#include <memory>

#include "../../../../shell/tests/support.hpp"
#include "kestrella_e2e/stack.hpp"
#include "kestrella_ui/app_list_manager.hpp"
#include "kestrella_ui/connection_manager.hpp"
#include "kestrella_ui/health_monitor.hpp"
#include "kestrella_ui/kestrella_state.hpp"

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;
using kestrella_e2e::Process;
using kestrella_e2e::Stack;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the event loop while it waits, so the sockets and timers of this process go on working; a
// blocking sleep would freeze the very connection under test. Returns as soon as the condition
// holds, and false once the time has passed without it.
template <class F>
bool waitFor(F done, int timeoutMs) {
  return QTest::qWaitFor(done, timeoutMs);
}

// Forwards one interface's connections to the daemon and records the
// command of every request line that passes, in order.
class RecordingProxy : public QObject {
 public:
  RecordingProxy(const QString& path, QString upstream) : upstream_(std::move(upstream)) {
    // A socket file left at this path would make listen() fail.
    QLocalServer::removeServer(path);
    server_.listen(path);
    QObject::connect(&server_, &QLocalServer::newConnection, this, [this] {
      // One signal may stand for several waiting connections, so the queue is emptied each time.
      while (QLocalSocket* down = server_.nextPendingConnection()) {
        // The upstream socket is a child of the downstream one and is destroyed with it.
        auto* up = new QLocalSocket(down);
        // Holds the unfinished tail of a request between reads, one buffer for each connection.
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(down, &QLocalSocket::readyRead, down, [this, down, up, buffer] {
          const QByteArray bytes = down->readAll();
          buffer->append(bytes);
          // Reads need not end at a line boundary: of one full line and half of the next, the
          // first is recorded and cut off, and the half waits for its line feed. A line that is
          // not a JSON object is recorded as an empty string.
          for (qsizetype end; (end = buffer->indexOf('\n')) >= 0;) {
            const auto object = QJsonDocument::fromJson(buffer->left(end)).object();
            commands.push_back(object.value(QStringLiteral("command")).toString());
            buffer->remove(0, end + 1);
          }
          // The bytes go on exactly as they came, whole lines or not, so the parsing above has no
          // say in what the daemon receives.
          up->write(bytes);
        });
        QObject::connect(up, &QLocalSocket::readyRead, down, [down, up] { down->write(up->readAll()); });
        // A close by the daemon is passed on; otherwise the interface would keep a connection with
        // nothing behind it.
        QObject::connect(up, &QLocalSocket::disconnected, down, [down] { down->disconnectFromServer(); });
        // deleteLater() because the socket is still emitting its own signal here.
        QObject::connect(down, &QLocalSocket::disconnected, down, [down] { down->deleteLater(); });
        // Comes after the handlers are attached, since Qt may report the outcome inside
        // connectToServer().
        up->connectToServer(upstream_);
      }
    });
  }
  // Grows with each complete request line of every connection; a test clears it to look at one
  // phase alone.
  QStringList commands;

 private:
  QString upstream_;
  QLocalServer server_;
};

// One stack, one log and one interface serve the whole suite through static members, so a test
// inherits whatever state the one before it left.
class ConnectionE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack = new Stack(kestrella_e2e::one_device_machine("spk"));
    stack->write_saved_state({{"output_device", "spk"}});
    ASSERT_TRUE(stack->start_host());
    ASSERT_TRUE(stack->start_supervised_daemon());
    // This process is the interface of that tree.
    for (const auto& name : {"PLATFORM_ROOT", "HOME", "KESTRELLA_SOCKET_PATH", "AUDIOHOST_SOCKET"}) {
      for (const auto& entry : stack->env()) {
        // The "=" keeps a name from matching a longer one; HOME=/x is cut after 4 + 1 characters
        // and gives /x.
        if (entry.starts_with(std::string(name) + "="))
          qputenv(name, QByteArray::fromStdString(entry.substr(std::strlen(name) + 1)));
      }
    }
    log = new LogCapture;
    fixture = new StateFixture;
    // The connection of the state's own choice (its socket from the
    // environment, real launchctl and /proc), but only the wake tests'
    // interface listens to the machine's sleep and wake.
    ConnectionOptions options;
    options.watchPower = false;
    state = new KestrellaState(fixture->preferences, options);
    state->connection().connect();
    ASSERT_TRUE(waitFor([] { return state->isConnected(); }, 10000));
  }
  // The state goes first because it was built on the fixture's preferences; the stack goes last so
  // that the daemon's tree outlives the interface.
  static void TearDownTestSuite() {
    delete state;
    delete fixture;
    delete log;
    delete stack;
  }
  static ConnectionManager& connection() { return state->connection(); }
  static bool logHas(const QString& line) { return log->lines().contains(line); }
  // Runs the launchctl inside the tree with the tree's environment, so that the commands address
  // the service of this stack.
  static kestrella_e2e::RunResult launchctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{(stack->root() / "bin/launchctl").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return kestrella_e2e::run(argv, stack->env(), stack->root() / "out", 20s);
  }
  // For user id 1000 this is gui/1000/io.kestrella.daemon.
  static std::string target() { return "gui/" + std::to_string(::getuid()) + "/io.kestrella.daemon"; }

  static inline Stack* stack = nullptr;
  static inline LogCapture* log = nullptr;
  static inline StateFixture* fixture = nullptr;
  static inline KestrellaState* state = nullptr;
};

TEST_F(ConnectionE2E, AKilledDaemonIsBackWithoutHelp) {
  const auto pid = stack->supervised_daemon_pid();
  ASSERT_TRUE(pid.has_value());
  // What belongs to the connection, so its reset shows.
  state->setMasterVolume(0.8f);
  // Non-zero values, so that the zeros expected after the loss prove a reset.
  state->healthMonitor().lastDaemonUptime = 40;
  state->healthMonitor().lastHeartbeatSequence = 7;
  state->healthMonitor().consecutiveMismatches = 1;

  QElapsedTimer clock;
  clock.start();
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(waitFor([] { return !state->isConnected(); }, 5000));
  // No event loop runs between the wait's return and these checks, so a quick reconnect cannot
  // refill the state first.
  EXPECT_TRUE(state->apps().isEmpty());
  EXPECT_FLOAT_EQ(state->masterVolume(), 0.5f);
  EXPECT_EQ(state->healthMonitor().lastDaemonUptime, 0u);
  EXPECT_EQ(state->healthMonitor().lastHeartbeatSequence, 0u);
  EXPECT_EQ(state->healthMonitor().consecutiveMismatches, 0);
  ASSERT_TRUE(waitFor([] { return state->isConnected(); }, 60000));
  std::cout << "[ FIGURE   ] SIGKILL to reconnected: " << clock.elapsed() << " ms\n";
  EXPECT_NE(stack->supervised_daemon_pid(), pid);
}

TEST_F(ConnectionE2E, ABootedOutServiceIsBootstrappedAgain) {
  log->clear();
  // Unlike a kill, a bootout unloads the service, so the supervisor has nothing left to restart
  // and the interface must act.
  ASSERT_EQ(launchctl({"bootout", target()}).status, 0);
  // The loss has to be seen first, or the next wait would succeed at once on the old connection.
  ASSERT_TRUE(waitFor([] { return !state->isConnected(); }, 10000));
  ASSERT_TRUE(waitFor([] { return state->isConnected(); }, 60000));
  EXPECT_TRUE(logHas("WARN Daemon service not loaded, attempting bootstrap..."));
  EXPECT_TRUE(logHas("INFO Daemon service bootstrapped successfully"));
}

TEST_F(ConnectionE2E, DuplicatesOfTheInstalledDaemonAreEndedAndNothingElse) {
  const auto supervised = stack->supervised_daemon_pid();
  ASSERT_TRUE(supervised.has_value());
  // Its own socket path lets it run beside the supervised daemon instead of competing for the same
  // socket.
  Process second =
      Process::spawn({stack->installed_daemon().string(), "--socket", (stack->root() / "second.sock").string()},
                     stack->env(), stack->root() / "out/second.out", stack->root() / "out/second.err");
  // A process that calls itself after the daemon, started in the tree.
  Process notes = Process::spawn({"/bin/bash", "-c", "exec -a kestrella-daemon-notes sleep 300"}, stack->env(),
                                 stack->root() / "out/notes.out", stack->root() / "out/notes.err");
  ASSERT_TRUE(waitFor([&] { return fs::exists(stack->root() / "second.sock"); }, 15000));
  // Exact equality, order included: it also shows that the look-alike process is not taken for a
  // daemon.
  EXPECT_EQ(connection().findDaemonProcesses(), (std::vector<pid_t>{*supervised, second.pid()}));

  log->clear();
  // The next cycle starts with the clean-up.
  connection().disconnect();
  ASSERT_TRUE(waitFor([] { return logHas("WARN Found 2 daemon processes, killing duplicates"); }, 10000));
  EXPECT_TRUE(logHas(QStringLiteral("INFO Killing duplicate daemon process: %1").arg(second.pid())));
  const auto status = second.wait(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << "the younger daemon ends on SIGTERM";
  EXPECT_TRUE(notes.running());
  EXPECT_EQ(stack->supervised_daemon_pid(), supervised);
  ASSERT_TRUE(waitFor([] { return state->isConnected(); }, 20000));
}

TEST_F(ConnectionE2E, RestartDaemonGivesANewProcessAndReconnects) {
  const auto before = stack->supervised_daemon_pid();
  ASSERT_TRUE(before.has_value());
  // Two layers: the outer one is empty until the callback has run, the inner one is empty when the
  // restart succeeded.
  std::optional<std::optional<ServiceError>> result;
  connection().restartDaemon([&](std::optional<ServiceError> error) { result = error; });
  ASSERT_TRUE(waitFor([&] { return result.has_value(); }, 30000));
  EXPECT_FALSE(result->has_value()) << (*result)->description.toStdString();
  ASSERT_TRUE(waitFor([] { return state->isConnected(); }, 30000));
  const auto after = stack->supervised_daemon_pid();
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(*after, *before);
}

TEST_F(ConnectionE2E, WakeChecksTheStateOnlyWhileConnected) {
  // A second interface that listens to sleep and wake, through a proxy that
  // shows what reaches the daemon.
  const QString proxyPath = QString::fromStdString((stack->root() / "proxy.sock").string());
  RecordingProxy proxy(proxyPath, QString::fromStdString(stack->socket().string()));
  StateFixture wakeFixture;
  ConnectionOptions options;
  options.socketPath = proxyPath;
  options.watchPower = true;
  auto awake = std::make_unique<KestrellaState>(wakeFixture.preferences, options);
  awake->connection().connect();
  ASSERT_TRUE(waitFor([&] { return awake->isConnected(); }, 10000));

  log->clear();
  // Drops the requests made on connecting, so that the list holds those caused by the wake.
  proxy.commands.clear();
  ASSERT_FALSE(stack->hostctl({"sleep"}).is_null());
  ASSERT_FALSE(stack->hostctl({"wake"}).is_null());
  ASSERT_TRUE(waitFor([] { return logHas("INFO State verification complete after wake"); }, 15000))
      << log->lines().join(u'\n').toStdString() << "\nrequests: " << proxy.commands.join(u' ').toStdString();
  EXPECT_TRUE(logHas("INFO System will sleep - preparing for connection transition"));
  EXPECT_TRUE(logHas("INFO Connection active after wake - forcing state verification"));
  EXPECT_EQ(proxy.commands, (QStringList{"list", "iskestrellasystemdefault", "getoutputdevice", "getmastervolume"}));

  // Disconnected: the wake only says so.
  ConnectionOptions offline;
  offline.socketPath = QString::fromStdString((stack->root() / "nobody.sock").string());
  offline.watchPower = true;
  // Every tool call is answered with exit status 0 and nothing is run, so this interface cannot
  // touch the real service through it. The answer comes from the event loop, after the call has
  // returned.
  offline.runTool = [](const ToolCommand&, std::function<void(ToolResult)> done) {
    ToolResult r;
    r.started = true;
    r.exitStatus = 0;
    QTimer::singleShot(0, [done, r] { done(r); });
  };
  offline.procRoot = QString::fromStdString((stack->root() / "no-proc").string());
  // Gone before the second round, so its wake messages cannot mix with those of the offline
  // interface.
  awake.reset();
  StateFixture offlineFixture;
  auto away = std::make_unique<KestrellaState>(offlineFixture.preferences, offline);
  log->clear();
  ASSERT_FALSE(stack->hostctl({"sleep"}).is_null());
  ASSERT_FALSE(stack->hostctl({"wake"}).is_null());
  ASSERT_TRUE(waitFor([] { return logHas("INFO Connection lost during sleep - auto-reconnect in progress"); }, 15000));
  // Gives a wrongly started verification time to show up in the log before its absence is checked.
  QTest::qWait(300);
  EXPECT_FALSE(logHas("INFO Connection active after wake - forcing state verification"));
  EXPECT_FALSE(log->lines().contains("INFO Re-syncing state after reset..."));
}

TEST_F(ConnectionE2E, ProbePrintsTheStatesChanges) {
  // The stack's leak-checker settings skip thread-local storage for the
  // plug-in's sake; the probe loads no plug-in and keeps this test's own.
  std::vector<std::string> env;
  for (const auto& entry : stack->env()) {
    if (!entry.starts_with("LSAN_OPTIONS=")) env.push_back(entry);
  }
  if (const char* lsan = std::getenv("LSAN_OPTIONS")) env.push_back(std::string("LSAN_OPTIONS=") + lsan);
  const auto result =
      kestrella_e2e::run({KESTRELLA_UI_PROBE, "--state", "--seconds", "3"}, env, stack->root() / "out", 30s);
  ASSERT_EQ(result.status, 0) << result.err;
  // The line feed makes each search match a whole value; the positions then show that the
  // disconnected state was printed before the connected one.
  const auto first = result.out.find("isConnected false\n");
  const auto connected = result.out.find("isConnected true\n");
  ASSERT_NE(first, std::string::npos) << result.out;
  ASSERT_NE(connected, std::string::npos) << result.out;
  EXPECT_LT(first, connected);
  EXPECT_NE(result.out.find("errorMessage \n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("apps 0\n"), std::string::npos) << result.out;
}

// Last: the LaunchAgent gone, a bootout cannot be repaired.
TEST_F(ConnectionE2E, AMissingLaunchAgentEndsTheCycle) {
  ASSERT_TRUE(state->isConnected());
  // Removed before the bootout; the other way round the repair could still find it and bootstrap
  // the service.
  fs::remove(stack->launch_agent());
  log->clear();
  ASSERT_EQ(launchctl({"bootout", target()}).status, 0);
  ASSERT_TRUE(
      waitFor([] { return state->errorMessage() == "Installation incomplete. Please reinstall Kestrella."; }, 20000));
  EXPECT_TRUE(logHas("ERROR Cannot recover: LaunchAgent plist missing"));
  // Must stay the same over the next three seconds, which shows that the cycle has ended rather
  // than backed off.
  const int attempts = connection().reconnectAttempts();
  QTest::qWait(3000);
  EXPECT_EQ(connection().reconnectAttempts(), attempts) << "no later attempt";
  EXPECT_FALSE(state->isConnected());
}

}  // namespace

// The connection manager against the real daemon under the service
// supervisor, in one private tree: recovery from a killed daemon, a booted
// out service and a missing LaunchAgent, the duplicate clean-up, a restart
// on request, and the checks after the machine wakes. The tests run in
// order and each leaves the interface connected for the next.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "../support.hpp"
#include "kestrella_e2e/line_client.hpp"
#include "kestrella_e2e/stack.hpp"
#include "kestrella_testing/other_user.hpp"
#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/state/app_list_model.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/health_monitor.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/volume_manager.hpp"

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;
using kestrella_e2e::Process;
using kestrella_e2e::Stack;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <class F>
bool waitFor(F done, int timeoutMs) {
  return QTest::qWaitFor(done, timeoutMs);
}

// The stack's environment for the state probe. The stack's leak-checker
// settings skip thread-local storage for the plug-in's sake; the probe loads
// no plug-in and keeps this test's own.
std::vector<std::string> probeEnvironment(const std::vector<std::string>& stackEnv) {
  std::vector<std::string> env;
  for (const auto& entry : stackEnv) {
    if (!entry.starts_with("LSAN_OPTIONS=")) env.push_back(entry);
  }
  if (const char* lsan = std::getenv("LSAN_OPTIONS")) env.push_back(std::string("LSAN_OPTIONS=") + lsan);
  return env;
}

// Forwards one interface's connections to the daemon and records the
// command of every request line that passes, in order.
class RecordingProxy : public QObject {
 public:
  RecordingProxy(const QString& path, QString upstream) : upstream_(std::move(upstream)) {
    QLocalServer::removeServer(path);
    server_.listen(path);
    QObject::connect(&server_, &QLocalServer::newConnection, this, [this] {
      while (QLocalSocket* down = server_.nextPendingConnection()) {
        auto* up = new QLocalSocket(down);
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(down, &QLocalSocket::readyRead, down, [this, down, up, buffer] {
          const QByteArray bytes = down->readAll();
          buffer->append(bytes);
          for (qsizetype end; (end = buffer->indexOf('\n')) >= 0;) {
            const auto object = QJsonDocument::fromJson(buffer->left(end)).object();
            commands.push_back(object.value(QStringLiteral("command")).toString());
            buffer->remove(0, end + 1);
          }
          up->write(bytes);
        });
        QObject::connect(up, &QLocalSocket::readyRead, down, [down, up] { down->write(up->readAll()); });
        QObject::connect(up, &QLocalSocket::disconnected, down, [down] { down->disconnectFromServer(); });
        QObject::connect(down, &QLocalSocket::disconnected, down, [down] { down->deleteLater(); });
        up->connectToServer(upstream_);
      }
    });
  }
  QStringList commands;

 private:
  QString upstream_;
  QLocalServer server_;
};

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
  static void TearDownTestSuite() {
    delete state;
    delete fixture;
    delete log;
    delete stack;
  }
  static state::ConnectionManager& connection() { return state->connection(); }
  static bool logHas(const QString& line) { return log->lines().contains(line); }
  static kestrella_e2e::RunResult launchctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{(stack->root() / "bin/launchctl").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return kestrella_e2e::run(argv, stack->env(), stack->root() / "out", 20s);
  }
  static std::string target() { return "gui/" + std::to_string(::getuid()) + "/io.kestrella.daemon"; }
  // A player of its own for the test, stopped by the test however it ends.
  // It plays on the virtual device by name: when the last test's player
  // stopped, the daemon gave the default back to the speakers, and a player
  // that followed the default would play there, unseen by the daemon.
  static kestrella_e2e::Process& startMusic() {
    return stack->start_player({.bundle_id = "org.example.music",
                                .app_name = "Music",
                                .frequency = 440.0,
                                .amplitude = 0.2,
                                .device = std::string("io.kestrella.device"),
                                .extra_args = {}});
  }
  // The plug-in has registered with the daemon that runs now. After a
  // daemon that died again and again, its back-off before the next try
  // grows to 30 s, and a player is only shown once it has reconnected.
  static bool pluginRegisteredWithTheCurrentDaemon() {
    const std::string log = stack->daemon_log();
    const auto started = log.rfind("Listening on socket");
    return started != std::string::npos && log.find("Driver registered, volume:", started) != std::string::npos;
  }
  // Every thread of the process is stopped (a SIGSTOP has taken effect).
  static bool everyThreadStopped(pid_t pid) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      const std::string stat = kestrella_e2e::read_file(task.path() / "stat");
      const auto end = stat.rfind(") ");
      if (end == std::string::npos || end + 2 >= stat.size() || (stat[end + 2] != 'T' && stat[end + 2] != 't')) {
        return false;
      }
    }
    return !ec;
  }
  // The daemon's master mute, asked afresh.
  static void settleMute(std::optional<bool>& mute) {
    [](std::optional<bool>& out) -> QCoro::Task<void> {
      try {
        auto task = state->connection().client().getMasterVolume();
        const auto value = co_await std::move(task);
        out = value.mute;
      } catch (const std::exception&) {
      }
    }(mute);
  }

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
  state->healthMonitor().lastDaemonUptime = 40;
  state->healthMonitor().lastHeartbeatSequence = 7;
  state->healthMonitor().consecutiveMismatches = 1;

  QElapsedTimer clock;
  clock.start();
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(waitFor([] { return !state->isConnected(); }, 15000));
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
  ASSERT_EQ(launchctl({"bootout", target()}).status, 0);
  ASSERT_TRUE(waitFor([] { return !state->isConnected(); }, 10000));
  ASSERT_TRUE(waitFor([] { return state->isConnected(); }, 60000));
  EXPECT_TRUE(logHas("WARN Daemon service not loaded, attempting bootstrap..."));
  EXPECT_TRUE(logHas("INFO Daemon service bootstrapped successfully"));
}

TEST_F(ConnectionE2E, DuplicatesOfTheInstalledDaemonAreEndedAndNothingElse) {
  const auto supervised = stack->supervised_daemon_pid();
  ASSERT_TRUE(supervised.has_value());
  Process second =
      Process::spawn({stack->installed_daemon().string(), "--socket", (stack->root() / "second.sock").string()},
                     stack->env(), stack->root() / "out/second.out", stack->root() / "out/second.err");
  // A process that calls itself after the daemon, started in the tree.
  Process notes = Process::spawn({"/bin/bash", "-c", "exec -a kestrella-daemon-notes sleep 300"}, stack->env(),
                                 stack->root() / "out/notes.out", stack->root() / "out/notes.err");
  ASSERT_TRUE(waitFor([&] { return fs::exists(stack->root() / "second.sock"); }, 15000));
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
  offline.runTool = [](const ToolCommand&, std::function<void(ToolResult)> done) {
    ToolResult r;
    r.started = true;
    r.exitStatus = 0;
    QTimer::singleShot(0, [done, r] { done(r); });
  };
  offline.procRoot = QString::fromStdString((stack->root() / "no-proc").string());
  awake.reset();
  StateFixture offlineFixture;
  auto away = std::make_unique<KestrellaState>(offlineFixture.preferences, offline);
  log->clear();
  ASSERT_FALSE(stack->hostctl({"sleep"}).is_null());
  ASSERT_FALSE(stack->hostctl({"wake"}).is_null());
  ASSERT_TRUE(waitFor([] { return logHas("INFO Connection lost during sleep - auto-reconnect in progress"); }, 15000));
  QTest::qWait(300);
  EXPECT_FALSE(logHas("INFO Connection active after wake - forcing state verification"));
  EXPECT_FALSE(log->lines().contains("INFO Re-syncing state after reset..."));
}

TEST_F(ConnectionE2E, ProbePrintsTheStatesChanges) {
  const std::vector<std::string> env = probeEnvironment(stack->env());
  const auto result =
      kestrella_e2e::run({KESTRELLA_UI_PROBE, "--state", "--seconds", "3"}, env, stack->root() / "out", 30s);
  ASSERT_EQ(result.status, 0) << result.err;
  const auto first = result.out.find("isConnected false\n");
  const auto connected = result.out.find("isConnected true\n");
  ASSERT_NE(first, std::string::npos) << result.out;
  ASSERT_NE(connected, std::string::npos) << result.out;
  EXPECT_LT(first, connected);
  EXPECT_NE(result.out.find("errorMessage \n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("apps 0\n"), std::string::npos) << result.out;
}

// A quit that came while a connect still waited (a daemon socket whose
// queue is full, so the connect keeps being retried) left the connect's
// coroutine suspended for ever, and the leak checker failed the run.
TEST_F(ConnectionE2E, AProbeQuitWhileItsConnectWaitsEndsCleanly) {
  const fs::path path = stack->root() / "full.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // Never accepted: these fill the queue, so the probe's connect must wait.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    [[maybe_unused]] const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  const std::vector<std::string> env = probeEnvironment(stack->env());
  const auto result = kestrella_e2e::run({KESTRELLA_UI_PROBE, "--state", "--socket", path.string(), "--seconds", "2"},
                                         env, stack->root() / "out", 30s);
  for (const int fd : fillers) ::close(fd);
  ::close(listener);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.find("isConnected true"), std::string::npos) << result.out;
}

// Fault: with the daemon stopped, the panel kept showing every app and no
// banner, and a mute pressed meanwhile was applied once the daemon went on,
// long after. Now the request's time-out gives the lost-connection banner,
// and the daemon drops the request whose client has gone.
TEST_F(ConnectionE2E, AStoppedDaemonIsNoticedAndAMutePressedMeanwhileIsNotAppliedLater) {
  ASSERT_TRUE(waitFor([] { return state->isConnected(); }, 30000));
  const auto pid = stack->supervised_daemon_pid();
  ASSERT_TRUE(pid.has_value());
  ASSERT_FALSE(state->masterMute());
  // A reply first: a connection the daemon has not yet spoken on would be
  // given up for its silence, not for the request's time-out.
  std::optional<bool> before;
  settleMute(before);
  ASSERT_TRUE(waitFor([&] { return before.has_value(); }, 10000));
  ASSERT_FALSE(*before);

  ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
  // A stop takes effect thread by thread after kill() returns: a daemon
  // thread that still ran could take the mute and apply it before it
  // stopped (seen once in 16 runs), which is not the case under test.
  ASSERT_TRUE(waitFor([&] { return everyThreadStopped(*pid); }, 10000));
  QElapsedTimer clock;
  clock.start();
  state->volume().setMasterMute(true);
  // The banner's words tell the request's time-out from the heartbeat's
  // (25 s), so the wait itself can be as long as a busy machine needs.
  const bool noticed = waitFor([] { return !state->isConnected(); }, 20000);
  const auto seen = clock.elapsed();
  const QString banner = state->connectionIssue();
  const std::size_t logged_before = stack->daemon_log().size();
  ::kill(*pid, SIGCONT);
  ASSERT_TRUE(noticed) << "no lost-connection banner within 20 s";
  std::cout << "[ FIGURE   ] SIGSTOP to the lost-connection banner: " << seen << " ms\n";
  EXPECT_EQ(banner, "Kestrella's daemon is not responding (no reply within 5 s)");

  ASSERT_TRUE(waitFor([] { return state->isConnected(); }, 30000));
  // The resumed daemon ends the abandoned connection either way: it reads
  // the request and drops it, or a push that was due while it was stopped
  // goes first and finds the client gone.
  const auto resumed_log = [&] { return stack->daemon_log().substr(logged_before); };
  ASSERT_TRUE(waitFor(
      [&] {
        const auto log = resumed_log();
        return log.find("Dropping a request whose client has closed the connection") != std::string::npos ||
               log.find("client error: Broken pipe") != std::string::npos;
      },
      10000))
      << resumed_log();
  std::optional<bool> mute;
  settleMute(mute);
  ASSERT_TRUE(waitFor([&] { return mute.has_value(); }, 10000));
  EXPECT_FALSE(*mute) << "the mute pressed while the daemon was stopped was applied; the daemon since:\n"
                      << resumed_log() << "\nthe interface:\n"
                      << log->lines().mid(std::max<qsizetype>(0, log->lines().size() - 80)).join('\n').toStdString();
  EXPECT_FALSE(state->masterMute());

  // Pressed again, it applies (the daemon's ok reply sets the state).
  state->volume().setMasterMute(true);
  ASSERT_TRUE(waitFor([] { return state->masterMute(); }, 10000));
  state->volume().setMasterMute(false);
  ASSERT_TRUE(waitFor([] { return !state->masterMute(); }, 10000));
}

// Fault: a daemon stopped while nothing was asked went unnoticed for ever.
// Its heartbeat comes every 10 s; after 25 s without a word it is lost.
TEST_F(ConnectionE2E, MissingHeartbeatsMarkTheDaemonAsNotResponding) {
  ASSERT_TRUE(waitFor([] { return state->isConnected(); }, 30000));
  const auto pid = stack->supervised_daemon_pid();
  ASSERT_TRUE(pid.has_value());
  ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
  QElapsedTimer clock;
  clock.start();
  const bool noticed = waitFor([] { return !state->isConnected(); }, 45000);
  const auto seen = clock.elapsed();
  const QString banner = state->connectionIssue();
  ::kill(*pid, SIGCONT);
  ASSERT_TRUE(noticed) << "still connected 45 s after the daemon stopped";
  std::cout << "[ FIGURE   ] SIGSTOP (no request) to the lost-connection banner: " << seen << " ms\n";
  EXPECT_EQ(banner, "Kestrella's daemon is not responding (nothing heard from it for 25 s)");
  ASSERT_TRUE(waitFor([] { return state->isConnected(); }, 30000));
}

// Fault: every daemon restart emptied the list ("No apps playing") until
// the new daemon's snapshot came. The rows stay, marked, until then.
TEST_F(ConnectionE2E, ARestartKeepsTheRowsMarkedUntilTheNewSnapshot) {
  ASSERT_TRUE(waitFor([] { return state->isConnected(); }, 30000));
  auto& player = startMusic();
  // However the test ends: a player left running is another test's playing
  // app, and a watch left connected would write into this test's locals.
  const auto stopPlayers = qScopeGuard([] { stack->stop_players(); });
  const auto playerPid = static_cast<std::uint32_t>(player.pid());
  auto hasPlayer = [&] {
    for (const auto& entry : state->apps()) {
      if (entry.pid == playerPid && !entry.reconnecting) return true;
    }
    return false;
  };
  ASSERT_TRUE(waitFor([&] { return hasPlayer() && !state->playingApps().isEmpty(); }, 30000));

  bool emptied = false;
  bool markedWhileDown = false;
  // Fault: the new daemon lists the player inactive until the plug-in
  // speaks to it again, and the panel said "No apps playing" meanwhile. The
  // row stays until the daemon has it again (the hold made long enough for
  // a loaded machine; its end is a unit test's).
  bool playingEmptied = false;
  state->appList().setReconnectHold(60s);
  // Until the new daemon's snapshot (which may well list nothing yet).
  auto conn = QObject::connect(state, &KestrellaState::appsChanged, [&] {
    if (state->playingApps().isEmpty()) playingEmptied = true;
    if (state->apps().isEmpty() && !state->isConnected()) emptied = true;
    if (!state->isConnected() && !state->apps().isEmpty()) {
      markedWhileDown =
          std::all_of(state->apps().begin(), state->apps().end(), [](const AppEntry& e) { return e.reconnecting; });
    }
  });
  const auto unwatch = qScopeGuard([&] { QObject::disconnect(conn); });
  const auto pid = stack->supervised_daemon_pid();
  ASSERT_TRUE(pid.has_value());
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(waitFor([] { return !state->isConnected(); }, 15000));
  EXPECT_FALSE(state->apps().isEmpty());
  for (const auto& entry : state->apps()) {
    EXPECT_TRUE(entry.reconnecting);
    EXPECT_EQ(entry.status()->kind, AppStatus::Kind::reconnecting);
  }
  ASSERT_TRUE(waitFor([] { return state->isConnected(); }, 60000));
  ASSERT_TRUE(waitFor(hasPlayer, 30000));
  QObject::disconnect(conn);
  EXPECT_FALSE(emptied) << "the list went empty during the restart";
  EXPECT_FALSE(playingEmptied) << "the panel said \"No apps playing\" while the player played on";
  state->appList().setReconnectHold(5s);
  EXPECT_TRUE(markedWhileDown);
  for (const auto& entry : state->apps()) EXPECT_FALSE(entry.reconnecting) << entry.pid;
}

// Fault: the interface took any process on the socket for its daemon. A
// socket bound by another user is refused, and the panel says whose it is.
TEST_F(ConnectionE2E, ADaemonSocketOfAnotherUserIsRefusedWithItsUid) {
  const fs::path dir = stack->root() / "shared";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  const fs::path path = dir / "kestrella.sock";
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  std::thread fake([&] {
    kestrella_testing::as_other_user([&] {
      ::close(stop[1]);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) return 1;
      ::chmod(path.c_str(), 0777);
      // A full state snapshot with three apps, as the fake of the report.
      const std::string snapshot =
          R"({"notification":"full_state_snapshot","apps":[],"device_state":{"current_device":null,"devices":[],)"
          R"("sequence":0,"reason":"connect"},"master_volume":1.0,"master_mute":false,"is_kestrella_default":true,)"
          R"("auto_manage_enabled":true,"daemon_version":"0","daemon_build_sha":"x","sequence":0})"
          "\n";
      std::vector<int> peers;
      for (;;) {
        pollfd waits[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
        if (::poll(waits, 2, 60000) <= 0 || waits[1].revents != 0) break;
        const int peer = ::accept(fd, nullptr, nullptr);
        if (peer < 0) continue;
        // The interface may have hung up already: no SIGPIPE for the fake.
        [[maybe_unused]] auto n = ::send(peer, snapshot.data(), snapshot.size(), MSG_NOSIGNAL);
        peers.push_back(peer);
      }
      ::unlink(path.c_str());
      return 0;
    });
  });
  ASSERT_TRUE(waitFor([&] { return fs::exists(path); }, 10000));

  const std::vector<std::string> env = probeEnvironment(stack->env());
  const auto result = kestrella_e2e::run({KESTRELLA_UI_PROBE, "--state", "--socket", path.string(), "--seconds", "4"},
                                         env, stack->root() / "out", 60s);
  ::close(stop[1]);
  fake.join();
  ::close(stop[0]);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.find("isConnected true"), std::string::npos) << result.out;
  const std::string refusal = "Refusing daemon at " + path.string() + ": the socket is held by uid 65534 (pid ";
  EXPECT_NE(result.out.find("errorMessage Failed to connect: " + refusal), std::string::npos) << result.out;
  // The reconnect cycle keeps the reason in its text.
  EXPECT_NE(result.out.find("errorMessage Reconnecting... (attempt 1/10): " + refusal), std::string::npos)
      << result.out;
  // The panel's connection banner names the uid.
  EXPECT_NE(result.out.find("connectionIssue The daemon socket is held by uid 65534 (pid "), std::string::npos)
      << result.out;
  // Retrying only repeats the refusal: the cycle stops after its first
  // attempt and the banner offers Reconnect.
  EXPECT_EQ(result.out.find("(attempt 2/10)"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("errorMessage Stopped reconnecting: " + refusal), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("reconnectOffered true"), std::string::npos) << result.out;
}

// Fault: a socket file nobody serves, or any file, that another user left
// at the socket path keeps the user's daemon from binding it, and the
// interface retried in vain with a bare "connection refused". The banner
// names the owner of the path and the retrying stops.
TEST_F(ConnectionE2E, AFileOfAnotherUserOnTheSocketPathIsNamedAndNotRetried) {
  const fs::path dir = stack->root() / "shared-files";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
  struct Case {
    const char* name;
    int (*plant)(const char* path);
  };
  const Case cases[] = {
      {"socket nobody serves",
       [](const char* path) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
         const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
         ::close(fd);
         return bound == 0 ? 0 : 1;
       }},
      {"plain file",
       [](const char* path) {
         const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
         if (fd < 0) return 1;
         ::close(fd);
         return 0;
       }},
  };
  const std::vector<std::string> env = probeEnvironment(stack->env());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / (std::to_string(&c - cases) + ".sock");
    ASSERT_EQ(kestrella_testing::as_other_user([&] { return c.plant(path.c_str()); }), 0);
    const auto result = kestrella_e2e::run({KESTRELLA_UI_PROBE, "--state", "--socket", path.string(), "--seconds", "4"},
                                           env, stack->root() / "out", 60s);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.find("isConnected true"), std::string::npos) << result.out;
    const std::string held = "Cannot use the daemon socket " + path.string() +
                             ": it belongs to uid 65534 (nobody), not to uid " + std::to_string(::getuid());
    EXPECT_NE(result.out.find("errorMessage Failed to connect: " + held), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("connectionIssue The daemon socket " + path.string() +
                              " belongs to nobody (uid 65534), not to you"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("(attempt 2/10)"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("errorMessage Stopped reconnecting: " + held), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("reconnectOffered true"), std::string::npos) << result.out;
    struct stat left {};
    ASSERT_EQ(::lstat(path.c_str(), &left), 0) << "their file was removed";
    EXPECT_EQ(left.st_uid, kestrella_testing::kOtherUser);
  }
}

// Fault: a peer sending 15 MB lines kept the interface at 96-98 % of a core
// and logged about 93 warnings a second.
TEST_F(ConnectionE2E, AFloodOfHugeLinesCostsLittleAndLogsLittle) {
  QTemporaryDir dir;
  const std::string path = dir.filePath(QStringLiteral("flood.sock")).toStdString();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> connections{0};
  // Each connection gets 15 MB lines for as long as it reads them.
  std::thread flood([&] {
    const std::string line = std::string(15 * 1024 * 1024, 'f') + "\n";
    std::vector<std::thread> writers;
    while (!stop) {
      pollfd wait{listener, POLLIN, 0};
      if (::poll(&wait, 1, 100) <= 0) continue;
      const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      ++connections;
      writers.emplace_back([&, peer] {
        while (!stop) {
          std::size_t done = 0;
          while (done < line.size() && !stop) {
            const auto n = ::send(peer, line.data() + done, line.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
          }
          if (done < line.size()) break;
        }
        ::close(peer);
      });
    }
    for (auto& writer : writers) writer.join();
  });

  const std::vector<std::string> env = probeEnvironment(stack->env());
  Process probe = Process::spawn({KESTRELLA_UI_PROBE, "--state", "--socket", path, "--seconds", "14"}, env,
                                 stack->root() / "out/flood.out", stack->root() / "out/flood.err");
  ASSERT_TRUE(waitFor([&] { return connections > 0; }, 10000));
  auto cpuTicks = [&] {
    std::ifstream in("/proc/" + std::to_string(probe.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) stime = std::stoll(field);
    }
    return utime + stime;
  };
  const long long before = cpuTicks();
  QElapsedTimer clock;
  clock.start();
  QTest::qWait(10000);
  const long long used = cpuTicks() - before;
  const double share = static_cast<double>(used) / static_cast<double>(::sysconf(_SC_CLK_TCK)) /
                       (static_cast<double>(clock.elapsed()) / 1000.0);
  const auto status = probe.wait(30s);
  stop = true;
  flood.join();
  ::close(listener);
  ASSERT_TRUE(status.has_value());
  const std::string out = kestrella_e2e::read_file(stack->root() / "out/flood.out");
  const auto lines = std::count(out.begin(), out.end(), '\n');
  std::cout << "[ FIGURE   ] interface CPU under a 15 MB-line flood: " << share * 100.0 << " % of a core over 10 s, "
            << lines << " output lines, " << connections << " connections\n";
  // A loose guard only: the figure that counts (under 10 % of a core) is
  // the release build's, in bench/ (BM_UiFloodOfLongLines). The sanitizer
  // build pays several times over for the 15 MB each connection reads
  // before it is dropped, and more again on a busy machine (22 % was seen
  // with two cores shared by a dozen jobs); the unmended client held a
  // whole core, so half of one still tells the two apart.
  EXPECT_LT(share, 0.50);
  EXPECT_LT(lines, 100) << out.substr(0, 4000);
}

// A socket connected to the daemon, or -1.
int connectTo(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Fault: another client sending 10,000 "set"/s for a pid nobody lists made
// the interface fall behind, get "all_settings_reset" and clear its list
// again and again: the panel flashed "No apps playing", and the interface
// logged two lines per push.
TEST_F(ConnectionE2E, AFloodOfSetsNeverEmptiesThePanel) {
  ASSERT_TRUE(waitFor([] { return state->isConnected(); }, 30000));
  auto& player = startMusic();
  const auto stopPlayers = qScopeGuard([] { stack->stop_players(); });
  const auto playerPid = static_cast<std::uint32_t>(player.pid());
  AppListModel* playing = state->playingAppsModel();
  // This test's own player, not a row that an earlier test's player left
  // and that rightly goes once that player has ended.
  ASSERT_TRUE(waitFor(
      [&] {
        const auto apps = state->playingApps();
        return !state->isResyncing() &&
               std::any_of(apps.begin(), apps.end(), [&](const AppEntry& e) { return e.pid == playerPid; });
      },
      30000))
      << "the player's row is not shown as playing; the daemon's log:\n"
      << stack->daemon_log();

  bool emptied = false;
  auto watch = [&] {
    if (playing->count() == 0) emptied = true;
  };
  const auto watches = {
      QObject::connect(playing, &QAbstractItemModel::rowsRemoved, watch),
      QObject::connect(playing, &QAbstractItemModel::modelReset, watch),
      QObject::connect(state, &KestrellaState::appsChanged, watch),
  };
  auto unwatch = [&] {
    for (const auto& c : watches) QObject::disconnect(c);
  };
  // Also when an assertion below ends the test early: the watch reads this
  // test's locals, and the next test's signals would call it.
  const auto unwatchAtExit = qScopeGuard(unwatch);
  log->clear();
  // The plug-in hears of every set and of the reset too (through the
  // daemon's link); its log must not grow with them.
  auto pluginLog = [] {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(stack->log_dir())) {
      if (entry.path().filename().string().starts_with("driver.")) text += kestrella_e2e::read_file(entry.path());
    }
    return text;
  };
  const auto pluginLogBefore = pluginLog().size();

  // Up to 10,000 requests a second from four clients, each 25 every 10 ms,
  // for 5 s (as many as the daemon takes meanwhile), for a pid that no process has (above the kernel's largest), each
  // with another gain; halfway through one of them resets every gain, and
  // all interfaces re-read the list (as one that falls behind must).
  constexpr int kClients = 4;
  std::atomic<long> sent{0};
  std::atomic<long> answered{0};
  std::atomic<bool> stop{false};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  std::vector<int> clients;
  QElapsedTimer clock;
  clock.start();
  for (int c = 0; c < kClients; ++c) {
    const int fd = connectTo(stack->socket());
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    // Replies are read and dropped, so the daemon never waits on a client.
    threads.emplace_back([&stop, &answered, fd] {
      char buffer[65536];
      while (!stop) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 100) <= 0) continue;
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answered += std::count(buffer, buffer + n, '\n');
      }
    });
    threads.emplace_back([&sent, &stop, &finished, fd] {
      const auto start = std::chrono::steady_clock::now();
      auto next = start;
      while (!stop && std::chrono::steady_clock::now() - start < 5s) {
        std::string lines;
        for (int i = 0; i < 25; ++i) {
          const long n = sent++;
          lines += R"({"command":"set","pid":4999999,"gain":)" + std::to_string(0.5 + (n % 100) / 100.0) + "}\n";
        }
        for (std::size_t done = 0; done < lines.size();) {
          const auto n = ::send(fd, lines.data() + done, lines.size() - done, MSG_NOSIGNAL);
          if (n <= 0) {
            ++finished;
            return;
          }
          done += static_cast<std::size_t>(n);
        }
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
      ++finished;
    });
  }
  // The reset comes on a connection of its own, so it is not queued behind
  // the flood's requests.
  auto resetter = kestrella_e2e::LineClient::connect(stack->socket());
  ASSERT_TRUE(resetter.has_value()) << resetter.error();
  waitFor([&] { return clock.elapsed() > 2500; }, 10000);
  std::optional<kestrella_e2e::Json> resetReply;
  std::thread resetting([&] { resetReply = resetter->request({{"command", "resetkestrellas"}}, 30s); });
  // The interface runs meanwhile, until every sender has finished.
  waitFor([&] { return finished == kClients; }, 60000);
  const auto floodMs = clock.elapsed();
  stop = true;
  // A sender still in send() (the daemon waiting to write its replies) is
  // woken by the sockets' end.
  for (const int fd : clients) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : threads) t.join();
  resetting.join();
  for (const int fd : clients) ::close(fd);
  ASSERT_TRUE(resetReply && resetReply->value("status", "") == "ok") << (resetReply ? resetReply->dump() : "none");
  // Until the reset has reached the interface and its re-read has ended.
  EXPECT_TRUE(waitFor([] { return !log->lines().filter("due to all_settings_reset").isEmpty(); }, 30000))
      << log->lines().filter(QRegularExpression("^(INFO|WARN|ERROR)")).join('\n').toStdString();
  EXPECT_TRUE(waitFor([] { return !state->isResyncing(); }, 15000));
  unwatch();

  const QStringList lines = log->lines();
  const auto info = std::count_if(lines.begin(), lines.end(), [](const QString& l) { return !l.startsWith("DEBUG"); });
  std::cout << "[ FIGURE   ] a flood of " << sent << " sets (" << answered << " answered) in " << floodMs
            << " ms: " << info << " interface lines above debug, " << lines.filter("all_settings_reset").size()
            << " resets\n";
  EXPECT_FALSE(emptied) << "the playing list went empty during the flood; the daemon's log:\n" << stack->daemon_log();
  EXPECT_GT(playing->count(), 0);
  EXPECT_TRUE(state->isConnected());
  // A few lines (a reset's, a heartbeat's), never one per push.
  EXPECT_LT(info, 100) << lines.mid(0, 20).join('\n').toStdString();
  // The plug-in logs at debug. Of the pushes and resets it gets, that is
  // a count line of each kind in ten seconds at most, not a line per
  // hundred pushes and two per reset (about 17 KB a second).
  const std::string pluginLines = pluginLog().substr(pluginLogBefore);
  auto countOf = [&](std::string_view text) {
    long n = 0;
    for (auto at = pluginLines.find(text); at != std::string::npos; at = pluginLines.find(text, at + 1)) ++n;
    return n;
  };
  const long allowed = clock.elapsed() / 10000 + 2;
  std::cout << "[ FIGURE   ] the plug-in's log grew by " << pluginLines.size() << " bytes during the flood\n";
  EXPECT_LE(countOf("kestrella_diagnostics::ipc: DIAG-IPC: RECV"), allowed) << pluginLines;
  EXPECT_LE(countOf("kestrella_diagnostics::ipc: DIAG-IPC: SENT"), allowed) << pluginLines;
  EXPECT_LE(countOf("Driver IPC: All settings reset"), allowed) << pluginLines;
  EXPECT_LE(countOf("Driver IPC: Settings cache refreshed after reset"), allowed) << pluginLines;
  EXPECT_EQ(countOf("Driver IPC: Settings already requested"), 0) << pluginLines;
  EXPECT_EQ(countOf("Driver IPC: Requested all settings after reset"), 0) << pluginLines;
  // What the plug-in writes at its default level (above debug) over the
  // whole flood, whatever line it is: a few count lines, and on a loaded
  // machine a reconnection or two, never a share of the pushes (about
  // 17 KB a second, 170 KB in ten seconds).
  std::size_t defaultLevelBytes = 0;
  {
    std::istringstream in(pluginLines);
    for (std::string line; std::getline(in, line);) {
      const auto level = line.find_first_not_of(' ', line.find(' '));
      if (level == std::string::npos || line.compare(level, 5, "DEBUG") == 0 || line.compare(level, 5, "TRACE") == 0) {
        continue;
      }
      defaultLevelBytes += line.size() + 1;
    }
  }
  std::cout << "[ FIGURE   ] of which " << defaultLevelBytes << " bytes at the plug-in's default level\n";
  EXPECT_LE(defaultLevelBytes, static_cast<std::size_t>(allowed) * 4096) << pluginLines;
}

// Fault: with the daemon at its connection cap the interface's connection
// was accepted and closed; the interface logged "Auto-reconnect
// successful!", then took the daemon for hung and restarted it (a
// kickstart), dropping every other client each time. A daemon that closes
// unread is busy: wait, retry, say so, never restart it.
TEST_F(ConnectionE2E, AFullDaemonIsWaitedForNeverRestarted) {
  ASSERT_TRUE(waitFor([] { return state->isConnected(); }, 30000));
  const auto daemon = stack->supervised_daemon_pid();
  ASSERT_TRUE(daemon.has_value());
  // The interface goes, and another client takes every slot meanwhile.
  connection().disconnect();
  std::vector<int> hog;
  auto turnedAway = [&] {
    char byte;
    for (const int fd : hog) {
      if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return true;
    }
    return false;
  };
  while (hog.size() < 40) {
    const int fd = connectTo(stack->socket());
    ASSERT_GE(fd, 0);
    hog.push_back(fd);
  }
  ASSERT_TRUE(waitFor(turnedAway, 10000)) << "the daemon took 40 connections";
  log->clear();
  std::vector<int> attempts;
  auto counting = QObject::connect(&connection(), &state::ConnectionManager::reconnectAttemptStarted,
                                   [&](int n) { attempts.push_back(n); });
  const auto uncount = qScopeGuard([&] { QObject::disconnect(counting); });
  // What a lost connection starts.
  connection().scheduleReconnect();
  ASSERT_TRUE(waitFor(
      [&] { return attempts.size() >= 3 || logHas("WARN Service loaded but not responding, attempting kickstart..."); },
      30000))
      << attempts.size();
  ASSERT_TRUE(
      waitFor([] { return state->connectionIssue() == "Kestrella's daemon is busy (too many connections)"; }, 10000))
      << state->connectionIssue().toStdString();
  EXPECT_FALSE(logHas("WARN Service loaded but not responding, attempting kickstart..."));
  EXPECT_FALSE(logHas("INFO Auto-reconnect successful!"));
  EXPECT_EQ(stack->supervised_daemon_pid(), daemon);

  // The slots come free: the next attempt gets in.
  for (const int fd : hog) ::close(fd);
  ASSERT_TRUE(waitFor([] { return state->isConnected() && logHas("INFO Auto-reconnect successful!"); }, 40000));
  QObject::disconnect(counting);
  EXPECT_EQ(stack->supervised_daemon_pid(), daemon) << "the interface restarted a daemon that was only full";
  EXPECT_FALSE(logHas("WARN Service loaded but not responding, attempting kickstart..."));
  EXPECT_TRUE(state->connectionIssue().isEmpty()) << state->connectionIssue().toStdString();
}

// Fault: a daemon killed again and again (its supervisor restarting it each
// time) was restarted by the interface too, about one kill in four: each a
// clean stop that hands every app's sound to the real device unprocessed.
// A refused connection and a daemon that started a moment ago are waited
// for, never restarted. Thirty kills, each after a set (a save under way)
// and 0 to 1 s apart, while the interface keeps trying: it neither restarts
// the daemon nor spends its attempts and gives up.
TEST_F(ConnectionE2E, ADaemonKilledAgainAndAgainIsNeverRestartedByTheInterface) {
  ASSERT_TRUE(waitFor([] { return state->isConnected(); }, 30000));
  auto& player = startMusic();
  const auto stopPlayers = qScopeGuard([] { stack->stop_players(); });
  const auto music = static_cast<std::uint32_t>(player.pid());
  log->clear();
  constexpr int kKills = 30;
  QElapsedTimer clock;
  clock.start();
  std::optional<pid_t> last;
  int kills = 0;
  int setsAnswered = 0;
  while (kills < kKills && clock.elapsed() < 180000) {
    const auto pid = stack->supervised_daemon_pid();
    if (!pid || pid == last) {
      QTest::qWait(50);
      continue;
    }
    // A set on a connection of its own, off this thread: the interface's
    // event loop runs meanwhile. It may find the new daemon not yet
    // listening; the kill comes all the same.
    const float gain = kills % 2 == 0 ? 0.6f : 0.9f;
    auto set = std::async(std::launch::async, [gain, music] {
      auto client = kestrella_e2e::LineClient::connect(stack->socket(), 1s);
      if (!client) return false;
      using Request = kestrella_client_protocol::Request;
      const Request request{Request::Set{.pid = music, .gain = gain, .mute = {}, .pinned = {}, .ignored = {}}};
      const auto reply = client->command(request, 1s);
      return reply && reply->value("status", std::string()) == "ok";
    });
    waitFor([&] { return set.wait_for(0s) == std::future_status::ready; }, 10000);
    if (set.get()) ++setsAnswered;
    // 0 to 1 s, in an order that does not repeat early.
    QTest::qWait((kills * 7 % 11) * 100);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    last = pid;
    ++kills;
  }
  ASSERT_EQ(kills, kKills);
  const auto killing = clock.elapsed();
  ASSERT_TRUE(waitFor([] { return state->isConnected(); }, 60000));
  const QStringList lines = log->lines();
  std::cout << "[ FIGURE   ] " << kKills << " kills in " << killing << " ms (" << setsAnswered
            << " sets answered before them): " << lines.filter(QStringLiteral("INFO Auto-reconnect attempt")).size()
            << " reconnect attempts, " << lines.filter(QStringLiteral("INFO Not restarting the daemon")).size()
            << " restarts declined, "
            << lines.filter(QStringLiteral("WARN Service loaded but not responding, attempting kickstart...")).size()
            << " kickstarts\n";
  EXPECT_TRUE(lines.filter(QStringLiteral("attempting kickstart")).isEmpty())
      << lines.filter(QRegularExpression("^(INFO|WARN|ERROR)")).join('\n').toStdString();
  EXPECT_TRUE(lines.filter(QStringLiteral("Daemon process restarted via kickstart")).isEmpty());
  EXPECT_FALSE(state->reconnectOffered()) << state->errorMessage().toStdString();
  EXPECT_GT(setsAnswered, 0) << "no set reached any of the daemons";
}

// Fault: another client that held every connection of a restarted daemon
// for longer than the interface's ten attempts made it give up: the rows
// vanished, the panel said "No apps playing" while apps played, and it
// stayed so after the daemon had room, until Reconnect was pressed. A busy
// daemon spends no attempt: the rows stay, marked, and the interface is
// back within a busy wait of the release. The hold lasts until the
// interface, with its real budget of ten attempts and its real waits, has
// tried more often than the budget allows and its busy wait has stopped
// growing: from then on every period of a longer hold (150 s) is the same
// as the last, so the rows, the banner and the release are as they would
// be after it.
TEST_F(ConnectionE2E, ADaemonHeldFullPastTheAttemptBudgetKeepsTheRowsAndIsJoinedOnRelease) {
  ASSERT_TRUE(waitFor([] { return state->isConnected(); }, 30000));
  StateFixture second;
  ConnectionOptions options;
  options.watchPower = false;
  KestrellaState panel(second.preferences, options);
  ASSERT_EQ(panel.connection().maxReconnectAttempts(), 10);
  panel.connection().connect();
  ASSERT_TRUE(waitFor([&] { return panel.isConnected(); }, 20000));
  ASSERT_TRUE(waitFor([] { return pluginRegisteredWithTheCurrentDaemon(); }, 90000)) << stack->driver_log();
  startMusic();
  AppListModel* playing = panel.playingAppsModel();
  ASSERT_TRUE(waitFor([&] { return playing->count() > 0; }, 30000));
  const auto stopPlayers = qScopeGuard([] { stack->stop_players(); });
  bool emptied = false;
  const auto watch = QObject::connect(&panel, &KestrellaState::appsChanged, [&] {
    if (panel.apps().isEmpty()) emptied = true;
  });
  const auto unwatch = qScopeGuard([&] { QObject::disconnect(watch); });

  // The daemon restarts, and another client takes every slot of the new
  // one before the interfaces are back: this thread fills it while their
  // event loop waits.
  const auto daemon = stack->supervised_daemon_pid();
  ASSERT_TRUE(daemon.has_value());
  log->clear();
  // When each of this interface's tries began, from the kill on.
  QElapsedTimer held;
  held.start();
  std::vector<qint64> tries;
  const auto counting = QObject::connect(&panel.connection(), &state::ConnectionManager::reconnectAttemptStarted,
                                         [&](int) { tries.push_back(held.elapsed()); });
  const auto uncount = qScopeGuard([&] { QObject::disconnect(counting); });
  ASSERT_EQ(::kill(*daemon, SIGKILL), 0);
  std::vector<int> hog;
  const auto closeHog = qScopeGuard([&] {
    for (const int fd : hog) ::close(fd);
  });
  // One connection's fate: the daemon's snapshot (taken), or its close
  // before a word (turned away), within a few seconds.
  auto fate = [](int fd) {
    for (int i = 0; i < 250; ++i) {
      pollfd wait{fd, POLLIN, 0};
      ::poll(&wait, 1, 20);
      char byte;
      const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return 1;
      if (n == 0) return 0;
    }
    return -1;
  };
  // Connections one by one until three in a row are turned away: every
  // slot is taken.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int turnedAwayInARow = 0;
  while (turnedAwayInARow < 3 && std::chrono::steady_clock::now() < deadline) {
    const int fd = connectTo(stack->socket());
    if (fd < 0) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    if (fate(fd) == 0) {
      ::close(fd);
      ++turnedAwayInARow;
      continue;
    }
    turnedAwayInARow = 0;
    hog.push_back(fd);
  }
  ASSERT_EQ(turnedAwayInARow, 3) << "the new daemon took " << hog.size() << " connections";
  std::cout << "[ FIGURE   ] the new daemon holds " << hog.size() << " other connections\n";

  // Held past the budget's worth of this interface's tries (the suite's
  // own interface tries too), the wait between them at its longest.
  const auto limit = ConnectionOptions{}.busyRetryLimit.count();
  auto budgetOutlasted = [&] {
    return static_cast<int>(tries.size()) > panel.connection().maxReconnectAttempts() + 1 &&
           tries.back() - tries[tries.size() - 2] >= limit;
  };
  waitFor([&] { return emptied || panel.reconnectOffered() || budgetOutlasted(); }, 120000);
  std::cout << "[ FIGURE   ] held " << held.elapsed() << " ms past the kill: " << tries.size() << " tries, the last "
            << (tries.size() > 1 ? tries.back() - tries[tries.size() - 2] : -1)
            << " ms after the one before, the count at " << panel.connection().reconnectAttempts() << "\n";
  EXPECT_FALSE(emptied) << "the rows vanished while the daemon was full";
  EXPECT_FALSE(panel.reconnectOffered()) << panel.errorMessage().toStdString();
  EXPECT_FALSE(panel.isConnected());
  ASSERT_GT(playing->count(), 0);
  EXPECT_TRUE(panel.apps().front().reconnecting);
  EXPECT_EQ(panel.connectionIssue(), "Kestrella's daemon is busy (too many connections)");
  EXPECT_TRUE(budgetOutlasted()) << tries.size() << " tries";
  EXPECT_LT(panel.connection().reconnectAttempts(), panel.connection().maxReconnectAttempts());

  // Room frees: connected with no Reconnect pressed, by the next try (a
  // try under way at the release may still be turned away) and with no
  // back-off of a failed attempt in between.
  const auto busyLine = QStringLiteral("Daemon is busy (too many connections), trying again in");
  const auto busyBefore = log->lines().filter(busyLine).size();
  const auto failedBefore = log->lines().filter(QStringLiteral("Auto-reconnect failed")).size();
  for (const int fd : hog) ::close(fd);
  hog.clear();
  QElapsedTimer release;
  release.start();
  ASSERT_TRUE(waitFor(
      [&] { return panel.isConnected() && !panel.apps().isEmpty() && !panel.apps().front().reconnecting; }, 30000));
  std::cout << "[ FIGURE   ] release to connected: " << release.elapsed() << " ms\n";
  EXPECT_LE(log->lines().filter(busyLine).size(), busyBefore + 2) << "one try under way per interface";
  EXPECT_EQ(log->lines().filter(QStringLiteral("Auto-reconnect failed")).size(), failedBefore);
  EXPECT_FALSE(emptied);
  EXPECT_TRUE(panel.connectionIssue().isEmpty()) << panel.connectionIssue().toStdString();
  EXPECT_FALSE(log->lines().filter(QStringLiteral("attempting kickstart")).size() > 0);
  ASSERT_TRUE(waitFor([] { return state->isConnected(); }, 30000));
}

// Last: the LaunchAgent gone, a bootout cannot be repaired.
TEST_F(ConnectionE2E, AMissingLaunchAgentEndsTheCycle) {
  ASSERT_TRUE(waitFor([] { return state->isConnected(); }, 30000));
  const std::string agent = kestrella_e2e::read_file(stack->launch_agent());
  fs::remove(stack->launch_agent());
  log->clear();
  ASSERT_EQ(launchctl({"bootout", target()}).status, 0);
  ASSERT_TRUE(
      waitFor([] { return state->errorMessage() == "Installation incomplete. Please reinstall Kestrella."; }, 20000));
  EXPECT_TRUE(logHas("ERROR Cannot recover: LaunchAgent plist missing"));
  const int attempts = connection().reconnectAttempts();
  QTest::qWait(3000);
  EXPECT_EQ(connection().reconnectAttempts(), attempts) << "no later attempt";
  EXPECT_FALSE(state->isConnected());
  // The banner offers Reconnect.
  EXPECT_TRUE(state->reconnectOffered());

  // Fault: once given up, the panel never reconnected to a daemon that was
  // back. Showing the panel (or a second launch) starts a fresh cycle.
  { std::ofstream(stack->launch_agent()) << agent; }
  ASSERT_EQ(launchctl({"bootstrap", "gui/" + std::to_string(::getuid()), stack->launch_agent().string()}).status, 0);
  ASSERT_TRUE(waitFor([] { return stack->supervised_daemon_pid().has_value(); }, 20000));
  connection().reconnectIfGivenUp();
  ASSERT_TRUE(waitFor([] { return state->isConnected(); }, 30000));
  EXPECT_FALSE(state->reconnectOffered());
  EXPECT_TRUE(state->errorMessage().isEmpty()) << state->errorMessage().toStdString();
}

}  // namespace

// Service control over scripted launchctl output and a fake /proc: the
// status texts, the pid parsing and the signals it may send, the duplicate
// clean-up, the bootstrap fallbacks and the socket file checks.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QSignalSpy>

#include <signal.h>

#include <cerrno>

#include "kestrella_ui/state/kestrella_state.hpp"
#include "manager_support.hpp"
#include "support.hpp"

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;

// A state whose connection uses the scripted tools and recorded signals.
struct ServiceFixture {
  PrivateTree tree;
  ScriptedTools tools;
  RecordedSignals recorded;
  std::shared_ptr<ManualTimerSource> timers = std::make_shared<ManualTimerSource>();
  QTemporaryDir prefsDir;
  // Members are initialised in the order they are declared: login takes its path from prefsDir,
  // and preferences takes both, so these three must keep this order.
  std::shared_ptr<CountingLoginItem> login =
      std::make_shared<CountingLoginItem>(prefsDir.filePath(QStringLiteral("autostart/k.desktop")));
  PreferencesManager preferences{prefsDir.filePath(QStringLiteral("Kestrella.conf")), login};
  // Declared last, so it is destroyed first, while the tools, the signal recorder and the
  // preferences it was built from still exist.
  std::unique_ptr<KestrellaState> state;

  // The state is built in the body because its options have to be filled in first. They replace
  // the timers, the tool runner, the signal sender, the /proc root and the socket path, so no test
  // using this fixture launches a tool or signals a process through them.
  ServiceFixture() {
    state::ConnectionManager::Options options;
    options.timers = timers;
    options.runTool = tools.runner();
    options.sendSignal = recorded.sender();
    options.procRoot = tree.procRoot();
    options.socketPath = tree.refusingSocket();
    options.watchPower = false;
    state = std::make_unique<KestrellaState>(preferences, std::move(options));
  }
  state::ConnectionManager& connection() { return state->connection(); }
};

// The exit status is looked at before the text: 5 with "state = running" still gives "Not loaded".
// With status 0, a state that is neither running nor waiting, or no output at all, gives "Loaded
// but not running". The table calls the text function directly, and the second half sends the same
// kind of answers through the manager.
TEST(ServiceControl, StatusTextsFromLaunchctlPrint) {
  struct Case {
    int status;
    QString output;
    QString expected;
  };
  const Case cases[] = {
      {0, "gui/501/io.kestrella.daemon = {\n\tstate = running\n\tpid = 812\n}", "Running"},
      {113, "Could not find service", "Not loaded"},
      {5, "state = running", "Not loaded"},  // a failed print is never read
      {0, "\tstate = waiting\n", "Waiting"},
      {0, "\tstate = spawn scheduled\n", "Loaded but not running"},
      {0, "", "Loaded but not running"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serviceStatusText(c.status, c.output), c.expected) << c.output.toStdString();
  }
  // Through the manager, with the tool's own answers.
  ServiceFixture f;
  // The two answers are used up in order, one for each print command, so the first request sees
  // the waiting service and the second a tool that could not be started.
  f.tools.answer("print", {ScriptedTools::exit(0, "state = waiting"), ScriptedTools::notStarted()});
  std::vector<QString> seen;
  f.connection().daemonServiceStatus([&](QString s) { seen.push_back(s); });
  f.connection().daemonServiceStatus([&](QString s) { seen.push_back(s); });
  // Both answers have to be in before seen is indexed, and ASSERT leaves the test if they are not.
  ASSERT_TRUE(waitFor([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[0], "Waiting");
  // A tool that did not start has no exit status to interpret, so its start error is shown behind
  // "Error: ".
  EXPECT_EQ(seen[1], "Error: execve: No such file or directory");
  EXPECT_EQ(f.tools.commands[0].program, launchctlPath());
  EXPECT_EQ(f.tools.commands[0].arguments, (QStringList{"print", serviceTarget()}));
}

// The parser takes one line, cuts it after its last "=", trims the rest and wants all of that to
// be a number. For "\tpid =  \t+42\t" the rest is "+42", which gives 42, while "12abc" is refused
// outright and not read as 12. The limit is that of a signed 32-bit integer: 2147483647 passes and
// one more does not.
TEST(ServiceControl, PidParsing) {
  struct Case {
    QString output;
    std::optional<std::int32_t> pid;
  };
  const Case cases[] = {
      {"state = running\n\tpid = 4711\n", 4711},
      {"\tpid =  \t+42\t\n\tpid = 7\n", 42},  // the first line holding "pid = "
      {"parent pid = 12 = 13\n", 13},         // the text after the last "="
      {"pid = 2147483647", 2147483647},
      {"pid = 2147483648", std::nullopt},  // overflow
      {"pid = 12abc", std::nullopt},
      {"pid = ", std::nullopt},
      {"pid = -", std::nullopt},
      {"no such line", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLaunchctlPid(c.output), c.pid) << c.output.toStdString();

  // Here each line must be one whole number, and a bad line is skipped without ending the parse:
  // the empty line, "x", the value beyond 32 bits and "5 6" drop out, leaving 12, -3 and 4.
  // Negative numbers are kept, so a caller that wants to signal these pids has to check their
  // range itself.
  EXPECT_EQ(parsePidLines(" 12\n\n\tx\n-3 \n+4\n99999999999\n5 6\n"), (std::vector<std::int32_t>{12, -3, 4}));
  EXPECT_TRUE(parsePidLines("").empty());
}

// The pid comes from the text of launchctl print and must be positive before it is used. A kill on
// -1 would reach every process the user may signal, so that row has to end in an error with
// nothing sent, just as unreadable output does.
TEST(ServiceControl, KillDaemonProcessSignalsOnlyAPidItRead) {
  struct Case {
    ToolResult print;
    std::optional<pid_t> killed;
  };
  const Case cases[] = {
      {ScriptedTools::exit(0, "state = running\n\tpid = 4711\n"), 4711},
      {ScriptedTools::exit(0, "garbage\n"), std::nullopt},
      {ScriptedTools::exit(113, "Could not find service"), std::nullopt},
      {ScriptedTools::exit(0, "pid = 0\n"), std::nullopt},  // 0 would name the process group
      {ScriptedTools::exit(0, "pid = -1\n"), std::nullopt},
  };
  for (const auto& c : cases) {
    // A new fixture for each row keeps the recorded signals and scripted answers of one case out
    // of the next.
    ServiceFixture f;
    LogCapture log;
    f.tools.answer("print", {c.print});
    // The outer optional tells whether the callback has run, the inner one whether it brought an
    // error. A finished call without an error is thus an outer value holding an empty inner one.
    std::optional<std::optional<ServiceError>> result;
    f.connection().killDaemonProcess([&](std::optional<ServiceError> e) { result = e; });
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
    if (c.killed) {
      EXPECT_FALSE(result->has_value());
      EXPECT_EQ(f.recorded.sent, (std::vector<std::pair<pid_t, int>>{{*c.killed, SIGKILL}}));
    } else {
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ((*result)->domain, "ConnectionManager");
      // The code is -1 in each failing row, also where launchctl itself exited with 113: the error
      // is about the missing pid, and the tool's status is not passed on.
      EXPECT_EQ((*result)->code, -1);
      EXPECT_EQ((*result)->description, "Could not find daemon PID in launchctl output");
      EXPECT_TRUE(f.recorded.sent.empty());
      EXPECT_TRUE(log.lines().contains("ERROR Could not parse daemon PID from launchctl output: " + c.print.output));
    }
  }
}

// Each row that must be left out has an earlier start time than 200 and 300, so one let in by
// mistake would appear at the front of the result. Pid 200 started at 50 and pid 300 at 900, hence
// 200 comes first although it was added second.
TEST(ServiceControl, ProcWalkKeepsThisUsersInstalledDaemonsOldestFirst) {
  PrivateTree tree;
  const QString proc = tree.procRoot();
  const std::string installed = installedDaemonPath().toStdString();
  const uid_t me = ::getuid();
  addFakeProcess(proc, {300, me, installed, 'S', 900});
  addFakeProcess(proc, {200, me, installed + " (deleted)", 'S', 50});    // replaced on disk: still it
  addFakeProcess(proc, {210, me, installed, 'Z', 10});                   // zombie
  addFakeProcess(proc, {220, me + 1, installed, 'S', 5});                // another user's daemon
  addFakeProcess(proc, {230, me, "/usr/bin/kestrella-daemon", 'S', 1});  // another path
  // These two only mention the daemon's name in their command line. The match has to be made on
  // the executable, or a tail of the log would count as a daemon.
  addFakeProcess(proc, {240, me, "/usr/bin/tail", 'S', 1, "tail -f kestrella-daemon.log"});
  addFakeProcess(proc, {250, me, "/usr/bin/sleep", 'S', 1, "kestrella-daemon-notes"});
  // Entries of the /proc root that are no process: a name that is not a number, and a number that
  // is not a valid pid.
  std::filesystem::create_directories(proc.toStdString() + "/self");
  std::filesystem::create_directories(proc.toStdString() + "/0");
  EXPECT_EQ(findDaemonProcesses(proc, me, installedDaemonPath()), (std::vector<pid_t>{200, 300}));
  // A /proc root that does not exist gives an empty list, the same as no daemon running.
  EXPECT_TRUE(findDaemonProcesses(tree.path("missing"), me, installedDaemonPath()).empty());
}

// With HOME under a link the installed path goes through it, while the
// kernel names a running executable by its resolved path: the same file
// all the same, found by device and inode (and a replaced one by its
// resolved path); a copy of it elsewhere is not it.
TEST(ServiceControl, ProcWalkFindsTheDaemonWhenHomeIsUnderALink) {
  namespace fs = std::filesystem;
  PrivateTree tree;
  const fs::path real = tree.path("real-home").toStdString();
  const fs::path link = tree.path("home-link").toStdString();
  fs::create_directories(real / "Library/Application Support/Kestrella/bin");
  fs::create_directory_symlink(real, link);
  // The tests after this one in the program see the HOME they started with.
  struct RestoreHome {
    // qgetenv returns an empty array both for an unset variable and for an empty one, so this flag
    // is what tells the destructor whether to set HOME again or to remove it.
    bool had = qEnvironmentVariableIsSet("HOME");
    QByteArray saved = qgetenv("HOME");
    ~RestoreHome() { had ? qputenv("HOME", saved) : qunsetenv("HOME"); }
  } restoreHome;
  qputenv("HOME", QByteArray::fromStdString(link.string()));
  const std::string installed = installedDaemonPath().toStdString();
  // This has to hold before the next line writes to the path: ASSERT stops the test if the
  // installed path does not follow the new HOME, so no file is created outside the private tree.
  ASSERT_TRUE(installed.starts_with(link.string())) << installed;
  // Written through the link, the file also appears under the real directory, as one inode with
  // two paths. The copy made below has the same bytes but an inode of its own.
  std::ofstream(installed) << "daemon";
  const fs::path resolved = real / "Library/Application Support/Kestrella/bin/kestrella-daemon";
  const fs::path copy = tree.path("copy-of-daemon").toStdString();
  fs::copy_file(resolved, copy);

  const QString proc = tree.procRoot();
  const uid_t me = ::getuid();
  addFakeProcess(proc, {300, me, resolved.string(), 'S', 900});
  addFakeProcess(proc, {200, me, resolved.string() + " (deleted)", 'S', 50});
  // The copy has the earliest start time, so it would head the list if contents or file name were
  // enough for a match.
  addFakeProcess(proc, {210, me, copy.string(), 'S', 10});
  EXPECT_EQ(findDaemonProcesses(proc, me, installedDaemonPath()), (std::vector<pid_t>{200, 300}));
}

// With three daemons the first started is kept and the other two are signalled, in the order they
// started. One daemon or none is no duplicate: the call returns false, sends nothing and logs no
// such warning.
TEST(ServiceControl, DuplicatesGetSigtermAllButTheOldest) {
  struct Case {
    std::vector<pid_t> pids;  // started in this order
    std::vector<pid_t> terminated;
    bool found;
  };
  const Case cases[] = {
      {{100, 200, 300}, {200, 300}, true},
      {{100}, {}, false},
      {{}, {}, false},
  };
  for (const auto& c : cases) {
    ServiceFixture f;
    LogCapture log;
    // Start times count up from 10 in the order of the pids, so 100, 200 and 300 get 10, 11 and
    // 12, and 100 is the oldest.
    unsigned long long start = 10;
    for (pid_t pid : c.pids)
      addFakeProcess(f.tree.procRoot(), {pid, ::getuid(), installedDaemonPath().toStdString(), 'S', start++});
    EXPECT_EQ(f.connection().killDuplicateDaemons(), c.found);
    std::vector<pid_t> terminated;
    for (auto [pid, signal] : f.recorded.sent) {
      EXPECT_EQ(signal, SIGTERM);
      terminated.push_back(pid);
    }
    EXPECT_EQ(terminated, c.terminated);
    EXPECT_EQ(
        log.lines().contains(QStringLiteral("WARN Found %1 daemon processes, killing duplicates").arg(c.pids.size())),
        c.found);
  }
}

// The signals are only recorded, so both fake processes are still there at the second count. That
// makes this the case of a daemon that ignores SIGTERM.
TEST(ServiceControl, EnsureSingleDaemonWarnsWhenOneSurvives) {
  ServiceFixture f;
  LogCapture log;
  for (pid_t pid : {100, 200})
    addFakeProcess(f.tree.procRoot(),
                   {pid, ::getuid(), installedDaemonPath().toStdString(), 'S', static_cast<unsigned long long>(pid)});
  bool done = false;
  f.connection().ensureSingleDaemon([&] { done = true; });
  // The callback has to wait for the pause, which gives a signalled process time to exit before
  // the daemons are counted again. The timer source is moved by hand, so no real time passes.
  EXPECT_FALSE(done);
  EXPECT_EQ(f.timers->requested(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)}));
  f.timers->advance(std::chrono::milliseconds(500));
  // Being called back means the clean-up has finished, not that one daemon is left: here it runs
  // although two remain.
  EXPECT_TRUE(done);
  EXPECT_TRUE(log.lines().contains("WARN Still have 2 daemon processes after cleanup"));
  EXPECT_EQ(f.recorded.sent.size(), 1u);  // no second kill
}

// Without the plist no tool is run at all. The older load command is tried only after a bootstrap
// that ran and failed. If launchctl could not be started, load is not tried either, since it would
// need the same program. When load fails too, the error is still bootstrapFailed.
TEST(ServiceControl, BootstrapAndItsFallbacks) {
  struct Case {
    bool plist;
    std::vector<ToolResult> bootstrap;
    std::vector<ToolResult> load;
    QString verbs;
    std::optional<ServiceError::Kind> error;
  };
  const Case cases[] = {
      {false, {}, {}, "", ServiceError::Kind::plistMissing},
      {true, {ScriptedTools::exit(0)}, {}, "bootstrap", std::nullopt},
      {true, {ScriptedTools::exit(5)}, {ScriptedTools::exit(0)}, "bootstrap,load", std::nullopt},
      {true, {ScriptedTools::exit(5)}, {ScriptedTools::exit(2)}, "bootstrap,load", ServiceError::Kind::bootstrapFailed},
      {true, {ScriptedTools::notStarted()}, {}, "bootstrap", ServiceError::Kind::bootstrapFailed},
  };
  for (const auto& c : cases) {
    ServiceFixture f;
    if (c.plist) f.tree.writePlist();
    if (!c.bootstrap.empty()) f.tools.answer("bootstrap", c.bootstrap);
    if (!c.load.empty()) f.tools.answer("load", c.load);
    std::optional<std::optional<ServiceError>> result;
    f.connection().bootstrapDaemonService([&](std::optional<ServiceError> e) { result = e; });
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
    // Comparing the joined verbs checks the order of the commands and also that no further one was
    // run.
    EXPECT_EQ(f.tools.joined(), c.verbs);
    EXPECT_EQ(result->has_value(), c.error.has_value());
    // The line above may fail without ending the test, so both optionals are checked before they
    // are read.
    if (c.error && *result) {
      EXPECT_EQ((*result)->kind, *c.error);
    }
    if (!f.tools.commands.empty()) {
      EXPECT_EQ(f.tools.commands[0].arguments, (QStringList{"bootstrap", serviceDomain(), launchAgentPlistPath()}));
    }
  }
  EXPECT_EQ(ServiceError::plistMissing().description, "LaunchAgent plist not found. Please reinstall Kestrella.");
  EXPECT_EQ(ServiceError::bootstrapFailed().description, "Failed to start daemon service");
}

TEST(ServiceControl, KickstartAndBootoutReportTheToolsStatus) {
  ServiceFixture f;
  f.tools.answer("kickstart", {ScriptedTools::exit(0), ScriptedTools::exit(113), ScriptedTools::notStarted()});
  f.tools.answer("bootout", {ScriptedTools::exit(3)});
  std::vector<std::optional<ServiceError>> results;
  // Results are stored as they arrive, so the indexes below rely on the four answers coming in the
  // order of the calls.
  auto record = [&](std::optional<ServiceError> e) { results.push_back(e); };
  f.connection().kickstartDaemon(record);
  f.connection().kickstartDaemon(record);
  f.connection().kickstartDaemon(record);
  f.connection().stopDaemonService(record);
  ASSERT_TRUE(waitFor([&] { return results.size() == 4; }));
  EXPECT_FALSE(results[0]);
  ASSERT_TRUE(results[1]);
  // A tool that ran and failed passes its exit status on as the error's code. One that never
  // started is told apart by its description, which is the start error itself.
  EXPECT_EQ(results[1]->code, 113);
  EXPECT_EQ(results[1]->description, "launchctl kickstart failed");
  ASSERT_TRUE(results[2]);
  EXPECT_EQ(results[2]->description, "execve: No such file or directory");
  ASSERT_TRUE(results[3]);
  EXPECT_EQ(results[3]->code, 3);
  EXPECT_EQ(results[3]->description, "launchctl bootout failed");
  // The -k flag makes launchctl kill a running instance before starting it again, so this is a
  // restart and not just a start.
  EXPECT_EQ(f.tools.commands[0].arguments, (QStringList{"kickstart", "-k", serviceTarget()}));
}

// The path functions take no argument, yet their results lie inside the tree once it has been
// constructed. Tests that call them therefore need a PrivateTree first.
TEST(ServiceControl, PathsFollowThePrivateTree) {
  PrivateTree tree;
  EXPECT_EQ(launchctlPath(), tree.path("bin/launchctl"));
  EXPECT_EQ(launchAgentPlistPath(), tree.path("home/Library/LaunchAgents/io.kestrella.daemon.plist"));
  EXPECT_EQ(installedDaemonPath(), tree.path("home/Library/Application Support/Kestrella/bin/kestrella-daemon"));
  EXPECT_EQ(serviceTarget(), QStringLiteral("gui/%1/io.kestrella.daemon").arg(::getuid()));
}

TEST(ServiceControl, AnEmptySocketPathIsAMissingFileAndTheConnectFails) {
  const QByteArray old = qgetenv("KESTRELLA_SOCKET_PATH");
  const bool had = qEnvironmentVariableIsSet("KESTRELLA_SOCKET_PATH");
  qputenv("KESTRELLA_SOCKET_PATH", "");
  {
    EXPECT_EQ(daemonSocketFilePath(), "");
    PrivateTree tree;
    QTemporaryDir prefsDir;
    auto login = std::make_shared<CountingLoginItem>(prefsDir.filePath(QStringLiteral("autostart/k.desktop")));
    PreferencesManager preferences{prefsDir.filePath(QStringLiteral("Kestrella.conf")), login};
    ScriptedTools tools;
    // socketPath is left out here, unlike in ServiceFixture, so the connection falls back on its
    // own default, which the client is then expected to report as empty.
    state::ConnectionManager::Options options;
    options.timers = std::make_shared<ManualTimerSource>();
    options.runTool = tools.runner();
    options.procRoot = tree.procRoot();
    options.watchPower = false;
    KestrellaState state(preferences, std::move(options));
    EXPECT_EQ(state.connection().client().socketPath(), "");
    EXPECT_FALSE(state.connection().socketFileExists());
    EXPECT_TRUE(state.connection().removeSocketFile().has_value());
    state.connection().connect();
    // The failure arrives after connect() has returned, so the test waits for the message before
    // it looks at the connection.
    ASSERT_TRUE(waitFor([&] { return state.errorMessage().startsWith("Failed to connect: "); }));
    EXPECT_FALSE(state.isConnected());
  }
  had ? qputenv("KESTRELLA_SOCKET_PATH", old) : qunsetenv("KESTRELLA_SOCKET_PATH");
}

}  // namespace

namespace {

TEST(ServiceControl, TheProcessRunnerReportsStatusOutputAndStartFailures) {
  using namespace kestrella_ui;
  using namespace kestrella_ui::test;
  // The boolean in the command asks for stderr as well: "out" and "err" with their line ends are
  // four characters each, which makes the 8 expected in the first row. A child killed by a signal
  // and one that never started both report status -1, so only started tells them apart.
  struct Case {
    ToolCommand command;
    bool started;
    int status;
    qsizetype outputSize;  // -1: not checked
  };
  const Case cases[] = {
      {{"/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, true}, true, 3, 8},
      // More than a pipe holds: read while the child runs, so it can end.
      {{"/bin/sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' x"}, true}, true, 0, 300000},
      {{"/bin/sh", {"-c", "kill -9 $$"}, false}, true, -1, 0},
      {{"/nonexistent/launchctl", {"print"}, true}, false, -1, 0},
  };
  // One runner serves all the rows and must outlive each command, because destroying it stops
  // whatever it still has running.
  const ToolRunner run = processToolRunner();
  for (const auto& c : cases) {
    std::optional<ToolResult> result;
    run(c.command, [&](ToolResult r) { result = r; });
    // Callers can rely on the callback running only after run() has returned, even when the
    // program does not exist.
    EXPECT_FALSE(result.has_value()) << "never answered inside the call";
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }, 10000)) << c.command.arguments.join(' ').toStdString();
    EXPECT_EQ(result->started, c.started);
    EXPECT_EQ(result->exitStatus, c.status);
    EXPECT_EQ(result->output.size(), c.outputSize);
    if (!c.started) {
      EXPECT_FALSE(result->startError.isEmpty());
    }
  }
}

// A tool still running when its runner goes (the manager's teardown at
// exit) is stopped and reaped, and its answer never comes.
TEST(ServiceControl, ARunnerGoneStopsTheToolsItStarted) {
  using namespace kestrella_ui;
  using namespace kestrella_ui::test;
  QTemporaryDir dir;
  const QString pidFile = dir.filePath(QStringLiteral("pid"));
  bool answered = false;
  {
    const ToolRunner run = processToolRunner();
    // The argument after the script becomes $0, so the path needs no quoting inside the script
    // text. exec replaces the shell by sleep under the same pid, so the number written to the file
    // is that of the process still running.
    run({"/bin/sh", {"-c", "echo $$ > \"$0\"; exec sleep 60", pidFile}, false}, [&](ToolResult) { answered = true; });
    // The redirection creates the file before echo fills it, so the wait is for content and not
    // for existence. Leaving the block then destroys the runner while sleep is still going.
    ASSERT_TRUE(waitFor([&] { return QFileInfo(pidFile).size() > 0; }, 10000));
  }
  QFile file(pidFile);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const pid_t pid = file.readAll().trimmed().toInt();
  // toInt gives 0 for text that is not a number, and kill with pid 0 would ask about the test's
  // own process group.
  ASSERT_GT(pid, 0);
  // Killed and reaped: no such process, not even a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // Gives an answer left in the event queue the chance to arrive before the flag is checked.
  QCoreApplication::processEvents();
  EXPECT_FALSE(answered);
}

}  // namespace

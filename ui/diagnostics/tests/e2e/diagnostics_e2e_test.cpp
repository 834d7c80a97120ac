// The diagnostics window's view model and the resilience suite against the
// real daemon, supervised through its LaunchAgent, in one private tree with
// one player. The tests run in order: the view model's actions, a report
// collected from the daemon, the whole suite from the command line, and at
// last the daemon's agent booted out with its supervisor stopped.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../../state/tests/support.hpp"
#include "diagnostics_report_model.hpp"
#include "kestrella_e2e/stack.hpp"
#include "kestrella_ui/client/service_control.hpp"
#include "kestrella_ui/diagnostics/diagnostics_manager.hpp"
#include "kestrella_ui/diagnostics/diagnostics_view_model.hpp"
#include "kestrella_ui/diagnostics/resilience_test_runner.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/logger.hpp"

namespace {

using namespace kestrella_ui;
using namespace std::chrono_literals;
using kestrella_e2e::Stack;

std::vector<std::string> e2eLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class DiagnosticsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack = new Stack(kestrella_e2e::one_device_machine("spk"));
    stack->write_saved_state({{"output_device", "spk"}});
    ASSERT_TRUE(stack->start_host());
    ASSERT_TRUE(stack->start_supervised_daemon());
    for (const auto& name :
         {"PLATFORM_ROOT", "HOME", "KESTRELLA_SOCKET_PATH", "AUDIOHOST_SOCKET", "KESTRELLA_LOG_DIR"}) {
      for (const auto& entry : stack->env()) {
        if (entry.starts_with(std::string(name) + "="))
          qputenv(name, QByteArray::fromStdString(entry.substr(std::strlen(name) + 1)));
      }
    }
    kestrella_e2e::PlayerOptions player;
    player.bundle_id = "org.example.music";
    player.app_name = "Music";
    stack->start_player(player);
    fixture = new test::StateFixture;
    ConnectionOptions options;
    options.watchPower = false;
    state = new KestrellaState(fixture->preferences, options);
    state->connection().connect();
    ASSERT_TRUE(QTest::qWaitFor([] { return state->isConnected(); }, 10000));
    reports = new QTemporaryDir;
    manager = new DiagnosticsManager(reports->filePath("diagnostics"));
    viewModel = new DiagnosticsViewModel(*state, *manager);
    // Every message the status line showed, with its colour, in order.
    QObject::connect(viewModel, &DiagnosticsViewModel::statusChanged, [] {
      if (viewModel && viewModel->statusMessage())
        shown << viewModel->statusMessageText() + " | " + viewModel->statusColor();
    });
  }
  static void TearDownTestSuite() {
    delete viewModel;
    delete manager;
    delete reports;
    delete state;
    delete fixture;
    delete stack;
  }
  // The status line showed `message` in `color` (it may have moved on since).
  static bool statusIs(const QString& message, const QString& color) {
    const bool seen = QTest::qWaitFor([&] { return shown.contains(message + " | " + color); }, 30000);
    if (!seen) std::cout << "shown: " << shown.join("; ").toStdString() << "\n";
    return seen;
  }
  // Connected, with no recovery of an earlier test still under way (its
  // repair steps could otherwise restart the daemon in the middle of the
  // next test).
  static bool reconnected() {
    return QTest::qWaitFor([] { return state->isConnected() && !state->connection().isReconnecting(); }, 30000);
  }
  // The suite in the application's own process, started as a user would.
  static kestrella_e2e::RunResult runSuite() {
    auto env = stack->env();
    const std::string lsan = "LSAN_OPTIONS=suppressions=" + std::string(KESTRELLA_APP_LSAN_SUPP) +
                             ":fast_unwind_on_malloc=0:print_suppressions=0";
    for (auto& entry : env) {
      if (entry.starts_with("LSAN_OPTIONS=")) entry = lsan;
    }
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("XDG_RUNTIME_DIR=" + std::string(KESTRELLA_UI_RUNTIME_DIR));
    // The application's preferences stay in the tree.
    env.push_back("XDG_CONFIG_HOME=" + (stack->root() / "config").string());
    return kestrella_e2e::run({KESTRELLA_APP, "--run-resilience-tests"}, env, stack->root() / "out", 240s);
  }
  static kestrella_e2e::RunResult launchctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{(stack->root() / "bin/launchctl").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return kestrella_e2e::run(argv, stack->env(), stack->root() / "out", 20s);
  }

  static inline Stack* stack = nullptr;
  static inline test::StateFixture* fixture = nullptr;
  static inline KestrellaState* state = nullptr;
  static inline QTemporaryDir* reports = nullptr;
  static inline DiagnosticsManager* manager = nullptr;
  static inline DiagnosticsViewModel* viewModel = nullptr;
  static inline QStringList shown;
};

TEST_F(DiagnosticsE2E, ARunningDaemonShowsNoMessage) {
  viewModel->onAppear();
  EXPECT_EQ(viewModel->daemonStatus(), "Checking...");
  EXPECT_TRUE(viewModel->isCheckingStatus());
  ASSERT_TRUE(QTest::qWaitFor([] { return !viewModel->isCheckingStatus(); }, 15000));
  EXPECT_EQ(viewModel->daemonStatus(), "Running");
  EXPECT_FALSE(viewModel->statusMessage().has_value());
  EXPECT_EQ(viewModel->statusColor(), "green");
  EXPECT_TRUE(viewModel->socketFileExists());
}

TEST_F(DiagnosticsE2E, KillingTheDaemon) {
  const auto before = stack->supervised_daemon_pid();
  ASSERT_TRUE(before);
  viewModel->killDaemon();
  EXPECT_EQ(viewModel->statusMessageText(), "Killing daemon...");
  EXPECT_EQ(viewModel->statusColor(), "orange");
  // The success line, then the status check that follows it.
  ASSERT_TRUE(QTest::qWaitFor([] { return shown.contains("Daemon killed | green"); }, 15000))
      << shown.join("; ").toStdString();
  ASSERT_TRUE(reconnected());
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto now = stack->supervised_daemon_pid();
        return now && *now != *before;
      },
      20000));
}

TEST_F(DiagnosticsE2E, RemovingTheSocket) {
  ASSERT_TRUE(reconnected());
  shown.clear();
  viewModel->removeSocket();
  ASSERT_TRUE(statusIs("Socket removed", "green"));
  EXPECT_FALSE(viewModel->socketFileExists());
  // Again, with nothing there: the system's reason, in red.
  shown.clear();
  viewModel->removeSocket();
  ASSERT_TRUE(QTest::qWaitFor([] { return viewModel->statusMessageText().startsWith("Failed to remove: "); }, 5000));
  EXPECT_EQ(viewModel->statusColor(), "red");
  // A restart brings the socket back.
  viewModel->restartDaemon();
  EXPECT_TRUE(viewModel->isRestarting());
  ASSERT_TRUE(QTest::qWaitFor([] { return !viewModel->isRestarting(); }, 30000));
  EXPECT_EQ(viewModel->statusMessageText(), "Daemon restarted successfully!");
  ASSERT_TRUE(QTest::qWaitFor([] { return viewModel->socketFileExists() && state->isConnected(); }, 30000));
}

TEST_F(DiagnosticsE2E, DisablingAndEnabling) {
  ASSERT_TRUE(reconnected());
  shown.clear();
  viewModel->enableKestrella();
  EXPECT_EQ(viewModel->statusColor(), "blue");
  ASSERT_TRUE(statusIs("Kestrella enabled!", "green"));
  ASSERT_TRUE(QTest::qWaitFor([] { return state->isKestrellaDefault(); }, 10000));
  shown.clear();
  viewModel->disableKestrella();
  EXPECT_EQ(viewModel->statusMessageText(), "Disabling Kestrella...");
  ASSERT_TRUE(statusIs("Kestrella disabled", "green"));
  EXPECT_FALSE(state->isKestrellaDefault());
  shown.clear();
  viewModel->enableKestrella();
  ASSERT_TRUE(statusIs("Kestrella enabled!", "green"));
  ASSERT_TRUE(QTest::qWaitFor([] { return state->isKestrellaDefault(); }, 10000));
}

TEST_F(DiagnosticsE2E, TheMalformedRequestLeavesTheConnection) {
  ASSERT_TRUE(reconnected());
  viewModel->sendCorruptRequestAction();
  EXPECT_EQ(viewModel->statusMessageText(), "Sending corrupt request...");
  ASSERT_TRUE(QTest::qWaitFor([] { return viewModel->statusMessageText() != "Sending corrupt request..."; }, 10000));
  EXPECT_EQ(viewModel->statusMessageText(), "Corrupt request sent");
  EXPECT_EQ(viewModel->statusColor(), "green");
  QTest::qWait(500);
  EXPECT_TRUE(state->isConnected());
}

TEST_F(DiagnosticsE2E, ACollectedReportIsSelectedAndShowsAllFiveSections) {
  ASSERT_TRUE(reconnected());
  // After the restarts above, until the plug-in is linked to the daemon
  // again the dump has no driver section.
  auto probe = kestrella_e2e::LineClient::connect(stack->socket());
  ASSERT_TRUE(probe.has_value());
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto reply = probe->request({{"command", "diagnostics"}});
        if (!reply) return false;
        const auto& driver = (*reply)["data"]["dump"]["driver"];
        return driver.is_object() && driver.value("connected", false);
      },
      30000));
  // The interface's log is in the report: written where and under the
  // day's name the daemon looks for it.
  const QString marker = QStringLiteral("report marker %1").arg(::getpid());
  KLOG_INFO(marker);
  Logger::shared().flush();
  QSignalSpy finished(viewModel, &DiagnosticsViewModel::collectionFinished);
  viewModel->collectDiagnostics();
  EXPECT_TRUE(viewModel->isCollecting());
  ASSERT_TRUE(finished.wait(20000));
  EXPECT_FALSE(viewModel->isCollecting());
  ASSERT_FALSE(viewModel->hasError()) << viewModel->errorMessageText().toStdString();
  ASSERT_TRUE(viewModel->selectedFile().has_value());
  ASSERT_TRUE(QTest::qWaitFor([] { return manager->files().size() == 1; }, 2000));
  EXPECT_EQ(manager->files()[0].path, viewModel->selectedPath());
  EXPECT_GE(manager->issueCount(viewModel->selectedPath()), 0);

  DiagnosticsReportModel report;
  report.setPath(viewModel->selectedPath());
  ASSERT_EQ(report.phase(), "loaded") << report.loadError().toStdString();
  EXPECT_TRUE(report.hasDaemon());
  EXPECT_TRUE(report.hasDriver());
  EXPECT_FALSE(report.systemRows().isEmpty());
  EXPECT_FALSE(report.daemonRows().isEmpty());
  EXPECT_FALSE(report.driverRows().isEmpty());
  EXPECT_TRUE(report.hasLogs());
  const auto& uiLog = report.data()->logs.uiLog;
  EXPECT_TRUE(std::ranges::any_of(uiLog, [&](const std::string& line) { return line.ends_with(marker.toStdString()); }))
      << uiLog.size() << " interface lines; the log is at " << Logger::shared().currentPath();
  EXPECT_NE(report.collectedText(), QString::fromStdString(report.data()->timestamp));
}

TEST_F(DiagnosticsE2E, CollectingWhileDisconnectedOnlyShowsTheAlert) {
  test::StateFixture offline;
  DiagnosticsViewModel idle(offline.state, *manager);
  const auto files = manager->files();
  idle.collectDiagnostics();
  EXPECT_EQ(idle.errorMessageText(), "Cannot collect diagnostics: daemon not connected");
  EXPECT_FALSE(idle.isCollecting());
  EXPECT_EQ(manager->files(), files);
}

// Runs `tests` of the suite against `target`; false when the run did not
// end within `limit`.
bool runTests(KestrellaState& target, QList<ResilienceTest> tests, ResilienceTestRunner*& out,
              std::chrono::milliseconds limit) {
  auto* runner = new ResilienceTestRunner(target, std::move(tests), 0ms);
  out = runner;
  bool done = false;
  auto body = [](ResilienceTestRunner* runner, bool* done) -> QCoro::Task<void> {
    auto run = runner->runAll();
    co_await run;
    *done = true;
  };
  auto task = body(runner, &done);
  return QTest::qWaitFor([&] { return done; }, static_cast<int>(limit.count()));
}

// A kill that never lands (the stand-in refuses the signal) must not pass
// as a recovery: the daemon never went away.
TEST_F(DiagnosticsE2E, AKillThatNeverLandsFailsTheTest) {
  ASSERT_TRUE(reconnected());
  const auto before = stack->supervised_daemon_pid();
  ASSERT_TRUE(before.has_value());
  ConnectionOptions options;
  options.watchPower = false;
  std::vector<std::pair<pid_t, int>> refused;
  options.sendSignal = [&refused](pid_t pid, int signal) {
    refused.emplace_back(pid, signal);
    errno = EPERM;
    return -1;
  };
  KestrellaState refusing(fixture->preferences, options);
  refusing.connection().connect();
  ASSERT_TRUE(QTest::qWaitFor([&] { return refusing.isConnected(); }, 10000));
  const auto suite = resilienceSuite();
  ResilienceTestRunner* runner = nullptr;
  ASSERT_TRUE(runTests(refusing, {suite[0], suite[9]}, runner, 90s));
  std::unique_ptr<ResilienceTestRunner> owned(runner);
  for (const auto& test : runner->tests()) {
    EXPECT_EQ(test.result.kind, TestResult::Kind::failed) << test.test.name.toStdString();
    EXPECT_EQ(test.result.text, "the daemon never went away") << test.test.name.toStdString();
  }
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0], std::make_pair(*before, SIGKILL));
  EXPECT_EQ(stack->supervised_daemon_pid(), before);
}

// A stopped daemon keeps its socket open and answers nothing: each test
// ends as a failure by its time limit (the client's own request time-out
// may say so first) instead of hanging the run or passing.
TEST_F(DiagnosticsE2E, AStoppedDaemonFailsEachTestAtItsTimeLimit) {
  ASSERT_TRUE(reconnected());
  const auto daemon = stack->supervised_daemon_pid();
  ASSERT_TRUE(daemon.has_value());
  const auto suite = resilienceSuite();
  // "Corrupt Request" (5 s) and "High Volume Updates" (15 s).
  ASSERT_EQ(suite[4].name, "Corrupt Request");
  ASSERT_EQ(suite[8].name, "High Volume Updates");
  ASSERT_EQ(::kill(*daemon, SIGSTOP), 0);
  ResilienceTestRunner* runner = nullptr;
  const bool ended = runTests(*state, {suite[4], suite[8]}, runner, 60s);
  ::kill(*daemon, SIGCONT);
  std::unique_ptr<ResilienceTestRunner> owned(runner);
  ASSERT_TRUE(ended);
  for (const auto& test : runner->tests()) {
    EXPECT_EQ(test.result.kind, TestResult::Kind::failed) << test.test.name.toStdString();
    EXPECT_TRUE(test.result.text == notRespondingText(test.test.timeout) ||
                test.result.text == QStringLiteral("Daemon not responding"))
        << test.test.name.toStdString() << ": " << test.result.text.toStdString();
    EXPECT_LT(test.result.duration, test.test.timeout + 2.0);
  }
  EXPECT_EQ(runner->passed(), 0);
  ASSERT_TRUE(reconnected());
}

TEST_F(DiagnosticsE2E, TheWholeSuiteFromTheCommandLine) {
  // The output the suite found is the output it leaves (Kestrella's device
  // stays the system default, the power button stays on).
  const auto defaultBefore = stack->default_device();
  // The interface under test here is the suite's own process.
  delete viewModel;
  viewModel = nullptr;
  delete state;
  state = nullptr;
  const auto result = runSuite();
  std::cout << result.out;
  if (result.status != 0) {
    // The suite's process logs to the interface's log in the tree.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(stack->root())) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("ui.") && name.ends_with(".log")) {
        std::cout << "--- " << entry.path() << " ---\n" << std::ifstream(entry.path()).rdbuf();
      }
    }
    std::cout << "--- standard error ---\n" << result.err;
  }
  const auto lines = e2eLines(result.out);
  ASSERT_GE(lines.size(), 5u) << result.err;
  EXPECT_EQ(lines[0], "Kestrella Resilience Test Suite");
  EXPECT_EQ(lines[1], std::string(32, '='));
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "Connecting to daemon...");
  EXPECT_EQ(lines[4], "Connected.");
  EXPECT_EQ(lines[5], "");
  const std::vector<std::string> names = {"Daemon Kill Recovery",
                                          "Daemon Stop Recovery",
                                          "Socket Disconnect",
                                          "Socket Removal",
                                          "Corrupt Request",
                                          "Disable/Enable Cycle",
                                          "Duplicate Daemon Recovery",
                                          "Rapid Reconnect Cycle",
                                          "High Volume Updates",
                                          "Daemon Kill During Active Audio",
                                          "Stress: Rapid Sequential Operations"};
  std::size_t at = 6;
  for (const auto& name : names) {
    ASSERT_LT(at + 1, lines.size());
    EXPECT_EQ(lines[at], "Running: " + name + "...");
    EXPECT_TRUE(lines[at + 1].starts_with("  [OK] Passed (")) << lines[at + 1];
    at += 2;
  }
  ASSERT_EQ(lines.size(), at + 4 + 11 + 2);
  EXPECT_EQ(lines[at], "");
  EXPECT_EQ(lines[at + 1], std::string(40, '-'));
  EXPECT_EQ(lines[at + 2], "Results:");
  EXPECT_EQ(lines[at + 3], std::string(40, '-'));
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_TRUE(lines[at + 4 + i].starts_with("  " + names[i] + ": [OK] PASS (")) << lines[at + 4 + i];
  EXPECT_EQ(lines[at + 15], std::string(40, '-'));
  EXPECT_EQ(lines.back(), "[OK] All 11 tests passed!");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(stack->default_device(), defaultBefore);
  // Test 7's second daemon left no process of the installed daemon behind
  // but the supervised one.
  const auto daemons = findDaemonProcesses(QStringLiteral("/proc"), ::getuid(),
                                           QString::fromStdString(stack->installed_daemon().string()));
  EXPECT_EQ(daemons.size(), 1u);
}

TEST_F(DiagnosticsE2E, WithoutTheDaemonNothingRuns) {
  ASSERT_EQ(launchctl({"bootout", "gui/" + std::to_string(::getuid()) + "/io.kestrella.daemon"}).status, 0);
  // A view model on a fresh state sees the service gone.
  {
    test::StateFixture offline;
    DiagnosticsViewModel fresh(offline.state, *manager);
    fresh.onAppear();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fresh.isCheckingStatus(); }, 15000));
    EXPECT_EQ(fresh.daemonStatus(), "Not loaded");
    EXPECT_EQ(fresh.statusMessageText(), "Daemon is not loaded. Try restarting or reinstalling.");
    EXPECT_EQ(fresh.statusColor(), "red");
  }
  stack->supervisor().stop();
  const auto result = runSuite();
  const auto lines = e2eLines(result.out);
  EXPECT_EQ(lines, (std::vector<std::string>{"Kestrella Resilience Test Suite", std::string(32, '='), "",
                                             "Connecting to daemon...", "ERROR: Could not connect to daemon",
                                             "Make sure the daemon is running: launchctl print "
                                             "gui/$(id -u)/io.kestrella.daemon"}))
      << result.out;
  EXPECT_EQ(result.status, 2) << result.err;
}

}  // namespace

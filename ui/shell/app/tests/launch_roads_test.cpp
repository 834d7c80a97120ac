// The launch sequence's roads with scripted component checks: which
// checks run, what is kickstarted or restarted, when the installer takes
// over and when the launch finishes.
#include <gtest/gtest.h>

#include <QCoroTask>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include "app_test_support.hpp"
#include "kestrella_ui/app/main_window_controller.hpp"
#include "kestrella_ui/client/service_control.hpp"
#include "kestrella_ui/state/app_hooks.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"

namespace {

using kestrella_ui::AppDelegate;
using kestrella_ui::ComponentStatus;
using kestrella_ui::ToolCommand;
using kestrella_ui::ToolResult;
using Road = AppDelegate::Road;
using namespace std::chrono_literals;

// One row holds the launch arguments and scripted check answers first, then the outcomes expected
// from them. The rows fill it by position, so a field added or moved here must be added or moved
// in each row of the table.
struct RoadCase {
  const char* name;
  QStringList arguments;
  // driverDirectory answers checks.driverInstalled, apart from driverPresent. With the device
  // missing, true expects an audio server restart and false expects a repair without one.
  bool driverPresent, daemonInstalled, launchAgentInstalled, daemonRunning, deviceAvailable, driverDirectory;
  Road road;
  bool kickstart;
  bool restartAudioServer;
  int waitingChecks;  // checks of the waiting road
  bool installer;
  bool finishesAtOnce;  // finished before the event loop runs
};

// Everything the hooks and the tool runner were asked.
struct RoadsRecorder {
  // Counts calls of the five checks made by check() in options(). driverInstalled is left out, so
  // one full pass reads exactly 5.
  int checks = 0;
  std::vector<ToolCommand> tools;
  int restarts = 0;
  int installations = 0;
  int resilienceRuns = 0;
  // Kept instead of called, so the test decides when the installer reports success.
  std::function<void()> installerCompletion;
  std::optional<ComponentStatus> installerStatus;
};

// Replaces the launch's outside effects with recording ones and gives it a clock moved by hand.
// The delegate is a local of the test body, so it is gone before TearDown and before these
// members.
class LaunchRoads : public ::testing::TestWithParam<RoadCase> {
 protected:
  void SetUp() override {
    auto& hooks = kestrella_ui::appHooks();
    // The hooks are shared by the whole process: start from empty ones, then fill in those a road
    // may call.
    hooks = {};
    hooks.restartCoreAudio = [this]() -> QCoro::Task<bool> {
      ++recorder.restarts;
      co_return true;
    };
    hooks.performInstallation = [this](kestrella_ui::KestrellaState&, ComponentStatus status,
                                       std::function<void()> onComplete) -> QCoro::Task<void> {
      ++recorder.installations;
      recorder.installerStatus = status;
      recorder.installerCompletion = std::move(onComplete);
      co_return;
    };
    hooks.runResilienceTestsCLI = [this](kestrella_ui::KestrellaState&) -> QCoro::Task<void> {
      ++recorder.resilienceRuns;
      co_return;
    };
  }
  // The hooks capture this fixture, so they must be dropped before it is destroyed.
  void TearDown() override { kestrella_ui::appHooks() = {}; }

  kestrella_ui::AppDelegateOptions options(const RoadCase& c) {
    kestrella_ui::AppDelegateOptions o;
    // Makes a check with a fixed answer. The inner lambda copies value because it is called long
    // after this helper has returned.
    auto check = [this](bool value) {
      return [this, value] {
        ++recorder.checks;
        return value;
      };
    };
    o.checks.driverPresent = check(c.driverPresent);
    o.checks.daemonInstalled = check(c.daemonInstalled);
    o.checks.launchAgentInstalled = check(c.launchAgentInstalled);
    o.checks.daemonRunning = check(c.daemonRunning);
    o.checks.deviceAvailable = check(c.deviceAvailable);
    o.checks.driverInstalled = [value = c.driverDirectory] { return value; };
    o.runTool = [this](const ToolCommand& command, std::function<void(ToolResult)> done) {
      // Recorded when asked, answered later: a command shows in tools even while its result is
      // still pending.
      recorder.tools.push_back(command);
      // From the event loop, as a child process answers.
      QTimer::singleShot(0, [done = std::move(done)] {
        ToolResult result;
        result.started = true;
        result.exitStatus = 0;
        done(result);
      });
    };
    // Shared with the fixture, so advance() in the test moves the delegate's own timers.
    o.timers = timers;
    o.connection = app_test::inertConnection(sockets.filePath("none.sock"));
    return o;
  }

  RoadsRecorder recorder;
  std::shared_ptr<kestrella_ui::ManualTimerSource> timers = std::make_shared<kestrella_ui::ManualTimerSource>();
  QTemporaryDir sockets;
};

TEST_P(LaunchRoads, TakesItsRoad) {
  const RoadCase& c = GetParam();
  app_test::AppTestPreferences prefs;
  // Declared after prefs, so it is destroyed first and its raw preferences pointer stays valid.
  AppDelegate delegate(options(c), prefs.preferences.get());
  delegate.applicationDidFinishLaunching(c.arguments);

  EXPECT_EQ(delegate.road(), c.road);
  // Read before any event is processed, so a road that needs a tool's answer cannot have finished
  // yet.
  EXPECT_EQ(delegate.hasFinishedLaunching(), c.finishesAtOnce);
  if (c.road == Road::resilienceTests) {
    EXPECT_EQ(recorder.checks, 0);
    EXPECT_EQ(recorder.resilienceRuns, 1);
    EXPECT_FALSE(delegate.componentStatus().has_value());
  } else {
    // One pass of the five counted checks. This must come before the timers advance, as later
    // passes may add to the count.
    EXPECT_EQ(recorder.checks, 5);
    EXPECT_EQ(recorder.resilienceRuns, 0);
  }

  // The waiting road: ten checks 200 ms apart, then the installer.
  int waitingChecks = 0;
  // Keeps the number of the latest pass. Connected before the first advance, so no pass driven by
  // the timers is missed.
  QObject::connect(&delegate, &AppDelegate::waitingCheck, [&](int pass) { waitingChecks = pass; });
  if (c.road == Road::waitForDaemon) {
    // Two seconds of scripted time, with no real waiting. The exact count below also fails if an
    // eleventh 200 ms timer is requested.
    for (int i = 0; i < 10; ++i) timers->advance(200ms);
    EXPECT_EQ(std::count(timers->requested().begin(), timers->requested().end(), 200ms), 10);
  }
  QTest::qWait(0);
  // Only the repair road really waits here; for the others the left side is already true.
  QTRY_COMPARE_WITH_TIMEOUT(delegate.road() != Road::repair || delegate.hasFinishedLaunching(), true, 5000);

  // The target is built from the current user id: for uid 1000 it is gui/1000/io.kestrella.daemon.
  const bool kickstarted = std::any_of(recorder.tools.begin(), recorder.tools.end(), [](const ToolCommand& t) {
    return t.arguments == QStringList{"kickstart", QStringLiteral("gui/%1/io.kestrella.daemon").arg(::getuid())};
  });
  EXPECT_EQ(kickstarted, c.kickstart);
  if (c.kickstart) {
    EXPECT_EQ(recorder.tools.front().program, kestrella_ui::launchctlPath());
  }
  EXPECT_EQ(recorder.restarts, c.restartAudioServer ? 1 : 0);
  EXPECT_EQ(recorder.installations, c.installer ? 1 : 0);
  if (c.road == Road::waitForDaemon) {
    EXPECT_EQ(waitingChecks, c.waitingChecks);
  }

  if (c.installer) {
    // The launch finishes only when the installer reports success.
    EXPECT_FALSE(delegate.hasFinishedLaunching());
    ASSERT_TRUE(recorder.installerStatus.has_value());
    // Holds because the table's one installer row lacks the launch agent. A new installer row with
    // another part missing needs its own expectation.
    EXPECT_FALSE(recorder.installerStatus->launchAgentInstalled);
    ASSERT_TRUE(recorder.installerCompletion);
    recorder.installerCompletion();
  }
  if (c.road != Road::resilienceTests) {
    EXPECT_TRUE(delegate.hasFinishedLaunching());
  }
  // Start-minimised: no panel was made on any road.
  EXPECT_FALSE(delegate.hasMainWindowController() && delegate.mainWindowController().panel() != nullptr);
}

// A case per row reads as a table.

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, LaunchRoads,
    ::testing::Values(
        RoadCase{"ResilienceRunChecksNothing", {"Kestrella", "--run-resilience-tests"}, true, true, true, true, true,
                 true, Road::resilienceTests, false, false, 0, false, false},
        RoadCase{"AllHealthyFinishesAtOnce", {"Kestrella"}, true, true, true, true, true, true, Road::finishedAtOnce,
                 false, false, 0, false, true},
        RoadCase{"DaemonStoppedIsKickstarted", {"Kestrella"}, true, true, true, false, true, true, Road::repair, true,
                 false, 0, false, false},
        RoadCase{"PlainFileAtPluginPathRepairsWithoutRestart", {"Kestrella"}, true, true, true, true, false, false,
                 Road::repair, false, false, 0, false, false},
        RoadCase{"DeviceMissingRestartsTheAudioServer", {"Kestrella"}, true, true, true, true, false, true,
                 Road::repair, false, true, 0, false, false},
        RoadCase{"MissingLaunchAgentWaitsThenInstalls", {"Kestrella"}, true, true, false, true, true, true,
                 Road::waitForDaemon, false, false, 10, true, false}),
    [](const ::testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.name); });
// clang-format on

// A launchctl that cannot start: the daemon counts as stopped, the
// kickstart's failure is logged with its reason, and the launch goes on.
TEST(LaunchWithoutLaunchctl, ChecksFalseKickstartLoggedLaunchFinishes) {
  QTemporaryDir root;
  // An empty tree: "/bin/launchctl" maps to nothing there.
  struct RootGuard {
    // The destructor clears the variable even when an assertion leaves the test early, so later
    // tests in the process do not see the empty tree.
    explicit RootGuard(const QString& path) { qputenv("PLATFORM_ROOT", path.toUtf8()); }
    ~RootGuard() { qunsetenv("PLATFORM_ROOT"); }
  } guard(root.path());
  EXPECT_FALSE(ComponentStatus::isDaemonRunning());

  app_test::AppLogCapture log;
  app_test::AppTestPreferences prefs;
  // daemonRunning and runTool are not set, so the launch uses their defaults under the empty root.
  // The other components report healthy, which leaves the daemon as the reason for the repair.
  kestrella_ui::AppDelegateOptions options;
  options.checks.driverPresent = [] { return true; };
  options.checks.daemonInstalled = [] { return true; };
  options.checks.launchAgentInstalled = [] { return true; };
  options.checks.deviceAvailable = [] { return true; };
  options.connection = app_test::inertConnection(root.filePath("none.sock"));
  options.timers = std::make_shared<kestrella_ui::ManualTimerSource>();
  AppDelegate delegate(options, prefs.preferences.get());
  delegate.applicationDidFinishLaunching({"Kestrella"});
  EXPECT_EQ(delegate.road(), Road::repair);
  // The manual timers are never advanced here, so the launch must finish without any of them
  // firing.
  QTRY_VERIFY_WITH_TIMEOUT(delegate.hasFinishedLaunching(), 10000);
  EXPECT_TRUE(log.has("WARN Failed to kickstart daemon: ")) << log.lines().join('\n').toStdString();
}

}  // namespace

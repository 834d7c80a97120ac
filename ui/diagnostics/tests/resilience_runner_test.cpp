// The resilience runner with injected tests: the run's order, results and
// progress lines, a second run while one is under way, cancellation, and
// the command line's report of a run.
#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QTest>
#include <QTimer>

#include "../../state/tests/support.hpp"
#include "callback_task.hpp"
#include "kestrella_ui/diagnostics/resilience_cli.hpp"
#include "kestrella_ui/diagnostics/resilience_test_runner.hpp"

namespace {

using namespace kestrella_ui;
using namespace std::chrono_literals;

struct RunnerLog {
  QStringList calls;
};

// Makes a test that logs each call. The action waits, if asked to, and then throws when
// actionFails is set; verify returns verifyResult. The log is captured by reference and must
// outlive the runner.
ResilienceTest runnerTest(QString name, RunnerLog& log, bool actionFails, bool verifyResult,
                          std::chrono::milliseconds wait = 0ms) {
  ResilienceTest test;
  test.name = name;
  test.description = name + " description";
  // The captures live in the lambda object, not in the coroutine's frame, so the stored action
  // must stay alive while a call to it is suspended.
  test.action = [name, &log, actionFails, wait](KestrellaState&, RunToken token) -> QCoro::Task<void> {
    log.calls << name + " action";
    if (wait.count() > 0) {
      auto sleep = sleepChecked(wait, token);
      co_await sleep;
    }
    if (actionFails) throw ResilienceError("No daemon process found to test with");
  };
  test.verify = [name, &log, verifyResult](KestrellaState&, RunToken) -> QCoro::Task<bool> {
    log.calls << name + " verify";
    co_return verifyResult;
  };
  return test;
}

// Waits for the task while keeping the event loop running, on which the timers depend. Gives an
// empty optional if the task has not finished within the timeout, so callers check has_value()
// first or use value_or(false).
template <class T>
std::optional<T> runnerWait(QCoro::Task<T>& task, int timeoutMs = 10000) {
  std::optional<T> out;
  auto body = [](QCoro::Task<T>& task, std::optional<T>& out) -> QCoro::Task<void> { out = co_await task; };
  auto waiter = body(task, out);
  (void)QTest::qWaitFor([&out] { return out.has_value(); }, timeoutMs);
  return out;
}

// GoogleTest makes a new object for each test, so each starts with an empty log. The runner is a
// local of the test body and goes before the state and the log it refers to.
class ResilienceRunnerTest : public ::testing::Test {
 protected:
  kestrella_ui::test::StateFixture fixture;
  RunnerLog log;
};

TEST_F(ResilienceRunnerTest, ARunRecordsEveryTestAndReportsProgress) {
  ResilienceTestRunner runner(
      fixture.state,
      {runnerTest("One", log, false, true), runnerTest("Two", log, true, true), runnerTest("Three", log, false, false)},
      0ms);
  QStringList lines;
  // Set before runAll(), which starts the first test and reports its line before it returns.
  runner.onProgress = [&lines](const QString& line) { lines << line; };
  auto task = runner.runAll();
  auto result = runnerWait(task);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_FALSE(runner.isRunning());
  EXPECT_FALSE(runner.currentTestIndex().has_value());
  // A failed action skips its verify.
  EXPECT_EQ(log.calls, (QStringList{"One action", "One verify", "Two action", "Three action", "Three verify"}));
  // Two lines per test: the even index announces it and the odd one gives its outcome, so lines[5]
  // belongs to the third test.
  ASSERT_EQ(lines.size(), 6);
  EXPECT_EQ(lines[0], "Running: One...");
  EXPECT_TRUE(lines[1].startsWith("  [OK] Passed (") && lines[1].endsWith("s)")) << lines[1].toStdString();
  EXPECT_EQ(lines[2], "Running: Two...");
  EXPECT_EQ(lines[3], "  [FAIL] Failed: No daemon process found to test with");
  EXPECT_EQ(lines[5], "  [FAIL] Failed: Verification failed");
  EXPECT_EQ(runner.tests()[0].result.kind, TestResult::Kind::passed);
  // The duration is taken from the result itself, as it cannot be known beforehand; the comparison
  // thus covers the kind and the text.
  EXPECT_EQ(runner.tests()[2].result, TestResult::failed("Verification failed", runner.tests()[2].result.duration));
  EXPECT_EQ(runner.passed(), 1);
  EXPECT_EQ(runner.failed(), 2);
  EXPECT_EQ(runner.completed(), 3);
  EXPECT_EQ(runner.data(runner.index(2), ResilienceTestRunner::ErrorTextRole).toString(), "Verification failed");
  EXPECT_EQ(runner.data(runner.index(1), ResilienceTestRunner::StatusRole).toString(), "failed");
}

TEST_F(ResilienceRunnerTest, ASecondRunDuringARunYieldsFalseAndChangesNothing) {
  // The 200 ms wait holds the first run inside its action, so that the second call meets a run
  // under way.
  ResilienceTestRunner runner(fixture.state, {runnerTest("Slow", log, false, true, 200ms)}, 0ms);
  auto first = runner.runAll();
  ASSERT_TRUE(runner.isRunning());
  ASSERT_EQ(runner.currentTestIndex(), 0);
  const auto before = runner.tests()[0].result;
  auto second = runner.runAll();
  auto secondResult = runnerWait(second);
  ASSERT_TRUE(secondResult.has_value());
  EXPECT_FALSE(*secondResult);
  EXPECT_TRUE(runner.isRunning());
  EXPECT_EQ(runner.currentTestIndex(), 0);
  EXPECT_EQ(runner.tests()[0].result, before);
  auto firstResult = runnerWait(first);
  ASSERT_TRUE(firstResult.has_value());
  EXPECT_TRUE(*firstResult);
  EXPECT_EQ(log.calls, (QStringList{"Slow action", "Slow verify"}));
}

TEST_F(ResilienceRunnerTest, EveryResultIsPendingWhenARunStarts) {
  ResilienceTestRunner runner(fixture.state,
                              {runnerTest("A", log, false, true), runnerTest("B", log, false, true, 300ms)}, 0ms);
  auto first = runner.runAll();
  // The first run leaves both results as passed, so a result that the second run failed to reset
  // would be seen as passed.
  ASSERT_TRUE(runnerWait(first).value_or(false));
  ASSERT_EQ(runner.passed(), 2);
  std::vector<TestResult::Kind> seenAtFirstAction;
  runner.onProgress = [&](const QString& line) {
    if (line == "Running: A...") {
      for (const auto& t : runner.tests()) seenAtFirstAction.push_back(t.result.kind);
    }
  };
  auto second = runner.runAll();
  // Checked with no event loop run in between: by the time runAll() returns, the first line has
  // been reported, with A marked as running and B already reset.
  EXPECT_EQ(seenAtFirstAction, (std::vector{TestResult::Kind::running, TestResult::Kind::pending}));
  ASSERT_TRUE(runnerWait(second).value_or(false));
}

TEST_F(ResilienceRunnerTest, CancelStopsTheRunAtItsWaitAndShowsItIdle) {
  ResilienceTestRunner runner(
      fixture.state,
      {runnerTest("A", log, false, true), runnerTest("B", log, false, true, 5000ms), runnerTest("C", log, false, true)},
      0ms);
  // start() leaves the run with the runner itself, as hasRunTask() shows, so the test holds no
  // task here.
  runner.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return runner.currentTestIndex() == 1; }, 5000));
  runner.cancel();
  // These hold as soon as cancel() returns, before the event loop runs again. A finished before
  // the cancel and keeps its result, so one test counts as completed.
  EXPECT_FALSE(runner.isRunning());
  EXPECT_FALSE(runner.currentTestIndex().has_value());
  EXPECT_FALSE(runner.hasRunTask());
  EXPECT_EQ(runner.completed(), 1);
  EXPECT_EQ(runner.passed(), 1);
  // The interrupted wait ends; no further test starts.
  QTest::qWait(700);
  EXPECT_EQ(log.calls, (QStringList{"A action", "A verify", "B action"}));
  // A cancelled test goes back to pending; it counts neither as passed nor as failed.
  EXPECT_EQ(runner.tests()[1].result.kind, TestResult::Kind::pending);
}

// A test that never comes back (a daemon that stopped answering) fails at
// its time limit as not responding, and the run goes on with the next.
TEST_F(ResilienceRunnerTest, ATestPastItsTimeLimitFailsAsNotRespondingAndTheRunGoesOn) {
  ResilienceTest stuck = runnerTest("Stuck", log, false, true, std::chrono::hours(1));
  // Limits are in seconds. The stuck action would wait an hour, so the run can only finish within
  // the 5 s given to runnerWait() if the 0.3 s limit ends it.
  stuck.timeout = 0.3;
  ResilienceTest next = runnerTest("Next", log, false, true);
  next.timeout = 5;
  ResilienceTestRunner runner(fixture.state, {stuck, next}, 0ms);
  QStringList lines;
  runner.onProgress = [&lines](const QString& line) { lines << line; };
  auto task = runner.runAll();
  auto result = runnerWait(task, 5000);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  const auto& first = runner.tests()[0].result;
  EXPECT_EQ(first.kind, TestResult::Kind::failed);
  EXPECT_EQ(first.text, "daemon not responding (no result within 0.3 s)");
  EXPECT_GE(first.duration, 0.3);
  EXPECT_LT(first.duration, 1.5);
  EXPECT_EQ(runner.tests()[1].result.kind, TestResult::Kind::passed);
  EXPECT_EQ(lines[1], "  [FAIL] Failed: daemon not responding (no result within 0.3 s)");
  // The abandoned test's own wait ends soon after its time limit.
  EXPECT_EQ(log.calls, (QStringList{"Stuck action", "Next action", "Next verify"}));
}

// Damage that never reaches the connection (the state stays connected)
// fails the wait for the loss instead of letting the test pass.
TEST_F(ResilienceRunnerTest, AConnectionThatNeverGoesFailsTheWaitForItsLoss) {
  fixture.state.setIsConnected(true);
  bool done = false;
  QString error;
  auto body = [&]() -> QCoro::Task<void> {
    try {
      auto wait = waitForLoss(fixture.state, 0.2, RunToken());
      co_await wait;
    } catch (const std::exception& e) {
      error = errorDescription(e);
    }
    // Set after either outcome, so qWaitFor() ends on an error too; the error text then tells the
    // two apart.
    done = true;
  };
  auto task = body();
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 3000));
  EXPECT_EQ(error, "the daemon never went away");
  // A loss seen in time ends the wait without an error.
  done = false;
  error.clear();
  auto again = body();
  // Fires at 50 ms, within the 200 ms limit of the wait, and needs the event loop that qWaitFor()
  // runs below.
  QTimer::singleShot(50, [&] { fixture.state.setIsConnected(false); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 3000));
  EXPECT_EQ(error, "");
}

TEST(ResilienceFormatTest, DurationsHaveOneDecimal) {
  // Rounded, not cut off: 3.46 gives 3.5, while 0.04 gives 0.0.
  EXPECT_EQ(formatTestDuration(3.46), "3.5s");
  EXPECT_EQ(formatTestDuration(0.04), "0.0s");
  EXPECT_EQ(formatTestDuration(12.0), "12.0s");
}

TEST(ResilienceFormatTest, OnlyTheWholeArgumentStartsTheSuite) {
  // The first argument is the program's name and is skipped, which is why the last case, with the
  // flag alone, is false. After that the flag may stand at a later place, but must match as a
  // whole.
  EXPECT_TRUE(wantsResilienceTests({"Kestrella", "--run-resilience-tests"}));
  EXPECT_TRUE(wantsResilienceTests({"Kestrella", "-v", "--run-resilience-tests"}));
  EXPECT_FALSE(wantsResilienceTests({"Kestrella", "--run-resilience-tests=1"}));
  EXPECT_FALSE(wantsResilienceTests({"Kestrella", "x--run-resilience-tests"}));
  EXPECT_FALSE(wantsResilienceTests({"--run-resilience-tests"}));
}

TEST_F(ResilienceRunnerTest, TheReportOfARunWithTwoFailures) {
  QList<ResilienceTest> tests;
  // T4 fails in its action and T7 in its verify; the other nine pass.
  for (int i = 1; i <= 11; ++i) tests.append(runnerTest(QString("T%1").arg(i), log, i == 4, i != 7));
  ResilienceTestRunner runner(fixture.state, tests, 0ms);
  auto task = runner.runAll();
  const auto allPassed = runnerWait(task);
  ASSERT_TRUE(allPassed.has_value());
  QStringList lines;
  const int status = printResilienceReport(runner, *allPassed, [&lines](const QString& l) { lines << l; });
  EXPECT_EQ(status, kResilienceFailed);
  // The line break is part of the first entry, so the blank line takes no index of its own. The
  // tests follow from index 3, which puts Tn at n + 2: T4 at 6, T7 at 9 and T11 at 13, with the
  // closing rule at 14.
  EXPECT_EQ(lines.first(), "\n" + QString(40, '-'));
  EXPECT_EQ(lines[1], "Results:");
  EXPECT_EQ(lines[2], QString(40, '-'));
  EXPECT_TRUE(lines[3].startsWith("  T1: [OK] PASS (")) << lines[3].toStdString();
  EXPECT_TRUE(lines[6].startsWith("  T4: [FAIL] (") && lines[6].endsWith("s): No daemon process found to test with"));
  EXPECT_TRUE(lines[9].endsWith("s): Verification failed")) << lines[9].toStdString();
  EXPECT_EQ(lines[14], QString(40, '-'));
  EXPECT_EQ(lines.last(), "[FAIL] 2 test(s) failed, 9 passed");
}

TEST_F(ResilienceRunnerTest, TheReportOfARunThatAllPassed) {
  QList<ResilienceTest> tests;
  for (int i = 1; i <= 11; ++i) tests.append(runnerTest(QString("T%1").arg(i), log, false, true));
  ResilienceTestRunner runner(fixture.state, tests, 0ms);
  auto task = runner.runAll();
  const auto allPassed = runnerWait(task);
  ASSERT_TRUE(allPassed.value_or(false));
  QStringList lines;
  EXPECT_EQ(printResilienceReport(runner, true, [&lines](const QString& l) { lines << l; }), kResilienceAllPassed);
  EXPECT_EQ(lines.last(), "[OK] All 11 tests passed!");
}

TEST(ResilienceSuiteTest, TheElevenTestsInOrder) {
  // The whole list is compared, so adding, renaming or moving a test in the suite has to be
  // repeated here.
  const auto suite = resilienceSuite();
  QStringList names;
  for (const auto& t : suite) names << t.name;
  EXPECT_EQ(names, (QStringList{"Daemon Kill Recovery", "Daemon Stop Recovery", "Socket Disconnect", "Socket Removal",
                                "Corrupt Request", "Disable/Enable Cycle", "Duplicate Daemon Recovery",
                                "Rapid Reconnect Cycle", "High Volume Updates", "Daemon Kill During Active Audio",
                                "Stress: Rapid Sequential Operations"}));
}

}  // namespace

// A service operation whose owner goes away drops its completion without
// calling it: the waiting coroutine ends with a cancellation instead of
// staying suspended (and its frame leaked) for ever. A completion called
// twice delivers the first value only.
QCoro::Task<void> callbackCancelled(QCoro::Task<bool> task, bool* cancelled) {
  // Turns the cancellation into a flag, so this task ends normally and waitFor() can return. The
  // awaited task is a by-value parameter and so lives in this coroutine's frame.
  try {
    (void)co_await task;
  } catch (const kestrella_ui::CancellationError&) {
    *cancelled = true;
  }
}

TEST(CallbackTask, ADroppedCompletionCancelsTheWaiterAndASecondCallIsIgnored) {
  std::function<void(bool)> kept;
  auto dropped =
      kestrella_ui::detail::awaitCallback<bool>([&kept](std::function<void(bool)> done) { kept = std::move(done); });
  // The completion was moved into kept when the operation started, so clearing it destroys the
  // completion without a call.
  kept = nullptr;
  // (This QCoro's waitFor never returns from a task that throws.)
  bool cancelled = false;
  QCoro::waitFor(callbackCancelled(std::move(dropped), &cancelled));
  EXPECT_TRUE(cancelled);

  // Both calls happen before the test waits for the task, so the first value has to be kept until
  // then.
  auto twice = kestrella_ui::detail::awaitCallback<bool>([](std::function<void(bool)> done) {
    done(true);
    done(false);
  });
  EXPECT_TRUE(QCoro::waitFor(std::move(twice)));
}

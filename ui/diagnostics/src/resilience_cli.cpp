/*
 * Drives the resilience suite from the command line and turns its outcome into an exit status.
 * runResilienceTestsCLI supplies a printer to stdout and awaits runResilienceTests, which
 * connects, notes the system output, runs a ResilienceTestRunner to its end, puts the output back
 * and hands over to printResilienceReport. The order matters: the output setting is read before
 * the first test and compared only after the last. The app state is held through a QPointer,
 * because it may be destroyed while a coroutine is suspended.
 */
#include "kestrella_ui/diagnostics/resilience_cli.hpp"

#include <QCoroTimer>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "callback_task.hpp"
#include "kestrella_ui/diagnostics/resilience_test_runner.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/device_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"

namespace kestrella_ui {

namespace {
const QString kRule = QString(40, QLatin1Char('-'));

// The answer of `ask` within `limit`, or none (a failure, or a daemon that
// does not answer: the suite's own bookkeeping must never hang the run).
QCoro::Task<std::optional<bool>> askWithin(std::function<QCoro::Task<bool>()> ask, std::chrono::milliseconds limit) {
  // Both values live on the heap because the asking coroutine may outlast this function: once the
  // limit passes, a late answer is written to memory the coroutine still shares.
  auto answer = std::make_shared<std::optional<bool>>();
  auto done = std::make_shared<bool>(false);
  // The lambda captures nothing and takes all it needs as parameters, which are copied into the
  // coroutine's frame. Captures would belong to the closure object and could be gone when the
  // coroutine resumes.
  auto body = [](std::function<QCoro::Task<bool>()> ask, std::shared_ptr<std::optional<bool>> answer,
                 std::shared_ptr<bool> done) -> QCoro::Task<void> {
    // An exception leaves the answer empty but still reaches the line that sets done, so a failure
    // ends the wait early instead of using up the limit.
    try {
      auto task = ask();
      *answer = co_await task;
    } catch (const std::exception&) {
    }
    *done = true;
  };
  (void)body(std::move(ask), answer, done);
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!*done && std::chrono::steady_clock::now() < deadline) {
    auto tick = QCoro::sleepFor(std::chrono::milliseconds(20));
    co_await tick;
  }
  co_return *answer;
}

// Applies to each question separately. Reading the output before, reading it after and restoring
// it can together take about 15 seconds at worst.
constexpr std::chrono::seconds kBookkeepingLimit{5};
}  // namespace

bool wantsResilienceTests(const QStringList& arguments) {
  // The first argument is skipped as the program name. The match is on the whole argument, so the
  // flag with a value attached by an equals sign does not count, and an empty list gives false.
  return arguments.mid(1).contains(QStringLiteral("--run-resilience-tests"));
}

int printResilienceReport(const ResilienceTestRunner& runner, bool allPassed,
                          const std::function<void(const QString&)>& print) {
  print(QLatin1Char('\n') + kRule);
  print(QStringLiteral("Results:"));
  print(kRule);
  for (const auto& test : runner.tests()) {
    const auto& result = test.result;
    QString text;
    switch (result.kind) {
      case TestResult::Kind::passed:
        text = QStringLiteral("[OK] PASS (") + formatTestDuration(result.duration) + QStringLiteral(")");
        break;
      case TestResult::Kind::failed:
        text = QStringLiteral("[FAIL] (") + formatTestDuration(result.duration) + QStringLiteral("): ") + result.text;
        break;
      case TestResult::Kind::skipped:
        text = QStringLiteral("- SKIP: ") + result.text;
        break;
      // A row keeps one of these kinds when the run stopped before giving it a result. Such a row
      // is in neither count below, so failed plus passed can be less than the number of tests.
      case TestResult::Kind::pending:
      case TestResult::Kind::running:
        text = QStringLiteral("? UNKNOWN");
        break;
    }
    print(QStringLiteral("  ") + test.test.name + QStringLiteral(": ") + text);
  }
  print(kRule);
  if (allPassed) {
    print(QStringLiteral("[OK] All %1 tests passed!").arg(runner.passed()));
    return kResilienceAllPassed;
  }
  print(QStringLiteral("[FAIL] %1 test(s) failed, %2 passed").arg(runner.failed()).arg(runner.passed()));
  return kResilienceFailed;
}

QCoro::Task<int> runResilienceTests(KestrellaState& state, std::function<void(const QString&)> print) {
  QPointer<KestrellaState> guard(&state);
  print(QStringLiteral("Kestrella Resilience Test Suite"));
  print(QString(32, QLatin1Char('=')) + QLatin1Char('\n'));
  print(QStringLiteral("Connecting to daemon..."));

  QPointer<state::ConnectionManager> connection(&state.connection());
  // Adapts a callback without arguments to one that takes a bool. True only means that the attempt
  // has ended; whether it succeeded is read from isConnected() below. Without a connection
  // manager, done is still called so that the await can end.
  std::function<void(std::function<void(bool)>)> begin = [connection](std::function<void(bool)> done) {
    if (!connection) {
      done(false);
      return;
    }
    connection->connect([done] { done(true); });
  };
  auto connect = detail::awaitCallback<bool>(std::move(begin));
  co_await connect;
  auto settle = QCoro::sleepFor(std::chrono::milliseconds(500));
  co_await settle;

  // Leaving here comes before any test has run, so there is no output setting to put back.
  if (!guard || !guard->isConnected()) {
    print(QStringLiteral("ERROR: Could not connect to daemon"));
    print(QStringLiteral("Make sure the daemon is running: launchctl print gui/$(id -u)/io.kestrella.daemon"));
    co_return kResilienceNoDaemon;
  }
  print(QStringLiteral("Connected.\n"));

  // A diagnostic run leaves the product as it found it: whether Kestrella
  // is the system output is noted now and put back after the run (the
  // tests disable it, and a daemon they restart may take the output).
  std::function<QCoro::Task<bool>()> isDefault = [guard]() -> QCoro::Task<bool> {
    if (!guard) co_return false;
    auto asked = guard->devices().isKestrellaSystemDefault();
    co_return co_await asked;
  };
  auto before = askWithin(isDefault, kBookkeepingLimit);
  // Stays empty if the question failed or timed out. The restore step is then skipped, since the
  // earlier setting is unknown.
  const std::optional<bool> wasDefault = co_await before;

  ResilienceTestRunner runner(*guard);
  runner.onProgress = print;
  auto run = runner.runAll();
  const bool allPassed = co_await run;

  if (wasDefault && guard) {
    auto after = askWithin(isDefault, kBookkeepingLimit);
    const std::optional<bool> isNow = co_await after;
    // Acts only on a known difference. With true before and false now, Kestrella is made the
    // default again; with equal values nothing is sent.
    if (isNow && *isNow != *wasDefault) {
      const bool enable = *wasDefault;
      auto restore = askWithin(
          [guard, enable]() -> QCoro::Task<bool> {
            if (!guard) co_return false;
            if (enable) {
              auto set = guard->devices().setKestrellaAsSystemDefault();
              co_await set;
            } else {
              auto disable = guard->devices().disableKestrella();
              co_await disable;
            }
            co_return true;
          },
          kBookkeepingLimit);
      (void)co_await restore;
    }
  }

  co_return printResilienceReport(runner, allPassed, print);
}

QCoro::Task<void> runResilienceTestsCLI(KestrellaState& state, std::function<void(int exitStatus)> terminate) {
  std::function<void(const QString&)> print = [](const QString& line) {
    // The byte array is kept in a local so that the pointer passed to fwrite stays valid.
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
    // Flushing after each line shows progress at once even when stdout is a pipe, and leaves
    // nothing buffered when terminate is called.
    std::fflush(stdout);
  };
  auto run = runResilienceTests(state, std::move(print));
  const int status = co_await run;
  if (terminate) terminate(status);
}

}  // namespace kestrella_ui

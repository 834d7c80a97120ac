/*
 * Runs a list of tests one after another against the live app state and shows their progress as a
 * Qt list model. start() creates a cancellation token and launches runAll(), which awaits run();
 * that loop starts each test as a separate coroutine and polls for its result, its time limit or a
 * cancellation. Results go through setResult(), which signals views, and the counts are computed
 * from the same rows. A run may be suspended while the runner is cancelled or destroyed, so it
 * checks a shared alive flag and a generation number before it touches members again.
 */
#include "kestrella_ui/diagnostics/resilience_test_runner.hpp"

#include <QCoroTimer>
#include <QDateTime>

#include <algorithm>
#include <cstdio>

#include "kestrella_ui/state/kestrella_state.hpp"

namespace kestrella_ui {

// Rounds to one decimal: 2.34 gives "2.3s" and 30 gives "30.0s".
QString formatTestDuration(double seconds) { return QString::asprintf("%.1fs", seconds); }

QString rawValue(TestResult::Kind kind) {
  switch (kind) {
    case TestResult::Kind::pending:
      return QStringLiteral("pending");
    case TestResult::Kind::running:
      return QStringLiteral("running");
    case TestResult::Kind::passed:
      return QStringLiteral("passed");
    case TestResult::Kind::failed:
      return QStringLiteral("failed");
    case TestResult::Kind::skipped:
      return QStringLiteral("skipped");
  }
  return {};
}

// Prefers the description a ClientError carries over what(). The cast yields null for other
// exception types, which fall through to what().
QString errorDescription(const std::exception& error) {
  if (const auto* client = dynamic_cast<const ClientError*>(&error))
    return QString::fromStdString(client->description());
  return QString::fromUtf8(error.what());
}

QCoro::Task<void> sleepChecked(std::chrono::milliseconds delay, RunToken token) {
  // In slices, so that a cancelled run ends its wait soon.
  constexpr std::chrono::milliseconds kSlice{100};
  // Checked before the first slice too, so that even a zero delay throws when the token is already
  // cancelled.
  if (token.isCancelled()) throw CancellationError();
  while (delay.count() > 0) {
    // The last slice is shortened to what remains: 250 ms is waited as 100, 100 and 50.
    const auto step = std::min(delay, kSlice);
    auto sleep = QCoro::sleepFor(step);
    co_await sleep;
    delay -= step;
    if (token.isCancelled()) throw CancellationError();
  }
}

// Polls every 500 ms and returns false on timeout or when the state is gone; a cancellation leaves
// as an exception from sleepChecked. With 2 seconds it looks at about 0, 500, 1000 and 1500 ms.
QCoro::Task<bool> waitForReconnection(KestrellaState& state, double seconds, RunToken token) {
  QPointer<KestrellaState> guard(&state);
  const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + static_cast<qint64>(seconds * 1000.0);
  while (QDateTime::currentMSecsSinceEpoch() < deadline) {
    if (!guard) co_return false;
    if (guard->isConnected()) co_return true;
    co_await sleepChecked(std::chrono::milliseconds(500), token);
  }
  // One last look catches a reconnection that happened during the final sleep.
  co_return guard && guard->isConnected();
}

QCoro::Task<void> waitForLoss(KestrellaState& state, double seconds, RunToken token) {
  QPointer<KestrellaState> guard(&state);
  // Watched as a change too, so that a loss followed by a quick
  // reconnection between two looks still counts.
  auto lost = std::make_shared<bool>(!state.isConnected());
  // The flag is only ever set, never cleared, so a later reconnection cannot hide the loss. It is
  // shared because both the handler and this coroutine use it.
  const auto watch = QObject::connect(&state, &KestrellaState::isConnectedChanged, &state, [guard, lost] {
    if (guard && !guard->isConnected()) *lost = true;
  });
  // Removes the handler on every way out, including the exception a cancelled sleep throws.
  // Otherwise repeated calls, such as the five reconnect cycles, would pile up handlers on the
  // state.
  struct Unwatch {
    QMetaObject::Connection connection;
    ~Unwatch() { QObject::disconnect(connection); }
  } unwatch{watch};
  const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + static_cast<qint64>(seconds * 1000.0);
  while (guard && !*lost && QDateTime::currentMSecsSinceEpoch() < deadline) {
    auto sleep = sleepChecked(std::chrono::milliseconds(20), token);
    co_await sleep;
  }
  // Still being connected at the deadline is an error, because a test that did no damage would
  // pass its recovery check without proving anything. A destroyed state just returns.
  if (guard && !*lost) throw ResilienceError("the daemon never went away");
}

QString notRespondingText(double limitSeconds) {
  return QStringLiteral("daemon not responding (no result within %1 s)").arg(limitSeconds);
}

// --- Runner ---

ResilienceTestRunner::ResilienceTestRunner(KestrellaState& state, QObject* parent)
    : ResilienceTestRunner(state, resilienceSuite(), std::chrono::milliseconds(1000), parent) {}

ResilienceTestRunner::ResilienceTestRunner(KestrellaState& state, QList<ResilienceTest> tests,
                                           std::chrono::milliseconds pause, QObject* parent)
    : QAbstractListModel(parent), state_(state), pause_(pause) {
  // The list was taken by value, so its tests can be moved out.
  for (auto& test : tests) tests_.append(TestState{std::move(test), {}});
}

// A suspended run holds its own copy of the alive_ pointer and can read the flag after this object
// is gone. Cancelling the token also ends its sliced waits early.
ResilienceTestRunner::~ResilienceTestRunner() {
  *alive_ = false;
  if (runTask_) runTask_->cancel();
}

int ResilienceTestRunner::rowCount(const QModelIndex& parent) const {
  // The list is flat: only the invalid root index has rows, so an item reports no children.
  return parent.isValid() ? 0 : static_cast<int>(tests_.size());
}

QVariant ResilienceTestRunner::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= tests_.size()) return {};
  const auto& state = tests_[index.row()];
  const auto& result = state.result;
  switch (role) {
    case Qt::DisplayRole:
    case NameRole:
      return state.test.name;
    case DescriptionRole:
      return state.test.description;
    case StatusRole:
      return rawValue(result.kind);
    case ErrorTextRole:
      // Skipped rows carry a text as well, but it is not offered as an error.
      return result.kind == TestResult::Kind::failed ? result.text : QString();
    case ResultTextRole:
      switch (result.kind) {
        case TestResult::Kind::passed:
        case TestResult::Kind::failed:
          return formatTestDuration(result.duration);
        case TestResult::Kind::skipped:
          return QStringLiteral("Skipped");
        case TestResult::Kind::running:
          return QStringLiteral("Running...");
        case TestResult::Kind::pending:
          return QString();
      }
      return QString();
    default:
      return {};
  }
}

QHash<int, QByteArray> ResilienceTestRunner::roleNames() const {
  return {{NameRole, "name"},
          {DescriptionRole, "description"},
          {StatusRole, "status"},
          {ErrorTextRole, "errorText"},
          {ResultTextRole, "resultText"}};
}

namespace {
int countWhere(const QList<ResilienceTestRunner::TestState>& tests, auto predicate) {
  int n = 0;
  for (const auto& t : tests) n += predicate(t.result.kind) ? 1 : 0;
  return n;
}
}  // namespace

// Skipped tests count as completed but neither as passed nor as failed: 8 passed, 1 failed and 2
// skipped give 11 here. A running test is not counted.
int ResilienceTestRunner::completed() const {
  return countWhere(tests_, [](auto k) {
    return k == TestResult::Kind::passed || k == TestResult::Kind::failed || k == TestResult::Kind::skipped;
  });
}
int ResilienceTestRunner::passed() const {
  return countWhere(tests_, [](auto k) { return k == TestResult::Kind::passed; });
}
int ResilienceTestRunner::failed() const {
  return countWhere(tests_, [](auto k) { return k == TestResult::Kind::failed; });
}

void ResilienceTestRunner::setResult(int row, TestResult result) {
  // An unchanged result emits nothing, so views and counts are not refreshed needlessly.
  if (tests_[row].result == result) return;
  tests_[row].result = std::move(result);
  emit dataChanged(index(row), index(row));
  emit resultsChanged();
}

void ResilienceTestRunner::setIsRunning(bool value) {
  if (isRunning_ == value) return;
  isRunning_ = value;
  emit isRunningChanged();
}

void ResilienceTestRunner::setCurrentTestIndex(std::optional<int> value) {
  if (currentTestIndex_ == value) return;
  currentTestIndex_ = value;
  emit currentTestIndexChanged();
}

void ResilienceTestRunner::progress(const QString& line) const {
  if (onProgress) onProgress(line);
}

QCoro::Task<bool> ResilienceTestRunner::runAll() {
  // A second call during a run returns false at once and leaves the running one undisturbed.
  if (isRunning_) co_return false;
  // The new number makes this run the current one; a run that holds an older number stops writing
  // to the fields.
  const auto generation = ++generation_;
  // Uses the token start() stored, or a fresh one when runAll() is awaited directly, as the
  // command line does.
  RunToken token = runTask_.value_or(RunToken());
  auto task = run(token, generation);
  const bool allPassed = co_await task;
  co_return allPassed;
}

QCoro::Task<bool> ResilienceTestRunner::run(RunToken token, std::uint64_t generation) {
  auto alive = alive_;
  // Whether this run still owns the runner's fields.
  auto current = [this, alive, generation] { return *alive && generation_ == generation; };
  setIsRunning(true);
  // All rows are cleared before the first test, so the counts do not mix in results of an earlier
  // run.
  for (int row = 0; row < tests_.size(); ++row) setResult(row, {});
  bool allPassed = true;
  for (int row = 0; row < tests_.size(); ++row) {
    if (!current() || token.isCancelled()) break;
    setCurrentTestIndex(row);
    setResult(row, TestResult{TestResult::Kind::running, 0.0, {}});
    // A copy, so that the test does not depend on tests_ while this coroutine is suspended.
    const ResilienceTest test = tests_[row].test;
    progress(QStringLiteral("Running: ") + test.name + QStringLiteral("..."));
    const qint64 started = QDateTime::currentMSecsSinceEpoch();
    auto seconds = [started] { return static_cast<double>(QDateTime::currentMSecsSinceEpoch() - started) / 1000.0; };
    // The test runs on its own; the run waits for its result or its time
    // limit, whichever comes first. A test stuck on a daemon that does not
    // answer is left behind (its waits end at the cancellation of its own
    // token, its requests when the connection goes) and the run goes on.
    const RunToken testToken = token.child();
    // Shared with the test's coroutine, which may finish after the run has stopped waiting. Its
    // late result then lands here unread instead of in a later test's row.
    auto outcome = std::make_shared<std::optional<TestResult>>();
    auto body = [](ResilienceTest test, KestrellaState& state, RunToken token, qint64 started,
                   std::shared_ptr<std::optional<TestResult>> outcome) -> QCoro::Task<void> {
      auto seconds = [started] { return static_cast<double>(QDateTime::currentMSecsSinceEpoch() - started) / 1000.0; };
      QPointer<KestrellaState> guard(&state);
      try {
        auto action = test.action(state, token);
        co_await action;
        // A test left behind at its time limit stops here: its result is
        // no longer wanted, and the state may be gone by now.
        if (!guard || token.isCancelled()) co_return;
        // Reached only if the action returned normally. An action that throws fails the test with
        // the exception's text, without a verification.
        auto verify = test.verify(*guard, token);
        const bool ok = co_await verify;
        *outcome =
            ok ? TestResult::passed(seconds()) : TestResult::failed(QStringLiteral("Verification failed"), seconds());
      } catch (const std::exception& error) {
        *outcome = TestResult::failed(errorDescription(error), seconds());
      }
    };
    (void)body(test, state_, testToken, started, outcome);
    // Seconds become milliseconds, so 30 gives 30000. A timeout of zero or less disables the limit
    // check below.
    const auto limit = static_cast<qint64>(test.timeout * 1000.0);
    TestResult result;
    for (;;) {
      // The result is looked at before cancellation and time limit, so a test that finished during
      // the last tick keeps its own result.
      if (outcome->has_value()) {
        result = **outcome;
        break;
      }
      if (token.isCancelled() || !current()) {
        result = TestResult::failed(QStringLiteral("Cancelled"), seconds());
        break;
      }
      if (limit > 0 && QDateTime::currentMSecsSinceEpoch() - started >= limit) {
        // Cancels the test's own token, not the run's, so the loop can go on to the next test.
        testToken.cancel();
        result = TestResult::failed(notRespondingText(test.timeout), seconds());
        break;
      }
      auto tick = QCoro::sleepFor(std::chrono::milliseconds(20));
      co_await tick;
    }
    // The runner may have been destroyed or the run replaced during the wait, so this must come
    // before progress() and setResult(), which use members.
    if (!current()) co_return false;
    if (result.kind == TestResult::Kind::passed) {
      progress(QStringLiteral("  [OK] Passed (") + formatTestDuration(result.duration) + QStringLiteral(")"));
    } else {
      progress(QStringLiteral("  [FAIL] Failed: ") + result.text);
      allPassed = false;
    }
    setResult(row, result);
    // The pause also follows the last test; with the default 1000 ms, the eleven tests of the
    // suite add about 11 seconds.
    if (pause_.count() > 0) {
      // Its end does not matter; a cancelled run just stops sooner.
      try {
        auto pause = sleepChecked(pause_, token);
        co_await pause;
      } catch (const std::exception&) {
      }
    }
  }
  // A replaced run leaves without touching the fields or emitting runFinished; cancel() has
  // already reset them.
  if (!current()) co_return false;
  if (token.isCancelled()) allPassed = false;
  setCurrentTestIndex(std::nullopt);
  setIsRunning(false);
  // Emitted after the fields are reset, so a handler sees an idle runner and can start a new run.
  emit runFinished(allPassed);
  co_return allPassed;
}

void ResilienceTestRunner::start() {
  if (isRunning_) return;
  RunToken token;
  // Must be stored before the coroutine is launched, because runAll() takes its token from here.
  runTask_ = token;
  QPointer<ResilienceTestRunner> self(this);
  auto body = [](QPointer<ResilienceTestRunner> self, RunToken token) -> QCoro::Task<void> {
    auto task = self->runAll();
    co_await task;
    // Clears the token only if it is still this run's own. After cancel() and a new start(), the
    // old coroutine may end late and must not drop the new run's token.
    if (self && self->runTask_ && *self->runTask_ == token) self->runTask_.reset();
  };
  (void)body(self, token);
}

// Resets the fields right away rather than waiting for the suspended run to notice, so start() can
// be called immediately afterwards. Tests that already finished keep their results.
void ResilienceTestRunner::cancel() {
  if (runTask_) {
    runTask_->cancel();
    runTask_.reset();
    // The cancelled run finishes its current wait without touching the
    // fields any more.
    ++generation_;
    // The test it interrupted shows no result rather than a spinner.
    for (int row = 0; row < tests_.size(); ++row) {
      if (tests_[row].result.kind == TestResult::Kind::running) setResult(row, {});
    }
  }
  setCurrentTestIndex(std::nullopt);
  setIsRunning(false);
}

}  // namespace kestrella_ui

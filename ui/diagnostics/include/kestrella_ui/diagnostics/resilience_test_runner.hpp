#pragma once
// The resilience suite: eleven tests that damage the daemon or the
// connection (kill, bootout, disconnect, socket removal, a malformed line,
// the default device given up and taken back, a second daemon, bursts of
// requests) and check that the interface comes back by itself. The runner
// runs them one after another on the main thread, records one result per
// test, sends progress lines to an optional observer and answers whether
// every test passed. The diagnostics window's panel and the command line
// both use it.

#include <QAbstractListModel>
#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "kestrella_ui/client/daemon_error.hpp"

namespace kestrella_ui {

class KestrellaState;

// A failure raised by the suite itself (domain "ResilienceTest", code -1).
class ResilienceError : public ClientError {
 public:
  using ClientError::ClientError;
};

// Ends the waits of a run once the run was cancelled.
class RunToken {
 public:
  RunToken() : cancelled_(std::make_shared<bool>(false)) {}
  void cancel() const { *cancelled_ = true; }
  bool isCancelled() const { return *cancelled_ || (parent_ && *parent_); }
  // A token cancelled with this one that can also be cancelled alone (one
  // test of a run, ended at its time limit).
  RunToken child() const {
    RunToken token;
    token.parent_ = cancelled_;
    return token;
  }
  bool operator==(const RunToken& other) const { return cancelled_ == other.cancelled_; }

 private:
  std::shared_ptr<bool> cancelled_;
  std::shared_ptr<bool> parent_;
};

struct ResilienceTest {
  using Action = std::function<QCoro::Task<void>(KestrellaState& state, RunToken token)>;
  using Verify = std::function<QCoro::Task<bool>(KestrellaState& state, RunToken token)>;
  QUuid id = QUuid::createUuid();
  QString name;
  QString description;
  // The test's time limit in seconds (none when 0): a test that has no
  // result by then fails with "daemon not responding", so that a daemon
  // that stalls (stopped, hung) can never hold the run or pass it.
  double timeout = 0.0;
  Action action;
  Verify verify;
};

struct TestResult {
  enum class Kind { pending, running, passed, failed, skipped };
  Kind kind = Kind::pending;
  double duration = 0.0;  // passed, failed
  QString text;           // failed: the error; skipped: the reason
  bool operator==(const TestResult&) const = default;

  static TestResult passed(double seconds) { return {Kind::passed, seconds, {}}; }
  static TestResult failed(QString error, double seconds) { return {Kind::failed, seconds, std::move(error)}; }
  static TestResult skipped(QString reason) { return {Kind::skipped, 0.0, std::move(reason)}; }
};

// "3.5s": seconds with one decimal and the letter s.
QString formatTestDuration(double seconds);
// "pending", "running", "passed", "failed", "skipped".
QString rawValue(TestResult::Kind kind);
// The text of any failure: a client error's description, else what().
QString errorDescription(const std::exception& error);

// Waits `delay`; throws CancellationError when the run was cancelled.
QCoro::Task<void> sleepChecked(std::chrono::milliseconds delay, RunToken token);
// true once the state is connected, polling every 500 ms until `seconds`
// have passed; then the state's current value.
QCoro::Task<bool> waitForReconnection(KestrellaState& state, double seconds, RunToken token);

// Waits (at most `seconds`) until the state has seen the connection go.
// A kill or a disconnect reaches isConnected only once the client has
// noticed it, so a reconnection wait started at once would find the old
// connection still marked up and pass without any recovery having happened.
// Damage that never took effect fails the test: throws ResilienceError
// "the daemon never went away" when no loss was seen in time.
QCoro::Task<void> waitForLoss(KestrellaState& state, double seconds, RunToken token);

// The failure text of a test that had no result within its time limit.
QString notRespondingText(double limitSeconds);

// The eleven tests, in suite order.
QList<ResilienceTest> resilienceSuite();

class ResilienceTestRunner : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
  // -1 between runs.
  Q_PROPERTY(int currentTestIndex READ currentTestIndexValue NOTIFY currentTestIndexChanged)
  Q_PROPERTY(int total READ total CONSTANT)
  Q_PROPERTY(int completed READ completed NOTIFY resultsChanged)
  Q_PROPERTY(int passed READ passed NOTIFY resultsChanged)
  Q_PROPERTY(int failed READ failed NOTIFY resultsChanged)

 public:
  enum Role {
    NameRole = Qt::UserRole + 1,
    DescriptionRole,
    StatusRole,      // rawValue of the result's kind
    ErrorTextRole,   // failed: the error
    ResultTextRole,  // "3.5s", "Skipped", "Running...", or empty
  };

  struct TestState {
    ResilienceTest test;
    TestResult result;
    const QUuid& id() const { return test.id; }
  };

  // The suite of eleven tests against `state`.
  explicit ResilienceTestRunner(KestrellaState& state, QObject* parent = nullptr);
  // Given tests (unit tests); `pause` is the wait after each test.
  ResilienceTestRunner(KestrellaState& state, QList<ResilienceTest> tests, std::chrono::milliseconds pause,
                       QObject* parent = nullptr);
  ~ResilienceTestRunner() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  const QList<TestState>& tests() const { return tests_; }
  bool isRunning() const { return isRunning_; }
  std::optional<int> currentTestIndex() const { return currentTestIndex_; }
  int currentTestIndexValue() const { return currentTestIndex_.value_or(-1); }
  int total() const { return static_cast<int>(tests_.size()); }
  int completed() const;
  int passed() const;
  int failed() const;
  // The run started by start(), if one is under way.
  bool hasRunTask() const { return runTask_.has_value(); }

  // Receives each progress line of a run.
  std::function<void(const QString&)> onProgress;

  // Runs every test; true when all passed, false when any failed or a run
  // was already under way (then nothing changes).
  QCoro::Task<bool> runAll();
  // The panel's "Run All": runAll() as the run task.
  Q_INVOKABLE void start();
  // Cancels the run task (its current wait ends and no further test
  // starts) and shows the runner idle at once.
  Q_INVOKABLE void cancel();

 signals:
  void isRunningChanged();
  void currentTestIndexChanged();
  void resultsChanged();
  // A run ended (also a cancelled one), with its answer.
  void runFinished(bool allPassed);

 private:
  QCoro::Task<bool> run(RunToken token, std::uint64_t generation);
  void setResult(int row, TestResult result);
  void setIsRunning(bool value);
  void setCurrentTestIndex(std::optional<int> value);
  void progress(const QString& line) const;

  KestrellaState& state_;
  QList<TestState> tests_;
  std::chrono::milliseconds pause_{1000};
  bool isRunning_ = false;
  std::optional<int> currentTestIndex_;
  std::optional<RunToken> runTask_;
  // The run whose results count; a cancelled run that is still finishing
  // its wait changes nothing once a newer run began or cancel() ran.
  std::uint64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kestrella_ui

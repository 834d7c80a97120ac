// The eleven tests of the resilience suite, against the app's state and its
// connection to the live daemon.
#include <QCoroTimer>
#include <QFileInfo>
#include <QProcess>

#include <unistd.h>

#include <memory>
#include <optional>

#include "callback_task.hpp"
#include "kestrella_ui/client/service_control.hpp"
#include "kestrella_ui/diagnostics/resilience_test_runner.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/device_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/volume_manager.hpp"

namespace kestrella_ui {

namespace {

using namespace std::chrono_literals;
using detail::awaitService;

// How long a test waits for the interface to notice the damage it did.
constexpr double kLossSeconds = 5.0;

QCoro::Task<void> killDaemon(KestrellaState& state) {
  QPointer<state::ConnectionManager> connection(&state.connection());
  auto task = awaitService([connection](state::ConnectionManager::ServiceDone done) {
    if (connection) connection->killDaemonProcess(std::move(done));
  });
  co_await task;
}

// Pauses whose failure does not matter.
QCoro::Task<void> pauseQuietly(std::chrono::milliseconds delay) {
  auto sleep = QCoro::sleepFor(delay);
  co_await sleep;
}

bool socketFilePresent() { return QFileInfo::exists(daemonSocketFilePath()); }

// Starts the installed daemon a second time, outside the supervisor. It is
// started detached (its own session, reaped by init), so when it exits no
// zombie of it stays behind as a child of the interface.
bool startSecondDaemon(const QString& executable) {
  QProcess process;
  process.setProgram(executable);
  process.setArguments({});
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  return process.startDetached();
}

// The check of most tests: after `delay`, the interface is (still, or again)
// connected, and the daemon answers. An open connection alone proves
// nothing: a stopped or hung daemon keeps its socket open, so the check asks
// it something and waits for the answer (the test's time limit bounds that
// wait).
QCoro::Task<bool> connectedAfter(KestrellaState& state, RunToken token, std::chrono::milliseconds delay) {
  QPointer<KestrellaState> guard(&state);
  auto sleep = sleepChecked(delay, token);
  co_await sleep;
  if (!guard || !guard->isConnected()) co_return false;
  auto answer = guard->devices().getAutoManageOutputDevice();
  (void)co_await answer;
  co_return guard && guard->isConnected();
}

}  // namespace

QList<ResilienceTest> resilienceSuite() {
  QList<ResilienceTest> suite;
  auto add = [&suite](const char* name, const char* description, double timeout, ResilienceTest::Action action,
                      ResilienceTest::Verify verify) {
    ResilienceTest test;
    test.name = QString::fromUtf8(name);
    test.description = QString::fromUtf8(description);
    test.timeout = timeout;
    test.action = std::move(action);
    test.verify = std::move(verify);
    suite.append(std::move(test));
  };

  add(
      "Daemon Kill Recovery", "Kill daemon process (SIGKILL) and verify reconnection", 30,
      [](KestrellaState& state, RunToken token) -> QCoro::Task<void> {
        auto task = killDaemon(state);
        co_await task;
        auto loss = waitForLoss(state, kLossSeconds, token);
        co_await loss;
      },
      [](KestrellaState& state, RunToken token) { return waitForReconnection(state, 25, token); });

  add(
      "Daemon Stop Recovery", "Stop daemon via launchctl and verify reconnection", 30,
      [](KestrellaState& state, RunToken token) -> QCoro::Task<void> {
        QPointer<state::ConnectionManager> connection(&state.connection());
        auto task = awaitService([connection](state::ConnectionManager::ServiceDone done) {
          if (connection) connection->stopDaemonService(std::move(done));
        });
        co_await task;
        auto loss = waitForLoss(state, kLossSeconds, token);
        co_await loss;
      },
      [](KestrellaState& state, RunToken token) { return waitForReconnection(state, 25, token); });

  add(
      "Socket Disconnect", "Disconnect socket and verify auto-reconnect", 15,
      [](KestrellaState& state, RunToken token) -> QCoro::Task<void> {
        state.connection().disconnect();
        auto loss = waitForLoss(state, kLossSeconds, token);
        co_await loss;
      },
      [](KestrellaState& state, RunToken token) { return waitForReconnection(state, 12, token); });

  add(
      "Socket Removal", "Delete socket file, restart daemon, verify recovery", 30,
      [](KestrellaState& state, RunToken) -> QCoro::Task<void> {
        state.connection().disconnect();
        (void)state.connection().removeSocketFile();
        QPointer<state::ConnectionManager> connection(&state.connection());
        auto task = awaitService([connection](state::ConnectionManager::ServiceDone done) {
          if (connection) connection->restartDaemon(std::move(done));
        });
        co_await task;
      },
      [](KestrellaState& state, RunToken token) -> QCoro::Task<bool> {
        QPointer<KestrellaState> guard(&state);
        auto ready = [guard] { return guard && guard->isConnected() && socketFilePresent(); };
        const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + 25000;
        while (QDateTime::currentMSecsSinceEpoch() < deadline) {
          if (ready()) co_return true;
          auto sleep = sleepChecked(500ms, token);
          co_await sleep;
        }
        co_return ready();
      });

  add(
      "Corrupt Request", "Send malformed JSON and verify daemon survives", 5,
      [](KestrellaState& state, RunToken) -> QCoro::Task<void> {
        try {
          auto send = state.sendCorruptRequest();
          co_await send;
        } catch (const std::exception&) {
          // What the daemon answers, or that it could not be sent, is not
          // the point: the check is that the connection stays.
        }
      },
      [](KestrellaState& state, RunToken token) { return connectedAfter(state, token, 500ms); });

  // Whether Kestrella was the system output before the cycle: a
  // diagnostic run leaves the product as it found it.
  auto wasDefault = std::make_shared<std::optional<bool>>();
  add(
      "Disable/Enable Cycle", "Disable Kestrella and re-enable it", 10,
      [wasDefault](KestrellaState& state, RunToken) -> QCoro::Task<void> {
        QPointer<KestrellaState> guard(&state);
        auto asked = state.devices().isKestrellaSystemDefault();
        *wasDefault = co_await asked;
        if (!guard) co_return;
        auto task = guard->devices().disableKestrella();
        co_await task;
      },
      [wasDefault](KestrellaState& state, RunToken token) -> QCoro::Task<bool> {
        QPointer<KestrellaState> guard(&state);
        auto first = sleepChecked(1s, token);
        co_await first;
        if (!guard) co_return false;
        auto enable = guard->devices().setKestrellaAsSystemDefault();
        co_await enable;
        auto second = sleepChecked(1s, token);
        co_await second;
        const bool ok = guard && guard->isKestrellaDefault();
        if (guard && *wasDefault == false) {
          auto restore = guard->devices().disableKestrella();
          co_await restore;
        }
        co_return ok;
      });

  add(
      "Duplicate Daemon Recovery", "Verify duplicate daemon detection and cleanup works", 15,
      [](KestrellaState& state, RunToken) -> QCoro::Task<void> {
        if (state.connection().findDaemonProcesses().empty())
          throw ResilienceError("No daemon process found to test with");
        const QString executable = installedDaemonPath();
        if (!QFileInfo::exists(executable)) co_return;
        if (!startSecondDaemon(executable)) co_return;
        auto pause = pauseQuietly(300ms);
        co_await pause;
      },
      [](KestrellaState& state, RunToken token) -> QCoro::Task<bool> {
        QPointer<KestrellaState> guard(&state);
        // Exactly one must remain: the second ends by itself or is ended
        // here. A terminated daemon saves its state before it exits, and a
        // daemon the supervisor restarts takes a moment to appear, so the
        // count is read again for a few seconds before it counts as failed.
        bool killed = false;
        for (int look = 0; look < 50; ++look) {
          if (!guard) co_return false;
          const auto found = guard->connection().findDaemonProcesses();
          if (found.size() == 1) co_return true;
          // The second may end by itself between the two reads.
          if (found.size() >= 2 && !killed) killed = guard->connection().killDuplicateDaemons();
          auto sleep = sleepChecked(100ms, token);
          co_await sleep;
        }
        co_return false;
      });

  add(
      "Rapid Reconnect Cycle", "Perform 5 disconnect/reconnect cycles in 10 seconds", 20,
      [](KestrellaState& state, RunToken token) -> QCoro::Task<void> {
        QPointer<KestrellaState> guard(&state);
        for (int cycle = 1; cycle <= 5; ++cycle) {
          if (!guard) co_return;
          guard->connection().disconnect();
          auto loss = waitForLoss(*guard, kLossSeconds, token);
          co_await loss;
          if (!guard) co_return;
          auto wait = waitForReconnection(*guard, 2, token);
          const bool back = co_await wait;
          if (!back) throw ResilienceError("Failed to reconnect on cycle " + std::to_string(cycle));
        }
      },
      [](KestrellaState& state, RunToken token) { return connectedAfter(state, token, 500ms); });

  add(
      "High Volume Updates", "Send 100 rapid volume updates and verify state consistency", 15,
      [](KestrellaState& state, RunToken token) -> QCoro::Task<void> {
        QPointer<KestrellaState> guard(&state);
        for (int i = 0; i < 100; ++i) {
          // A test ended at its time limit sends nothing more.
          if (!guard || token.isCancelled()) co_return;
          auto set = guard->volume().setVolume(99999, static_cast<float>(i) / 100.0f);
          co_await set;
        }
      },
      [](KestrellaState& state, RunToken token) { return connectedAfter(state, token, 2s); });

  add(
      "Daemon Kill During Active Audio", "Kill daemon while audio apps may be active", 30,
      [](KestrellaState& state, RunToken token) -> QCoro::Task<void> {
        auto task = killDaemon(state);
        co_await task;
        auto loss = waitForLoss(state, kLossSeconds, token);
        co_await loss;
      },
      [](KestrellaState& state, RunToken token) -> QCoro::Task<bool> {
        QPointer<KestrellaState> guard(&state);
        auto wait = waitForReconnection(state, 25, token);
        const bool back = co_await wait;
        if (!back || !guard) co_return false;
        auto settled = connectedAfter(*guard, token, 1s);
        co_return co_await settled;
      });

  add(
      "Stress: Rapid Sequential Operations", "Run many operations rapidly to test throughput", 20,
      [](KestrellaState& state, RunToken token) -> QCoro::Task<void> {
        QPointer<KestrellaState> guard(&state);
        for (int i = 0; i < 30; ++i) {
          if (!guard || token.isCancelled()) co_return;
          auto set =
              guard->volume().setVolume(static_cast<std::uint32_t>(70000 + i), static_cast<float>(i % 10) / 10.0f);
          co_await set;
          auto pause = pauseQuietly(10ms);
          co_await pause;
        }
      },
      [](KestrellaState& state, RunToken token) { return connectedAfter(state, token, 1s); });

  return suite;
}

}  // namespace kestrella_ui

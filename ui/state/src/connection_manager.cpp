#include "kestrella_ui/state/connection_manager.hpp"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "kestrella_ui/client/logging.hpp"
#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/state/audio_device_icon_provider.hpp"
#include "kestrella_ui/state/device_manager.hpp"
#include "kestrella_ui/state/device_state_cache.hpp"
#include "kestrella_ui/state/health_monitor.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/selection_manager.hpp"
#include "kestrella_ui/state/system_power_watcher.hpp"
#include "kestrella_ui/state/volume_manager.hpp"

namespace kestrella_ui::state {

using namespace std::chrono_literals;

namespace {

QString describe(const std::exception& error) {
  if (const auto* client = dynamic_cast<const ClientError*>(&error)) {
    return QString::fromStdString(client->description());
  }
  return QString::fromUtf8(error.what());
}

// Awaits a client request and hands its value or its error's description to
// `done`. The coroutine's parameters are the task itself and the callback,
// both of their exact types, so nothing is converted on the way in.
template <class T, class Done>
QCoro::Task<void> settle(QCoro::Task<T> task, Done done) {
  std::optional<T> value;
  std::optional<QString> error;
  try {
    value.emplace(co_await std::move(task));
  } catch (const std::exception& e) {
    error = describe(e);
  }
  done(std::move(value), std::move(error));
}

template <class Done>
QCoro::Task<void> settleVoid(QCoro::Task<void> task, Done done) {
  std::optional<QString> error;
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    error = describe(e);
  }
  done(std::move(error));
}

template <class F>
void call(const F& f) {
  if (f) f();
}

// The banner while the daemon turns connections away at its cap.
const QString kBusyText = QStringLiteral("Kestrella's daemon is busy (too many connections)");
// The banner while the daemon says that the audio system does not answer it.
const QString kAudioText = QStringLiteral("The audio system is not responding");

// What the connection banner says of the last failure, short enough for its
// two lines: whose socket it was, or the client's reason.
// Another user holds the socket path (serving it, or with a file there):
// retrying cannot help until that user or root frees it.
bool heldByAnotherUser(const DaemonClient& client) {
  return client.refusedPeer().has_value() || client.foreignPathOwner().has_value();
}

QString connectionIssueText(const DaemonClient& client, const QString& otherwise) {
  if (const auto& peer = client.refusedPeer()) {
    return QStringLiteral("The daemon socket is held by uid %1 (pid %2), not by you").arg(peer->uid).arg(peer->pid);
  }
  if (const auto& owner = client.foreignPathOwner()) {
    const QString who = owner->name.empty()
                            ? QStringLiteral("uid %1").arg(owner->uid)
                            : QStringLiteral("%1 (uid %2)").arg(QString::fromStdString(owner->name)).arg(owner->uid);
    return QStringLiteral("The daemon socket %1 belongs to %2, not to you").arg(client.socketPath(), who);
  }
  if (const auto& reason = client.lossReason()) return QString::fromStdString(*reason);
  return otherwise;
}

}  // namespace

// ---------------------------------------------------------------------------
// The reconnect loop. One object per cycle; the manager's generation number
// says whether it is still the current one.
class ConnectionManager::ReconnectTask : public std::enable_shared_from_this<ReconnectTask> {
 public:
  ReconnectTask(ConnectionManager* manager, std::uint64_t generation) : manager_(manager), generation_(generation) {}

  void start() {
    auto self = shared_from_this();
    // After a connection that ended before its opening snapshot the next
    // attempt waits its back-off, as after a refused one; otherwise 200 ms.
    // A cancellation of this first wait is ignored.
    // A busy daemon turned the last try away: the next comes after the busy
    // wait, whatever the attempt count.
    const int made = manager_->reconnectAttempts_;
    const auto first = manager_->daemonBusy_                        ? manager_->nextBusyWait()
                       : manager_->endedBeforeSnapshot_ && made > 0 ? backOff(made)
                                                                    : std::chrono::milliseconds(200);
    if (manager_->daemonBusy_) {
      qCInfo(lcUi).noquote() << QStringLiteral("Daemon is busy (too many connections), trying again in %1 ms")
                                    .arg(static_cast<long long>(first.count()));
    }
    manager_->timers().singleShot(first, manager_, [self] {
      if (!self->manager_) return;
      self->manager_->ensureSingleDaemon([self] {
        self->triedBootstrap_ = false;
        self->triedKickstart_ = false;
        self->loopHead();
      });
    });
  }

 private:
  bool cancelled() const { return !manager_ || manager_->reconnectGeneration_ != generation_; }
  KestrellaState* state() const { return manager_ ? manager_->coordinator() : nullptr; }

  static std::chrono::milliseconds backOff(int n) {
    return std::chrono::milliseconds(std::llround(std::min(30.0, 0.5 * std::pow(2.0, n - 1)) * 1000));
  }

  void end() {
    if (!manager_) return;
    if (manager_->reconnect_.get() == this) manager_->reconnect_.reset();
    emit manager_->reconnectTaskEnded();
  }

  // The cycle stops for good: the banner says why and offers Reconnect;
  // the rows kept for the reconnection go.
  void giveUp(const QString& message) {
    if (auto* s = state()) {
      s->setErrorMessage(message);
      s->setConnectionIssue(issueText(message));
      s->appList().dropHolds();
      if (!s->apps().isEmpty()) {
        s->setApps({});
        s->appList().updateSections();
      }
    }
    if (manager_) manager_->setGaveUp(true);
    end();
  }

  // The last failure's reason when the client gave one (a socket of
  // another user, a daemon that does not answer), for the banner.
  QString withReason(const QString& text) const {
    const auto& reason = manager_->client().lossReason();
    return reason ? text + ": " + QString::fromStdString(*reason) : text;
  }

  QString issueText(const QString& otherwise) const {
    if (manager_->audioStalled_) return kAudioText;
    if (manager_->daemonBusy_) return kBusyText;
    return connectionIssueText(manager_->client(), otherwise);
  }

  QString gaveUpText() const {
    return withReason(QStringLiteral("Failed to reconnect after %1 attempts").arg(manager_->maxReconnectAttempts_));
  }

  void loopHead() {
    KestrellaState* s = state();
    if (!cancelled() && s != nullptr && !s->isConnected() &&
        manager_->reconnectAttempts_ >= manager_->maxReconnectAttempts_) {
      // The count ran out over earlier cycles (connections that ended
      // before their snapshot): this cycle has nothing left to try.
      giveUp(gaveUpText());
      return;
    }
    if (cancelled() || s == nullptr || s->isConnected()) {
      end();
      return;
    }
    n_ = ++manager_->reconnectAttempts_;
    qCInfo(lcUi).noquote()
        << QStringLiteral("Auto-reconnect attempt %1/%2").arg(n_).arg(manager_->maxReconnectAttempts_);
    emit manager_->reconnectAttemptStarted(n_);
    auto self = shared_from_this();
    // Loaded or not, and the service's process when it runs one.
    manager_->runTool(manager_->launchctl({QStringLiteral("print"), serviceTarget()}, true), [self](ToolResult result) {
      if (!self->manager_) return;
      const bool loaded = result.started && result.exitStatus == 0;
      std::optional<pid_t> pid;
      if (loaded) {
        if (const auto parsed = parseLaunchctlPid(result.output); parsed && *parsed > 0) pid = *parsed;
      }
      loaded ? self->serviceLoaded(pid) : self->serviceNotLoaded();
    });
  }

  void serviceLoaded(std::optional<pid_t> pid) {
    if (n_ == 1 || triedKickstart_) {
      attemptConnect();
      return;
    }
    // A daemon that turned the connection away unread is serving others up
    // to its cap: a restart would only drop them all. Wait and try again.
    if (manager_->daemonBusy_) {
      qCInfo(lcUi).noquote() << "Daemon is busy (too many connections), trying again without a restart";
      if (auto* s = state()) s->setConnectionIssue(kBusyText);
      attemptConnect();
      return;
    }
    // A restart stops the daemon cleanly, which hands every app's sound
    // back to the real device unprocessed for a moment: only a daemon that
    // runs, has had time to start and takes connections without a word
    // gets one. One that refuses, has no socket or is starting is waited
    // for.
    if (const auto refusal = manager_->kickstartRefusal(pid)) {
      qCInfo(lcUi).noquote() << "Not restarting the daemon: " + *refusal;
      if (manager_->audioStalled_) {
        if (auto* s = state()) s->setConnectionIssue(kAudioText);
      }
      attemptConnect();
      return;
    }
    qCWarning(lcUi).noquote() << "Service loaded but not responding, attempting kickstart...";
    if (auto* s = state()) s->setErrorMessage(QStringLiteral("Restarting daemon process..."));
    auto self = shared_from_this();
    manager_->kickstartDaemon([self](std::optional<ServiceError> error) {
      if (!self->manager_) return;
      if (error) return self->kickstartFailed(error->description);
      self->settle([self](bool cancelledWait) {
        if (cancelledWait) return self->kickstartFailed(QStringLiteral("Task was cancelled"));
        self->triedBootstrap_ = true;
        self->triedKickstart_ = true;
        self->attemptConnect();
      });
    });
  }

  void kickstartFailed(const QString& text) {
    qCWarning(lcUi).noquote() << "Kickstart failed: " + text;
    triedKickstart_ = false;
    attemptConnect();
  }

  void serviceNotLoaded() {
    if (triedBootstrap_) {
      triedBootstrap_ = true;
      triedKickstart_ = true;
      attemptConnect();
      return;
    }
    qCWarning(lcUi).noquote() << "Daemon service not loaded, attempting bootstrap...";
    if (auto* s = state()) s->setErrorMessage(QStringLiteral("Restarting daemon service..."));
    auto self = shared_from_this();
    manager_->bootstrapDaemonService([self](std::optional<ServiceError> error) {
      if (!self->manager_) return;
      if (error && error->kind == ServiceError::Kind::plistMissing) {
        qCCritical(lcUi).noquote() << "Cannot recover: LaunchAgent plist missing";
        self->giveUp(QStringLiteral("Installation incomplete. Please reinstall Kestrella."));
        return;
      }
      if (error) return self->bootstrapFailed(error->description);
      self->settle([self](bool cancelledWait) {
        if (cancelledWait) return self->bootstrapFailed(QStringLiteral("Task was cancelled"));
        self->triedBootstrap_ = true;
        self->triedKickstart_ = true;
        self->attemptConnect();
      });
    });
  }

  void bootstrapFailed(const QString& text) {
    qCWarning(lcUi).noquote() << "Bootstrap failed: " + text + ", will retry connection";
    triedBootstrap_ = false;
    triedKickstart_ = false;
    attemptConnect();
  }

  // The 2 s after a repair; `done(true)` when the task was cancelled meanwhile.
  void settle(std::function<void(bool)> done) {
    auto self = shared_from_this();
    manager_->timers().singleShot(2s, manager_, [self, done = std::move(done)] { done(self->cancelled()); });
  }

  void attemptConnect() {
    auto self = shared_from_this();
    settleVoid(manager_->client().connect(), [self](std::optional<QString> error) {
      if (!self->manager_) return;
      self->connectResult(std::move(error));
    });
  }

  void connectResult(std::optional<QString> error) {
    KestrellaState* s = state();
    if (!error) {
      if (s) s->setErrorMessage(std::nullopt);
      // Said once the daemon's snapshot shows it really serves us
      // (connectionConfirmed); a full daemon accepts and closes.
      manager_->reconnectUnconfirmed_ = true;
      end();
      return;
    }
    manager_->daemonBusy_ = manager_->client().closedUnheard();
    manager_->lastFailure_ = manager_->classifyFailure();
    if (manager_->daemonBusy_) return busyRetry();
    manager_->busyRetries_ = 0;
    const int max = manager_->maxReconnectAttempts_;
    if (s) {
      s->setErrorMessage(withReason(QStringLiteral("Reconnecting... (attempt %1/%2)").arg(n_).arg(max)));
      if (manager_->client().lossReason() || manager_->daemonBusy_) s->setConnectionIssue(issueText({}));
    }
    qCWarning(lcUi).noquote() << "Auto-reconnect failed: " + *error;
    if (heldByAnotherUser(manager_->client())) {
      // The banner names who holds the path and offers Reconnect; trying
      // again on our own only repeats the refusal.
      qCWarning(lcUi).noquote() << "Not retrying: the daemon socket is held by another user";
      giveUp(withReason(QStringLiteral("Stopped reconnecting")));
      return;
    }
    if (n_ >= max) {
      giveUp(gaveUpText());
      return;
    }
    if (cancelled()) return end();
    auto self = shared_from_this();
    manager_->timers().singleShot(backOff(n_), manager_, [self] {
      if (self->cancelled()) return self->end();
      self->loopHead();
    });
  }

  // A busy daemon turned the try away: it is alive and serves others, so
  // the try spends no attempt and the next one comes after the busy wait,
  // for as long as it stays full. The rows stay, marked, meanwhile.
  void busyRetry() {
    manager_->reconnectAttempts_ = std::max(0, n_ - 1);
    if (KestrellaState* s = state()) {
      s->setErrorMessage(
          QStringLiteral("Reconnecting... (attempt %1/%2)").arg(n_).arg(manager_->maxReconnectAttempts_));
      s->setConnectionIssue(issueText({}));
    }
    const auto wait = manager_->nextBusyWait();
    qCInfo(lcUi).noquote() << QStringLiteral("Daemon is busy (too many connections), trying again in %1 ms")
                                  .arg(static_cast<long long>(wait.count()));
    if (cancelled()) return end();
    auto self = shared_from_this();
    manager_->timers().singleShot(wait, manager_, [self] {
      if (self->cancelled()) return self->end();
      self->loopHead();
    });
  }

  QPointer<ConnectionManager> manager_;
  std::uint64_t generation_;
  bool triedBootstrap_ = false;
  bool triedKickstart_ = false;
  int n_ = 0;
};

// ---------------------------------------------------------------------------

ConnectionManager::ConnectionManager(KestrellaState* coordinator) : ConnectionManager(coordinator, Options{}) {}

ConnectionManager::ConnectionManager(KestrellaState* coordinator, Options options)
    : coordinator_(coordinator),
      client_(std::make_unique<DaemonClient>(options.socketPath)),
      timers_(options.timers ? std::move(options.timers) : std::make_shared<QtTimerSource>()),
      runTool_(options.runTool ? std::move(options.runTool) : processToolRunner()),
      sendSignal_(options.sendSignal ? std::move(options.sendSignal) : systemSignalSender()),
      procRoot_(std::move(options.procRoot)),
      relaunch_(std::move(options.relaunch)),
      watchPower_(options.watchPower),
      maxReconnectAttempts_(std::max(1, options.maxReconnectAttempts)),
      busyRetryLimit_(options.busyRetryLimit),
      kickstartMinAge_(options.kickstartMinAge) {
  if (!relaunch_) {
    // Detached, with its output going nowhere.
    relaunch_ = [](const QString& program, const QStringList& arguments) {
      QProcess process;
      process.setProgram(program);
      process.setArguments(arguments);
      process.setStandardOutputFile(QProcess::nullDevice());
      process.setStandardErrorFile(QProcess::nullDevice());
      return process.startDetached();
    };
  }
}

ConnectionManager::~ConnectionManager() {
  ++reconnectGeneration_;
  ++restartGeneration_;
  reconnect_.reset();
  // The client's handlers hold this manager weakly, but the client goes
  // with it: cut them first so its teardown reports nothing.
  client_->onConnectionStatusChanged = nullptr;
  client_->onNotificationReceived = nullptr;
  client_->onBeforeReply = nullptr;
}

KestrellaState* ConnectionManager::coordinator() const { return coordinator_.data(); }

void ConnectionManager::setupCallbacks() {
  QPointer<ConnectionManager> self(this);
  // Each handler only queues the handling, so it runs after the client's
  // own step has finished; pushes wait for their frame (receivePush).
  client_->onConnectionStatusChanged = [self](bool connected) {
    QMetaObject::invokeMethod(
        self.data(),
        [self, connected] {
          if (self) self->handleConnectionStatusChange(connected);
        },
        Qt::QueuedConnection);
  };
  client_->onNotificationReceived = [self](const ClientNotification& push) {
    if (self) self->receivePush(push);
  };
  // Pushes waiting for their frame are handled before the requester of a
  // reply that came after them goes on (its wake-up is queued after this).
  client_->onBeforeReply = [self] {
    if (!self || self->incoming_.isEmpty()) return;
    QMetaObject::invokeMethod(
        self.data(),
        [self] {
          if (self) self->deliverPushes();
        },
        Qt::QueuedConnection);
  };
  if (KestrellaState* state = coordinator()) {
    state->healthMonitor().onResyncNeeded = [self] {
      if (!self) return;
      QMetaObject::invokeMethod(
          self.data(),
          [self] {
            if (!self) return;
            qCInfo(lcUi).noquote() << "Health monitor triggered resync";
            self->resyncAfterReset();
          },
          Qt::QueuedConnection);
    };
  }
  setupSleepWakeObservers();
}

void ConnectionManager::connect(std::function<void()> done) {
  if (!coordinator()) {
    call(done);
    return;
  }
  qCInfo(lcUi).noquote() << "Attempting to connect to daemon...";
  QPointer<ConnectionManager> self(this);
  settleVoid(client_->connect(), [self, done = std::move(done)](std::optional<QString> error) {
    if (self) {
      if (!error) {
        qCInfo(lcUi).noquote() << "Successfully connected to daemon";
        if (auto* state = self->coordinator()) state->setErrorMessage(std::nullopt);
      } else {
        const QString text = "Failed to connect: " + *error;
        qCCritical(lcUi).noquote() << text;
        if (auto* state = self->coordinator()) {
          state->setErrorMessage(text);
          if (heldByAnotherUser(self->client())) state->setConnectionIssue(connectionIssueText(self->client(), text));
        }
        self->scheduleReconnect();
      }
    }
    call(done);
  });
}

void ConnectionManager::cancelReconnect() {
  ++reconnectGeneration_;
  reconnect_.reset();
}

void ConnectionManager::setGaveUp(bool value) {
  gaveUp_ = value;
  if (KestrellaState* state = coordinator()) {
    state->setReconnectOffered(value);
    if (!value) state->setConnectionIssue({});
  }
}

void ConnectionManager::connectionConfirmed() {
  if (std::exchange(reconnectUnconfirmed_, false)) qCInfo(lcUi).noquote() << "Auto-reconnect successful!";
  daemonBusy_ = false;
  busyRetries_ = 0;
  lastFailure_ = Failure::none;
  confirmed_ = true;
  endedBeforeSnapshot_ = false;
  reconnectAttempts_ = 0;
  setGaveUp(false);
}

void ConnectionManager::reconnectNow() {
  KestrellaState* state = coordinator();
  if (state == nullptr || state->isConnected()) return;
  qCInfo(lcUi).noquote() << "Reconnecting on request";
  reconnectAttempts_ = 0;
  endedBeforeSnapshot_ = false;
  setGaveUp(false);
  scheduleReconnect();
}

void ConnectionManager::reconnectIfGivenUp() {
  if (gaveUp_) reconnectNow();
}

void ConnectionManager::disconnect() {
  cancelReconnect();
  ++restartGeneration_;
  reconnectAttempts_ = 0;
  endedBeforeSnapshot_ = false;
  daemonBusy_ = false;
  busyRetries_ = 0;
  lastFailure_ = Failure::none;
  reconnectUnconfirmed_ = false;
  setGaveUp(false);
  setAudioStalled(false);
  resyncNotificationQueue.clear();
  incoming_.clear();
  incomingSettings_.clear();
  client_->disconnect();
  resetConnectionState(false);
}

void ConnectionManager::resetConnectionState(bool lostConnection) {
  if (lostConnection) resyncNotificationQueue.clear();
  KestrellaState* state = coordinator();
  if (state == nullptr) {
    if (!lostConnection) AudioDeviceIconProvider::shared().clearCache();
    return;
  }
  AppListManager& appList = state->appList();
  if (lostConnection) {
    // The rows stay, marked, until the next connection's snapshot replaces
    // them: a daemon restart must not read as "No apps playing".
    QList<AppEntry> kept = state->apps();
    for (auto& entry : kept) entry.reconnecting = true;
    state->setApps(kept);
  } else {
    state->setApps({});
    appList.dropHolds();
  }
  appList.updateSections();
  appList.interactingInPlaying().clear();
  appList.interactingInSaved().clear();
  state->devices().cancelPendingWarning();
  state->deviceStateCache().reset();
  state->setUnavailableDeviceUid(std::nullopt);
  // A device UID may name another device on the next connection.
  if (!lostConnection) AudioDeviceIconProvider::shared().clearCache();
  state->volume().pendingSetRequests.clear();
  state->setMasterVolume(0.5f);
  state->setMasterMute(false);
  state->setCurrentNotification(std::nullopt);
  state->setActiveSheet(std::nullopt);
  state->selectionManager().clear();
  state->healthMonitor().resetCounters();
  // A new daemon numbers its snapshots from the start again.
  if (lostConnection) appList.connectionLost();
}

void ConnectionManager::handleConnectionStatusChange(bool connected) {
  // The pushes of a connection that was lost go first, as they came
  // first; those that wait at a connect are the new connection's own.
  if (!connected) {
    QPointer<ConnectionManager> self(this);
    deliverPushes();
    if (!self) return;
  }
  KestrellaState* state = coordinator();
  if (state == nullptr) return;
  state->setIsConnected(connected);
  if (connected) {
    qCInfo(lcUi).noquote() << "Connected to daemon";
    // The attempt count goes back to 0 only once the daemon has sent its
    // opening snapshot (connectionConfirmed): a daemon that accepts and
    // closes must not make the cycle endless.
    confirmed_ = false;
    setGaveUp(false);
    cancelReconnect();
    return;
  }
  qCWarning(lcUi).noquote() << "Connection lost to daemon";
  endedBeforeSnapshot_ = !confirmed_;
  daemonBusy_ = endedBeforeSnapshot_ && client_->closedUnheard();
  lastFailure_ = classifyFailure();
  // The try of a reconnect cycle that a busy daemon took and closed spends
  // no attempt.
  if (daemonBusy_ && reconnectUnconfirmed_ && reconnectAttempts_ > 0) --reconnectAttempts_;
  if (!daemonBusy_) busyRetries_ = 0;
  if (!endedBeforeSnapshot_) reconnectUnconfirmed_ = false;
  confirmed_ = true;
  resetConnectionState(true);
  // Why the client gave the connection up (a daemon that stopped
  // answering), for the banner until the cycle has news. While the audio
  // system does not answer the daemon, that is the reason.
  if (audioStalled_) {
    if (const auto& reason = client_->lossReason()) state->setErrorMessage(QString::fromStdString(*reason));
    state->setConnectionIssue(kAudioText);
  } else if (const auto& reason = client_->lossReason()) {
    state->setErrorMessage(QString::fromStdString(*reason));
    state->setConnectionIssue(QString::fromStdString(*reason));
  } else if (daemonBusy_) {
    state->setConnectionIssue(kBusyText);
  }
  scheduleReconnect();
}

ConnectionManager::Failure ConnectionManager::classifyFailure() const {
  if (client_->closedUnheard()) return Failure::busy;
  if (client_->peerSilent()) return Failure::silent;
  return Failure::refused;
}

std::chrono::milliseconds ConnectionManager::nextBusyWait() {
  ++busyRetries_;
  const auto grown = std::chrono::milliseconds(std::llround(500.0 * std::pow(2.0, std::min(busyRetries_, 16) - 1)));
  return std::min(grown, busyRetryLimit_);
}

std::optional<QString> ConnectionManager::kickstartRefusal(std::optional<pid_t> pid) const {
  if (audioStalled_) return QStringLiteral("the audio system is not responding, not the daemon");
  if (lastFailure_ == Failure::busy) return QStringLiteral("it is busy (too many connections)");
  if (lastFailure_ != Failure::silent) {
    return QStringLiteral("it refused the connection or has no socket yet; waiting for it");
  }
  if (!pid) return QStringLiteral("the service runs no daemon process now; waiting for it to start one");
  const auto age = processAge(procRoot_, *pid);
  if (!age) return QStringLiteral("its process %1 is gone; waiting for the next one").arg(*pid);
  if (*age < kickstartMinAge_) {
    return QStringLiteral("its process %1 started %2 ms ago; waiting for it")
        .arg(*pid)
        .arg(static_cast<long long>(age->count()));
  }
  return std::nullopt;
}

void ConnectionManager::setAudioStalled(bool stalled) {
  audioStalled_ = stalled;
  client_->setExpectSlowReplies(stalled);
  if (KestrellaState* state = coordinator()) state->setAudioSystemResponding(!stalled);
}

void ConnectionManager::handleAudioSystemStatus(bool responding, std::uint64_t stalledMs) {
  if (coordinator() == nullptr) return;
  if (!responding && !audioStalled_) {
    qCWarning(lcUi).noquote()
        << QStringLiteral("The audio system is not responding (a call of the daemon has waited %1 ms)").arg(stalledMs);
  } else if (responding && audioStalled_) {
    qCInfo(lcUi).noquote() << "The audio system is responding again";
  }
  setAudioStalled(!responding);
  KestrellaState* state = coordinator();
  if (state == nullptr) return;
  // The banner of a lost connection follows too.
  if (!state->isConnected() && !gaveUp_) state->setConnectionIssue(responding ? QString() : kAudioText);
}

void ConnectionManager::scheduleReconnect() {
  cancelReconnect();
  reconnect_ = std::make_shared<ReconnectTask>(this, reconnectGeneration_);
  reconnect_->start();
}

// ---------------------------------------------------------------------------
// Restart, resync and wake.

void ConnectionManager::restartDaemon(ServiceDone done) {
  QPointer<ConnectionManager> self(this);
  const std::uint64_t generation = restartGeneration_;
  runTool(launchctl({QStringLiteral("kickstart"), QStringLiteral("-k"), serviceTarget()}, false),
          [self, generation, done = std::move(done)](ToolResult result) {
            if (!self) return;
            if (!result.started) {
              if (done) done(ServiceError::notStarted(result.startError));
              return;
            }
            self->timers().singleShot(1s, self.data(), [self, generation, done] {
              if (!self) return;
              if (self->restartGeneration_ != generation) {
                if (done) done(ServiceError::tool(-1, QStringLiteral("Task was cancelled")));
                return;
              }
              self->disconnect();
              // A cancellation of this wait is ignored.
              self->timers().singleShot(500ms, self.data(), [self, done] {
                if (!self) return;
                self->connect([done] {
                  if (done) done(std::nullopt);
                });
              });
            });
          });
}

// The four re-reads in order; each failure is logged and the next runs.
class ConnectionManager::ResyncTask : public std::enable_shared_from_this<ResyncTask> {
 public:
  ResyncTask(ConnectionManager* manager, std::function<void()> done) : manager_(manager), done_(std::move(done)) {}

  void start() {
    KestrellaState* state = this->state();
    if (state == nullptr) return finish();
    qCInfo(lcUi).noquote() << "Re-syncing state after reset...";
    auto self = shared_from_this();
    settle(manager_->client().list(),
           [self](std::optional<std::map<std::uint32_t, AppInfo>> apps, std::optional<QString> error) {
             KestrellaState* s = self->state();
             if (apps && s) {
               s->appList().replaceApps(*apps);
               qCInfo(lcUi).noquote() << QStringLiteral("Re-fetched %1 app(s) after reset").arg(apps->size());
             } else if (error) {
               qCWarning(lcUi).noquote() << "Failed to re-fetch apps after reset: " + *error;
             }
             self->checkDefault();
           });
  }

 private:
  KestrellaState* state() const { return manager_ ? manager_->coordinator() : nullptr; }
  void finish() { call(done_); }

  void checkDefault() {
    if (state() == nullptr) return finish();
    auto self = shared_from_this();
    settle(state()->devices().isKestrellaSystemDefault(),
           [self](std::optional<bool> value, std::optional<QString> error) {
             if (KestrellaState* s = self->state()) {
               if (value) {
                 s->setIsKestrellaDefault(*value);
               } else {
                 qCWarning(lcUi).noquote() << "Failed to check system default status: " + error.value_or(QString());
                 s->setIsKestrellaDefault(false);
               }
             }
             self->outputDevice();
           });
  }

  void outputDevice() {
    if (state() == nullptr) return finish();
    auto self = shared_from_this();
    settle(state()->devices().getOutputDevice(),
           [self](std::optional<std::optional<std::string>> /*uid*/, std::optional<QString> error) {
             if (error) qCWarning(lcUi).noquote() << "Failed to get output device: " + *error;
             self->masterVolume();
           });
  }

  void masterVolume() {
    if (state() == nullptr) return finish();
    auto self = shared_from_this();
    settle(state()->volume().getMasterVolume(),
           [self](std::optional<DaemonClient::MasterVolume> value, std::optional<QString> error) {
             if (KestrellaState* s = self->state()) {
               if (value) {
                 s->setMasterVolume(value->volume);
                 s->setMasterMute(value->mute);
               } else {
                 qCWarning(lcUi).noquote() << "Failed to get master volume: " + error.value_or(QString());
               }
             }
             self->finish();
           });
  }

  QPointer<ConnectionManager> manager_;
  std::function<void()> done_;
};

void ConnectionManager::resyncAfterReset(std::function<void()> done) {
  std::make_shared<ResyncTask>(this, std::move(done))->start();
}

void ConnectionManager::setupSleepWakeObservers() {
  if (!watchPower_ || power_) return;
  power_ = std::make_unique<SystemPowerWatcher>();
  QObject::connect(power_.get(), &SystemPowerWatcher::willSleep, this, [this] { handleWillSleep(); });
  QObject::connect(power_.get(), &SystemPowerWatcher::didWake, this, [this] { handleDidWake(); });
}

void ConnectionManager::handleWillSleep() {
  qCInfo(lcUi).noquote() << "System will sleep - preparing for connection transition";
}

void ConnectionManager::handleDidWake(std::function<void()> done) {
  qCInfo(lcUi).noquote() << "System did wake - verifying connection health";
  QPointer<ConnectionManager> self(this);
  // A cancellation of this wait is ignored: only the manager's end stops it.
  timers().singleShot(750ms, this, [self, done = std::move(done)] {
    KestrellaState* state = self ? self->coordinator() : nullptr;
    if (state == nullptr) return call(done);
    if (state->isConnected()) {
      qCInfo(lcUi).noquote() << "Connection active after wake - forcing state verification";
      self->resyncAfterReset([done] {
        qCInfo(lcUi).noquote() << "State verification complete after wake";
        call(done);
      });
    } else {
      qCInfo(lcUi).noquote() << "Connection lost during sleep - auto-reconnect in progress";
      call(done);
    }
  });
}

// ---------------------------------------------------------------------------
// Service control.

ToolCommand ConnectionManager::launchctl(QStringList arguments, bool captureOutput) const {
  return ToolCommand{launchctlPath(), std::move(arguments), captureOutput};
}

void ConnectionManager::runTool(const ToolCommand& command, std::function<void(ToolResult)> done) {
  runTool_(command, std::move(done));
}

void ConnectionManager::daemonServiceStatus(std::function<void(QString)> done) {
  runTool(launchctl({QStringLiteral("print"), serviceTarget()}, true), [done = std::move(done)](ToolResult result) {
    if (!result.started) return done("Error: " + result.startError);
    done(serviceStatusText(result.exitStatus, result.output));
  });
}

void ConnectionManager::isDaemonServiceLoaded(std::function<void(bool)> done) {
  runTool(launchctl({QStringLiteral("print"), serviceTarget()}, true),
          [done = std::move(done)](ToolResult result) { done(result.started && result.exitStatus == 0); });
}

void ConnectionManager::kickstartDaemon(ServiceDone done) {
  runTool(launchctl({QStringLiteral("kickstart"), QStringLiteral("-k"), serviceTarget()}, false),
          [done = std::move(done)](ToolResult result) {
            if (!result.started) return done(ServiceError::notStarted(result.startError));
            if (result.exitStatus != 0) {
              return done(ServiceError::tool(result.exitStatus, QStringLiteral("launchctl kickstart failed")));
            }
            qCInfo(lcUi).noquote() << "Daemon process restarted via kickstart";
            done(std::nullopt);
          });
}

void ConnectionManager::stopDaemonService(ServiceDone done) {
  runTool(launchctl({QStringLiteral("bootout"), serviceTarget()}, false), [done = std::move(done)](ToolResult result) {
    if (!result.started) return done(ServiceError::notStarted(result.startError));
    if (result.exitStatus != 0) {
      return done(ServiceError::tool(result.exitStatus, QStringLiteral("launchctl bootout failed")));
    }
    done(std::nullopt);
  });
}

void ConnectionManager::killDaemonProcess(ServiceDone done) {
  QPointer<ConnectionManager> self(this);
  runTool(launchctl({QStringLiteral("print"), serviceTarget()}, true),
          [self, done = std::move(done)](ToolResult result) {
            if (!result.started) return done(ServiceError::notStarted(result.startError));
            const auto pid = parseLaunchctlPid(result.output);
            // Only a pid read from the tool's own line is ever signalled;
            // 0 and negative values would name process groups.
            if (!pid || *pid <= 0) {
              qCCritical(lcUi).noquote() << "Could not parse daemon PID from launchctl output: " + result.output;
              return done(ServiceError::tool(-1, QStringLiteral("Could not find daemon PID in launchctl output")));
            }
            if (self) self->sendSignal_(static_cast<pid_t>(*pid), SIGKILL);
            done(std::nullopt);
          });
}

void ConnectionManager::bootstrapDaemonService(ServiceDone done) {
  if (!launchAgentPlistExists()) {
    done(ServiceError::plistMissing());
    return;
  }
  qCInfo(lcUi).noquote() << "Bootstrapping daemon service...";
  QPointer<ConnectionManager> self(this);
  const QString plist = launchAgentPlistPath();
  runTool(launchctl({QStringLiteral("bootstrap"), serviceDomain(), plist}, true),
          [self, plist, done = std::move(done)](ToolResult result) {
            if (!result.started) return done(ServiceError::bootstrapFailed());
            if (result.exitStatus == 0) {
              qCInfo(lcUi).noquote() << "Daemon service bootstrapped successfully";
              return done(std::nullopt);
            }
            qCInfo(lcUi).noquote() << "Bootstrap failed, trying legacy load...";
            if (!self) return done(ServiceError::bootstrapFailed());
            self->runTool(self->launchctl({QStringLiteral("load"), plist}, false), [done](ToolResult load) {
              if (!load.started || load.exitStatus != 0) return done(ServiceError::bootstrapFailed());
              qCInfo(lcUi).noquote() << "Daemon service bootstrapped successfully";
              done(std::nullopt);
            });
          });
}

std::vector<pid_t> ConnectionManager::findDaemonProcesses() const {
  return kestrella_ui::findDaemonProcesses(procRoot_, ::getuid(), installedDaemonPath());
}

bool ConnectionManager::killDuplicateDaemons() {
  const auto pids = findDaemonProcesses();
  if (pids.size() < 2) return false;
  qCWarning(lcUi).noquote() << QStringLiteral("Found %1 daemon processes, killing duplicates").arg(pids.size());
  // Oldest first: the one the service manager started long ago stays.
  for (std::size_t i = 1; i < pids.size(); ++i) {
    qCInfo(lcUi).noquote() << QStringLiteral("Killing duplicate daemon process: %1").arg(pids[i]);
    sendSignal_(pids[i], SIGTERM);
  }
  return true;
}

void ConnectionManager::ensureSingleDaemon(std::function<void()> done) {
  if (!killDuplicateDaemons()) {
    done();
    return;
  }
  QPointer<ConnectionManager> self(this);
  // A cancellation of this wait is ignored.
  timers().singleShot(500ms, this, [self, done = std::move(done)] {
    if (!self) return;
    const auto pids = self->findDaemonProcesses();
    if (pids.size() > 1) {
      qCWarning(lcUi).noquote() << QStringLiteral("Still have %1 daemon processes after cleanup").arg(pids.size());
    }
    done();
  });
}

bool ConnectionManager::launchAgentPlistExists() const { return QFileInfo::exists(launchAgentPlistPath()); }

bool ConnectionManager::socketFileExists() const {
  const QString path = client_->socketPath();
  return !path.isEmpty() && QFileInfo::exists(path);
}

std::optional<QString> ConnectionManager::removeSocketFile() {
  QFile file(client_->socketPath());
  if (!file.remove()) return file.errorString();
  return std::nullopt;
}

}  // namespace kestrella_ui::state

#pragma once
// ConnectionManager keeps the interface connected to the daemon. It owns the
// one DaemonClient, copies the client's connection status into
// KestrellaState::isConnected, puts the state back to its disconnected form
// when the connection goes, reconnects by itself (at most 10 attempts per
// cycle, repairing the daemon's LaunchAgent through launchctl between
// attempts), re-reads the daemon's state after a reset, a health alarm or a
// wake, and restarts the daemon on request.
//
// A restart (kickstart) is only for a daemon that is alive and silent: its
// process runs, is older than about ten seconds, takes the connection and
// says nothing within the time-out. A refusal, a missing socket, a young
// daemon and a daemon whose audio system does not answer it are waited for.
// A busy daemon (it takes the connection and closes it unread) spends no
// attempt: it is tried again at most every few seconds for as long as it
// stays full, the rows kept and marked meanwhile. The same class carries the push
// dispatch with its resync queue (connection_manager_dispatch.cpp) and the
// banners and build check (connection_manager_banners.cpp).
//
// Main thread only. Each sequential flow (the reconnect loop, the resync,
// the restart, the wake check) is a small step object: its waits go through
// the injected TimerSource, it is cancelled by a generation number that it
// compares at every point where it may stop, it holds the manager and the
// state through QPointer, and the client's callbacks reach it in queued
// calls. Operations that finish later take a completion callback, run on
// the main thread when the flow ends (also when it ends early).

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kestrella_ui/client/client_notification.hpp"
#include "kestrella_ui/client/connection_options.hpp"
#include "kestrella_ui/client/daemon_client.hpp"
#include "kestrella_ui/client/service_control.hpp"
#include "kestrella_ui/client/snapshots.hpp"
#include "kestrella_ui/client/timer_source.hpp"
#include "kestrella_ui/state/app_notification.hpp"

namespace kestrella_ui {

class KestrellaState;
// The build check's components (defined with ComponentVersions).
enum class KestrellaComponent;

}  // namespace kestrella_ui

namespace kestrella_ui::state {

class SystemPowerWatcher;

class ConnectionManager : public QObject {
  Q_OBJECT

 public:
  using RelaunchRunner = kestrella_ui::RelaunchRunner;
  // Wraps a ServiceError-or-nothing completion.
  using ServiceDone = std::function<void(std::optional<ServiceError>)>;
  using Options = ConnectionOptions;

  explicit ConnectionManager(KestrellaState* coordinator);
  ConnectionManager(KestrellaState* coordinator, Options options);
  ~ConnectionManager() override;

  DaemonClient& client() { return *client_; }
  TimerSource& timers() { return *timers_; }
  KestrellaState* coordinator() const;
  int reconnectAttempts() const { return reconnectAttempts_; }
  int maxReconnectAttempts() const { return maxReconnectAttempts_; }
  bool isReconnecting() const { return reconnect_ != nullptr; }

  // Banner bookkeeping: replaced at every show and dismiss.
  QUuid notificationDismissID = QUuid::createUuid();
  // Pushes held back during a resync, first in first out.
  QList<ClientNotification> resyncNotificationQueue;

  // --- Connection ---
  // Installs the client's status and push handlers (each a queued call),
  // the health monitor's resync trigger and the sleep/wake observers.
  void setupCallbacks();
  // One connect; on failure the message and a reconnect cycle.
  void connect(std::function<void()> done = {});
  void disconnect();
  // Kickstart (status not examined), 1 s, disconnect(), 0.5 s, connect().
  // Fails only when launchctl cannot be started, or when cancelled (by
  // disconnect() or the manager going) during the 1 s wait.
  void restartDaemon(ServiceDone done = {});
  // Re-reads apps, the default flag, the output device and the master
  // volume; each failure is logged and the next step runs.
  void resyncAfterReset(std::function<void()> done = {});
  void scheduleReconnect();
  // A fresh reconnect cycle, its count from 0 (the user's "Reconnect");
  // nothing while connected.
  void reconnectNow();
  // The same, only when the last cycle has given up (a second launch, the
  // panel shown).
  void reconnectIfGivenUp();
  bool hasGivenUp() const { return gaveUp_; }
  void handleConnectionStatusChange(bool connected);
  void setupSleepWakeObservers();
  void handleWillSleep();
  void handleDidWake(std::function<void()> done = {});

  // --- Service control ---
  void daemonServiceStatus(std::function<void(QString)> done);
  void isDaemonServiceLoaded(std::function<void(bool)> done);
  void kickstartDaemon(ServiceDone done);
  void stopDaemonService(ServiceDone done);
  void killDaemonProcess(ServiceDone done);
  void bootstrapDaemonService(ServiceDone done);
  // This user's processes of the installed daemon, oldest first.
  std::vector<pid_t> findDaemonProcesses() const;
  bool killDuplicateDaemons();
  void ensureSingleDaemon(std::function<void()> done);
  bool launchAgentPlistExists() const;
  bool socketFileExists() const;
  // The file system's error text, or none.
  std::optional<QString> removeSocketFile();

  // --- Push dispatch ---
  // A push as the client decoded it: held until the next delivery, which
  // runs from the event loop. In a quiet frame (16 ms) that is at once:
  // those that came with it in the same read join it. Once a frame has had
  // its few prompt deliveries, pushes that follow within it wait for its
  // end and go together. Within a run of settings_updated pushes the newest
  // one for a pid takes the place of the ones before it, so a flood of them
  // costs a few updates per pid and frame. Any other kind ends the run, so
  // nothing is reordered across it.
  void receivePush(const ClientNotification& push);
  // Hands every held push to handleNotification, in order.
  void deliverPushes();
  qsizetype heldPushCount() const { return incoming_.size(); }
  // Deliveries that waited for their frame's end (tests).
  std::uint64_t deliveriesHeldForFrame() const { return deliveriesHeldForFrame_; }
  void handleNotification(const ClientNotification& push);
  void handleFullStateSnapshot(const FullStateSnapshot& snapshot);
  void resyncWithTimeout();

  // --- Banners and build check ---
  void showNotification(const QString& message, AppNotification::NotificationType type,
                        std::optional<NotificationAction> action = std::nullopt);
  void dismissNotification();
  void checkBuildMismatch(const QString& daemonVersion, const QString& daemonBuildSha);
  void handleRestartAction(const std::vector<KestrellaComponent>& mismatched);
  void relaunchApp();
  void setRelaunchRunner(RelaunchRunner runner) { relaunch_ = std::move(runner); }
  // The daemon's settings file: a banner while saves fail (until one
  // succeeds) and for a damaged file (until dismissed). Neither goes by
  // itself after 4 s; a dismissed one stays away while its cause is the same.
  void handleStateFileStatus(const StateFileStatus& status);
  // The daemon's word on the audio system: while it does not answer the
  // daemon's calls the banner says so, replies may come late, and the
  // daemon is never restarted for it. Kept across a lost connection (the
  // cause is outside the daemon) until the daemon says otherwise or a new
  // connection's snapshot comes without it.
  void handleAudioSystemStatus(bool responding, std::uint64_t stalledMs);
  bool audioSystemStalled() const { return audioStalled_; }
  const RelaunchRunner& relaunchRunner() const { return relaunch_; }

 signals:
  // Every attempt of a reconnect cycle, for observers and tests.
  void reconnectAttemptStarted(int attempt);
  // The reconnect task ended (connected, gave up, cancelled or plist missing).
  void reconnectTaskEnded();

 private:
  class ReconnectTask;
  class ResyncTask;
  class RestartTask;
  friend class ReconnectTask;
  friend class ResyncTask;
  friend class RestartTask;

  void resetConnectionState(bool lostConnection);
  void cancelReconnect();
  // The cycle ended without a connection; errorMessage says why.
  void setGaveUp(bool value);
  // The connection's opening snapshot came: the daemon is really there.
  void connectionConfirmed();
  void setAudioStalled(bool stalled);
  // Why the last connection or attempt failed, as far as a restart is
  // concerned: only a daemon that took the connection and then said
  // nothing (stopped, hung) may need one.
  enum class Failure { none, refused, busy, silent };
  Failure classifyFailure() const;
  // The wait before the next try at a busy daemon (grows to busyRetryLimit).
  std::chrono::milliseconds nextBusyWait();
  // Why the daemon must not be restarted now (none: it may be); `pid` is
  // the service's process as the service manager names it.
  std::optional<QString> kickstartRefusal(std::optional<pid_t> pid) const;
  void scheduleDelivery();
  void runTool(const ToolCommand& command, std::function<void(ToolResult)> done);
  ToolCommand launchctl(QStringList arguments, bool captureOutput) const;
  // Shows, replaces or removes the settings-file banner to match the status.
  void showStateFileBanner();

  QPointer<KestrellaState> coordinator_;
  std::unique_ptr<DaemonClient> client_;
  std::shared_ptr<TimerSource> timers_;
  ToolRunner runTool_;
  SignalSender sendSignal_;
  QString procRoot_;
  RelaunchRunner relaunch_;
  bool watchPower_ = true;
  // The running reconnect task; a task whose generation is no longer
  // current has been cancelled and ends at its next check.
  std::shared_ptr<ReconnectTask> reconnect_;
  std::uint64_t reconnectGeneration_ = 0;
  int reconnectAttempts_ = 0;
  int maxReconnectAttempts_ = 10;
  std::chrono::milliseconds busyRetryLimit_{3000};
  std::chrono::milliseconds kickstartMinAge_{10000};
  Failure lastFailure_ = Failure::none;
  // Tries in a row turned away by a busy daemon (they spend no attempt).
  int busyRetries_ = 0;
  // The daemon said that the audio system does not answer its calls.
  bool audioStalled_ = false;
  bool gaveUp_ = false;
  // The current connection has delivered its opening snapshot. A
  // connection that ends before it (a full daemon accepts and closes, a
  // stopped one never speaks) was a failed attempt, and the next one waits
  // its back-off.
  bool confirmed_ = true;
  bool endedBeforeSnapshot_ = false;
  // Ends every restart still waiting (disconnect(), destruction).
  std::uint64_t restartGeneration_ = 0;
  std::unique_ptr<SystemPowerWatcher> power_;
  // The settings-file banner: the daemon's last word, the banner shown for
  // it, and what the user dismissed.
  StateFileStatus stateFile_;
  std::optional<QUuid> stateFileBanner_;
  std::optional<std::string> dismissedSaveError_;
  std::optional<StateFileDamage> dismissedDamage_;
  // The last connection (or connect) was closed by the daemon before it
  // wrote anything: a daemon at its connection cap, which is busy, not hung.
  bool daemonBusy_ = false;
  // A reconnect cycle connected; its success is logged with the snapshot.
  bool reconnectUnconfirmed_ = false;
  // Pushes waiting for their delivery, and where in them the current run of
  // settings_updated pushes holds each pid's.
  QList<ClientNotification> incoming_;
  std::unordered_map<std::uint32_t, qsizetype> incomingSettings_;
  bool deliveryScheduled_ = false;
  // The current frame: since its first delivery, and how many it has had.
  QElapsedTimer frameStart_;
  int deliveriesInFrame_ = 0;
  std::uint64_t deliveriesHeldForFrame_ = 0;
};

}  // namespace kestrella_ui::state

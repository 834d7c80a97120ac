/*
 * Checks, reconnects, restarts and stops the daemon on request, and collects, selects, exports and
 * deletes reports. The longer operations set their flag or status text first and then start a
 * coroutine, which runs up to its first suspension within the call. After an await, a coroutine
 * checks a QPointer to the view model before it touches the object again. Status checks,
 * reconnects and slot actions take their run tokens from statusTask_, restarts from restartTask_.
 * Results reach the view through showStatus(), errorMessage_ or the selected file.
 */
#include "kestrella_ui/diagnostics/diagnostics_view_model.hpp"

#include <QCoroTimer>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>

#include "callback_task.hpp"
#include "kestrella_ui/client/service_control.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/device_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "platform/paths.h"

namespace kestrella_ui {

using namespace std::chrono_literals;

namespace {
const QString kGreen = QStringLiteral("green");
const QString kRed = QStringLiteral("red");
const QString kOrange = QStringLiteral("orange");
const QString kBlue = QStringLiteral("blue");

// A local path from a path or a file URL.
QString localPath(const QString& destination) {
  const QUrl url(destination);
  return url.isLocalFile() ? url.toLocalFile() : destination;
}
}  // namespace

DiagnosticsViewModel::DiagnosticsViewModel(KestrellaState& state, DiagnosticsManager& manager, QObject* parent)
    : QObject(parent),
      state_(state),
      manager_(manager),
      testRunner_(std::make_unique<ResilienceTestRunner>(state)),
      logFolder_(QString::fromStdString(platform::map_path("/tmp/kestrella"))) {
  openFolder_ = [](const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
  // The socket row is tested again whenever something it sits beside changes.
  connect(&state_, &KestrellaState::isConnectedChanged, this, &DiagnosticsViewModel::socketCheckChanged);
  connect(this, &DiagnosticsViewModel::statusChanged, this, &DiagnosticsViewModel::socketCheckChanged);
  connect(this, &DiagnosticsViewModel::daemonStatusChanged, this, &DiagnosticsViewModel::socketCheckChanged);
}

DiagnosticsViewModel::~DiagnosticsViewModel() {
  // The coroutines are started detached and may outlive this object, so their tokens are cancelled
  // here in addition to the QPointer checks they make.
  statusTask_.cancel();
  restartTask_.cancel();
  autoClearTask_.cancel();
}

QObject* DiagnosticsViewModel::stateObject() const { return &state_; }

QString DiagnosticsViewModel::exportProposal() const {
  if (!selectedFile_) return {};
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  return QUrl::fromLocalFile(QDir(folder).filePath(selectedFile_->filename)).toString();
}

// The answer is not kept here; socketCheckChanged tells readers to ask again.
bool DiagnosticsViewModel::socketFileExists() const { return state_.connection().socketFileExists(); }

// --- Fields ---

void DiagnosticsViewModel::setSelectedFile(std::optional<DiagnosticsFile> file) {
  // Equal values return early here and in the setters below, so their signals mean a real change
  // and bindings do not run again for nothing.
  if (selectedFile_ == file) return;
  selectedFile_ = std::move(file);
  emit selectedFileChanged();
}

void DiagnosticsViewModel::selectPath(const QString& path) {
  if (path.isEmpty()) {
    setSelectedFile(std::nullopt);
    return;
  }
  // A report just saved can be selected before the manager lists it, and selecting it again ends
  // here. A path that is neither selected nor listed leaves the selection as it is.
  if (selectedFile_ && selectedFile_->path == path) return;
  for (const auto& file : manager_.files()) {
    if (file.path == path) {
      setSelectedFile(file);
      return;
    }
  }
}

void DiagnosticsViewModel::setIsCollecting(bool value) {
  if (isCollecting_ == value) return;
  isCollecting_ = value;
  emit isCollectingChanged();
}

void DiagnosticsViewModel::setErrorMessage(std::optional<QString> value) {
  if (errorMessage_ == value) return;
  errorMessage_ = std::move(value);
  emit errorMessageChanged();
}

void DiagnosticsViewModel::dismissError() { setErrorMessage(std::nullopt); }

void DiagnosticsViewModel::setDaemonStatus(const QString& value) {
  if (daemonStatus_ == value) return;
  daemonStatus_ = value;
  emit daemonStatusChanged();
}

void DiagnosticsViewModel::setIsCheckingStatus(bool value) {
  if (isCheckingStatus_ == value) return;
  isCheckingStatus_ = value;
  // Shared with isRestarting_, so a listener has to read both flags.
  emit busyChanged();
}

void DiagnosticsViewModel::setIsRestarting(bool value) {
  if (isRestarting_ == value) return;
  isRestarting_ = value;
  emit busyChanged();
}

// Leaves statusColor_ as it was; showStatus() changes both with a single signal.
void DiagnosticsViewModel::setStatusMessage(std::optional<QString> value) {
  if (statusMessage_ == value) return;
  statusMessage_ = std::move(value);
  emit statusChanged();
}

// --- Status line ---

void DiagnosticsViewModel::showStatus(const QString& message, const QString& color, bool autoClear) {
  // Needed even though runAutoClear() compares the text: when the same message is shown twice, the
  // first timer would find its own text and clear the second showing too early.
  autoClearTask_.cancel();
  const bool changed = statusMessage_ != message || statusColor_ != color;
  statusMessage_ = message;
  statusColor_ = color;
  if (changed) emit statusChanged();
  if (autoClear) (void)runAutoClear(autoClearTask_.start(), message);
}

QCoro::Task<void> DiagnosticsViewModel::runAutoClear(RunToken token, QString message) {
  QPointer<DiagnosticsViewModel> self(this);
  auto sleep = QCoro::sleepFor(autoClearDelay_);
  co_await sleep;
  if (!self || token.isCancelled()) co_return;
  // setStatusMessage() can change the text without cancelling this timer, so a message that
  // differs by now is left alone.
  if (self->statusMessage_ == message) self->setStatusMessage(std::nullopt);
}

// --- Appearing and the service state ---

void DiagnosticsViewModel::onAppear() {
  // The manager sorts newest first, so this picks the latest report; an earlier choice is kept.
  if (!selectedFile_ && !manager_.files().isEmpty()) setSelectedFile(manager_.files().first());
  checkDaemonStatus();
}

void DiagnosticsViewModel::checkDaemonStatus() {
  auto token = statusTask_.start();
  setIsCheckingStatus(true);
  // Directly: a pending automatic clearing finds nothing to clear.
  setStatusMessage(std::nullopt);
  (void)runStatusCheck(token);
}

QCoro::Task<void> DiagnosticsViewModel::runStatusCheck(RunToken token) {
  QPointer<DiagnosticsViewModel> self(this);
  QPointer<state::ConnectionManager> connection(&state_.connection());
  // The lambda holds the connection by QPointer and answers in either case. A lost connection
  // yields the text that leads to the red branch below.
  std::function<void(std::function<void(QString)>)> begin = [connection](std::function<void(QString)> done) {
    if (connection)
      connection->daemonServiceStatus(std::move(done));
    else
      done(QStringLiteral("Not loaded"));
  };
  auto task = detail::awaitCallback<QString>(std::move(begin));
  const QString status = co_await task;
  if (!self || token.isCancelled()) co_return;
  self->setDaemonStatus(status);
  self->setIsCheckingStatus(false);
  // The match is case-sensitive: a text such as "Loaded but not running" does not contain
  // "Running" and falls to the last branch. The running case adds no message and sets just the
  // colour. Its signal goes out even when the colour is the same, which also has the socket row
  // tested again.
  if (status.contains(QLatin1String("Running"))) {
    self->statusColor_ = kGreen;
    emit self->statusChanged();
  } else if (status.contains(QLatin1String("Not loaded"))) {
    self->showStatus(QStringLiteral("Daemon is not loaded. Try restarting or reinstalling."), kRed, false);
  } else {
    self->showStatus(QStringLiteral("Daemon is loaded but not running. Try restarting."), kOrange, false);
  }
}

void DiagnosticsViewModel::reconnect() {
  auto token = statusTask_.start();
  setIsCheckingStatus(true);
  showStatus(QStringLiteral("Reconnecting..."), kBlue, false);
  (void)runReconnect(token);
}

QCoro::Task<void> DiagnosticsViewModel::runReconnect(RunToken token) {
  QPointer<DiagnosticsViewModel> self(this);
  QPointer<state::ConnectionManager> connection(&state_.connection());
  // Runs within reconnect() itself, ahead of the first suspension; the 500 ms pause then lies
  // between dropping the old connection and opening the new one.
  if (connection) connection->disconnect();
  auto pause = QCoro::sleepFor(500ms);
  co_await pause;
  std::function<void(std::function<void(bool)>)> begin = [connection](std::function<void(bool)> done) {
    if (!connection) {
      done(false);
      return;
    }
    // The callback carries no result, so true says just that the attempt is over; whether it
    // worked is read from isConnected() below.
    connection->connect([done] { done(true); });
  };
  auto task = detail::awaitCallback<bool>(std::move(begin));
  co_await task;
  // The token is looked at only now: a run cancelled during the pause still opens the connection
  // again, but leaves the flag and the status line alone.
  if (!self || token.isCancelled()) co_return;
  self->setIsCheckingStatus(false);
  if (self->state_.isConnected())
    self->showStatus(QStringLiteral("Reconnected successfully!"), kGreen, true);
  else
    self->showStatus(QStringLiteral("Failed to reconnect. Check daemon status."), kRed, true);
}

void DiagnosticsViewModel::restartDaemon() {
  // Restarts have their own token source, apart from the one that status checks and slot actions
  // use, so starting one of those does not cancel a restart.
  auto token = restartTask_.start();
  setIsRestarting(true);
  showStatus(QStringLiteral("Restarting daemon..."), kBlue, false);
  (void)runRestart(token);
}

QCoro::Task<void> DiagnosticsViewModel::runRestart(RunToken token) {
  QPointer<DiagnosticsViewModel> self(this);
  QPointer<state::ConnectionManager> connection(&state_.connection());
  std::optional<QString> failure;
  try {
    auto task = detail::awaitService([connection](state::ConnectionManager::ServiceDone done) {
      // Answering with an error instead of dropping `done` gives the user this text rather than a
      // CancellationError.
      if (connection)
        connection->restartDaemon(std::move(done));
      else
        done(ServiceError::notStarted(QStringLiteral("The connection is gone")));
    });
    co_await task;
  } catch (const std::exception& error) {
    failure = errorDescription(error);
  }
  if (!self || token.isCancelled()) co_return;
  self->setIsRestarting(false);
  if (failure) {
    self->showStatus(QStringLiteral("Failed to restart: ") + *failure, kRed, false);
    co_return;
  }
  self->showStatus(QStringLiteral("Daemon restarted successfully!"), kGreen, true);
  auto pause = QCoro::sleepFor(1s);
  co_await pause;
  if (!self || token.isCancelled()) co_return;
  // The check clears the status line as it starts, so the success text stands for about a second
  // at most, even if its own timer is longer.
  self->checkDaemonStatus();
}

// --- The status slot's actions ---

void DiagnosticsViewModel::startSlotAction(SlotAction action) {
  auto token = statusTask_.start();
  // The action is read here before it is moved into the coroutine below.
  showStatus(action.starting, action.startingColor, false);
  (void)runSlotAction(token, std::move(action));
}

QCoro::Task<void> DiagnosticsViewModel::runSlotAction(RunToken token, SlotAction action) {
  QPointer<DiagnosticsViewModel> self(this);
  std::optional<QString> failure;
  try {
    // The captures of a coroutine lambda live in the lambda object, not in the coroutine's frame.
    // `action` is a by-value parameter kept in this frame, so the captures outlast the await;
    // taking it by reference would leave them dangling.
    auto call = action.call();
    co_await call;
  } catch (const std::exception& error) {
    failure = errorDescription(error);
  }
  if (!self) co_return;
  // A cancelled run reports nothing if the action asks for that; otherwise the outcome is shown
  // even then. The call itself has been made in both cases.
  if (action.dropWhenCancelled && token.isCancelled()) co_return;
  if (failure) {
    self->showStatus(action.failurePrefix + *failure, kRed, false);
    co_return;
  }
  self->showStatus(action.success, kGreen, true);
  // checkDaemonStatus() clears the line at once, so the success text gives way to the outcome of
  // the check.
  if (action.checkStatusAfter) self->checkDaemonStatus();
}

void DiagnosticsViewModel::enableKestrella() {
  QPointer<KestrellaState> state(&state_);
  startSlotAction({QStringLiteral("Enabling Kestrella..."), kBlue,
                   [state]() -> QCoro::Task<void> {
                     if (!state) throw DaemonError::notConnected();
                     auto task = state->devices().setKestrellaAsSystemDefault();
                     co_await task;
                   },
                   QStringLiteral("Kestrella enabled!"), QStringLiteral("Failed to enable: "), false, true});
}

void DiagnosticsViewModel::disableKestrella() {
  QPointer<KestrellaState> state(&state_);
  startSlotAction({QStringLiteral("Disabling Kestrella..."), kOrange,
                   [state]() -> QCoro::Task<void> {
                     if (!state) throw DaemonError::notConnected();
                     auto task = state->devices().disableKestrella();
                     co_await task;
                   },
                   QStringLiteral("Kestrella disabled"), QStringLiteral("Failed to disable: "), false, false});
}

void DiagnosticsViewModel::stopDaemon() {
  QPointer<state::ConnectionManager> connection(&state_.connection());
  startSlotAction({QStringLiteral("Stopping daemon..."), kOrange,
                   [connection]() -> QCoro::Task<void> {
                     auto task = detail::awaitService([connection](state::ConnectionManager::ServiceDone done) {
                       // With the connection gone, `done` is dropped uncalled and the wait ends
                       // with a CancellationError, so the action cannot hang.
                       if (connection) connection->stopDaemonService(std::move(done));
                     });
                     co_await task;
                   },
                   QStringLiteral("Daemon stopped"), QStringLiteral("Failed to stop: "), true, false});
}

void DiagnosticsViewModel::killDaemon() {
  QPointer<state::ConnectionManager> connection(&state_.connection());
  startSlotAction({QStringLiteral("Killing daemon..."), kOrange,
                   [connection]() -> QCoro::Task<void> {
                     auto task = detail::awaitService([connection](state::ConnectionManager::ServiceDone done) {
                       // As in stopDaemon(), a lost connection drops `done` and so ends the wait.
                       if (connection) connection->killDaemonProcess(std::move(done));
                     });
                     co_await task;
                   },
                   QStringLiteral("Daemon killed"), QStringLiteral("Failed to kill: "), true, false});
}

void DiagnosticsViewModel::removeSocket() {
  QPointer<state::ConnectionManager> connection(&state_.connection());
  startSlotAction({QStringLiteral("Removing socket..."), kOrange,
                   [connection]() -> QCoro::Task<void> {
                     if (!connection) throw DaemonError::notConnected();
                     if (auto error = connection->removeSocketFile()) throw ClientError(error->toStdString());
                     // Nothing here suspends; the co_return is what makes this lambda a coroutine,
                     // so that the throws above surface where the Task is awaited.
                     co_return;
                   },
                   QStringLiteral("Socket removed"), QStringLiteral("Failed to remove: "), false, false});
}

// --- Debug actions of the view ---

void DiagnosticsViewModel::disconnectNow() {
  showStatus(QStringLiteral("Disconnecting..."), kOrange, false);
  state_.connection().disconnect();
  showStatus(QStringLiteral("Disconnected"), kGreen, true);
}

void DiagnosticsViewModel::sendCorruptRequestAction() {
  showStatus(QStringLiteral("Sending corrupt request..."), kOrange, false);
  (void)sendCorruptRequest();
}

QCoro::Task<void> DiagnosticsViewModel::sendCorruptRequest() {
  QPointer<DiagnosticsViewModel> self(this);
  QPointer<KestrellaState> state(&state_);
  std::optional<QString> failure;
  try {
    if (!state) throw DaemonError::notConnected();
    auto send = state->sendCorruptRequest();
    co_await send;
  } catch (const std::exception& error) {
    failure = errorDescription(error);
  }
  if (!self) co_return;
  // A failure is the expected answer to a corrupt request, so both outcomes are shown in green.
  if (failure)
    self->showStatus(QStringLiteral("Error (expected): ") + *failure, kGreen, true);
  else
    self->showStatus(QStringLiteral("Corrupt request sent"), kGreen, true);
}

void DiagnosticsViewModel::openLogsFolder() {
  if (QFileInfo::exists(logFolder_)) {
    if (openFolder_) openFolder_(logFolder_);
    return;
  }
  showStatus(QStringLiteral("Log directory not found"), kOrange, true);
}

// --- Reports ---

void DiagnosticsViewModel::collectDiagnostics() {
  if (!state_.isConnected()) {
    setErrorMessage(QStringLiteral("Cannot collect diagnostics: daemon not connected"));
    return;
  }
  // Must come before runCollect(): the coroutine starts at once and, if nothing suspends, has
  // already reset the flag when it returns. Setting the flag afterwards would leave it stuck at
  // true.
  setIsCollecting(true);
  (void)runCollect();
}

QCoro::Task<void> DiagnosticsViewModel::runCollect() {
  QPointer<DiagnosticsViewModel> self(this);
  QPointer<KestrellaState> state(&state_);
  std::optional<QString> failure;
  std::optional<DiagnosticsFile> saved;
  try {
    if (!state) throw DaemonError::notConnected();
    auto request = state->devices().diagnostics();
    const std::string text = co_await request;
    // manager_ is reached through this object, so the report is saved only if the view model still
    // exists. The text is stored as received, without being decoded first.
    if (!self) co_return;
    auto file = self->manager_.saveDiagnostics(QByteArray::fromStdString(text));
    if (file)
      saved = *file;
    else
      failure = file.error();
  } catch (const std::exception& error) {
    failure = errorDescription(error);
  }
  if (!self) co_return;
  self->setIsCollecting(false);
  if (failure) {
    self->setErrorMessage(QStringLiteral("Failed to collect diagnostics: ") + *failure);
  } else {
    // The manager's refresh is queued, so the new report is selected before files() lists it.
    self->setSelectedFile(saved);
  }
  emit self->collectionFinished();
}

void DiagnosticsViewModel::exportSelected(const QString& destination) {
  if (selectedFile_) exportFile(*selectedFile_, destination);
}

void DiagnosticsViewModel::exportFile(const DiagnosticsFile& file, const QString& destination) {
  if (auto done = manager_.exportFile(file, localPath(destination)); !done)
    setErrorMessage(QStringLiteral("Failed to export: ") + done.error());
}

void DiagnosticsViewModel::deleteFile(const QString& path) {
  for (const auto& file : manager_.files()) {
    if (file.path == path) {
      deleteFile(file);
      // The walk must end here, because the deletion refreshes the list it goes through.
      return;
    }
  }
  // Covers a report that is selected but not listed, such as one just saved.
  if (selectedFile_ && selectedFile_->path == path) deleteFile(*selectedFile_);
}

void DiagnosticsViewModel::deleteFile(const DiagnosticsFile& file) {
  // `file` may refer to an entry of the manager's list or to selectedFile_, and both can change
  // from here on, so it is not read after this call.
  if (auto done = manager_.deleteFile(file); !done) {
    setErrorMessage(QStringLiteral("Failed to delete: ") + done.error());
    return;
  }
  const auto& files = manager_.files();
  if (files.isEmpty()) {
    setSelectedFile(std::nullopt);
  } else if (selectedFile_ && std::none_of(files.begin(), files.end(), [this](const DiagnosticsFile& f) {
               // Compared by path, because the record from saveDiagnostics() carries the clock's
               // full time, while a listed one has only the whole seconds of its name.
               return f.path == selectedFile_->path;
             })) {
    setSelectedFile(files.first());
  }
}

void DiagnosticsViewModel::deleteAllFiles() {
  // Cleared first, so the selection is gone even when a deletion then fails.
  setSelectedFile(std::nullopt);
  if (auto done = manager_.deleteAll(); !done) setErrorMessage(QStringLiteral("Failed to delete all: ") + done.error());
}

}  // namespace kestrella_ui

/*
 * Runs a trial installation from a chosen PKG and shows its progress as a list of log lines.
 * performTest() is one long coroutine: it checks and pings the installer service, unpacks the
 * package, looks for the driver and the daemon, installs what it finds and restarts coreaudiod if
 * there was a driver. Each run has a shared cancel flag, which runTest() and cancelTest() set to
 * stop an earlier run at its next check. A second shared flag, alive_, tells a resumed run whether
 * the view model still exists.
 */
#include "kestrella_ui/install/installer_test_view_model.hpp"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include <unistd.h>

#include "kestrella_shared/installer_error.hpp"
#include "platform/paths.h"

namespace kestrella_ui {

namespace {

using Status = InstallerTestLogLine::Status;
using InstallerStatus = InstallerClient::InstallerStatus;

QString errorText(const kestrella_shared::InstallerError& error) { return QString::fromStdString(error.description()); }

void cleanup(const QString& folder) { QDir(folder).removeRecursively(); }

// Every item below `folder`, hidden ones included, without following links.
std::optional<QString> findItem(const QString& folder, const QString& name, bool regularFileOnly) {
  QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QFileInfo info = it.fileInfo();
    if (info.fileName() != name) continue;
    // A folder or link with the wanted name is passed over here and the search goes on; otherwise
    // the first match wins.
    if (regularFileOnly && (info.isSymLink() || !info.isFile())) continue;
    return path;
  }
  return std::nullopt;
}

}  // namespace

// These words are what views receive for StatusRole, so changing one changes the model's
// interface.
QString statusWord(Status status) {
  switch (status) {
    case Status::info:
      return QStringLiteral("info");
    case Status::inProgress:
      return QStringLiteral("inProgress");
    case Status::success:
      return QStringLiteral("success");
    case Status::error:
      return QStringLiteral("error");
  }
  return {};
}

// --- InstallerTestLogModel ---

int InstallerTestLogModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: only the invalid root index has rows.
  return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

QVariant InstallerTestLogModel::data(const QModelIndex& index, int role) const {
  // A row out of range, such as one kept from before clear(), gives an empty value.
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const InstallerTestLogLine& line = lines_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case IdRole:
      return line.id.toString(QUuid::WithoutBraces);
    case MessageRole:
    case Qt::DisplayRole:
      return line.message;
    case StatusRole:
      return statusWord(line.status);
    case TimestampRole:
      return line.timestamp;
    default:
      return {};
  }
}

QHash<int, QByteArray> InstallerTestLogModel::roleNames() const {
  return {{IdRole, "lineId"}, {MessageRole, "message"}, {StatusRole, "status"}, {TimestampRole, "timestamp"}};
}

void InstallerTestLogModel::append(const QString& message, Status status) {
  // The row is taken before the insertion: with two lines present, the new one is announced as row
  // 2.
  const int row = count();
  beginInsertRows({}, row, row);
  lines_.push_back({QUuid::createUuid(), QDateTime::currentDateTime(), message, status});
  endInsertRows();
  emit countChanged();
}

// Turns an "in progress" line into its result in place. The line keeps its timestamp but gets a
// new id; with an empty log the text is appended instead.
void InstallerTestLogModel::replaceLast(const QString& message, Status status) {
  if (lines_.empty()) {
    append(message, status);
    return;
  }
  InstallerTestLogLine& last = lines_.back();
  last = {QUuid::createUuid(), last.timestamp, message, status};
  const QModelIndex changed = index(count() - 1);
  // No roles are named, which tells views that all of them may have changed.
  emit dataChanged(changed, changed);
}

void InstallerTestLogModel::clear() {
  // An empty list has no valid range to announce: its last row would be -1.
  if (lines_.empty()) return;
  beginRemoveRows({}, 0, count() - 1);
  lines_.clear();
  endRemoveRows();
  emit countChanged();
}

// --- InstallerTestViewModel ---

InstallerTestViewModel::InstallerTestViewModel(InstallerClient* client, QObject* parent)
    : QObject(parent), client_(client != nullptr ? client : &InstallerClient::shared()) {
  // The first reading happens here, so the status is known before a test is started.
  readServiceStatus();
}

// A run that is still suspended holds its own reference to this flag and finds it false when it
// resumes.
InstallerTestViewModel::~InstallerTestViewModel() { *alive_ = false; }

void InstallerTestViewModel::readServiceStatus() {
  client_->updateStatus();
  // Compared with this model's own copy and not with a change in the client, as other users of the
  // client may have updated it meanwhile.
  if (client_->status() == serviceStatus_) return;
  serviceStatus_ = client_->status();
  emit serviceStatusChanged();
}

QString InstallerTestViewModel::selectedPKGName() const {
  return selectedPKGPath_ ? QFileInfo(*selectedPKGPath_).fileName() : QString();
}

// canRunTest() is sampled before and after the change, so its signal goes out only when the answer
// flips. setIsRunning() does the same.
void InstallerTestViewModel::setSelectedPKGPath(std::optional<QString> path) {
  if (path == selectedPKGPath_) return;
  const bool couldRun = canRunTest();
  selectedPKGPath_ = std::move(path);
  emit selectedPKGPathChanged();
  if (couldRun != canRunTest()) emit canRunTestChanged();
}

void InstallerTestViewModel::setIsRunning(bool running) {
  if (running == isRunning_) return;
  const bool couldRun = canRunTest();
  isRunning_ = running;
  emit isRunningChanged();
  if (couldRun != canRunTest()) emit canRunTestChanged();
}

void InstallerTestViewModel::refresh() { readServiceStatus(); }

// Without a chooser the view is asked to show its own dialog. An empty result from the chooser
// leaves the earlier selection in place.
void InstallerTestViewModel::selectPKG() {
  if (!chooser_) {
    emit choosePackageRequested();
    return;
  }
  if (auto path = chooser_()) setSelectedPKGPath(*path);
}

void InstallerTestViewModel::choosePackage(const QUrl& url) {
  // An address that is not a local file is kept as its full text; an empty one is ignored below.
  const QString path = url.isLocalFile() ? url.toLocalFile() : url.toString();
  if (!path.isEmpty()) setSelectedPKGPath(path);
}

void InstallerTestViewModel::clearSelection() {
  setSelectedPKGPath(std::nullopt);
  log_.clear();
}

// An earlier run is told to stop through its own flag, and the new run gets a fresh one, so
// cancelling one does not touch the other.
void InstallerTestViewModel::runTest() {
  if (!selectedPKGPath_) return;
  if (testTask_) *testTask_ = true;
  log_.clear();
  setIsRunning(true);
  testTask_ = std::make_shared<bool>(false);
  (void)performTest(*selectedPKGPath_, testTask_);
}

// Only sets the flag: the run stops at its next check, and a call already sent to the service is
// not taken back. Dropping testTask_ is harmless to the run, which holds its own reference to the
// flag.
void InstallerTestViewModel::cancelTest() {
  if (testTask_) *testTask_ = true;
  testTask_.reset();
  setIsRunning(false);
  log(QStringLiteral("Test cancelled"), Status::info);
}

// The path is a copy, so a new selection does not affect a run under way. Each step logs a line as
// in progress and later replaces it with the result; a failed step ends the run, and a cancelled
// one returns without a further line.
QCoro::Task<void> InstallerTestViewModel::performTest(QString pkgPath, std::shared_ptr<bool> cancelled) {
  const std::shared_ptr<bool> alive = alive_;
  // Whatever way the run ends, it is no longer running (a newer run that
  // started meanwhile included, as the run's own task slot would).
  struct Finish {
    InstallerTestViewModel* self;
    std::shared_ptr<bool> alive;
    ~Finish() {
      // The run may end after the model is gone; then `self` must not be touched.
      if (!*alive) return;
      self->setIsRunning(false);
      emit self->runFinished();
    }
  } finish{this, alive};
  // An awaited call may outlive this model (its window closed).
#define KESTRELLA_SELF_TEST_ALIVE_OR_RETURN() \
  if (!*alive) co_return

  log(QStringLiteral("Starting installer test..."), Status::info);
  log(QStringLiteral("Checking installer service status..."), Status::inProgress);
  readServiceStatus();

  if (serviceStatus_ == InstallerStatus::notRegistered) {
    log(QStringLiteral("Registering installer service..."), Status::inProgress);
    try {
      client_->registerService();
    } catch (const kestrella_shared::InstallerError& error) {
      log(QStringLiteral("Registration failed: ") + errorText(error), Status::error);
      co_return;
    }
    // registerService() updated the client's status, but the checks below use this model's own
    // copy.
    readServiceStatus();
  }
  if (serviceStatus_ == InstallerStatus::requiresApproval) {
    log(QStringLiteral("Installer requires approval in System Settings > Login Items"), Status::error);
    log(QStringLiteral("Enable 'Kestrella Installer' and try again"), Status::info);
    co_return;
  }
  if (serviceStatus_ != InstallerStatus::enabled) {
    log(QStringLiteral("Installer service not available: ") + serviceStatusText(), Status::error);
    co_return;
  }

  // Replaces whichever line came last: the status check, or the registration if one was needed.
  updateLastLog(QStringLiteral("Installer service enabled"), Status::success);
  log(QStringLiteral("Pinging installer service..."), Status::inProgress);
  // The error is kept until after the alive check, because logging inside the handler would touch
  // a model that may be gone. The later calls follow the same pattern.
  std::optional<QString> pingFailure;
  bool responding = false;
  try {
    responding = co_await client_->ping();
  } catch (const kestrella_shared::InstallerError& error) {
    pingFailure = errorText(error);
  }
  KESTRELLA_SELF_TEST_ALIVE_OR_RETURN();
  if (pingFailure) {
    updateLastLog(QStringLiteral("Ping failed: ") + *pingFailure, Status::error);
    co_return;
  }
  if (!responding) {
    updateLastLog(QStringLiteral("Installer service not responding"), Status::error);
    co_return;
  }
  updateLastLog(QStringLiteral("Installer service responding"), Status::success);
  // Cancellation is looked at between steps, so the result of a finished step is still logged.
  if (*cancelled) co_return;

  log(QStringLiteral("Extracting PKG..."), Status::inProgress);
  // Runs to its end without suspending, so no alive check has to follow.
  const auto extracted = extractPKG(pkgPath);
  if (!extracted) {
    updateLastLog(QStringLiteral("PKG extraction failed: ") + extracted.error(), Status::error);
    co_return;
  }
  updateLastLog(QStringLiteral("PKG extracted to temp directory"), Status::success);
  // From here on every way out removes the scratch folder, last.
  struct Scratch {
    // Declared after `finish` and so destroyed before it: the folder is removed before runFinished
    // is emitted. It holds only the path, so it also works when the model is already gone.
    QString folder;
    ~Scratch() { cleanup(folder); }
  } scratch{*extracted};
  if (*cancelled) co_return;

  log(QStringLiteral("Looking for components..."), Status::inProgress);
  const std::optional<QString> driver = findDriver(scratch.folder);
  const std::optional<QString> daemon = findDaemon(scratch.folder);
  // One component is enough; a package with only a daemon skips both the driver step and the
  // restart.
  if (!driver && !daemon) {
    updateLastLog(QStringLiteral("No installable components found in PKG"), Status::error);
    co_return;
  }
  QStringList found;
  if (driver) found << QStringLiteral("driver");
  if (daemon) found << QStringLiteral("daemon");
  updateLastLog(QStringLiteral("Found: ") + found.join(QStringLiteral(", ")), Status::success);
  if (*cancelled) co_return;

  if (driver) {
    log(QStringLiteral("Installing driver to /Library/Audio/Plug-Ins/HAL/..."), Status::inProgress);
    std::optional<QString> failure;
    try {
      co_await client_->installDriver(*driver);
    } catch (const kestrella_shared::InstallerError& error) {
      failure = errorText(error);
    }
    KESTRELLA_SELF_TEST_ALIVE_OR_RETURN();
    if (failure) {
      updateLastLog(QStringLiteral("Driver installation failed: ") + *failure, Status::error);
      co_return;
    }
    updateLastLog(QStringLiteral("Driver installed successfully"), Status::success);
    if (*cancelled) co_return;
  }

  if (daemon) {
    log(QStringLiteral("Installing daemon..."), Status::inProgress);
    std::optional<QString> failure;
    try {
      // The uid of this process tells the service which user the daemon is for.
      co_await client_->installDaemon(*daemon, static_cast<std::uint32_t>(::getuid()));
    } catch (const kestrella_shared::InstallerError& error) {
      failure = errorText(error);
    }
    KESTRELLA_SELF_TEST_ALIVE_OR_RETURN();
    if (failure) {
      updateLastLog(QStringLiteral("Daemon installation failed: ") + *failure, Status::error);
      co_return;
    }
    updateLastLog(QStringLiteral("Daemon installed successfully"), Status::success);
    if (*cancelled) co_return;
  }

  // coreaudiod loads its HAL plug-ins when it starts, so a new driver needs the restart; a daemon
  // alone does not.
  if (driver) {
    log(QStringLiteral("Restarting coreaudiod..."), Status::inProgress);
    std::optional<QString> failure;
    try {
      co_await client_->restartCoreAudio();
    } catch (const kestrella_shared::InstallerError& error) {
      failure = errorText(error);
    }
    KESTRELLA_SELF_TEST_ALIVE_OR_RETURN();
    if (failure) {
      updateLastLog(QStringLiteral("coreaudiod restart failed: ") + *failure, Status::error);
      co_return;
    }
    updateLastLog(QStringLiteral("coreaudiod restarted"), Status::success);
  }
  log(QStringLiteral("Installation completed successfully!"), Status::success);
#undef KESTRELLA_SELF_TEST_ALIVE_OR_RETURN
}

// Returns the folder with the unpacked package, which the caller must then remove, or the error
// text. Once pkgutil has been tried, each failure removes the folder here.
std::expected<QString, QString> InstallerTestViewModel::extractPKG(const QString& pkgPath) {
  const QString folder = QDir::tempPath() + QLatin1Char('/') + QLatin1String(kScratchPrefix) +
                         QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
  // pkgutil makes the folder itself and refuses one that exists already,
  // so only the folder around it is created here.
  if (!QDir().mkpath(QDir::tempPath())) {
    return std::unexpected(QStringLiteral("Failed to create temp directory: could not create ") + QDir::tempPath());
  }
  QProcess pkgutil;
  pkgutil.setProgram(QString::fromStdString(platform::map_path("/usr/sbin/pkgutil")));
  pkgutil.setArguments({QStringLiteral("--expand-full"), pkgPath, folder});
  // Standard output is discarded, while standard error stays readable for the failure text.
  pkgutil.setStandardOutputFile(QProcess::nullDevice());
  pkgutil.start();
  // The value -1 waits without a time limit, here and for the end of the process.
  if (!pkgutil.waitForStarted(-1)) {
    cleanup(folder);
    return std::unexpected(pkgutil.errorString());
  }
  pkgutil.waitForFinished(-1);
  if (pkgutil.exitStatus() != QProcess::NormalExit || pkgutil.exitCode() != 0) {
    const QByteArray err = pkgutil.readAllStandardError();
    QString text = QString::fromUtf8(err);
    // Detects output that is not UTF-8 by converting it back: a stray byte FF decodes to the
    // replacement character, returns as EF BF BD and so differs from the original.
    if (text.toUtf8() != err) text = QStringLiteral("Unknown error");
    cleanup(folder);
    return std::unexpected(text.trimmed());
  }
  return folder;
}

std::optional<QString> InstallerTestViewModel::findDriver(const QString& folder) {
  // A .driver is a bundle, that is a folder, so the search must not insist on a regular file. The
  // daemon is a plain executable and is searched for as one.
  return findItem(folder, QStringLiteral("KestrellaAudioDevice.driver"), false);
}

std::optional<QString> InstallerTestViewModel::findDaemon(const QString& folder) {
  return findItem(folder, QStringLiteral("kestrella-daemon"), true);
}

}  // namespace kestrella_ui

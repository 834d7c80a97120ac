/*
 * Answers the updater's events: it keeps a copy of a downloaded package, and when an update fails
 * it can install that copy through the installer service or an administrator script. An event
 * method copies what it needs out of the item, makes any backup on the calling thread, and posts
 * the rest through onMain. Those posted tasks set the shared state, such as backedUpPkgPath_ and
 * extractedUpdatePath_. A task may suspend while others run, so the end of a cycle first waits for
 * a running fallback and only then clears the paths and deletes the backup.
 */
#include "kestrella_ui/install/app_updater_delegate.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <QCoroSignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "kestrella_core/bundle_identifier.hpp"
#include "kestrella_ui/client/logging.hpp"
#include "kestrella_ui/install/intel_update_checker.hpp"
#include "platform/paths.h"
#include "platform_pkg/package.hpp"

namespace kestrella_ui {

namespace fs = std::filesystem;
using platform_updater::AppcastItem;
using platform_updater::UpdateError;

namespace {

const QString kPrefix = QStringLiteral("Updater: ");

void info(const QString& text) { qCInfo(lcUi()).noquote() << text; }
void warn(const QString& text) { qCWarning(lcUi()).noquote() << text; }
void error(const QString& text) { qCCritical(lcUi()).noquote() << text; }
void debug(const QString& text) { qCDebug(lcUi()).noquote() << text; }

QString fromStd(const std::string& text) { return QString::fromStdString(text); }

// lstat looks at the link and not at its target, so a dangling link counts as existing. The backup
// relies on this to remove such a link before it creates the new file.
bool itemExists(const QString& path) {
  struct stat st {};
  return !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// A folder's entries in name order; hidden ones only when asked. Links are
// never directories here, so a search never follows one.
struct Entry {
  QString path;
  QString name;
  bool directory = false;
};

// Gives nullopt when the folder can't be opened and an empty list when it has no entries to show.
// The sort makes the searches repeatable, since directory order is arbitrary; it compares
// character codes, so "B.pkg" comes before "a.pkg".
std::optional<std::vector<Entry>> listFolder(const QString& folder, bool hidden) {
  std::error_code ec;
  fs::directory_iterator it(QFile::encodeName(folder).toStdString(), ec);
  if (ec) return std::nullopt;
  std::vector<Entry> out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const QString name = QFile::decodeName(it->path().filename().c_str());
    if (!hidden && name.startsWith(QLatin1Char('.'))) continue;
    // An entry whose type can't be read is still listed, but as a non-directory, so one bad entry
    // doesn't end a search.
    std::error_code typeError;
    const bool directory = it->is_directory(typeError) && !it->is_symlink(typeError);
    out.push_back({QFile::decodeName(it->path().c_str()), name, directory && !typeError});
  }
  std::ranges::sort(out, {}, &Entry::name);
  return out;
}

// Judges a link by its own owner, and a path that can't be examined counts as not ours.
bool ownedByUs(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && st.st_uid == ::geteuid();
}

// Copies a file with the kernel's copy (no pass through our memory); a
// folder (a package bundle) is copied as a tree.
std::expected<void, QString> copyItem(const QString& from, const QString& to) {
  const QByteArray src = QFile::encodeName(from);
  const QByteArray dst = QFile::encodeName(to);
  struct stat st {};
  if (::stat(src.constData(), &st) != 0) return std::unexpected(fromStd(std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::copy(src.toStdString(), dst.toStdString(), fs::copy_options::recursive, ec);
    if (ec) return std::unexpected(fromStd(ec.message()));
    return {};
  }
  const int in = ::open(src.constData(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(fromStd(std::strerror(errno)));
  // O_EXCL makes the open fail if anything already has this name, so the caller must remove an old
  // copy first.
  const int out = ::open(dst.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return std::unexpected(fromStd(std::strerror(e)));
  }
  // Both branches move the two descriptors' own offsets, because copy_file_range gets null offset
  // pointers. So if the kernel refuses the copy, even partway, the read and write branch goes on
  // from the byte reached. Each pass asks for up to 1 GiB, and a result of 0 means the end of the
  // source.
  int failure = 0;
  bool kernelCopy = true;
  for (;;) {
    ssize_t n = 0;
    if (kernelCopy) {
      n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernelCopy = false;
        continue;
      }
    } else {
      static thread_local std::vector<char> buffer(1 << 20);
      n = ::read(in, buffer.data(), buffer.size());
      // write may take fewer bytes than given: if 600 of 1000 are written, the next pass sends the
      // remaining 400 from offset 600.
      for (ssize_t done = 0; n > 0 && done < n;) {
        const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          n = -1;
          break;
        }
        done += w;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = errno;
    if (n <= 0) break;
  }
  ::close(in);
  // close can report a late write error, so its result counts too. An earlier failure keeps its
  // own code, and after either one the partial file is removed.
  if (::close(out) != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    ::unlink(dst.constData());
    return std::unexpected(fromStd(std::strerror(failure)));
  }
  return {};
}

}  // namespace

// The object is never deleted, so no destructor runs at exit while queued tasks or the updater may
// still refer to it.
AppUpdaterDelegate& AppUpdaterDelegate::shared() {
  static auto* delegate = new AppUpdaterDelegate();
  return *delegate;
}

AppUpdaterDelegate::AppUpdaterDelegate(QObject* parent)
    : QObject(parent),
      temporaryRoots_{QDir::tempPath(), fromStd(platform::map_path("/var/folders")),
                      fromStd(platform::map_path("/private/var/folders"))},
      bundlePath_(mainBundlePath()),
      openProgram_(fromStd(platform::map_path("/usr/bin/open"))),
      administratorRunner_(fromStd(platform::map_path("/usr/libexec/authexec"))),
      quit_([] { QCoreApplication::quit(); }) {
  // Without HOME, cachesFolder_ stays empty, and the methods below read that as "no cache": the
  // searches there return nothing, while the temporary roots are still searched.
  const QByteArray home = qgetenv("HOME");
  if (!home.isEmpty()) cachesFolder_ = fromStd(platform::map_path("~/Library/Caches"));
}

AppUpdaterDelegate::~AppUpdaterDelegate() = default;

QString AppUpdaterDelegate::applicationCacheFolder() const {
  return cachesFolder_.isEmpty() ? QString()
                                 : cachesFolder_ + QLatin1Char('/') + QLatin1String(kestrella_core::BUNDLE_IDENTIFIER);
}

QString AppUpdaterDelegate::backupFolder() const {
  return cachesFolder_.isEmpty() ? QString() : applicationCacheFolder() + QStringLiteral("/PKGBackup");
}

// Writes at once on the calling thread instead of waiting for the main queue, so lines from a
// backup appear while the event is still being handled. A systemLog_ hook, if set, replaces
// standard error.
void AppUpdaterDelegate::systemLog(const QString& text) const {
  const QString line = QStringLiteral("[Kestrella] ") + kPrefix + text;
  if (systemLog_) {
    systemLog_(line);
    return;
  }
  const QByteArray bytes = line.toUtf8() + '\n';
  [[maybe_unused]] const auto n = ::write(STDERR_FILENO, bytes.constData(), std::size_t(bytes.size()));
}

// Queues the body on this object's thread, in posting order; if the object is destroyed first, the
// call is dropped. Order holds only up to a body's first suspension, after which later tasks may
// overtake it. The inner lambda captures nothing and takes its data as parameters, because
// parameters are copied into the coroutine frame, while captures would die with the lambda.
// Holding the body there also keeps the body's own captures alive until it ends.
void AppUpdaterDelegate::onMain(std::function<QCoro::Task<void>()> body) {
  QMetaObject::invokeMethod(
      this,
      [this, body = std::move(body)] {
        // Counts tasks that have begun, not those still queued. Every normal end, and every
        // std::exception caught below, reaches taskEnded, which takes the count down again.
        ++runningTasks_;
        // A detached task: it ends by itself after its last suspension.
        [](AppUpdaterDelegate* self, std::function<QCoro::Task<void>()> run) -> QCoro::Task<void> {
          try {
            co_await run();
          } catch (const std::exception& e) {
            error(kPrefix + QStringLiteral("Unexpected failure: ") + fromStd(e.what()));
          }
          self->taskEnded();
        }(this, body);
      },
      Qt::QueuedConnection);
}

void AppUpdaterDelegate::taskEnded() {
  --runningTasks_;
  if (!busy()) emit idle();
}

// --- Events ---------------------------------------------------------------

void AppUpdaterDelegate::didFindValidUpdate(const AppcastItem& item) {
  // The text is copied out now because the task runs after this call has returned, when the item
  // reference may no longer be valid.
  const QString version = fromStd(item.displayVersion);
  onMain([this, version]() -> QCoro::Task<void> {
    info(kPrefix + QStringLiteral("Found valid update ") + version);
    updateVersion_ = version;
    co_return;
  });
}

void AppUpdaterDelegate::didDownloadUpdate(const AppcastItem& item) {
  const QString version = fromStd(item.displayVersion);
  const QString type = fromStd(item.installationType);
  const QString line = QStringLiteral("Downloaded update %1 (type: %2)").arg(version, type);
  systemLog(line);
  // The copy is made before this method returns. It posts its own task first, so backedUpPkgPath_
  // is already set when the task posted below runs.
  if (item.installationType == "package") backUpDownloadedPackage(version);
  onMain([this, line, version]() -> QCoro::Task<void> {
    info(kPrefix + line);
    updateVersion_ = version;
    co_return;
  });
}

void AppUpdaterDelegate::didExtractUpdate(const AppcastItem& item) {
  const QString version = fromStd(item.displayVersion);
  const QString type = fromStd(item.installationType);
  if (item.installationType == "package") backUpDownloadedPackage(version);
  onMain([this, version, type]() -> QCoro::Task<void> {
    info(kPrefix + QStringLiteral("Extracted update %1 (type: %2)").arg(version, type));
    updateVersion_ = version;
    // An empty result leaves an earlier extractedUpdatePath_ in place; the path is cleared at the
    // end of the cycle.
    const QString found = locateExtractedUpdate();
    if (!found.isEmpty()) {
      extractedUpdatePath_ = found;
      info(kPrefix + QStringLiteral("Found extracted update at ") + found);
    }
    co_return;
  });
}

void AppUpdaterDelegate::willInstallUpdate(const AppcastItem& item) {
  const QString version = fromStd(item.displayVersion);
  if (item.installationType == "package") {
    // Looks for the file of exactly this version, so a backup left from another version doesn't
    // prevent the second attempt.
    const QString backup = backupURL(version);
    if (!itemExists(backup)) {
      systemLog(QStringLiteral("willInstallUpdate - backup not found, trying second chance backup"));
      backUpDownloadedPackage(version);
    }
  }
  onMain([version]() -> QCoro::Task<void> {
    info(kPrefix + QStringLiteral("Will install update ") + version);
    co_return;
  });
}

bool AppUpdaterDelegate::willInstallUpdateOnQuit(const AppcastItem& item, const std::function<void()>&) {
  const QString version = fromStd(item.displayVersion);
  onMain([version]() -> QCoro::Task<void> {
    info(kPrefix + QStringLiteral("Will install update on quit: ") + version);
    co_return;
  });
  // The handler is neither called nor kept, and the answer is the same for every item.
  return false;
}

void AppUpdaterDelegate::updaterWillRelaunchApplication() {
  onMain([this]() -> QCoro::Task<void> {
    info(kPrefix + QStringLiteral("App will relaunch for update"));
    if (client_ != nullptr && client_->status() == InstallerClient::InstallerStatus::enabled) {
      co_await installThroughInstallerService();
    }
  });
}

void AppUpdaterDelegate::didAbortWithError(const UpdateError& updateError) {
  const QString description = fromStd(updateError.localizedDescription);
  onMain([this, description]() -> QCoro::Task<void> {
    error(kPrefix + QStringLiteral("Update aborted with error: ") + description);
    // Checked before the text of the error, since without a backup there is nothing to fall back
    // on. The search on disk also counts a package left by an earlier run.
    if (!backupExists()) co_return;
    // Exact case: "Installer" alone is not a reason.
    if (!description.contains(QLatin1String("installation")) && !description.contains(QLatin1String("installer")) &&
        !description.contains(QLatin1String("package"))) {
      co_return;
    }
    info(kPrefix + QStringLiteral("Attempting fallback PKG installation"));
    co_await runFallback();
  });
}

void AppUpdaterDelegate::didFinishUpdateCycle(const std::optional<UpdateError>& updateError) {
  const std::optional<QString> description =
      updateError ? std::optional<QString>(fromStd(updateError->localizedDescription)) : std::nullopt;
  onMain([this, description]() -> QCoro::Task<void> {
    if (description) {
      error(kPrefix + QStringLiteral("Update cycle finished with error: ") + *description);
    } else {
      info(kPrefix + QStringLiteral("Update cycle finished successfully"));
    }
    // A fallback that the abort started finishes before anything here is
    // cleared; one attempt per cycle (a cancelled prompt is not asked again).
    while (fallbackRunning_) {
      // The flag is tested again after each wake-up, so the code below runs only while no fallback
      // is in progress.
      co_await qCoro(this, &AppUpdaterDelegate::fallbackEnded);
    }
    // Reached with the flag unset when the abort handler didn't try, for instance because its
    // error text had none of the three words. This check doesn't look at the words, so an error
    // that ends the cycle with a backup present gets its one attempt here.
    if (description && !fallbackTriedThisCycle_ && backupExists()) {
      info(kPrefix + QStringLiteral("Attempting fallback PKG installation after cycle error"));
      co_await runFallback();
    }
    // Reset only now, after the check above, so that the next cycle may try again.
    fallbackTriedThisCycle_ = false;
    extractedUpdatePath_.clear();
    cleanUpBackedUpPackage();
  });
}

// Keeps the two flags around one attempt. fallbackRunning_ must be lowered and fallbackEnded
// emitted on the exception path as well, or didFinishUpdateCycle would wait forever. The exception
// then goes on to the handler in onMain.
QCoro::Task<void> AppUpdaterDelegate::runFallback() {
  fallbackRunning_ = true;
  fallbackTriedThisCycle_ = true;
  try {
    co_await attemptFallbackPackageInstallation();
  } catch (...) {
    fallbackRunning_ = false;
    emit fallbackEnded();
    throw;
  }
  fallbackRunning_ = false;
  emit fallbackEnded();
}

// --- Backup ---------------------------------------------------------------

QString AppUpdaterDelegate::backupURL(const QString& version) const {
  // The version comes from the feed: it names a file, never a folder.
  if (version.contains(QLatin1Char('/')) || version.contains(QChar(0))) return {};
  // Version 2.1 gives "kestrella-2.1-update.pkg". findBackedUpPackageOnDisk recognizes backups by
  // this prefix and ending, so the two must change together.
  const QString name = QStringLiteral("kestrella-") + version + QStringLiteral("-update.pkg");
  if (cachesFolder_.isEmpty()) return QDir::tempPath() + QLatin1Char('/') + name;
  QDir().mkpath(backupFolder());
  return backupFolder() + QLatin1Char('/') + name;
}

void AppUpdaterDelegate::backUpDownloadedPackage(const QString& version) {
  const QString destination = backupURL(version);
  const QString source = findDownloadedPackage();
  if (source.isEmpty()) {
    systemLog(QStringLiteral("Could not locate downloaded PKG for backup"));
    return;
  }
  systemLog(QStringLiteral("Found PKG at %1, backing up synchronously...").arg(source));
  if (destination.isEmpty()) {
    systemLog(QStringLiteral("Failed to backup PKG: the version \"%1\" is not a file name").arg(version));
    return;
  }
  // Uses remove_all because a package may be a folder. The old copy has to go first, since
  // copyItem doesn't overwrite an existing file.
  if (itemExists(destination)) {
    std::error_code ec;
    fs::remove_all(QFile::encodeName(destination).toStdString(), ec);
    if (ec) {
      systemLog(QStringLiteral("Failed to backup PKG: %1").arg(fromStd(ec.message())));
      return;
    }
  }
  if (auto copied = copyItem(source, destination); !copied) {
    systemLog(QStringLiteral("Failed to backup PKG: %1").arg(copied.error()));
    return;
  }
  // This may be running on the updater's thread, so the field is set in a posted task and only
  // after a complete copy.
  onMain([this, destination]() -> QCoro::Task<void> {
    backedUpPkgPath_ = destination;
    info(kPrefix + QStringLiteral("PKG backed up successfully to ") + destination);
    co_return;
  });
  systemLog(QStringLiteral("PKG backed up to %1").arg(destination));
}

QString AppUpdaterDelegate::findDownloadedPackage() const {
  if (cachesFolder_.isEmpty()) return {};
  const QString framework =
      applicationCacheFolder() + QLatin1Char('/') + QLatin1String(platform_updater::kBundleIdentifier);
  for (const QString& root :
       {framework + QStringLiteral("/PersistentDownloads"), framework, applicationCacheFolder()}) {
    if (!itemExists(root)) continue;
    systemLog(QStringLiteral("Searching for PKG in %1").arg(root));
    // The roots go from the most specific to the widest, and the first hit wins. Depth 4 means the
    // root and three levels of folders below it.
    const QString hit = findPackage(root, 4);
    if (!hit.isEmpty()) return hit;
  }
  systemLog(QStringLiteral("PKG not found in any search location"));
  return {};
}

// Walks depth first in name order and returns the first match, not the newest. A package name is
// tested before the directory flag, so a package that is a folder is returned whole and not
// searched.
QString AppUpdaterDelegate::findPackage(const QString& folder, int maxDepth) const {
  if (maxDepth < 1) return {};
  const auto entries = listFolder(folder, false);
  if (!entries) return {};
  // The whole path is tested, so the mark carries down to subfolders. In a marked folder the
  // ending is enough; elsewhere "Kestrella-2.pkg" matches but "other.pkg" doesn't. The ending is
  // case-sensitive, so "x.PKG" is passed over.
  const bool markedFolder = folder.contains(QLatin1String(platform_updater::kFrameworkName)) ||
                            folder.contains(QLatin1String(kestrella_core::BUNDLE_IDENTIFIER));
  for (const Entry& entry : *entries) {
    const QString suffix = QFileInfo(entry.name).suffix();
    const bool packageName = suffix == QLatin1String("pkg") || suffix == QLatin1String("mpkg");
    if (packageName && (markedFolder || entry.name.toLower().contains(QLatin1String("kestrella")))) {
      systemLog(QStringLiteral("Found PKG candidate: %1").arg(entry.path));
      return entry.path;
    }
    if (entry.directory) {
      const QString hit = findPackage(entry.path, maxDepth - 1);
      if (!hit.isEmpty()) return hit;
    }
  }
  return {};
}

// --- Extracted update -----------------------------------------------------

QString AppUpdaterDelegate::locateExtractedUpdate() const {
  // Five levels are searched in each temporary root, and three in our cache folder only if those
  // give nothing.
  for (const QString& root : temporaryRoots_) {
    const QString hit = findExtractedUpdate(root, 5);
    if (!hit.isEmpty()) return hit;
  }
  if (cachesFolder_.isEmpty()) return {};
  return findExtractedUpdate(applicationCacheFolder(), 3);
}

// Returns the folder that holds the driver bundle, not the bundle itself: either the folder where
// it lies loose or the Contents/Resources of an extracted application.
// installThroughInstallerService appends the driver's and the daemon's names to this result.
QString AppUpdaterDelegate::findExtractedUpdate(const QString& folder, int maxDepth) const {
  if (maxDepth < 1) return {};
  const auto entries = listFolder(folder, false);
  if (!entries) return {};
  // The temporary folders are shared by every user: what is installed as
  // root must come from folders of our own user.
  for (const Entry& entry : *entries) {
    if (!ownedByUs(entry.path)) continue;
    if (entry.name == driverBundleName) {
      // Matters for the root of a search: a driver of ours lying directly in a shared temporary
      // folder is passed over, because that folder belongs to someone else. Deeper folders were
      // already checked before the search entered them.
      if (ownedByUs(folder)) return folder;
      continue;
    }
    if (entry.name == appBundleName) {
      const QString resources = entry.path + QStringLiteral("/Contents/Resources");
      const QString driver = resources + QLatin1Char('/') + driverBundleName;
      if (itemExists(driver) && ownedByUs(entry.path + QStringLiteral("/Contents")) && ownedByUs(resources) &&
          ownedByUs(driver)) {
        return resources;
      }
    }
    if (entry.directory) {
      const QString hit = findExtractedUpdate(entry.path, maxDepth - 1);
      if (!hit.isEmpty()) return hit;
    }
  }
  return {};
}

QCoro::Task<void> AppUpdaterDelegate::installThroughInstallerService() {
  if (extractedUpdatePath_.isEmpty()) {
    warn(QStringLiteral("No extracted update path available for installer"));
    co_return;
  }
  if (client_ == nullptr || client_->status() != InstallerClient::InstallerStatus::enabled) {
    warn(QStringLiteral("Installer not ready, cannot install via installer service"));
    co_return;
  }
  // A local copy, because the end of a cycle may clear extractedUpdatePath_ while this task is
  // suspended in a client call.
  const QString folder = extractedUpdatePath_;
  try {
    const QString driver = folder + QLatin1Char('/') + driverBundleName;
    if (itemExists(driver)) {
      info(QStringLiteral("Installing driver via installer: ") + driver);
      co_await client_->installDriver(driver);
    }
    const QString daemon = folder + QLatin1Char('/') + daemonBinaryName;
    if (itemExists(daemon)) {
      info(QStringLiteral("Installing daemon via installer: ") + daemon);
      co_await client_->installDaemon(daemon, static_cast<std::uint32_t>(::getuid()));
    }
    // Comes after both installs and runs even if neither file was found. An InstallerError from an
    // earlier step skips it, since a single handler covers the whole sequence.
    co_await client_->restartCoreAudio();
    info(QStringLiteral("Installer-based installation completed"));
  } catch (const kestrella_shared::InstallerError& e) {
    error(QStringLiteral("Installer-based installation failed: ") + fromStd(e.description()));
  }
}

// --- End of a cycle -------------------------------------------------------

bool AppUpdaterDelegate::backupExists() const {
  return !backedUpPkgPath_.isEmpty() || !findBackedUpPackageOnDisk().isEmpty();
}

// Finds the newest backup by modification time, so a package can still be found after a restart,
// when backedUpPkgPath_ is empty. An entry whose details can't be read is skipped.
QString AppUpdaterDelegate::findBackedUpPackageOnDisk() const {
  if (cachesFolder_.isEmpty()) return {};
  const auto entries = listFolder(backupFolder(), true);
  if (!entries) return {};
  std::vector<std::pair<QString, qint64>> kept;
  for (const Entry& entry : *entries) {
    if (!entry.name.startsWith(QLatin1String("kestrella-")) || !entry.name.endsWith(QLatin1String("-update.pkg"))) {
      continue;
    }
    struct stat st {};
    if (::stat(QFile::encodeName(entry.path).constData(), &st) != 0) continue;
    // Nanoseconds in one number tell apart files written within the same second: 10 s and 5 ns
    // become 10'000'000'005. Present-day times, around 1.7e18, fit below the qint64 limit of about
    // 9.2e18. With equal times the stable sort keeps name order.
    kept.emplace_back(entry.path, qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
  }
  std::ranges::stable_sort(kept, std::greater<>{}, &std::pair<QString, qint64>::second);
  return kept.empty() ? QString() : kept.front().first;
}

// Settles on one package, verifies it, then tries the installer service, and turns to the
// administrator script if the service isn't enabled or reports an InstallerError. Success by
// either route deletes the backup and relaunches the application.
QCoro::Task<void> AppUpdaterDelegate::attemptFallbackPackageInstallation() {
  if (backedUpPkgPath_.isEmpty()) {
    const QString found = findBackedUpPackageOnDisk();
    if (!found.isEmpty()) {
      info(kPrefix + QStringLiteral("Found backup PKG on disk at ") + found);
      backedUpPkgPath_ = found;
    }
  }
  const QString path = backedUpPkgPath_;
  if (path.isEmpty()) {
    warn(kPrefix + QStringLiteral("No backed-up PKG to install"));
    co_return;
  }
  if (!itemExists(path)) {
    error(kPrefix + QStringLiteral("Backed-up PKG no longer exists at ") + path);
    // Forgetting the stale path lets a later attempt search the disk again.
    backedUpPkgPath_.clear();
    co_return;
  }
  // Any process of the user can put a file in the backup folder: only a
  // package signed with the maker's key is installed, by either path.
  const auto key = infoPlistString(bundlePath_ + QStringLiteral("/Contents/Info.plist"), "KestrellaPackageSigningKey");
  // A missing key is turned into a failed check, so the package is refused and not installed
  // unchecked.
  const auto verified =
      key ? platform_pkg::verify_package_file(QFile::encodeName(path).toStdString(), key->toStdString())
          : std::expected<void, std::string>(std::unexpect, "no maker key in the application's Info.plist");
  if (!verified) {
    error(kPrefix + QStringLiteral("Backed-up PKG failed signature check: ") + path + QStringLiteral(" (") +
          fromStd(verified.error()) + QLatin1Char(')'));
    co_return;
  }
  if (client_ != nullptr && client_->status() == InstallerClient::InstallerStatus::enabled) {
    info(kPrefix + QStringLiteral("Installing PKG via installer service: ") + path);
    // co_await isn't allowed inside a catch handler, so the message is carried out and the script
    // is started after the handler has ended.
    std::optional<QString> failure;
    try {
      co_await client_->runPackage(path);
    } catch (const kestrella_shared::InstallerError& e) {
      failure = fromStd(e.description());
    }
    if (!failure) {
      info(kPrefix + QStringLiteral("PKG installation successful, relaunching app"));
      cleanUpBackedUpPackage();
      relaunchApplication();
      co_return;
    }
    error(kPrefix + QStringLiteral("PKG installation via service failed: ") + *failure);
    co_await installPackageWithAdministratorScript(path);
    co_return;
  }
  warn(kPrefix + QStringLiteral("Installer service not ready, cannot install PKG"));
  co_await installPackageWithAdministratorScript(path);
}

QCoro::Task<void> AppUpdaterDelegate::installPackageWithAdministratorScript(QString path) {
  info(kPrefix + QStringLiteral("Attempting PKG installation via AppleScript"));
  // The backup lies in our caches folder, where any process of ours may
  // replace it after our own check. So the script, as root, copies it into
  // a folder only root can change, checks the maker's signature on that
  // copy and installs the copy. One argument vector per step, no shell: the
  // path goes through as it is, quotes and all.
  const auto key = infoPlistString(bundlePath_ + QStringLiteral("/Contents/Info.plist"), "KestrellaPackageSigningKey");
  if (!key) {
    error(kPrefix +
          QStringLiteral("AppleScript PKG installation failed: no maker key in the application's Info.plist"));
    co_return;
  }
  const QString staging = QString::fromStdString(platform::map_path(kPackageStagingFolder));
  const QString staged = staging + QStringLiteral("/update.pkg");
  // The first rm is needed because mkdir -p accepts an existing folder and leaves its mode as it
  // was; only a newly made one is sure to get 700. The check and the installer both name the
  // staged copy, never the original path. The "--" keeps a path from being read as an option.
  const QJsonArray steps{
      QJsonArray{QStringLiteral("rm"), QStringLiteral("-rf"), QStringLiteral("--"), staging},
      QJsonArray{QStringLiteral("mkdir"), QStringLiteral("-p"), QStringLiteral("-m"), QStringLiteral("700"), staging},
      QJsonArray{QStringLiteral("cp"), QStringLiteral("--"), path, staged},
      QJsonArray{QString::fromStdString(platform::map_path("/usr/sbin/pkgutil")), QStringLiteral("--check-signature"),
                 staged, *key},
      QJsonArray{QString::fromStdString(platform::map_path("/usr/sbin/installer")), QStringLiteral("-pkg"), staged,
                 QStringLiteral("-target"), QStringLiteral("/")},
      QJsonArray{QStringLiteral("rm"), QStringLiteral("-rf"), QStringLiteral("--"), staging},
  };
  const QByteArray script = QJsonDocument(steps).toJson(QJsonDocument::Compact) + '\n';
  if (::access(QFile::encodeName(administratorRunner_).constData(), X_OK) != 0) co_return;
  QProcess runner;
  runner.setProgram(administratorRunner_);
  runner.start();
  if (!runner.waitForStarted(-1)) co_return;
  // The whole script is written and the channel closed before the wait, so the runner sees the end
  // of its input.
  runner.write(script);
  runner.closeWriteChannel();
  // Holds the main thread while the prompt and the installer run, as the
  // system's script runner does.
  runner.waitForFinished(-1);
  const QByteArray out = runner.readAllStandardOutput();
  if (runner.exitStatus() != QProcess::NormalExit || runner.exitCode() != 0) {
    const QJsonObject reply = QJsonDocument::fromJson(out).object();
    QString description;
    if (reply.contains(QLatin1String("errorMessage"))) {
      // Both values go into one arg() call, which fills the marks in a single pass, so a "%2"
      // inside the message stays as it is.
      description = QStringLiteral("%1 (%2)").arg(reply.value(QLatin1String("errorMessage")).toString().trimmed(),
                                                  QString::number(reply.value(QLatin1String("errorNumber")).toInt()));
    } else {
      description = QString::fromUtf8(runner.readAllStandardError()).trimmed();
    }
    error(kPrefix + QStringLiteral("AppleScript PKG installation failed: ") + description);
    co_return;
  }
  info(kPrefix + QStringLiteral("AppleScript PKG installation successful, relaunching app"));
  cleanUpBackedUpPackage();
  relaunchApplication();
}

// Returns at once and leaves the rest to two timers: the bundle is opened after 500 ms, and this
// process quits 200 ms later, about 700 ms in all. The start is detached so that the opener
// outlives this process. relaunchPending_ stays set throughout and is lowered just before quit_ is
// called.
void AppUpdaterDelegate::relaunchApplication() {
  info(kPrefix + QStringLiteral("Relaunching app after PKG installation"));
  const QString bundle = bundlePath_;
  relaunchPending_ = true;
  // Precise timers: a coarse one may fire up to 5 % early.
  QTimer::singleShot(500, Qt::PreciseTimer, this, [this, bundle] {
    QProcess::startDetached(openProgram_, {bundle});
    QTimer::singleShot(200, Qt::PreciseTimer, this, [this] {
      relaunchPending_ = false;
      if (quit_) quit_();
      if (!busy()) emit idle();
    });
  });
}

// Deletes one package at most: the remembered one, or else the newest on disk, so older backups
// remain. The fields are cleared even if the deletion fails, and a call with nothing to delete
// does no harm, which matters because both a successful fallback and the end of the cycle come
// here.
void AppUpdaterDelegate::cleanUpBackedUpPackage() {
  const QString file = !backedUpPkgPath_.isEmpty() ? backedUpPkgPath_ : findBackedUpPackageOnDisk();
  if (!file.isEmpty() && itemExists(file)) {
    std::error_code ec;
    fs::remove_all(QFile::encodeName(file).toStdString(), ec);
    if (!ec) {
      debug(kPrefix + QStringLiteral("Cleaned up backed-up PKG"));
    } else {
      warn(kPrefix + QStringLiteral("Failed to clean up backed-up PKG: ") + fromStd(ec.message()));
    }
  }
  backedUpPkgPath_.clear();
  updateVersion_.clear();
}

}  // namespace kestrella_ui

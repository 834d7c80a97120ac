/*
 * Keeps a folder of diagnostics reports and a Qt list model that mirrors it, newest first. The
 * time in a file's name is its date: saving builds the name from the clock, and listing parses it
 * back. refresh() is the one path from disk to model: it lists the folder, lets apply() turn the
 * difference into row signals, and emits filesChanged on a change. Saving queues that refresh,
 * while a successful deletion runs it directly. Saving, exporting and deleting return a failure as
 * readable text.
 */
#include "kestrella_ui/diagnostics/diagnostics_manager.hpp"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "kestrella_ui/diagnostics/diagnostics_data.hpp"
#include "kestrella_ui/state/logger.hpp"
#include "platform/paths.h"

namespace kestrella_ui {

namespace {

// Used both to write names and to parse them, so it must stay in step with the digit pattern in
// listFiles(): groups of 4, 2, 2 and 6 digits, as in 2024-03-09-174502.
constexpr auto kStampFormat = "yyyy-MM-dd-HHmmss";

QString errnoText(int error) { return QString::fromStdString(std::generic_category().message(error)); }

QString shortTime(const QDateTime& date) { return QLocale().toString(date.time(), QLocale::ShortFormat); }

QString fileNameOf(const QString& path) { return path.section(QLatin1Char('/'), -1); }

// Makes `path` and its missing parents, each new folder 0700: the reports
// hold application names and paths of this user only.
std::error_code makePrivateFolders(const std::filesystem::path& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  int error = errno;
  // Parents are made only after mkdir reports one missing, so a path whose parent exists takes a
  // single call. The comparison with the parent stops the recursion at the root, which is its own
  // parent.
  if (error == ENOENT && path.has_parent_path() && path.parent_path() != path) {
    if (auto parent = makePrivateFolders(path.parent_path())) return parent;
    if (::mkdir(path.c_str(), 0700) == 0) return {};
    error = errno;
  }
  if (error == EEXIST) return {};
  return {error, std::generic_category()};
}

}  // namespace

std::expected<QByteArray, QString> readReportFile(const QString& path) {
  const QString name = fileNameOf(path);
  auto cannotOpen = [&name](const QString& why) {
    return std::unexpected(QStringLiteral("The file “%1” couldn’t be opened: %2").arg(name, why));
  };
  // Never through a link, never waiting on a FIFO: a name in the folder is
  // only ever read as the regular file it claims to be.
  const QByteArray native = QFile::encodeName(path);
  const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return cannotOpen(errno == ELOOP ? QStringLiteral("it is a link, not a report") : errnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return cannotOpen(QStringLiteral("it is not a regular file"));
  }
  auto tooLarge = [&name](qint64 size) {
    return std::unexpected(QStringLiteral("Report too large: “%1” holds %2 MB; reports over %3 MiB are not opened")
                               .arg(name)
                               .arg(static_cast<double>(size) / 1e6, 0, 'f', 1)
                               .arg(MAX_REPORT_BYTES >> 20));
  };
  // Refuses before any memory is set aside; the loop below checks again because the file may grow
  // while it is read.
  if (st.st_size > static_cast<off_t>(MAX_REPORT_BYTES)) {
    ::close(fd);
    return tooLarge(st.st_size);
  }
  QByteArray bytes;
  // The buffer starts at the reported size, and a read that returns 0 must still confirm the end.
  // For 5000 bytes the first read may fill all 5000; the buffer then grows to 10000 and the next
  // read ends the loop. An empty file starts at 0 and grows to 4096.
  bytes.resize(static_cast<qsizetype>(st.st_size));
  qsizetype have = 0;
  for (;;) {
    // One byte of room past the cap tells a file that grew too far.
    if (have == bytes.size()) {
      if (have > static_cast<qsizetype>(MAX_REPORT_BYTES)) {
        ::close(fd);
        return tooLarge(have);
      }
      bytes.resize(std::min<qsizetype>(std::max<qsizetype>(have * 2, 4096), MAX_REPORT_BYTES + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + have, static_cast<std::size_t>(bytes.size() - have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may change errno, so the value is kept first.
      const int error = errno;
      ::close(fd);
      return cannotOpen(errnoText(error));
    }
    if (n == 0) break;
    have += n;
  }
  ::close(fd);
  bytes.truncate(have);
  return bytes;
}

QString diagnosticsFileName(const QDateTime& time) {
  return QStringLiteral("diagnostics-") + time.toLocalTime().toString(QLatin1String(kStampFormat)) +
         QStringLiteral(".json");
}

QString DiagnosticsFile::displayDate(const QDateTime& now) const {
  const QLocale locale;
  // Today and yesterday go by calendar day, not by hours elapsed: a report from 23:50 seen at
  // 00:10 is from yesterday.
  const QDate day = date.toLocalTime().date();
  const QDate today = now.toLocalTime().date();
  if (day == today) return QStringLiteral("Today, ") + shortTime(date);
  if (day == today.addDays(-1)) return QStringLiteral("Yesterday, ") + shortTime(date);
  // Whole days elapsed, truncated toward zero: a date ahead gives 0 or less.
  const qint64 days = date.secsTo(now) / 86400;
  // 601200 seconds make 6 whole days and show the weekday; 604800 make 7 and show the full date.
  // The validity test is needed because secsTo() gives 0 for an invalid date, which would pass as
  // recent.
  if (date.isValid() && days < 7) return locale.toString(date.toLocalTime(), QStringLiteral("dddd, h:mm AP"));
  return locale.toString(day, QStringLiteral("MMM d, yyyy")) + QStringLiteral(", ") + shortTime(date);
}

// --- List model ---

int DiagnosticsFileListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(files_.size());
}

QVariant DiagnosticsFileListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= files_.size()) return {};
  const auto& file = files_[index.row()];
  switch (role) {
    case PathRole:
      return file.path;
    case FilenameRole:
      return file.filename;
    case Qt::DisplayRole:
    case DisplayDateRole:
      return file.displayDate();
    default:
      return {};
  }
}

QHash<int, QByteArray> DiagnosticsFileListModel::roleNames() const {
  return {{PathRole, "path"}, {FilenameRole, "filename"}, {DisplayDateRole, "displayDate"}};
}

int DiagnosticsFileListModel::indexOfPath(const QString& path) const {
  for (int i = 0; i < files_.size(); ++i) {
    if (files_[i].path == path) return i;
  }
  return -1;
}

// Reaches `next` through remove, move, insert and data signals instead of a model reset, so views
// can keep selection and scroll position for the rows that stay. Rows are matched by path; a
// listed path whose other fields differ is updated in place.
void DiagnosticsFileListModel::apply(const QList<DiagnosticsFile>& next) {
  const int before = count();
  std::unordered_set<QString> wanted;
  for (const auto& file : next) wanted.insert(file.path);
  // Goes from the bottom up, so a removal does not shift the rows still to be looked at, and
  // neighbours go in one signal. With A B C D and only A and D wanted, D is kept, row 2 finds
  // first = 1, rows 1 to 2 go, and the scan resumes at 0.
  for (int row = count() - 1; row >= 0;) {
    if (wanted.contains(files_[row].path)) {
      --row;
      continue;
    }
    int first = row;
    while (first > 0 && !wanted.contains(files_[first - 1].path)) --first;
    beginRemoveRows({}, first, row);
    files_.remove(first, row - first + 1);
    endRemoveRows();
    row = first - 1;
  }
  // After each step the rows from 0 to `row` agree with `next`, so the search for a path looks
  // only further down. Going from B C to D B C inserts D at 0, after which B and C match where
  // they are.
  for (int row = 0; row < next.size(); ++row) {
    const auto& target = next[row];
    if (row < files_.size() && files_[row].path == target.path) {
      if (!(files_[row] == target)) {
        files_[row] = target;
        emit dataChanged(index(row), index(row));
      }
      continue;
    }
    int found = -1;
    for (int j = row + 1; j < files_.size(); ++j) {
      if (files_[j].path == target.path) {
        found = j;
        break;
      }
    }
    if (found >= 0) {
      beginMoveRows({}, found, found, {}, row);
      files_.move(found, row);
      endMoveRows();
      if (!(files_[row] == target)) {
        files_[row] = target;
        emit dataChanged(index(row), index(row));
      }
    } else {
      beginInsertRows({}, row, row);
      files_.insert(row, target);
      endInsertRows();
    }
  }
  if (files_.size() > next.size()) {
    beginRemoveRows({}, static_cast<int>(next.size()), count() - 1);
    files_.resize(next.size());
    endRemoveRows();
  }
  if (before != count()) emit countChanged();
}

// --- Manager ---

QString DiagnosticsManager::defaultDirectory() {
  return QString::fromStdString(platform::map_path("~/Library/Application Support/Kestrella/diagnostics"));
}

DiagnosticsManager& DiagnosticsManager::shared() {
  // Made on first use and never deleted, so a reference to it stays good until the process ends.
  static auto* manager = new DiagnosticsManager(defaultDirectory());
  return *manager;
}

DiagnosticsManager::DiagnosticsManager(QString folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)), model_(this) {
  opener_ = [](const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
  clock_ = [] { return QDateTime::currentDateTime(); };
  refresh();
}

std::expected<void, QString> DiagnosticsManager::ensureDirectoryExists() {
  std::error_code error;
  const std::filesystem::path path = folder_.toStdString();
  // symlink_status() looks at the link itself, so a dangling link counts as present and no folder
  // is made in its place.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) return {};
  error = makePrivateFolders(path);
  if (error) {
    return std::unexpected(
        QStringLiteral("Could not create the folder “%1”: %2").arg(folder_, QString::fromStdString(error.message())));
  }
  return {};
}

QList<DiagnosticsFile> DiagnosticsManager::listFiles() const {
  QList<DiagnosticsFile> out;
  const QFileInfo folderInfo(folder_);
  // A folder that was not made yet gives an empty list without a warning. A dangling link fails
  // exists() but is still a link, so it goes on to the warning below.
  if (!folderInfo.exists() && !folderInfo.isSymLink()) return out;
  QDir dir(folder_);
  if (!folderInfo.isDir() || !dir.isReadable()) {
    qCWarning(lcShell).noquote() << "Failed to list diagnostics:"
                                 << QStringLiteral("“%1” is not a readable folder").arg(folder_);
    return out;
  }
  static const QRegularExpression pattern(QStringLiteral("diagnostics-(\\d{4}-\\d{2}-\\d{2}-\\d{6})\\.json"));
  // These filters also bring in folders and broken links, so an entry that bears a report's name
  // is listed whatever it is; readReportFile() refuses those that are not regular files.
  const auto entries = dir.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
  for (const QFileInfo& entry : entries) {
    if (entry.suffix() != QLatin1String("json")) continue;
    const QString name = entry.fileName();
    const auto match = pattern.match(name);
    if (!match.hasMatch()) continue;
    const QDateTime date = QDateTime::fromString(match.captured(1), QLatin1String(kStampFormat));
    // The pattern checks digits only: diagnostics-2024-13-01-120000.json passes it, but month 13
    // gives no valid date.
    if (!date.isValid()) continue;
    out.append(DiagnosticsFile{entry.absoluteFilePath(), date, name});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const DiagnosticsFile& a, const DiagnosticsFile& b) { return a.date > b.date; });
  return out;
}

void DiagnosticsManager::refresh() {
  const int before = model_.count();
  const auto next = listFiles();
  // Compared before apply(), which overwrites the model's files.
  const bool changed = next != model_.files();
  model_.apply(next);
  if (changed || before != model_.count()) emit filesChanged();
}

std::expected<DiagnosticsFile, QString> DiagnosticsManager::saveDiagnostics(const QByteArray& text) {
  if (auto made = ensureDirectoryExists(); !made) return std::unexpected(made.error());
  const QDateTime now = clock_();
  const QString name = diagnosticsFileName(now);
  const QString path = QDir(folder_).absoluteFilePath(name);
  {
    // A folder made by an earlier version (0755) is closed to other users.
    const int dir = ::open(QFile::encodeName(folder_).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (dir >= 0 && ::fstat(dir, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
      (void)::fchmod(dir, 0700);
    if (dir >= 0) ::close(dir);
  }
  // The text goes to a temporary file that takes the final name at commit(), so a failed save
  // leaves no half-written report under that name.
  QSaveFile file(path);
  // The report is readable by this user only, whatever the umask.
  const bool opened = file.open(QIODevice::WriteOnly) && ::fchmod(file.handle(), 0600) == 0;
  if (!opened || file.write(text) != text.size() || !file.commit()) {
    const QString reason = file.errorString();
    file.cancelWriting();
    return std::unexpected(QStringLiteral("Could not save “%1”: %2").arg(name, reason));
  }
  // Queued, so the caller has the returned file before the list changes; until then files() does
  // not hold the new report.
  QMetaObject::invokeMethod(this, &DiagnosticsManager::refresh, Qt::QueuedConnection);
  return DiagnosticsFile{path, now, name};
}

std::expected<void, QString> DiagnosticsManager::exportFile(const DiagnosticsFile& file, const QString& destination) {
  std::error_code error;
  // With copy_options::none an existing destination is an error and is left as it is.
  std::filesystem::copy_file(file.path.toStdString(), destination.toStdString(), std::filesystem::copy_options::none,
                             error);
  if (error) {
    return std::unexpected(QStringLiteral("Could not copy “%1” to “%2”: %3")
                               .arg(file.filename, destination, QString::fromStdString(error.message())));
  }
  return {};
}

namespace {
// Removes a file (or an empty folder); the system's text for a failure.
std::optional<QString> removeReport(const DiagnosticsFile& file) {
  if (std::remove(file.path.toLocal8Bit().constData()) == 0) return std::nullopt;
  return QStringLiteral("Could not remove “%1”: %2").arg(file.filename, errnoText(errno));
}
}  // namespace

std::expected<void, QString> DiagnosticsManager::deleteFile(const DiagnosticsFile& file) {
  if (auto error = removeReport(file)) return std::unexpected(*error);
  refresh();
  return {};
}

std::expected<void, QString> DiagnosticsManager::deleteAll() {
  const auto listed = files();
  for (const auto& file : listed) {
    if (auto error = removeReport(file)) return std::unexpected(*error);
  }
  refresh();
  return {};
}

void DiagnosticsManager::revealInFinder() {
  if (auto made = ensureDirectoryExists(); !made) {
    qCWarning(lcShell).noquote() << "Failed to reveal diagnostics folder:" << made.error();
    return;
  }
  if (opener_) opener_(folder_);
}

// Gives -1 when the report cannot be read or decoded, which keeps that case apart from 0, a
// readable report without issues.
int DiagnosticsManager::issueCount(const QString& path) const {
  const auto read = readReportFile(path);
  if (!read) return -1;
  const QByteArray& bytes = *read;
  auto data = decodeDiagnostics(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  if (!data) return -1;
  return static_cast<int>(data->issues.size());
}

}  // namespace kestrella_ui

/*
 * Writes the UI's log lines from any thread through a single writer thread. log() formats a line
 * on the caller's thread, queues it under the mutex and wakes writerLoop(), which writes the lines
 * in queue order and changes the file when the day turns or the size limit is reached. flush()
 * waits until the lines queued before it have been handled. install() sends Qt's own messages the
 * same way. When no log folder can be used, the lines go to standard error instead.
 */
#include "kestrella_ui/state/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QTimeZone>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "kestrella_core/paths.hpp"
#include "kestrella_logging/log_files.hpp"
#include "kestrella_logging/untrusted.hpp"

namespace kestrella_ui {

Q_LOGGING_CATEGORY(lcShell, "kestrella.ui")

namespace {

// The logger's own failures: one line on standard output.
void report(const std::string& text) {
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
}

std::string errnoText(int error) { return std::error_code(error, std::system_category()).message(); }

const char* baseName(const char* file) {
  // Qt passes a null file when a build leaves out the message context; the place then reads
  // "[:0]".
  if (file == nullptr) return "";
  const char* slash = std::strrchr(file, '/');
  return slash != nullptr ? slash + 1 : file;
}

void reportLine(std::string_view text) { report("[Logger] " + std::string(text)); }

// Carries only the instant, in milliseconds since the epoch; the offset from UTC is dropped.
std::chrono::system_clock::time_point timePoint(const QDateTime& at) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(at.toMSecsSinceEpoch()));
}

QString twoDigits(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

LogLevel levelOf(QtMsgType type) {
  switch (type) {
    case QtDebugMsg:
      return LogLevel::Debug;
    case QtInfoMsg:
      return LogLevel::Info;
    case QtWarningMsg:
      return LogLevel::Warn;
    case QtCriticalMsg:
    case QtFatalMsg:
      return LogLevel::Error;
  }
  return LogLevel::Info;
}

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  Logger::shared().log(levelOf(type), message, context.file, context.line);
  // The line is only queued so far and another thread writes it, so aborting without the flush
  // could lose the very message that explains the abort.
  if (type == QtFatalMsg) {
    Logger::shared().flush();
    std::abort();
  }
}

}  // namespace

// Case does not matter, so "WARNING" gives Warn. Unknown text gives no level, and the caller picks
// the fallback.
std::optional<LogLevel> parseLogLevel(const QString& text) {
  const QString lower = text.toLower();
  if (lower == u"debug") return LogLevel::Debug;
  if (lower == u"info") return LogLevel::Info;
  if (lower == u"warn" || lower == u"warning") return LogLevel::Warn;
  if (lower == u"error") return LogLevel::Error;
  return std::nullopt;
}

const char* logLevelLabel(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "INFO";
}

const char* logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Error:
      return "error";
  }
  return "info";
}

QString Logger::formatLine(const QDateTime& at, LogLevel level, const char* file, int line, const QString& message) {
  // Internet date-time with milliseconds; "Z" when the offset is zero.
  QString stamp = at.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
  const int offset = at.offsetFromUtc();
  if (offset == 0) {
    stamp += QLatin1Char('Z');
  } else {
    // The sign is written apart, so the division works on the absolute value: an offset of -12600
    // seconds is 210 minutes and reads "-03:30".
    const int minutes = std::abs(offset) / 60;
    stamp += (offset < 0 ? QLatin1Char('-') : QLatin1Char('+')) + twoDigits(minutes / 60) + QLatin1Char(':') +
             twoDigits(minutes % 60);
  }
  // One call, one line: a line feed inside a message (an application's
  // name, say) is written as "\n" and can never forge a line of its own.
  std::string text;
  const QByteArray bytes = message.toUtf8();
  kestrella_logging::escape_controls(text, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  // The five values go in through one arg() call, which replaces all the places in one pass; with
  // chained calls, a "%5" inside a file name or message could be taken for a place.
  return QStringLiteral("[%1] [%2] [%3:%4] %5\n")
      .arg(stamp, QLatin1String(logLevelLabel(level)), QString::fromUtf8(baseName(file)), QString::number(line),
           QString::fromStdString(text));
}

QString untrusted(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return QString::fromStdString(
      kestrella_logging::untrusted(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))));
}

Logger::Logger(Options options) : dir_(std::move(options.dir)), clock_(std::move(options.clock)) {
  // The default must be set before openLogFile(), which asks the clock for the day. A clock passed
  // in is called from logging threads and from the writer thread, so it has to bear calls from
  // several threads at once.
  if (!clock_) clock_ = [] { return QDateTime::currentDateTime(); };
  // Text that names no level falls back to Info; with no text at all, level_ keeps its initial
  // value.
  if (options.levelText) level_ = parseLogLevel(*options.levelText).value_or(LogLevel::Info);

  // Another user's folder is passed over for a private one beside it; the
  // start announcement says so. Without a folder of this user's (or root's
  // shared one) no file is written anywhere: the lines go to standard
  // error, and both outputs say why.
  if (auto made = kestrella_core::paths::prepare_log_dir(dir_); !made) {
    report("[Logger] Failed to create log directory " + dir_.string() + ": " + made.error().message());
    folderNote_ = kestrella_core::paths::log_dir_failure(dir_, made.error()) + "; logging to standard error only";
    report("[Logger] " + folderNote_);
    stderrOnly_ = true;
  } else {
    dir_ = std::move(made->path);
    folderNote_ = std::move(made->note);
  }
  if (!stderrOnly_) {
    openLogFile();
    // Runs after the open, because it passes on the name of the file now in use.
    cleanupOldLogs();
  }
  // Started only once the file is open: fd_ and currentStem_ have no lock and belong to the writer
  // thread from here until the destructor has joined it.
  writer_ = std::thread([this] { writerLoop(); });

  if (options.announce) announceStart();
}

// These lines pass through the ordinary level check, so at level Error none of them is written.
void Logger::announceStart() {
  info(QStringLiteral("Kestrella UI started (log level: %1)").arg(QLatin1String(logLevelName(level_))), __FILE__,
       __LINE__);
  if (!folderNote_.empty()) warn(QString::fromStdString(folderNote_), __FILE__, __LINE__);
  const QString where = stderrOnly_ ? QStringLiteral("standard error") : QString::fromStdString(currentPath().string());
  info(QStringLiteral("Logging to: %1").arg(where), __FILE__, __LINE__);
}

Logger::~Logger() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the writer cannot miss it between testing its condition and falling
    // asleep.
    stopping_ = true;
  }
  wake_.notify_all();
  // The writer empties the queue before it ends; after the join nothing else uses the descriptor,
  // and the file can be closed.
  if (writer_.joinable()) writer_.join();
  closeFile("[Logger] Failed to close log file in deinit: ");
}

Logger& Logger::shared() {
  // Never released: lines may arrive from any thread until the process ends.
  static Logger* const logger = [] {
    std::optional<QString> level;
    // Without the variable the level stays unset, and the constructor keeps its default.
    if (const char* text = std::getenv(LEVEL_ENV)) level = QString::fromUtf8(text);
    return new Logger(Options{kestrella_core::paths::resolve_log_dir(), level, {}, false});
  }();
  return *logger;
}

void Logger::install() {
  (void)shared();
  // The logger is made first, so it already stands when Qt hands over the first message.
  qInstallMessageHandler(messageHandler);
}

void Logger::log(LogLevel level, const QString& message, const char* file, int line) {
  // Relies on the enum's values rising with severity: at level Warn, Debug and Info lines end here
  // before any formatting is done.
  if (static_cast<int>(level_) > static_cast<int>(level)) return;
  // Formatted outside the lock to keep the lock short. Two threads may thus queue their lines in
  // another order than their time stamps.
  QByteArray bytes = formatLine(clock_(), level, file, line, message).toUtf8();
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(bytes));
    ++submitted_;
  }
  wake_.notify_one();
}

// Returns a copy made under the lock, as the writer thread changes the path when it opens another
// file.
std::filesystem::path Logger::currentPath() const {
  std::lock_guard lock(mutex_);
  return currentPath_;
}

void Logger::flush() {
  std::unique_lock lock(mutex_);
  // Fixed on entry, so lines added during the wait do not prolong it: with 10 submitted and 7
  // written, it waits for three more.
  const std::uint64_t target = submitted_;
  drained_.wait(lock, [&] { return written_ >= target || !writer_.joinable(); });
}

void Logger::writerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    while (!queue_.empty()) {
      QByteArray line = std::move(queue_.front());
      queue_.pop_front();
      // The lock must be free during the write. Callers of log() would otherwise wait for the
      // disk, and a size rotation calls currentPath(), which takes the same mutex and would block
      // forever.
      lock.unlock();
      write(line);
      lock.lock();
      // Counted even when write() dropped the line; otherwise flush() would wait for it without
      // end.
      ++written_;
      drained_.notify_all();
    }
    // Looked at only once the queue is empty, so lines queued before the stop are still handled.
    if (stopping_) return;
  }
}

void Logger::write(const QByteArray& line) {
  if (!stderrOnly_) rotateIfNeeded();
  // Read after the rotation, which may have put another descriptor in fd_.
  const int fd = stderrOnly_ ? STDERR_FILENO : fd_;
  if (fd < 0) return;
  const char* data = line.constData();
  auto left = static_cast<std::size_t>(line.size());
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk drops the line
    // A write may take only part of the line: after 120 of 200 bytes, the loop goes on with the
    // remaining 80.
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string Logger::dayStem(const QDateTime& now) { return "ui." + kestrella_core::paths::log_date(timePoint(now)); }

void Logger::closeFile(const char* failureText) {
  if (fd_ < 0) return;
  if (::close(fd_) != 0) report(failureText + errnoText(errno));
  // Cleared even after a failed close, since Linux has given the number up by then and a second
  // close could hit a file opened by another thread.
  fd_ = -1;
}

void Logger::rotateIfNeeded() {
  const QDateTime now = clock_();
  const std::string stem = dayStem(now);
  if (stem != currentStem_) {
    // A new day: the old file stays as it is under its own name.
    closeFile("[Logger] Failed to close log file during rotation: ");
    openLogFile();
    return;
  }
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return;
  // Checked before the line is written, so a file can pass the limit by the length of its last
  // line.
  if (static_cast<std::uint64_t>(st.st_size) < MAX_LOG_SIZE_BYTES) return;
  const std::string current = currentPath().filename().string();
  // The epoch seconds go between the day and the ending. A second rotation within the same second
  // would make the same name, and the rename then fails instead of replacing the earlier file.
  const std::string aside = stem + "." + std::to_string(now.toSecsSinceEpoch()) + ".log";
  // Move the file we hold, not whatever may stand under its name now, and
  // never over another file.
  struct stat named {};
  if (::lstat((dir_ / current).c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
    report("[Logger] Failed to rotate log file: " + current + " is no longer the open log file");
  } else if (::renameat2(AT_FDCWD, (dir_ / current).c_str(), AT_FDCWD, (dir_ / aside).c_str(), RENAME_NOREPLACE) != 0) {
    report("[Logger] Failed to rotate log file: " + errnoText(errno));
  }
  // A rename does not move the descriptor, which still points at the file set aside, so it is
  // closed and a new one opened. This happens after a failed rename too.
  closeFile("[Logger] Failed to close log file during size rotation: ");
  openLogFile();
}

void Logger::openLogFile() {
  const std::string stem = dayStem(clock_());
  currentStem_ = stem;
  // The file opened may bear another name than the stem with ".log", so the path is taken from the
  // result. Any earlier descriptor must be closed before this call, as fd_ is simply overwritten.
  auto opened = kestrella_logging::open_log_file(dir_, stem, "log", reportLine);
  {
    std::lock_guard lock(mutex_);
    currentPath_ = dir_ / (opened ? opened->name : stem + ".log");
  }
  if (opened) fd_ = opened->fd;
}

void Logger::cleanupOldLogs() {
  kestrella_logging::prune_log_files(dir_, "ui", "log", currentPath().filename().string(),
                                     static_cast<std::size_t>(MAX_LOG_FILES), reportLine);
}

}  // namespace kestrella_ui

#pragma once
// The interface's own log: one file per day, "ui.<date>.log", named and
// placed by the same rule as the daemon's and the plug-in's files (the log
// folder and the UTC date of kestrella_core::paths), so that the daemon's
// diagnostics find it. Every Qt message of the process (the daemon client
// logs through the category "kestrella.ui") goes through the message handler
// that install() sets, is formatted on the calling thread and appended by
// one writer thread, so no caller waits for the disk.
//
// The folder is shared with other users: the file is opened and old files
// pruned by kestrella_logging's routines (0600, this user's regular files
// only, a fresh name beside anything else under the day's name). A message
// is always one line: control characters in it are escaped.
//
// A day file that reaches 50 MiB is moved aside to "ui.<date>.<unix
// seconds>.log" before the next line; at start-up only the seven newest of
// this user's "ui.*.log" files survive. The logger's own failures go to
// standard output, never into the log.

#include <QDateTime>
#include <QLoggingCategory>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kestrella_ui {

// The category the interface's own code logs through.
Q_DECLARE_LOGGING_CATEGORY(lcShell)

enum class LogLevel : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// Lower-cased, not trimmed: "debug", "info", "warn"/"warning", "error".
std::optional<LogLevel> parseLogLevel(const QString& text);
// "DEBUG", "INFO", "WARN", "ERROR".
const char* logLevelLabel(LogLevel level);
// "debug", "info", "warn", "error".
const char* logLevelName(LogLevel level);

// Text from outside the process (an application's name or bundle path, a
// device name) as a log message may quote it: control characters escaped
// and cut to 256 bytes.
QString untrusted(const QString& text);

class Logger {
 public:
  inline static constexpr std::uint64_t MAX_LOG_SIZE_BYTES = 52'428'800;
  inline static constexpr int MAX_LOG_FILES = 7;
  inline static constexpr const char* LEVEL_ENV = "KESTRELLA_UI_LOG_LEVEL";

  using Clock = std::function<QDateTime()>;

  struct Options {
    std::filesystem::path dir;
    // The value of KESTRELLA_UI_LOG_LEVEL; none when it is not set.
    std::optional<QString> levelText;
    // Now, in the zone the time stamps are written in; the day file follows
    // its UTC date.
    Clock clock;
    // Whether the logger writes the start lines (the level and the file)
    // as soon as it is made; otherwise announceStart() does.
    bool announce = true;
  };

  explicit Logger(Options options);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The process's logger, made on first use: the folder
  // kestrella_core::paths::resolve_log_dir(), the level from the
  // environment.
  static Logger& shared();
  // Sends every Qt message of the process to the shared logger.
  static void install();
  // The start lines: "Kestrella UI started" with the level, and the file.
  // The shared logger leaves them to the application, which writes them
  // once it knows it is the running interface (a launch that hands over to
  // another instance is no start).
  void announceStart();

  void debug(const QString& message, const char* file, int line) { log(LogLevel::Debug, message, file, line); }
  void info(const QString& message, const char* file, int line) { log(LogLevel::Info, message, file, line); }
  void warn(const QString& message, const char* file, int line) { log(LogLevel::Warn, message, file, line); }
  void error(const QString& message, const char* file, int line) { log(LogLevel::Error, message, file, line); }
  void log(LogLevel level, const QString& message, const char* file, int line);

  LogLevel level() const { return level_; }
  // The folder written to: the one asked for, or the private folder beside
  // it when that one belongs to another user (kestrella_core::paths::
  // prepare_log_dir).
  const std::filesystem::path& directory() const { return dir_; }
  // The file lines go to now; empty until the first open.
  std::filesystem::path currentPath() const;
  // Returns once every line submitted before the call is written.
  void flush();

  // The line as written (with its final line feed).
  static QString formatLine(const QDateTime& at, LogLevel level, const char* file, int line, const QString& message);

 private:
  void writerLoop();
  void write(const QByteArray& line);
  void rotateIfNeeded();
  void openLogFile();
  void closeFile(const char* failureText);
  void cleanupOldLogs();
  // "ui.<UTC date>".
  static std::string dayStem(const QDateTime& now);

  std::filesystem::path dir_;
  // Why the folder in use is not the one asked for; empty when it is.
  std::string folderNote_;
  // No folder could be used: lines go to standard error, no file is made.
  bool stderrOnly_ = false;
  LogLevel level_ = LogLevel::Info;
  Clock clock_;

  // Writer-thread state.
  int fd_ = -1;
  std::string currentStem_;
  std::filesystem::path currentPath_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<QByteArray> queue_;
  std::uint64_t submitted_ = 0;
  std::uint64_t written_ = 0;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace kestrella_ui

// Log through the shared logger with the caller's file and line.
#define KLOG_DEBUG(msg) ::kestrella_ui::Logger::shared().debug((msg), __FILE__, __LINE__)
#define KLOG_INFO(msg) ::kestrella_ui::Logger::shared().info((msg), __FILE__, __LINE__)
#define KLOG_WARN(msg) ::kestrella_ui::Logger::shared().warn((msg), __FILE__, __LINE__)
#define KLOG_ERROR(msg) ::kestrella_ui::Logger::shared().error((msg), __FILE__, __LINE__)

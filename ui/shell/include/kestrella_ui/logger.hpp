#pragma once
// The interface's own log: one file per local day, "ui.<date>.log", in the
// folder the daemon's diagnostics read. Every Qt message of the process (the
// daemon client logs through the category "kestrella.ui") goes through the
// message handler that install() sets, is formatted on the calling thread
// and appended by one writer thread, so no caller waits for the disk.
//
// A day file that reaches 50 MiB is moved aside to "ui.<date>.<unix
// seconds>.log" before the next line; at start-up only the seven greatest
// "ui.*.log" names survive. The logger's own failures go to standard output,
// never into the log.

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
    // Local time now; the day file follows its date.
    Clock clock;
  };

  explicit Logger(Options options);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The process's logger, made on first use: the folder
  // platform::map_path("/tmp/kestrella"), the level from the environment.
  static Logger& shared();
  // Sends every Qt message of the process to the shared logger.
  static void install();

  void debug(const QString& message, const char* file, int line) { log(LogLevel::Debug, message, file, line); }
  void info(const QString& message, const char* file, int line) { log(LogLevel::Info, message, file, line); }
  void warn(const QString& message, const char* file, int line) { log(LogLevel::Warn, message, file, line); }
  void error(const QString& message, const char* file, int line) { log(LogLevel::Error, message, file, line); }
  void log(LogLevel level, const QString& message, const char* file, int line);

  LogLevel level() const { return level_; }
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
  std::filesystem::path dayPath(const QDateTime& now) const;

  std::filesystem::path dir_;
  LogLevel level_ = LogLevel::Info;
  Clock clock_;

  // Writer-thread state.
  int fd_ = -1;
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

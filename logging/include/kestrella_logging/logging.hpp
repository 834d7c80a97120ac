#pragma once
// File logging set-up for the plug-in ("driver") and the daemon ("daemon").
//
// Both write daily files "<component>.YYYY-MM-DD.log" (UTC date) in the log
// directory, keeping the seven newest. The plug-in writes synchronously from
// the logging thread; the daemon hands lines to a background writer thread
// through a lossy queue. The level filter comes from SPDLOG_LEVEL when it
// holds a valid expression (see level_filter.hpp), else the default given.
//
// Logging is installed once per process: a second call of either function
// fails. Loggers obtained from logger() before or after installation all
// write to the installed outputs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrella_logging {

class NonBlockingWriter;

// Default level of an output; "that level and the more severe ones".
enum class LoggingLevel { Error, Warn, Info, Debug, Trace };

// "error", "warn", "info", "debug", "trace".
std::string_view filter_text(LoggingLevel level) noexcept;

struct FileLoggingOptions {
  // Also write every line to standard error.
  bool console = false;
  // Default level of the file output.
  LoggingLevel level = LoggingLevel::Info;
  // Default level of the console output; absent means `level`.
  std::optional<LoggingLevel> console_level;
};

// Environment variable holding the level filter expression.
inline constexpr std::string_view LEVEL_ENV = "SPDLOG_LEVEL";
// Lines the daemon's writer queue holds before it drops new ones.
inline constexpr std::size_t DAEMON_QUEUE_CAPACITY = 128'000;
// Daily files kept per component.
inline constexpr std::size_t MAX_LOG_FILES = 7;

// Owns the daemon's background writer: while it lives lines are written;
// destroying it writes out what is queued and stops the thread. Lines logged
// afterwards are dropped.
class WriterGuard {
 public:
  explicit WriterGuard(std::shared_ptr<NonBlockingWriter> writer);
  WriterGuard(WriterGuard&&) noexcept;
  WriterGuard& operator=(WriterGuard&&) noexcept;
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;
  ~WriterGuard();

  // Lines dropped so far because the queue was full.
  std::uint64_t dropped() const;

 private:
  std::shared_ptr<NonBlockingWriter> writer_;
};

// The state of the installed log file, for the first line of a log and for
// the diagnostics: the file being written (empty while logging has no file)
// and how many lines never reached it, because the disk refused them or the
// writer's queue was full, with the disk's last reason.
struct LogFileStatus {
  std::filesystem::path file;
  std::uint64_t lines_lost = 0;
  std::string last_error;
};
LogFileStatus log_file_status();

// The plug-in's set-up: synchronous file output. True when installed.
bool init_file_logging_sync(std::string_view component, LoggingLevel default_level);

// The daemon's set-up: background writer (and optionally standard error).
// Nothing when the directory or the file cannot be made, or when logging is
// already installed in this process.
std::optional<WriterGuard> init_file_logging(std::string_view component, const FileLoggingOptions& options);

// Writes RFC 3339 time stamps with microseconds in one fixed UTC offset,
// e.g. 2026-01-31T20:00:00.123456-05:00.
class LocalTimeFormatter {
 public:
  explicit LocalTimeFormatter(std::chrono::seconds utc_offset) : offset_(utc_offset) {}
  std::chrono::seconds utc_offset() const { return offset_; }
  // Appends the time stamp of `t` to `out`.
  void format(std::string& out, std::chrono::system_clock::time_point t) const;
  std::string format(std::chrono::system_clock::time_point t) const;

 private:
  std::chrono::seconds offset_;
};

// A formatter in the local time zone's current offset, read once now (zero
// when it cannot be determined); later daylight-saving changes are not
// followed.
LocalTimeFormatter local_time_formatter();

}  // namespace kestrella_logging

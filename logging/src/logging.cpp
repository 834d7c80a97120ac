#include "kestrella_logging/logging.hpp"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "internal.hpp"
#include "kestrella_core/paths.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_logging {
namespace {

spdlog::level::level_enum to_spdlog(LoggingLevel level) {
  switch (level) {
    case LoggingLevel::Error:
      return spdlog::level::err;
    case LoggingLevel::Warn:
      return spdlog::level::warn;
    case LoggingLevel::Info:
      return spdlog::level::info;
    case LoggingLevel::Debug:
      return spdlog::level::debug;
    case LoggingLevel::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// The expression in SPDLOG_LEVEL when it is set and valid, else `level`.
LevelFilter filter_from_env(LoggingLevel level) {
  const auto fallback = to_spdlog(level);
  if (const char* text = std::getenv(std::string(LEVEL_ENV).c_str())) {
    if (auto parsed = LevelFilter::parse(text, fallback)) return *parsed;
  }
  return LevelFilter(fallback);
}

// Serialises set-up so that two racing calls cannot both create files.
std::mutex& init_mutex() {
  static std::mutex m;
  return m;
}

struct RollingFile {
  std::unique_ptr<RollingFileWriter> writer;
  // Why the logs are not in the folder asked for; empty when they are.
  std::string note;
};

// The log file in the folder chosen for this user; otherwise why there is
// none, as one line.
std::expected<RollingFile, std::string> open_rolling_file(std::string_view component) {
  const auto asked = kestrella_core::paths::resolve_log_dir();
  auto dir = kestrella_core::paths::prepare_log_dir(asked);
  if (!dir) return std::unexpected(kestrella_core::paths::log_dir_failure(asked, dir.error()));
  auto writer = RollingFileWriter::create(
      RollingFileWriter::Config{dir->path, std::string(component), "log", MAX_LOG_FILES}, detail::now());
  if (!writer) {
    return std::unexpected(
        fmt::format("cannot open a log file in {}: {}", dir->path.string(), writer.error().message()));
  }
  return RollingFile{std::move(*writer), std::move(dir->note)};
}

// The installed file's state, for log_file_status().
struct InstalledFile {
  std::shared_ptr<const RollingFileWriter::Health> health;
  std::weak_ptr<NonBlockingWriter> queue;
};
std::mutex& installed_file_mutex() {
  static std::mutex m;
  return m;
}
InstalledFile& installed_file() {
  static InstalledFile file;
  return file;
}
void remember_file(std::shared_ptr<const RollingFileWriter::Health> health, std::weak_ptr<NonBlockingWriter> queue) {
  std::lock_guard lock(installed_file_mutex());
  installed_file() = InstalledFile{std::move(health), std::move(queue)};
}

// Said once, as the first line of the new log.
void tell_where(const std::string& note) {
  if (!note.empty()) logger("kestrella_logging")->warn("{}", note);
}

// Without a log file the lines go to standard error, the first of them
// saying why. `writer` is the output to standard error. The file set-up
// still reports failure.
void log_to_stderr_only(const LevelFilter& filter, std::shared_ptr<LineWriter> writer, const std::string& why) {
  auto installation = std::make_unique<detail::Installation>(
      detail::Installation{{detail::Output{filter, std::move(writer)}}, local_time_formatter(), true});
  if (detail::install(installation)) tell_where(why + "; logging to standard error only");
}

}  // namespace

bool init_file_logging_sync(std::string_view component, LoggingLevel default_level) {
  std::lock_guard lock(init_mutex());
  if (detail::installed()) return false;
  auto file = open_rolling_file(component);
  if (!file) {
    log_to_stderr_only(filter_from_env(default_level), std::make_shared<StderrWriter>(), file.error());
    return false;
  }
  auto health = file->writer->health();
  auto installation = std::make_unique<detail::Installation>(detail::Installation{
      {detail::Output{filter_from_env(default_level), std::make_shared<LockedWriter>(std::move(file->writer))}},
      local_time_formatter()});
  if (!detail::install(installation)) return false;
  remember_file(std::move(health), {});
  tell_where(file->note);
  return true;
}

std::optional<WriterGuard> init_file_logging(std::string_view component, const FileLoggingOptions& options) {
  std::lock_guard lock(init_mutex());
  if (detail::installed()) return std::nullopt;
  auto file = open_rolling_file(component);
  if (!file) {
    // Queued like the file's lines: a full pipe must not hold a thread.
    log_to_stderr_only(filter_from_env(options.level),
                       std::make_shared<NonBlockingWriter>(std::make_unique<StderrWriter>(), DAEMON_QUEUE_CAPACITY),
                       file.error());
    return std::nullopt;
  }
  auto health = file->writer->health();
  auto writer = std::make_shared<NonBlockingWriter>(std::move(file->writer), DAEMON_QUEUE_CAPACITY);
  std::vector<detail::Output> outputs{detail::Output{filter_from_env(options.level), writer}};
  if (options.console) {
    outputs.push_back(detail::Output{filter_from_env(options.console_level.value_or(options.level)),
                                     std::make_shared<StderrWriter>()});
  }
  auto installation =
      std::make_unique<detail::Installation>(detail::Installation{std::move(outputs), local_time_formatter()});
  if (!detail::install(installation)) {
    writer->shutdown();
    return std::nullopt;
  }
  remember_file(std::move(health), writer);
  tell_where(file->note);
  return WriterGuard(std::move(writer));
}

WriterGuard::WriterGuard(std::shared_ptr<NonBlockingWriter> writer) : writer_(std::move(writer)) {}
WriterGuard::WriterGuard(WriterGuard&&) noexcept = default;
WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    if (writer_) writer_->shutdown();
    writer_ = std::move(other.writer_);
  }
  return *this;
}
WriterGuard::~WriterGuard() {
  if (writer_) writer_->shutdown();
}
std::uint64_t WriterGuard::dropped() const { return writer_ ? writer_->dropped() : 0; }

LogFileStatus log_file_status() {
  std::lock_guard lock(installed_file_mutex());
  const InstalledFile& installed = installed_file();
  LogFileStatus status;
  if (!installed.health) return status;
  {
    std::lock_guard health_lock(installed.health->mutex);
    status.file = installed.health->file;
    status.last_error = installed.health->last_error;
  }
  status.lines_lost = installed.health->lines_lost.load(std::memory_order_relaxed);
  if (const auto queue = installed.queue.lock()) status.lines_lost += queue->dropped();
  return status;
}

}  // namespace kestrella_logging

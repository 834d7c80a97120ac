#include "kestrella_logging/logging.hpp"

#include <cstdlib>
#include <mutex>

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

std::expected<RollingFile, std::error_code> open_rolling_file(std::string_view component) {
  auto dir = kestrella_core::paths::prepare_log_dir(kestrella_core::paths::resolve_log_dir());
  if (!dir) return std::unexpected(dir.error());
  auto writer = RollingFileWriter::create(
      RollingFileWriter::Config{dir->path, std::string(component), "log", MAX_LOG_FILES}, detail::now());
  if (!writer) return std::unexpected(writer.error());
  return RollingFile{std::move(*writer), std::move(dir->note)};
}

// Said once, as the first line of the new log.
void tell_where(const std::string& note) {
  if (!note.empty()) logger("kestrella_logging")->warn("{}", note);
}

}  // namespace

bool init_file_logging_sync(std::string_view component, LoggingLevel default_level) {
  std::lock_guard lock(init_mutex());
  if (detail::installed()) return false;
  auto file = open_rolling_file(component);
  if (!file) return false;
  auto installation = std::make_unique<detail::Installation>(detail::Installation{
      {detail::Output{filter_from_env(default_level), std::make_shared<LockedWriter>(std::move(file->writer))}},
      local_time_formatter()});
  if (!detail::install(installation)) return false;
  tell_where(file->note);
  return true;
}

std::optional<WriterGuard> init_file_logging(std::string_view component, const FileLoggingOptions& options) {
  std::lock_guard lock(init_mutex());
  if (detail::installed()) return std::nullopt;
  auto file = open_rolling_file(component);
  if (!file) return std::nullopt;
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

}  // namespace kestrella_logging

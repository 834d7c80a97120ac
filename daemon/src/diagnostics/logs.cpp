#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "kestrella_async/runtime.hpp"
#include "kestrella_core/paths.hpp"
#include "kestrella_core/utf8.hpp"
#include "kestrella_daemon/diagnostics.hpp"
#include "kestrella_daemon/diagnostics/logs.hpp"
#include "kestrella_logging/logger.hpp"
#include "kestrella_logging/logging.hpp"
#include "macos_process_info/child_process.hpp"
#include "platform/paths.h"

namespace kestrella_daemon::diagnostics::logs {

namespace {

auto logs_log() { return kestrella_logging::logger("kestrella_daemon::diagnostics::logs"); }

constexpr std::size_t DAY_FILE_LINES = 100;
constexpr std::chrono::seconds LOG_SHOW_LIMIT{5};

// Every writer names its day's file by the one rule of
// kestrella_core::paths (the UTC date), so today's files are found by it.
std::string today() { return kestrella_core::paths::log_date(std::chrono::system_clock::now()); }

// A regular file of this user, opened without following a link and without
// hanging on a FIFO; none for whatever another user put in a shared folder.
int open_own_file(const std::filesystem::path& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = fmt::format("{} (os error {})", std::strerror(errno), errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    error = "not a regular file of this user";
    return -1;
  }
  return fd;
}

// Today's file of a component: the day's name, or the fresh name the log
// writer took beside it when the day's name was not its own.
std::filesystem::path day_file(const std::filesystem::path& directory, std::string_view component,
                               const std::string& date) {
  const auto base = directory / fmt::format("{}.{}.log", component, date);
  std::string ignored;
  for (int n = 0; n <= 16; ++n) {
    const auto candidate = n == 0 ? base : directory / fmt::format("{}.{}.{}.log", component, date, n);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) break;
    if (const int fd = open_own_file(candidate, ignored); fd >= 0) {
      ::close(fd);
      return candidate;
    }
  }
  return base;
}

// The excerpt needs the last lines only: read no more than this much from the
// end of the file. A day's file can grow to hundreds of megabytes (the
// plug-in's debug lines during a flood of requests), and reading it whole
// left the daemon that much larger after every diagnostics request.
constexpr off_t TAIL_BYTES = 1 << 20;

// The end of a file: all of it when it is short, else its last TAIL_BYTES
// from the first whole line on.
std::optional<std::string> read_file_tail(const std::filesystem::path& path, std::string& error) {
  const int fd = open_own_file(path, error);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = "stat error";
    ::close(fd);
    return std::nullopt;
  }
  const off_t start = st.st_size > TAIL_BYTES ? st.st_size - TAIL_BYTES : 0;
  std::string text;
  char chunk[65536];
  for (off_t at = start;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "read error";
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    at += n;
    // A file still being written stops where it was when it was opened.
    if (static_cast<off_t>(text.size()) >= TAIL_BYTES) break;
  }
  ::close(fd);
  if (start > 0) {
    const auto first_end = text.find('\n');
    text.erase(0, first_end == std::string::npos ? text.size() : first_end + 1);
  }
  return text;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) { return kestrella_core::utf8_lossy(bytes); }

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string> last_lines(std::vector<std::string> lines, std::size_t count) {
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

std::filesystem::path log_directory() { return kestrella_core::paths::log_dir_in_use(); }

asio::awaitable<std::vector<std::string>> read_log_tail(std::filesystem::path path, std::size_t max_lines) {
  auto job = [path, max_lines]() -> std::vector<std::string> {
    std::string error;
    auto text = read_file_tail(path, error);
    if (text && decode_utf8_lossy(*text) != *text) {
      error = "stream did not contain valid UTF-8";
      text.reset();
    }
    if (!text) {
      logs_log()->debug("Could not read log file {}: {}", path.string(), error);
      return {};
    }
    return last_lines(split_lines(*text), max_lines);
  };
  auto result = co_await kestrella_async::spawn_blocking(std::move(job));
  if (!result) {
    logs_log()->debug("Could not read log file {}: {}", path.string(), result.error().message);
    co_return std::vector<std::string>{};
  }
  co_return std::move(*result);
}

std::vector<std::string> run_log_query(const std::string& program, const std::string& predicate, std::size_t max_lines,
                                       std::chrono::milliseconds limit) {
  const std::vector<std::string> args{"show", "--predicate", predicate, "--last", "5m", "--style", "compact"};
  const auto run = macos_process_info::run_child(program, args, {.timeout = limit});
  if (!run) {
    if (run.error().kind == macos_process_info::ChildError::Kind::TimedOut) {
      logs_log()->debug("log show timed out for predicate: {}", predicate);
    } else {
      logs_log()->debug("Failed to run log show: {}", run.error().to_string());
    }
    return {};
  }
  if (!run->success()) {
    logs_log()->debug("log show failed: {}", decode_utf8_lossy(run->err));
    return {};
  }
  auto lines = split_lines(decode_utf8_lossy(run->out));
  // The first line is the tool's column header.
  if (!lines.empty()) lines.erase(lines.begin());
  return last_lines(std::move(lines), max_lines);
}

asio::awaitable<std::vector<std::string>> run_log_show(std::string predicate, std::size_t max_lines) {
  auto job = [predicate, max_lines] {
    return run_log_query(platform::map_path("/usr/bin/log"), predicate, max_lines, LOG_SHOW_LIMIT);
  };
  auto result = co_await kestrella_async::spawn_blocking(std::move(job));
  if (!result) {
    logs_log()->debug("Failed to run log show: {}", result.error().message);
    co_return std::vector<std::string>{};
  }
  co_return std::move(*result);
}

asio::awaitable<LogDiagnostics> collect_system_logs() {
  struct Query {
    std::vector<std::string> LogDiagnostics::*field;
    const char* predicate;
    std::size_t lines;
  };
  static constexpr Query queries[] = {
      {&LogDiagnostics::coreaudiod_log, R"(process == "coreaudiod")", 50},
      {&LogDiagnostics::audioclocksyncd_log, R"(process == "audioclocksyncd")", 30},
      {&LogDiagnostics::driver_system_log, R"(senderImagePath CONTAINS "Kestrella")", 50},
      {&LogDiagnostics::launchd_log, R"(process == "launchd" AND eventMessage CONTAINS[c] "kestrella")", 30},
      {&LogDiagnostics::audio_subsystem_log, R"(subsystem BEGINSWITH "com.apple.audio")", 30},
  };
  const auto executor = co_await asio::this_coro::executor;
  std::vector<kestrella_async::JoinHandle<std::vector<std::string>>> running;
  for (const auto& query : queries) {
    running.push_back(kestrella_async::spawn(executor, run_log_show(query.predicate, query.lines), "log_show"));
  }
  LogDiagnostics out;
  for (std::size_t i = 0; i < running.size(); ++i) {
    auto lines = co_await running[i].join();
    if (lines) out.*(queries[i].field) = std::move(*lines);
  }
  co_return out;
}

asio::awaitable<LogDiagnostics> collect_logs_in(std::filesystem::path directory, std::string date) {
  LogDiagnostics out;
  out.daemon_log = co_await read_log_tail(day_file(directory, "daemon", date), DAY_FILE_LINES);
  out.driver_file_log = co_await read_log_tail(day_file(directory, "driver", date), DAY_FILE_LINES);
  out.ui_log = co_await read_log_tail(day_file(directory, "ui", date), DAY_FILE_LINES);
  auto system = co_await collect_system_logs();
  out.coreaudiod_log = std::move(system.coreaudiod_log);
  out.audioclocksyncd_log = std::move(system.audioclocksyncd_log);
  out.driver_system_log = std::move(system.driver_system_log);
  out.launchd_log = std::move(system.launchd_log);
  out.audio_subsystem_log = std::move(system.audio_subsystem_log);
  // Every failure here is only logged. A log that is losing lines is the
  // one thing said here: the excerpts above then miss what was lost.
  out.collection_errors.clear();
  if (const auto status = kestrella_logging::log_file_status(); status.lines_lost > 0) {
    out.collection_errors.push_back(
        fmt::format("the daemon's log lost {} lines ({}): {}", status.lines_lost,
                    status.last_error.empty() ? "its writer fell behind" : status.last_error, status.file.string()));
  }
  co_return out;
}

asio::awaitable<LogDiagnostics> collect_logs() { co_return co_await collect_logs_in(log_directory(), today()); }

}  // namespace kestrella_daemon::diagnostics::logs

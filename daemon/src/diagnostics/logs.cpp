#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "kestrella_async/runtime.hpp"
#include "kestrella_daemon/diagnostics.hpp"
#include "kestrella_logging/logger.hpp"
#include "macos_process_info/child_process.hpp"
#include "platform/paths.h"

namespace kestrella_daemon::diagnostics::logs {

namespace {

auto log() { return kestrella_logging::logger("kestrella_daemon::diagnostics::logs"); }

constexpr std::size_t DAY_FILE_LINES = 100;
constexpr std::chrono::seconds LOG_SHOW_LIMIT{5};

std::string local_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[16] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// The UTF-8 sequence at the start of `bytes`: whether it is valid and how
// many bytes it spans. An invalid one spans the longest prefix that could
// have begun a valid sequence, so each error becomes one U+FFFD; overlong
// forms, surrogates and values beyond U+10FFFF are invalid.
std::pair<bool, std::size_t> scan_utf8(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {true, 1};
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {false, 1};
  }
  std::size_t taken = 1;
  while (taken < length && taken < bytes.size()) {
    const unsigned char next = byte(taken);
    if (next < (taken == 1 ? low : 0x80) || next > (taken == 1 ? high : 0xBF)) break;
    ++taken;
  }
  return {taken == length, taken};
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    error = std::filesystem::exists(path, ec) ? "cannot open file" : "No such file or directory (os error 2)";
    return std::nullopt;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "read error";
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto [valid, length] = scan_utf8(bytes);
    if (valid) {
      out.append(bytes.substr(0, length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(length);
  }
  return out;
}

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

std::filesystem::path log_directory() { return platform::map_path("/tmp/kestrella"); }

asio::awaitable<std::vector<std::string>> read_log_tail(std::filesystem::path path, std::size_t max_lines) {
  auto job = [path, max_lines]() -> std::vector<std::string> {
    std::string error;
    auto text = read_whole_file(path, error);
    if (text && decode_utf8_lossy(*text) != *text) {
      error = "stream did not contain valid UTF-8";
      text.reset();
    }
    if (!text) {
      log()->debug("Could not read log file {}: {}", path.string(), error);
      return {};
    }
    return last_lines(split_lines(*text), max_lines);
  };
  auto result = co_await kestrella_async::spawn_blocking(std::move(job));
  if (!result) {
    log()->debug("Could not read log file {}: {}", path.string(), result.error().message);
    co_return std::vector<std::string>{};
  }
  co_return std::move(*result);
}

std::vector<std::string> run_log_query(const std::string& program, const std::string& predicate,
                                       std::size_t max_lines, std::chrono::milliseconds limit) {
  const std::vector<std::string> args{"show", "--predicate", predicate, "--last", "5m", "--style", "compact"};
  const auto run = macos_process_info::run_child(program, args, {.timeout = limit});
  if (!run) {
    if (run.error().kind == macos_process_info::ChildError::Kind::TimedOut) {
      log()->debug("log show timed out for predicate: {}", predicate);
    } else {
      log()->debug("Failed to run log show: {}", run.error().to_string());
    }
    return {};
  }
  if (!run->success()) {
    log()->debug("log show failed: {}", decode_utf8_lossy(run->err));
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
    log()->debug("Failed to run log show: {}", result.error().message);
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
  out.daemon_log = co_await read_log_tail(directory / fmt::format("daemon.{}.log", date), DAY_FILE_LINES);
  out.driver_file_log = co_await read_log_tail(directory / fmt::format("driver.{}.log", date), DAY_FILE_LINES);
  out.ui_log = co_await read_log_tail(directory / fmt::format("ui.{}.log", date), DAY_FILE_LINES);
  auto system = co_await collect_system_logs();
  out.coreaudiod_log = std::move(system.coreaudiod_log);
  out.audioclocksyncd_log = std::move(system.audioclocksyncd_log);
  out.driver_system_log = std::move(system.driver_system_log);
  out.launchd_log = std::move(system.launchd_log);
  out.audio_subsystem_log = std::move(system.audio_subsystem_log);
  // Every failure here is only logged.
  out.collection_errors.clear();
  co_return out;
}

asio::awaitable<LogDiagnostics> collect_logs() { co_return co_await collect_logs_in(log_directory(), local_date()); }

}  // namespace kestrella_daemon::diagnostics::logs

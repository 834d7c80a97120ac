#pragma once
// The log section of the diagnostics dump: the tails of the day files and
// the system-log excerpts.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/diagnostics.hpp"

namespace kestrella_daemon::diagnostics::logs {

// The folder the day files are read from: the one the log writers use
// (KESTRELLA_LOG_DIR, else "/tmp/kestrella"; the per-user folder beside it
// when that one belongs to another user).
std::filesystem::path log_directory();

// The three day files of today (UTC date, as the writers name them) from
// log_directory(), only files of this user, 100 lines
// each, and the five system-log excerpts.
asio::awaitable<LogDiagnostics> collect_logs();
// The same from `directory` with a given date text.
asio::awaitable<LogDiagnostics> collect_logs_in(std::filesystem::path directory, std::string date);

// The last `max_lines` lines of the file (read whole, in the blocking pool);
// empty when it cannot be read as UTF-8.
asio::awaitable<std::vector<std::string>> read_log_tail(std::filesystem::path path, std::size_t max_lines);

// The five system-log queries, run at the same time.
asio::awaitable<LogDiagnostics> collect_system_logs();
// One query of the last five minutes of the system log; empty on any failure.
asio::awaitable<std::vector<std::string>> run_log_show(std::string predicate, std::size_t max_lines);

// Lines of a text: "\n" ends a line, a "\r" before it is dropped, a last
// line without "\n" counts, a final "\n" adds no empty line.
std::vector<std::string> split_lines(std::string_view text);
// The last `count` lines, in order.
std::vector<std::string> last_lines(std::vector<std::string> lines, std::size_t count);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The query runner behind run_log_show, with its program and time limit.
std::vector<std::string> run_log_query(const std::string& program, const std::string& predicate, std::size_t max_lines,
                                       std::chrono::milliseconds limit);

}  // namespace kestrella_daemon::diagnostics::logs

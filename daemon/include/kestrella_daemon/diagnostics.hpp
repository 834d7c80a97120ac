#pragma once
// The diagnostics dump: a fresh picture of the machine's output devices, of
// the daemon's own state, of the plug-in as it reports itself, of the log
// tails and of the system log, followed by the issues found in it. Nothing
// is kept between requests; the only lasting effect is the plug-in's report
// that its answer leaves in the shared state.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrella_core/diagnostics.hpp"
#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::diagnostics {

using kestrella_core::diagnostics::DaemonDiagnostics;
using kestrella_core::diagnostics::DiagnosticDump;
using kestrella_core::diagnostics::DiagnosticIssue;
using kestrella_core::diagnostics::DriverDiagnostics;
using kestrella_core::diagnostics::LogDiagnostics;
using kestrella_core::diagnostics::RingBufferDiagnostics;
using kestrella_core::diagnostics::SystemDiagnostics;

// The daemon's seven-character build identifier.
std::string build_hash();

// RFC 3339 in UTC: seconds, then the fewest of 3, 6 or 9 fraction digits
// that hold the instant exactly (none when it is a whole second), "+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point instant);

// The whole dump, step by step; never fails. Waits at most about 2 s for the
// plug-in and 5 s for the system-log queries.
asio::awaitable<DiagnosticDump> collect_diagnostics(state::shared::SharedState state,
                                                    network::notifications::DriverNotificationSender driver_tx);

// Appends one issue per problem found in the dump, after what it holds.
void analyze_issues(DiagnosticDump& dump);

namespace system {

// The product version that sw_vers prints, or "unknown".
std::string macos_version();
SystemDiagnostics collect_system_diagnostics();

}  // namespace system

namespace daemon {

asio::awaitable<DaemonDiagnostics> collect_daemon_diagnostics(state::shared::SharedState state);
// Absent when the daemon holds no ring.
std::optional<RingBufferDiagnostics> ring_buffer_diagnostics(const std::optional<state::shared::RingBuffer>& ring);

}  // namespace daemon

namespace driver {

// Asks the plug-in for its extended report and polls the shared state for
// it (every 100 ms, at most `wait` long); absent when no plug-in connection
// listens or no report arrives.
asio::awaitable<std::optional<DriverDiagnostics>> collect_driver_diagnostics(
    state::shared::SharedState state, network::notifications::DriverNotificationSender driver_tx,
    std::chrono::milliseconds wait = std::chrono::seconds(2));

// The plug-in section built from a stored report.
DriverDiagnostics from_report(const kestrella_core::diagnostics::DriverExtendedDiagnostics& report);

}  // namespace driver

namespace logs {

// The folder the day files are read from: the one the log writers use
// (KESTRELLA_LOG_DIR, else "/tmp/kestrella").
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
std::vector<std::string> run_log_query(const std::string& program, const std::string& predicate,
                                       std::size_t max_lines, std::chrono::milliseconds limit);

}  // namespace logs

}  // namespace kestrella_daemon::diagnostics

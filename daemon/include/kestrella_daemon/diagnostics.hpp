#pragma once
// The diagnostics dump: a fresh picture of the machine's output devices, of
// the daemon's own state, of the plug-in as it reports itself, of the log
// tails and of the system log, followed by the issues found in it. Nothing
// is kept between requests; the only lasting effect is the plug-in's report
// that its answer leaves in the shared state. Each section has its module
// under diagnostics/.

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

}  // namespace kestrella_daemon::diagnostics

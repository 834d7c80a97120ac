#pragma once
// The plug-in section of the diagnostics dump.

#include <chrono>
#include <optional>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/diagnostics.hpp"

namespace kestrella_daemon::diagnostics::driver {

// Asks the plug-in for its extended report and polls the shared state for
// it (every 100 ms, at most `wait` long); absent when no plug-in connection
// listens or no report arrives.
asio::awaitable<std::optional<DriverDiagnostics>> collect_driver_diagnostics(
    state::shared::SharedState state, network::notifications::DriverNotificationSender driver_tx,
    std::chrono::milliseconds wait = std::chrono::seconds(2));

// The plug-in section built from a stored report.
DriverDiagnostics from_report(const kestrella_core::diagnostics::DriverExtendedDiagnostics& report);

}  // namespace kestrella_daemon::diagnostics::driver

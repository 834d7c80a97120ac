#pragma once
// The machine section of the diagnostics dump.

#include <string>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/diagnostics.hpp"

namespace kestrella_daemon::diagnostics::system {

// The product version that sw_vers prints, or "unknown".
std::string macos_version();
SystemDiagnostics collect_system_diagnostics();

}  // namespace kestrella_daemon::diagnostics::system

#pragma once
// The machine section of the diagnostics dump.

#include <string>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/diagnostics.hpp"

namespace kestrella_daemon::diagnostics::system {

// The product version that sw_vers prints, or "unknown".
std::string macos_version();
SystemDiagnostics collect_system_diagnostics();
// The output devices, the default and the virtual device's presence (calls
// into the audio server), into `out`.
void collect_output_devices(SystemDiagnostics& out);

}  // namespace kestrella_daemon::diagnostics::system

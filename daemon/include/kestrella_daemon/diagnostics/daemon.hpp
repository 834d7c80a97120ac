#pragma once
// The daemon section of the diagnostics dump: its own state and ring.

#include <optional>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/diagnostics.hpp"

namespace kestrella_daemon::diagnostics::daemon {

asio::awaitable<DaemonDiagnostics> collect_daemon_diagnostics(state::shared::SharedState state);
// Absent when the daemon holds no ring.
std::optional<RingBufferDiagnostics> ring_buffer_diagnostics(const std::optional<state::shared::RingBuffer>& ring);

}  // namespace kestrella_daemon::diagnostics::daemon

#pragma once
// Accounting of broadcast receivers that fell behind, process-wide: a
// counter of lag events, and at most one log line a minute, which counts the
// events since the one before (more than ten of them make it an error line).

#include <cstdint>
#include <string_view>

namespace kestrella_daemon::network::lag {

inline constexpr std::uint64_t LAG_WINDOW_MS = 60'000;
inline constexpr std::uint64_t LAG_WINDOW_SECS = 60;
inline constexpr std::uint64_t HIGH_LAG_EVENTS = 10;

// Records one lag event of a receiver ("Client" or "Driver") that missed
// `skipped` messages; logs it when no line was written in the last minute.
void handle_broadcast_lag(std::string_view label, std::uint64_t skipped);

// Lag events since the process started (diagnostics "broadcast_lag_events").
std::uint64_t total_lag_events();

}  // namespace kestrella_daemon::network::lag

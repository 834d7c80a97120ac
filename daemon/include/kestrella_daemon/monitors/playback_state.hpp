#pragma once
// The playback state monitor: every 2 s it tells the clients which
// applications play, and every minute it does the housekeeping. The pieces
// below let tests drive single ticks.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/network/notifications.hpp"
#include "kestrella_daemon/shutdown.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::network::monitors {

inline constexpr std::chrono::seconds PLAYBACK_TICK{2};
inline constexpr std::uint32_t HOUSEKEEPING_EVERY_TICKS = 30;
// Trackers without activity for this long are dropped by housekeeping.
inline constexpr std::chrono::hours STALE_TRACKER_AGE{1};

// One tick of the playback state monitor (`tick` is the 1-based count).
asio::awaitable<void> playback_state_tick(const state::shared::SharedState& state,
                                          const notifications::ClientNotificationSender& client_tx, std::uint32_t tick);

// Settings of dead processes that the user neither added, pinned nor
// ignored, with their metadata; the count removed.
asio::awaitable<std::size_t> cleanup_orphaned_settings(const state::shared::SharedState& state);

// Removes metadata, trackers, pending auto-adds and playing entries whose pid
// has no settings; the total removed.
asio::awaitable<std::size_t> repair_invariants(const state::shared::SharedState& state);

asio::awaitable<void> playback_state_monitor(state::shared::SharedState state,
                                             notifications::ClientNotificationSender client_tx,
                                             ShutdownReceiver shutdown);

}  // namespace kestrella_daemon::network::monitors

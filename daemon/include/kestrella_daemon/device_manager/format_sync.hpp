#pragma once
// The real output device's sample rate changed from outside the daemon.

#include <cstdint>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::device_manager::format_sync {

// The rate as whole hertz, clamped to the u32 range.
std::uint32_t whole_hertz(double rate) noexcept;

// In native-sample-rate mode: rebuilds the output at the new rate and asks
// the plug-in to make the applications re-initialise; tells the clients.
asio::awaitable<void> handle_format_event(const state::shared::SharedState& state,
                                          const network::NotificationContext& notify, std::uint32_t device_id,
                                          double sample_rate);

}  // namespace kestrella_daemon::device_manager::format_sync

#pragma once
// Changes made to the real output device from outside the daemon: its
// volume and mute (the master volume and mute) and its sample rate.

#include <cstdint>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/monitor_traits.hpp"
#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::device_manager::volume_sync {

// Passes the new master value on to the plug-in and the clients; a
// Bluetooth output device's volume is remembered for its return.
asio::awaitable<void> handle_volume_event(const state::shared::SharedState& state,
                                          const network::NotificationContext& notify,
                                          const monitor_traits::VolumeEvent& event);

}  // namespace kestrella_daemon::device_manager::volume_sync

namespace kestrella_daemon::device_manager::format_sync {

// The rate as whole hertz, clamped to the u32 range.
std::uint32_t whole_hertz(double rate) noexcept;

// In native-sample-rate mode: rebuilds the output at the new rate and asks
// the plug-in to make the applications re-initialise; tells the clients.
asio::awaitable<void> handle_format_event(const state::shared::SharedState& state,
                                          const network::NotificationContext& notify, std::uint32_t device_id,
                                          double sample_rate);

}  // namespace kestrella_daemon::device_manager::format_sync

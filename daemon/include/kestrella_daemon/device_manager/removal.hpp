#pragma once
// A device that went away: the removal handler (with the Bluetooth grace
// periods it starts), the 500 ms poll that settles them, and the fallback
// that chooses where the sound goes next.

#include <chrono>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/device_manager/task.hpp"
#include "kestrella_daemon/device_switch.hpp"

namespace kestrella_daemon::device_manager::removal {

// Handles a device-removed event; looks at the configured output device,
// not at the removed ID. A Bluetooth output device under the Auto strategy
// gets a grace period (an entry in the context's table) instead of an
// immediate fallback.
asio::awaitable<void> handle_device_removed(task::DeviceManagerContext& context, std::uint32_t device_id);

// Chooses and switches to a fallback for the output device that went away
// for good, by the switching strategy.
asio::awaitable<void> handle_device_removal(const state::shared::SharedState& state, const std::string& removed_uid,
                                            const std::string& removed_name, const device_switch::SwitchDeps& deps,
                                            std::string_view reason);

// "BuiltIn" in the UID or "Built-in" in the name (case-sensitive).
bool is_builtin_device(std::string_view uid, std::string_view name);

}  // namespace kestrella_daemon::device_manager::removal

namespace kestrella_daemon::device_manager::grace_period {

// Run on every 500 ms tick: ends the grace of devices that are back, and
// runs the fallback for those whose grace has run out.
asio::awaitable<void> poll_grace_periods(task::DeviceManagerContext& context);

// The same at a given instant (the tick's own time, or a test's).
asio::awaitable<void> poll_grace_periods(task::DeviceManagerContext& context,
                                         std::chrono::steady_clock::time_point now);

}  // namespace kestrella_daemon::device_manager::grace_period

#pragma once
// A device that went away: the removal handler (with the Bluetooth grace
// periods it starts), the 500 ms poll that settles them, and the fallback
// that chooses where the sound goes next.

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/device_manager/task.hpp"
#include "kestrella_daemon/device_switch.hpp"

namespace kestrella_daemon::device_manager::removal {

// Handles a device-removed event; looks at the configured output device,
// not at the removed ID.
asio::awaitable<void> handle_device_removed(task::DeviceManagerContext& context, std::uint32_t device_id);

// Chooses and switches to a fallback for the output device that went away
// for good, by the switching strategy.
asio::awaitable<void> handle_device_removal(const state::shared::SharedState& state, const std::string& removed_uid,
                                            const std::string& removed_name, const device_switch::SwitchDeps& deps,
                                            std::string_view reason);

bool is_builtin_device(std::string_view uid, std::string_view name);

}  // namespace kestrella_daemon::device_manager::removal

namespace kestrella_daemon::device_manager::grace_period {

// Run on every 500 ms tick: ends the grace of devices that are back, and
// runs the fallback for those whose grace has run out.
asio::awaitable<void> poll_grace_periods(task::DeviceManagerContext& context);

}  // namespace kestrella_daemon::device_manager::grace_period

#pragma once
// A device that went away: the removal handler (with the Bluetooth grace
// periods it starts) and the fallback that chooses where the sound goes
// next.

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

// Brings the device manager's record up to date with the configured output
// device: named even after it has gone (from the known devices), marked
// unavailable while it is not alive and awaited while its grace runs.
asio::awaitable<void> refresh_device_record(task::DeviceManagerContext& context);

}  // namespace kestrella_daemon::device_manager::removal

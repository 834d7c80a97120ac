#pragma once
// Device additions (with the deferred handling of Bluetooth devices that are
// not ready yet) and changes of the system's default output device.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/device_manager/task.hpp"
#include "kestrella_daemon/device_state.hpp"
#include "kestrella_daemon/device_switch.hpp"

namespace kestrella_daemon::device_manager::handlers {

// A default change within this many whole seconds of the loop's start, to a
// device other than the launch device, is the system settling, not a choice.
inline constexpr std::int64_t STARTUP_GRACE_WHOLE_SECS = 9;
// A device made default within this many whole seconds of its addition was
// switched to by the system, not by the user.
inline constexpr std::int64_t RECENTLY_ADDED_WHOLE_SECS = 1;
// Additions at least this many whole seconds old are forgotten.
inline constexpr std::int64_t RECENTLY_ADDED_PRUNE_SECS = 2;
inline constexpr std::uint32_t REESTABLISH_DEFAULT_ATTEMPTS = 5;
inline constexpr std::uint64_t REESTABLISH_DEFAULT_DELAY_MS = 100;
// How long a Bluetooth device that was added before it could play is waited
// for, and how often it is looked at meanwhile.
inline constexpr std::chrono::milliseconds DEFERRED_READY_TIMEOUT{2000};
inline constexpr std::chrono::milliseconds DEFERRED_READY_POLL{100};

asio::awaitable<void> handle_device_added(task::DeviceManagerContext& context, std::uint32_t device_id);

asio::awaitable<void> handle_default_device_changed(task::DeviceManagerContext& context, std::uint32_t device_id);

// Task body spawned for a Bluetooth device that was added before it could
// play: waits for it to become ready, then applies the switching strategy.
// The readiness wait runs on the blocking pool, so no worker thread of the
// runtime is held while the device connects.
asio::awaitable<void> handle_deferred_bluetooth_addition(
    std::string uid, state::shared::SharedState state, device_switch::SwitchDeps deps,
    network::notifications::ClientNotificationSender client_tx, device_state::DeviceStateRef device_state,
    std::chrono::milliseconds ready_timeout = DEFERRED_READY_TIMEOUT);

// The Auto strategy's rule: switch only to a device with a priority that
// ranks above the current one's (lower number; none ranks last).
bool ranks_higher(std::optional<std::uint32_t> added, std::optional<std::uint32_t> current) noexcept;

}  // namespace kestrella_daemon::device_manager::handlers

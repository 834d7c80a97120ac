#pragma once
// Device additions (with the deferred handling of Bluetooth devices that are
// not ready yet) and changes of the system's default output device.

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/device_manager/task.hpp"
#include "kestrella_daemon/device_switch.hpp"

namespace kestrella_daemon::device_manager::handlers {

asio::awaitable<void> handle_device_added(task::DeviceManagerContext& context, std::uint32_t device_id);

asio::awaitable<void> handle_default_device_changed(task::DeviceManagerContext& context, std::uint32_t device_id);

// Task body spawned for a Bluetooth device that was added before it could
// play: waits for it to become ready, then applies the switching strategy.
asio::awaitable<void> handle_deferred_bluetooth_addition(std::string uid, state::shared::SharedState state,
                                                         device_switch::SwitchDeps deps,
                                                         network::notifications::ClientNotificationSender client_tx);

}  // namespace kestrella_daemon::device_manager::handlers

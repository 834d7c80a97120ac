#pragma once
// The real output device's volume and mute as the master volume and mute,
// read at a switch and followed when they are changed from outside the
// daemon.

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/device_switch.hpp"
#include "kestrella_daemon/monitor_traits.hpp"
#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace coreaudio_utils::volume_monitor {
class VolumeMonitor;
}

namespace kestrella_daemon::device_manager::volume_sync {

// Two volumes closer than this count as equal.
inline constexpr float VOLUME_TOLERANCE = 0.01f;

// Reads the device's volume (a remembered Bluetooth volume wins and is
// written back) and mute, and with `deps` tells the plug-in and the clients.
asio::awaitable<void> sync_volume_from_device(std::string device_uid, state::shared::SharedState state,
                                              std::optional<device_switch::SwitchDeps> deps);

// The volume to announce for a Bluetooth device.
float resolve_bluetooth_volume(const std::string& device_uid, bool has_persisted,
                               coreaudio_utils::volume_monitor::VolumeMonitor* volume_monitor, float device_volume,
                               float persisted_volume);

// Passes the new master value on to the plug-in and the clients; a
// Bluetooth output device's volume is remembered for its return.
asio::awaitable<void> handle_volume_event(const state::shared::SharedState& state,
                                          const network::NotificationContext& notify,
                                          const monitor_traits::VolumeEvent& event);

}  // namespace kestrella_daemon::device_manager::volume_sync

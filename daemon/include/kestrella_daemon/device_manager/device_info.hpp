#pragma once
// What the device manager knows of a device by its UID, also once it has
// gone: its name and whether it is a Bluetooth device.

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::device_manager {

struct DeviceInfo {
  std::string name;
  bool is_bluetooth = false;
  bool operator==(const DeviceInfo&) const = default;
};

// Name and Bluetooth flag from CoreAudio, else the known devices, else the
// UID itself with a guess from its form.
asio::awaitable<DeviceInfo> device_info_for_uid(const state::shared::SharedState& state, std::string uid);

// Whether the part of `uid` before its first ':' reads as a Bluetooth
// hardware address (six pairs of hex digits joined by '-').
bool looks_like_bluetooth_address(std::string_view uid);

asio::awaitable<void> record_device_for_disconnect(const state::shared::SharedState& state, std::string uid);

// Alive and with an active Bluetooth connection.
bool is_device_back(std::string_view uid);

}  // namespace kestrella_daemon::device_manager

#pragma once
// The device manager's record of the output device, the list of output
// devices offered to the clients and the device-state snapshot.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrella_async/mutex.hpp"
#include "kestrella_daemon/network/notifications.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::device_state {

using network::notifications::DeviceStateSnapshot;
using network::notifications::SnapshotDeviceInfo;

struct DeviceStateFields {
  std::optional<std::string> output_device_uid;
  std::optional<std::string> output_device_name;
  std::optional<std::string> awaiting_reconnect_device;
  bool output_device_unavailable = false;
  bool allow_virtual_devices = false;
};

struct DeviceState {
  kestrella_async::RwLock<DeviceStateFields> fields;
  // Snapshots built so far; the first snapshot carries 1.
  std::atomic<std::uint64_t> sequence{0};
};

using DeviceStateRef = std::shared_ptr<DeviceState>;

// The output devices of the machine without the virtual device, virtual
// transports only when asked; empty (with a warning) when enumeration fails.
std::vector<SnapshotDeviceInfo> list_output_devices(bool include_virtual);

asio::awaitable<DeviceStateSnapshot> build_device_state_snapshot(const DeviceStateRef& device_state,
                                                                 std::string reason);

// Refreshes the record from the configuration and pushes a snapshot.
asio::awaitable<void> publish_device_state(const state::shared::SharedState& state, const DeviceStateRef& device_state,
                                           const network::notifications::ClientNotificationSender& client_tx,
                                           std::string reason);

}  // namespace kestrella_daemon::device_state

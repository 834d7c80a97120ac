/*
 * Finds a device's name and whether it is Bluetooth from its uid, trying CoreAudio first, then the
 * remembered devices, then the form of the uid itself. Recording a device stores that answer,
 * which lets the second source serve once CoreAudio has lost the device. A separate check tells
 * whether a device is alive and connected again.
 */
#include "kestrella_daemon/device_manager/device_info.hpp"

#include <cctype>
#include <optional>

#include "coreaudio_utils/devices/properties.hpp"
#include "coreaudio_utils/devices/status.hpp"
#include "kestrella_daemon/state/shared/known_devices.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::device_manager {

namespace {
auto manager_log() { return kestrella_logging::logger("kestrella_daemon::device_manager"); }
}  // namespace

// Tests the part before the first colon, or the whole uid without one: 17 characters, six hex
// pairs with dashes at indices 2, 5, 8, 11 and 14.
bool looks_like_bluetooth_address(std::string_view uid) {
  const auto head = uid.substr(0, uid.find(':'));
  if (head.size() != 17) return false;
  for (std::size_t i = 0; i < head.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(head[i]);
    if (i % 3 == 2) {
      if (c != '-') return false;
    } else if (!std::isxdigit(c)) {
      return false;
    }
  }
  return true;
}

asio::awaitable<DeviceInfo> device_info_for_uid(const state::shared::SharedState& state, std::string uid) {
  if (auto name = coreaudio_utils::devices::properties::get_device_name_by_uid(uid)) {
    const auto id = coreaudio_utils::devices::properties::get_device_id_by_uid(uid);
    const bool bluetooth = id && coreaudio_utils::devices::status::is_bluetooth_by_id(*id);
    manager_log()->debug("Device info from CoreAudio: {} (bluetooth={})", *name, bluetooth);
    co_return DeviceInfo{*name, bluetooth};
  }
  std::optional<DeviceInfo> known;
  {
    // The entry is copied out under the lock, which is released before logging and returning.
    auto config = co_await state.device_config->lock();
    if (auto it = config->known_devices.find(uid); it != config->known_devices.end()) {
      known = DeviceInfo{it->second.device_name, it->second.is_bluetooth};
    }
  }
  if (known) {
    manager_log()->debug("Device info from known_devices: {} (bluetooth={})", known->name, known->is_bluetooth);
    co_return *known;
  }
  const bool bluetooth = looks_like_bluetooth_address(uid);
  manager_log()->debug("Device info from heuristic: {} (bluetooth={})", uid, bluetooth);
  co_return DeviceInfo{uid, bluetooth};
}

// Call it while CoreAudio still knows the device: a uid found in neither source is recorded with
// the uid as its name.
asio::awaitable<void> record_device_for_disconnect(const state::shared::SharedState& state, std::string uid) {
  auto info = co_await device_info_for_uid(state, uid);
  co_await state::shared::record_known_device(state, uid, info.name, info.is_bluetooth);
  manager_log()->debug("Recorded device {} ({}) for disconnect lookup", info.name, uid);
}

bool is_device_back(std::string_view uid) {
  return coreaudio_utils::devices::status::is_device_alive(uid) &&
         coreaudio_utils::devices::status::is_bluetooth_connection_active(uid);
}

}  // namespace kestrella_daemon::device_manager

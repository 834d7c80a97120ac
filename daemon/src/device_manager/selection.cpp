/*
 * Decides which physical device should play, keeping the configured one as long as it is alive and
 * ready. Otherwise it enumerates the outputs without Kestrella and passes them to a ranking that
 * favours Bluetooth, then built-in, then anything alive. Nothing is switched or stored here:
 * callers get a device or uid back, or nothing if no candidate fits.
 */
#include "kestrella_daemon/device_manager/selection.hpp"

#include <vector>

#include "coreaudio_utils/devices/enumeration.hpp"
#include "coreaudio_utils/devices/properties.hpp"
#include "coreaudio_utils/devices/status.hpp"
#include "kestrella_daemon/network/device_handlers.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::device_manager::selection {

namespace {

auto selection_log() { return kestrella_logging::logger("kestrella_daemon::device_manager::selection"); }

using coreaudio_utils::devices::AudioDevice;
namespace status = coreaudio_utils::devices::status;

bool is_builtin_device(const AudioDevice& device) {
  return device.uid.find("BuiltIn") != std::string::npos || device.name.find("Built-in") != std::string::npos;
}

// A uid that no longer resolves to a device id counts as not Bluetooth.
bool is_bluetooth_uid(const std::string& uid) {
  const auto id = coreaudio_utils::devices::properties::get_device_id_by_uid(uid);
  return id && status::is_bluetooth_by_id(*id);
}

}  // namespace

// Each loop is one rank, and within a rank the order of `devices` decides. Given live built-in
// speakers followed by a live Bluetooth headset, the headset wins, even if the speakers are the
// default and `prefer_default` is set.
std::optional<AudioDevice> choose_launch_device(std::span<const AudioDevice> devices, bool prefer_default) {
  for (const auto& device : devices) {
    if (is_bluetooth_uid(device.uid) && status::is_device_alive(device.uid)) return device;
  }
  if (prefer_default) {
    for (const auto& device : devices) {
      if (device.is_default) return device;
    }
  }
  for (const auto& device : devices) {
    if (is_builtin_device(device) && status::is_device_alive(device.uid)) return device;
  }
  for (const auto& device : devices) {
    if (status::is_device_alive(device.uid)) return device;
  }
  return std::nullopt;
}

std::optional<std::string> select_valid_output_device(const std::optional<std::string>& configured,
                                                      bool allow_virtual_devices) {
  if (configured) {
    if (status::is_device_alive(*configured) && status::is_device_ready_for_output(*configured)) {
      selection_log()->debug("Current output device {} is valid", *configured);
      return configured;
    }
    selection_log()->warn("Current output device {} is not available, finding fallback", *configured);
  }
  const std::vector<std::string> exclude{std::string(network::device_handlers::KESTRELLA_DEVICE_UID)};
  // A failed enumeration is reported like an empty choice, so the caller sees no uid in either
  // case.
  auto devices = coreaudio_utils::devices::enumeration::enumerate_output_devices(
      {.exclude_uids = exclude, .include_virtual = false});
  if (!devices) {
    selection_log()->error("Failed to enumerate devices for fallback: {}", devices.error().message());
    return std::nullopt;
  }
  if (!allow_virtual_devices) {
    // Matches the text anywhere in the uid, so aggregates with a suffix after it are dropped too.
    std::erase_if(*devices, [](const AudioDevice& device) {
      return device.uid.find("CADefaultDeviceAggregate") != std::string::npos;
    });
  }
  // With `false` the default-device rank is skipped, so being the system default gives a device no
  // advantage here.
  if (auto chosen = choose_launch_device(*devices, false)) {
    selection_log()->info("Fallback: using {} ({})", chosen->name, chosen->uid);
    return chosen->uid;
  }
  selection_log()->warn("No valid output device found for fallback");
  return std::nullopt;
}

}  // namespace kestrella_daemon::device_manager::selection

/*
 * Builds the list of devices that can play sound by walking the system's device ids and dropping
 * those a filter rules out. One function does the work and the three below it only choose filter
 * values, so a change to the rules reaches all of them. The call fails as a whole when the default
 * device or the id list can't be read, while trouble with a single device skips it or fills in a
 * substitute. Results keep the order in which the system lists the ids.
 */
#include "coreaudio_utils/devices/enumeration.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "coreaudio_utils/audio_object.hpp"
#include "coreaudio_utils/devices/properties.hpp"
#include "kestrella_logging/logger.hpp"

namespace coreaudio_utils::devices::enumeration {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = kestrella_logging::logger("coreaudio_utils::devices::enumeration");
  return logger;
}

}  // namespace

std::expected<std::vector<AudioDevice>, DeviceError> enumerate_output_devices(const OutputDeviceFilter& filter) {
  using audio_object::address;
  // Read once before the loop, so every entry's is_default is judged against the same id even if
  // the default changes meanwhile.
  const auto default_id = audio_object::get_property<AudioObjectID>(kAudioObjectSystemObject,
                                                                    address(kAudioHardwarePropertyDefaultOutputDevice));
  if (!default_id) return std::unexpected(default_id.error());
  const auto ids = properties::get_all_device_ids();
  if (!ids) return std::unexpected(ids.error());

  std::vector<AudioDevice> devices;
  for (const AudioObjectID id : *ids) {
    // Without a UID a device can't be matched against the exclusions, so it is skipped instead of
    // failing the whole call.
    auto uid = audio_object::get_property_string(id, address(kAudioDevicePropertyDeviceUID));
    if (!uid) {
      log()->warn("Failed to get UID for device {}: {}", id, uid.error());
      continue;
    }
    if (std::find(filter.exclude_uids.begin(), filter.exclude_uids.end(), *uid) != filter.exclude_uids.end()) {
      log()->debug("Filtering out excluded device (UID: {})", *uid);
      continue;
    }
    const auto config = audio_object::get_property_bytes(
        id, address(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput));
    // The configuration is read in output scope, so an input-only device such as a microphone
    // totals 0 channels and drops out here, as does one whose configuration can't be read.
    if (!config || properties::count_channels_in_buffer_list(*config) == 0) continue;
    if (!filter.include_virtual) {
      const auto transport = audio_object::get_property<UInt32>(id, address(kAudioDevicePropertyTransportType));
      // Only a confirmed virtual type is dropped: if the transport type can't be read, the device
      // stays in the list.
      if (transport && *transport == kAudioDeviceTransportTypeVirtual) {
        log()->debug("Filtering out virtual device (ID: {})", id);
        continue;
      }
    }
    std::string name;
    if (auto read = audio_object::get_property_string(id, address(kAudioObjectPropertyName))) {
      name = std::move(*read);
    } else {
      log()->warn("Failed to get name for device {}: {}", id, read.error());
      name = fmt::format("Unknown Device ({})", id);
    }
    auto manufacturer = audio_object::get_property_string(id, address(kAudioObjectPropertyManufacturer));
    // The UID is moved out here, so nothing after this may read it. An unreadable manufacturer
    // becomes an empty string.
    devices.push_back(AudioDevice{
        .uid = std::move(*uid),
        .name = std::move(name),
        .manufacturer = manufacturer ? std::move(*manufacturer) : std::string(),
        .is_default = id == *default_id,
    });
  }
  log()->debug("Found {} output devices (include_virtual={}, exclude_count={})", devices.size(), filter.include_virtual,
               filter.exclude_uids.size());
  return devices;
}

std::expected<std::vector<AudioDevice>, DeviceError> get_output_devices(bool include_virtual,
                                                                        std::span<const std::string> exclude_uids) {
  return enumerate_output_devices({.exclude_uids = exclude_uids, .include_virtual = include_virtual});
}

std::expected<std::vector<AudioDevice>, DeviceError> get_all_output_devices() {
  return enumerate_output_devices({.exclude_uids = {}, .include_virtual = true});
}

std::expected<std::vector<AudioDevice>, DeviceError> get_physical_output_devices(
    std::span<const std::string> exclude_uids) {
  return enumerate_output_devices({.exclude_uids = exclude_uids, .include_virtual = false});
}

}  // namespace coreaudio_utils::devices::enumeration

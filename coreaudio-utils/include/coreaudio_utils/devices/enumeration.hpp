#pragma once
// The output devices offered to the user, in the order of the system's
// device list. Stateless; any thread.

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "coreaudio_utils/devices.hpp"
#include "coreaudio_utils/error.hpp"

namespace coreaudio_utils::devices::enumeration {

struct OutputDeviceFilter {
  // UIDs to leave out (exact equality); borrowed for the call.
  std::span<const std::string> exclude_uids;
  // Keep devices whose transport type is 'virt'.
  bool include_virtual = false;
};

// Devices without output channels are never listed. Fails only when the
// default-device or the device-list read fails; a device whose own reads
// fail is skipped or listed with fallbacks, never failing the call.
std::expected<std::vector<AudioDevice>, DeviceError> enumerate_output_devices(const OutputDeviceFilter& filter);

std::expected<std::vector<AudioDevice>, DeviceError> get_output_devices(bool include_virtual,
                                                                        std::span<const std::string> exclude_uids);
// No exclusions, virtual devices included.
std::expected<std::vector<AudioDevice>, DeviceError> get_all_output_devices();
// Virtual devices left out.
std::expected<std::vector<AudioDevice>, DeviceError> get_physical_output_devices(
    std::span<const std::string> exclude_uids);

}  // namespace coreaudio_utils::devices::enumeration

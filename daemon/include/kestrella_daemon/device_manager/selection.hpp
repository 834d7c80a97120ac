#pragma once
// Choosing a usable real output device.

#include <optional>
#include <span>
#include <string>

#include "coreaudio_utils/devices.hpp"

namespace kestrella_daemon::device_manager::selection {

// The configured device while it is alive and ready for output, else a
// fallback among the physical output devices; none when there is none.
std::optional<std::string> select_valid_output_device(const std::optional<std::string>& configured,
                                                      bool allow_virtual_devices);

// Among `devices`, first match in list order: an alive Bluetooth device;
// with `prefer_default`, the device marked default; an alive built-in device
// ("BuiltIn" in the UID or "Built-in" in the name); any alive device.
std::optional<coreaudio_utils::devices::AudioDevice> choose_launch_device(
    std::span<const coreaudio_utils::devices::AudioDevice> devices, bool prefer_default);

}  // namespace kestrella_daemon::device_manager::selection

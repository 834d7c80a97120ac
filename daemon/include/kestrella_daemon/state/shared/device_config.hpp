#pragma once
// The output-device configuration, the global settings and the remembered
// output devices.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace kestrella_daemon::state::shared {

enum class DeviceSwitchingStrategy { FollowSystem, Auto, Manual };

struct KnownDevice {
  std::string device_uid;
  std::string device_name;
  bool is_bluetooth = false;
  // Whole Unix seconds.
  std::int64_t first_seen = 0;
  std::optional<std::int64_t> last_used;
  // Lower is preferred; none = no priority.
  std::optional<std::uint32_t> priority;
  bool excluded = false;
  std::optional<float> last_known_volume;

  bool operator==(const KnownDevice&) const = default;
};

struct DeviceConfig {
  std::optional<std::string> output_device;
  std::optional<std::string> previous_output_device;
  std::unordered_map<std::string, KnownDevice> known_devices;
  std::uint64_t bluetooth_grace_period_secs = 2;
  std::uint32_t sample_rate = 48000;
  bool enabled = true;
  bool auto_manage_output_device = true;
  bool allow_virtual_devices = false;
  bool fresh_install_complete = false;
  bool native_sample_rate = false;
  DeviceSwitchingStrategy device_switching_strategy = DeviceSwitchingStrategy::FollowSystem;
};

}  // namespace kestrella_daemon::state::shared

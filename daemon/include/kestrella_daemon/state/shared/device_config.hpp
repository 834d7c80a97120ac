#pragma once
// The output-device configuration, the global settings and the remembered
// output devices.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <unordered_map>

#include "kestrella_client_protocol/records.hpp"

namespace kestrella_daemon::state::shared {

// The rates the sample-rate setting may hold; any other rate read from the
// state file reads as DEFAULT_SAMPLE_RATE.
inline constexpr std::array<std::uint32_t, 6> SUPPORTED_SAMPLE_RATES{44100, 48000, 88200, 96000, 176400, 192000};
inline constexpr std::uint32_t DEFAULT_SAMPLE_RATE = 48000;

}  // namespace kestrella_daemon::state::shared

namespace kestrella_daemon::state::shared {

using kestrella_client_protocol::DeviceSwitchingStrategy;
using kestrella_client_protocol::KnownDevice;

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
  // Not saved. While a first launch waits for the devices to settle, the
  // output device is only a stand-in (what the plug-in's registration or its
  // first request for output found) until the launch chooses, or the user
  // picks one: it is left out of the state file, so that a first launch cut
  // short is made again at the next start instead of taking the stand-in
  // for its choice.
  bool output_device_is_stand_in = false;

  // The grace period as a duration. Whatever number of seconds is stored,
  // the duration saturates at half the clock's range, so that adding it to
  // the current time can never overflow.
  std::chrono::steady_clock::duration bluetooth_grace_period() const {
    using Duration = std::chrono::steady_clock::duration;
    constexpr Duration limit = Duration::max() / 2;
    constexpr auto limit_secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    if (bluetooth_grace_period_secs >= static_cast<std::uint64_t>(limit_secs)) return limit;
    return std::chrono::seconds(static_cast<std::int64_t>(bluetooth_grace_period_secs));
  }
};

}  // namespace kestrella_daemon::state::shared

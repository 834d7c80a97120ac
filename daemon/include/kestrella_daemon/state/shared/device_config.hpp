#pragma once
// The output-device configuration, the global settings and the remembered
// output devices.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrella_core/json.hpp"
#include <unordered_map>

namespace kestrella_daemon::state::shared {

enum class DeviceSwitchingStrategy { FollowSystem, Auto, Manual };

}  // namespace kestrella_daemon::state::shared

// Written "follow_system", "auto", "manual"; debug names as declared.
template <>
struct kestrella_core::json::EnumWords<kestrella_daemon::state::shared::DeviceSwitchingStrategy> {
  using E = kestrella_daemon::state::shared::DeviceSwitchingStrategy;
  static constexpr std::array<EnumWord<E>, 3> words{{
      {E::FollowSystem, "follow_system", "FollowSystem"},
      {E::Auto, "auto", "Auto"},
      {E::Manual, "manual", "Manual"},
  }};
};

namespace kestrella_daemon::state::shared {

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

  // last_used, priority and last_known_volume are left out when none.
  static constexpr std::string_view json_name = "KnownDevice";
  template <class S, class F>
  static void describe(S& s, F& f) {
    namespace json = kestrella_core::json;
    f("device_uid", s.device_uid);
    f("device_name", s.device_name);
    f("is_bluetooth", s.is_bluetooth);
    f("first_seen", s.first_seen);
    f("last_used", s.last_used, json::skip_if_none);
    f("priority", s.priority, json::skip_if_none);
    f("excluded", s.excluded);
    f("last_known_volume", s.last_known_volume, json::skip_if_none);
  }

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

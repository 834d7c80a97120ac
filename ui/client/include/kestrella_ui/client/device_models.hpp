#pragma once
// The device types the daemon client hands to the device views: the
// switching strategy, a device the daemon can play on, and a remembered
// output device.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrella_core/json.hpp"

namespace kestrella_ui {

// `automatic` is the strategy the daemon calls "auto" (a C++ keyword).
enum class DeviceSwitchingStrategy { followSystem, automatic, manual };

// "follow_system", "auto", "manual".
std::string_view wireText(DeviceSwitchingStrategy strategy) noexcept;

struct AudioDevice {
  std::string uid;
  std::string name;
  std::string manufacturer;
  bool isDefault = false;

  static constexpr std::string_view json_name = "AudioDevice";
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("uid", s.uid);
    f("name", s.name);
    f("manufacturer", s.manufacturer);
    f("is_default", s.isDefault);
  }
  bool operator==(const AudioDevice&) const = default;
};

struct KnownDevice {
  std::string deviceUid;
  std::string deviceName;
  bool isBluetooth = false;
  std::int64_t firstSeen = 0;             // Unix seconds
  std::optional<std::int64_t> lastUsed;   // Unix seconds
  std::optional<std::uint32_t> priority;  // lower is preferred
  bool excluded = false;
  std::optional<float> lastKnownVolume;

  // Strict form (pushes): required keys must be present with their type;
  // an optional key is none when absent or null and fails when mistyped.
  static constexpr std::string_view json_name = "KnownDevice";
  template <class S, class F>
  static void describe(S& s, F& f) {
    namespace json = kestrella_core::json;
    f("device_uid", s.deviceUid);
    f("device_name", s.deviceName);
    f("is_bluetooth", s.isBluetooth);
    f("first_seen", s.firstSeen);
    f("last_used", s.lastUsed, json::skip_if_none);
    f("priority", s.priority, json::skip_if_none);
    f("excluded", s.excluded);
    f("last_known_volume", s.lastKnownVolume, json::skip_if_none);
  }
  bool operator==(const KnownDevice&) const = default;
};

}  // namespace kestrella_ui

template <>
struct kestrella_core::json::EnumWords<kestrella_ui::DeviceSwitchingStrategy> {
  using E = kestrella_ui::DeviceSwitchingStrategy;
  static constexpr std::array<EnumWord<E>, 3> words{{
      {E::followSystem, "follow_system", "followSystem"},
      {E::automatic, "auto", "automatic"},
      {E::manual, "manual", "manual"},
  }};
};

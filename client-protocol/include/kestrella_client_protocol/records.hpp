#pragma once
// The records that travel inside requests and pushes and that the state file
// holds in the same form: an application's metadata, its entry in a
// snapshot, a remembered output device, and the two enumerations they use.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrella_core/app_settings.hpp"
#include "kestrella_core/json.hpp"

namespace kestrella_client_protocol {

enum class AudioState { Playing, Idle, Inactive };

enum class DeviceSwitchingStrategy { FollowSystem, Auto, Manual };

}  // namespace kestrella_client_protocol

// Written "playing", "idle", "inactive".
template <>
struct kestrella_core::json::EnumWords<kestrella_client_protocol::AudioState> {
  using E = kestrella_client_protocol::AudioState;
  static constexpr std::array<EnumWord<E>, 3> words{{
      {E::Playing, "playing", "Playing"},
      {E::Idle, "idle", "Idle"},
      {E::Inactive, "inactive", "Inactive"},
  }};
};

// Written "follow_system", "auto", "manual"; debug names as declared.
template <>
struct kestrella_core::json::EnumWords<kestrella_client_protocol::DeviceSwitchingStrategy> {
  using E = kestrella_client_protocol::DeviceSwitchingStrategy;
  static constexpr std::array<EnumWord<E>, 3> words{{
      {E::FollowSystem, "follow_system", "FollowSystem"},
      {E::Auto, "auto", "Auto"},
      {E::Manual, "manual", "Manual"},
  }};
};

namespace kestrella_client_protocol {

// What the daemon knows about the application behind a process.
struct AppMetadata {
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> bundle_path;
  std::optional<bool> is_system_process;
  // Whole Unix seconds.
  std::optional<std::int64_t> last_seen;
  bool pending_refresh = false;

  // Every member written only when it holds a value; pending_refresh only
  // when true.
  static constexpr std::string_view json_name = "AppMetadata";
  template <class S, class F>
  static void describe(S& s, F& f) {
    namespace json = kestrella_core::json;
    f("app_name", s.app_name, json::skip_if_none);
    f("bundle_id", s.bundle_id, json::skip_if_none);
    f("bundle_path", s.bundle_path, json::skip_if_none);
    f("is_system_process", s.is_system_process, json::skip_if_none);
    f("last_seen", s.last_seen, json::skip_if_none);
    f("pending_refresh", s.pending_refresh, json::skip_if_false);
  }

  bool operator==(const AppMetadata&) const = default;
};

// One process in an application list.
struct AppSnapshotEntry {
  std::uint32_t pid = 0;
  kestrella_core::AppSettings settings;
  std::optional<AppMetadata> metadata;
  AudioState audio_state = AudioState::Inactive;

  // The metadata is left out when none is known.
  static constexpr std::string_view json_name = "AppSnapshotEntry";
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
    f("settings", s.settings);
    f("metadata", s.metadata, kestrella_core::json::skip_if_none);
    f("audio_state", s.audio_state);
  }
};

// A remembered output device.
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

}  // namespace kestrella_client_protocol

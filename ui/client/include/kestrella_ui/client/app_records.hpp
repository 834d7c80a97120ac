#pragma once
// The records that describe one application, and the two ways they are read:
//
//  - typed decoding (describe() through the JSON layer), strict, for pushes
//    and snapshots: a value of the wrong kind fails the whole record;
//  - lenient readers over reply data (uint32Value, parseAppSettings, ...):
//    they never fail or log; a missing or unusable value gives none, and a
//    number outside the target's range gives none too.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrella_core/json.hpp"
#include "kestrella_ui/client/any_json_value.hpp"

namespace kestrella_ui {

namespace json_read {
// Any number as the nearest 32-bit float ("expected f32" otherwise).
kestrella_core::json::Result<float> anyNumberAsFloat(const kestrella_core::json::Value& value);
// A bool; null reads as false; anything else fails.
kestrella_core::json::Result<bool> flagOrNull(const kestrella_core::json::Value& value);
}  // namespace json_read

struct AppSettings {
  float gain = 1.0f;  // not clamped on this side
  bool mute = false;
  bool added = false;
  bool pinned = false;
  bool ignored = false;

  static constexpr std::string_view json_name = "AppSettings";
  template <class S, class F>
  static void describe(S& s, F& f) {
    namespace json = kestrella_core::json;
    f("gain", s.gain, json::read_with(json_read::anyNumberAsFloat));
    f("mute", s.mute);
    f("added", s.added, json::defaulted, json::read_with(json_read::flagOrNull));
    f("pinned", s.pinned, json::defaulted, json::read_with(json_read::flagOrNull));
    f("ignored", s.ignored, json::defaulted, json::read_with(json_read::flagOrNull));
  }
  bool operator==(const AppSettings&) const = default;
};

struct AppMetadata {
  std::optional<std::string> appName;
  std::optional<std::string> bundleId;
  std::optional<std::string> bundlePath;
  std::optional<bool> isSystemProcess;
  std::optional<std::int64_t> lastSeen;  // Unix seconds

  static constexpr std::string_view json_name = "AppMetadata";
  template <class S, class F>
  static void describe(S& s, F& f) {
    namespace json = kestrella_core::json;
    f("app_name", s.appName, json::skip_if_none);
    f("bundle_id", s.bundleId, json::skip_if_none);
    f("bundle_path", s.bundlePath, json::skip_if_none);
    f("is_system_process", s.isSystemProcess, json::skip_if_none);
    f("last_seen", s.lastSeen, json::skip_if_none);
  }
  bool operator==(const AppMetadata&) const = default;
};

enum class AudioState { playing, idle, inactive };

struct AppInfo {
  AppSettings settings;
  std::optional<AppMetadata> metadata;
  std::optional<AudioState> audioState;

  static constexpr std::string_view json_name = "AppInfo";
  template <class S, class F>
  static void describe(S& s, F& f) {
    namespace json = kestrella_core::json;
    f("settings", s.settings);
    f("metadata", s.metadata, json::skip_if_none);
    f("audio_state", s.audioState, json::skip_if_none);
  }
  bool operator==(const AppInfo&) const = default;
};

// Typed decoding from one parsed value (an object).
template <class T>
kestrella_core::json::Result<T> decodeRecord(const kestrella_core::json::Value& value) {
  return kestrella_core::json::decode<T>(value);
}

// --- Lenient readers over an object of reply data ---
// `dict` is an object (anything else reads as empty).

std::optional<std::uint32_t> uint32Value(std::string_view key, const JsonValue& dict);
std::optional<float> floatValue(std::string_view key, const JsonValue& dict);
std::optional<std::uint64_t> uint64Value(std::string_view key, const JsonValue& dict);
std::optional<std::int64_t> int64Value(std::string_view key, const JsonValue& dict);
// Present and of that kind, else none.
std::optional<std::string> stringValue(std::string_view key, const JsonValue& dict);
std::optional<bool> boolValue(std::string_view key, const JsonValue& dict);

std::optional<AppSettings> parseAppSettings(const JsonValue& dict);
std::optional<AppMetadata> parseAppMetadata(const JsonValue& dict);
std::optional<AppInfo> parseAppInfo(const JsonValue& dict);

}  // namespace kestrella_ui

template <>
struct kestrella_core::json::EnumWords<kestrella_ui::AudioState> {
  using E = kestrella_ui::AudioState;
  static constexpr std::array<EnumWord<E>, 3> words{{
      {E::playing, "playing", "playing"},
      {E::idle, "idle", "idle"},
      {E::inactive, "inactive", "inactive"},
  }};
};

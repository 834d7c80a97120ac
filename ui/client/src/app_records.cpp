/*
 * Reads application records from JSON objects whose fields may be missing or of the wrong type.
 * The helpers in json_read report a bad value as an error, while the keyed readers return nothing
 * for a missing key and a wrong type alike. parseAppInfo builds on parseAppSettings and
 * parseAppMetadata, which take their fields through those readers; a required field that cannot be
 * read drops the record, an optional one is left empty or at its default.
 */
#include "kestrella_ui/client/app_records.hpp"

#include <cmath>
#include <limits>

namespace kestrella_ui {

namespace json = kestrella_core::json;

namespace json_read {

// Takes whole numbers as well as fractions; the value goes through double before it is narrowed.
json::Result<float> anyNumberAsFloat(const json::Value& value) {
  if (!value.is_number()) return std::unexpected(json::invalid_type(json::unexpected(value), "f32"));
  return json::to_f32(value.get<double>());
}

// Null counts as false; any other non-boolean is an error.
json::Result<bool> flagOrNull(const json::Value& value) {
  if (value.is_null()) return false;
  if (!value.is_boolean()) return std::unexpected(json::invalid_type(json::unexpected(value), "a boolean"));
  return value.get<bool>();
}

}  // namespace json_read

namespace {

// The pointer refers into dict and is good only as long as dict is alive and unchanged. Null when
// dict is no object or lacks the key; a key that holds JSON null is found.
const JsonValue* lookup(std::string_view key, const JsonValue& dict) {
  if (!dict.is_object()) return nullptr;
  const auto it = dict.find(key);
  return it == dict.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::uint32_t> uint32Value(std::string_view key, const JsonValue& dict) {
  const auto* v = lookup(key, dict);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(u);
    return std::nullopt;
  }
  // Comes second because is_number_integer() also holds for unsigned numbers.
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    if (i >= 0 && i <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
      return static_cast<std::uint32_t>(i);
    }
    return std::nullopt;
  }
  if (v->is_number_float()) {
    // Truncated toward zero; only values whose truncation lands in range.
    const double d = v->get<double>();
    // Both bounds are open: -0.5 gives 0 and 4294967295.5 gives 4294967295, while -1.0 and
    // 4294967296.0 would cast out of range, which is undefined.
    if (std::isfinite(d) && d > -1.0 && d < 4294967296.0) return static_cast<std::uint32_t>(d);
    return std::nullopt;
  }
  return std::nullopt;
}

// Large whole numbers lose precision here: 16777217 comes back as 16777216.
std::optional<float> floatValue(std::string_view key, const JsonValue& dict) {
  const auto* v = lookup(key, dict);
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_float()) return json::to_f32(v->get<double>());
  if (v->is_number_unsigned()) return static_cast<float>(v->get<std::uint64_t>());
  return static_cast<float>(v->get<std::int64_t>());
}

// Unlike uint32Value, this refuses a number held as a double, even 5.0.
std::optional<std::uint64_t> uint64Value(std::string_view key, const JsonValue& dict) {
  const auto* v = lookup(key, dict);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::int64_t> int64Value(std::string_view key, const JsonValue& dict) {
  const auto* v = lookup(key, dict);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // Checked before the cast, which would otherwise turn 2^63 into a negative number.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> stringValue(std::string_view key, const JsonValue& dict) {
  const auto* v = lookup(key, dict);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> boolValue(std::string_view key, const JsonValue& dict) {
  const auto* v = lookup(key, dict);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Without a readable mute and gain there are no settings; the other three flags fall back to
// false.
std::optional<AppSettings> parseAppSettings(const JsonValue& dict) {
  const auto mute = boolValue("mute", dict);
  if (!mute) return std::nullopt;
  const auto gain = floatValue("gain", dict);
  if (!gain) return std::nullopt;
  AppSettings settings;
  settings.gain = *gain;
  settings.mute = *mute;
  settings.added = boolValue("added", dict).value_or(false);
  settings.pinned = boolValue("pinned", dict).value_or(false);
  settings.ignored = boolValue("ignored", dict).value_or(false);
  return settings;
}

// One of the two keys has to be present, but not readable: an app_name of null still yields
// metadata, without a name.
std::optional<AppMetadata> parseAppMetadata(const JsonValue& dict) {
  if (!lookup("app_name", dict) && !lookup("bundle_id", dict)) return std::nullopt;
  AppMetadata metadata;
  metadata.appName = stringValue("app_name", dict);
  metadata.bundleId = stringValue("bundle_id", dict);
  metadata.bundlePath = stringValue("bundle_path", dict);
  metadata.lastSeen = int64Value("last_seen", dict);
  return metadata;  // is_system_process is not read on this path
}

std::optional<AppInfo> parseAppInfo(const JsonValue& dict) {
  const auto* settings = lookup("settings", dict);
  if (!settings || !settings->is_object()) return std::nullopt;
  auto parsed = parseAppSettings(*settings);
  if (!parsed) return std::nullopt;
  AppInfo info;
  info.settings = *parsed;
  if (const auto* metadata = lookup("metadata", dict); metadata && metadata->is_object()) {
    info.metadata = parseAppMetadata(*metadata);
  }
  // An unknown or missing state leaves the default of AppInfo.
  if (const auto state = stringValue("audio_state", dict)) {
    if (*state == "playing") info.audioState = AudioState::playing;
    if (*state == "idle") info.audioState = AudioState::idle;
    if (*state == "inactive") info.audioState = AudioState::inactive;
  }
  return info;
}

}  // namespace kestrella_ui

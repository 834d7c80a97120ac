#pragma once
// Per-application audio settings, shared by the plug-in, the daemon and the
// interface; keyed by process identifier wherever they are stored or sent.

#include <string>
#include <string_view>

#include "kestrella_core/json.hpp"

namespace kestrella_core {

inline constexpr float GAIN_MIN = 0.0f;
inline constexpr float GAIN_MAX = 2.0f;

// Brings a decoded gain into range: not finite reads as 1.0, then below
// GAIN_MIN is raised to it and above GAIN_MAX lowered to it.
float apply_gain_rule(float gain) noexcept;

// Reads one JSON number (integer or floating point) as a 32-bit float and
// applies the gain rule; a number beyond the float range becomes infinite
// before the rule and so reads as 1.0. Anything but a number (null and text
// included) is "invalid type: ..., expected f32".
json::Result<float> deserialize_gain(const json::Value& value);

/// Per-application audio settings.
///
/// This is the core type used by both the daemon and driver for
/// controlling per-app audio.
struct AppSettings {
  /// Volume multiplier (0.0 = silent, 1.0 = unity, 2.0 = +6dB boost).
  /// Automatically clamped to [GAIN_MIN, GAIN_MAX] during deserialization.
  float gain = 1.0f;
  bool mute = false;
  /// Explicitly added by user (set to true on first settings modification).
  /// Apps with added=true remain visible in "Saved Apps" even when not playing.
  /// Only reset to false when user explicitly removes the app.
  bool added = false;
  /// If true, app is pinned and always shows in "Pinned" section at top.
  /// Pinned apps are shown even when not playing audio.
  bool pinned = false;
  /// If true, app is ignored - driver uses pass-through audio,
  /// and UI never shows it. Ignored overrides pinned.
  bool ignored = false;

  static constexpr std::string_view json_name = "AppSettings";
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("gain", s.gain, json::read_with(deserialize_gain));
    f("mute", s.mute);
    f("added", s.added, json::defaulted);
    f("pinned", s.pinned, json::defaulted);
    f("ignored", s.ignored, json::defaulted);
  }

  static json::Result<AppSettings> from_value(const json::Value& value);
  // One AppSettings object as the whole text.
  static json::Result<AppSettings> from_json(std::string_view text);
  json::Value to_value() const;
  // {"gain":1.0,"mute":false,"added":false,"pinned":false,"ignored":false}
  std::string to_json() const;
  // AppSettings { gain: 1.0, mute: false, added: false, pinned: false, ignored: false }
  std::string debug_name() const;

  bool operator==(const AppSettings&) const = default;
};

}  // namespace kestrella_core

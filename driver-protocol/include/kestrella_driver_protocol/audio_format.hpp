#pragma once
// An audio stream format: sample rate, IO buffer size, sample format and
// channel count, as the daemon and the plug-in exchange it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kestrella_core/audio.hpp"
#include "kestrella_core/json.hpp"

namespace kestrella_driver_protocol {

namespace json = kestrella_core::json;

struct AudioFormat {
  static constexpr std::uint32_t MIN_BUFFER_SIZE = 32;
  static constexpr std::uint32_t MAX_BUFFER_SIZE = 4096;
  static constexpr std::uint32_t MIN_CHANNELS = 1;
  static constexpr std::uint32_t MAX_CHANNELS = 8;

  // The defaults are AudioFormat::default: 48000 Hz, 512 frames, Float32,
  // 2 channels.
  std::uint32_t sample_rate = 48000;
  std::uint32_t buffer_size = 512;
  kestrella_core::audio::BitDepth bit_depth = kestrella_core::audio::BitDepth::Float32;
  std::uint32_t channels = 2;

  static constexpr std::string_view json_name = "AudioFormat";
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("sample_rate", s.sample_rate);
    f("buffer_size", s.buffer_size);
    f("bit_depth", s.bit_depth);
    f("channels", s.channels);
  }

  // The first failed check as its text: "invalid sample rate {} Hz
  // (supported: 44100, 48000, 88200, 96000, 192000)", "invalid buffer size {}
  // frames (valid range: 32-4096)", "invalid channel count {} (valid range:
  // 1-8)". The bit depth is never checked.
  std::expected<void, std::string> validate() const;

  // From an object (or an array of the four values); values not validated.
  static json::Result<AudioFormat> from_value(const json::Value& value);
  // {"sample_rate":48000,"buffer_size":512,"bit_depth":"Float32","channels":2}
  json::Value to_value() const;
  std::string to_json() const;
  // AudioFormat { sample_rate: 48000, buffer_size: 512, bit_depth: Float32, channels: 2 }
  std::string debug_name() const;

  bool operator==(const AudioFormat&) const = default;
};

}  // namespace kestrella_driver_protocol

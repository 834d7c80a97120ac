#pragma once
// The sample rates the system supports and the three sample formats.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrella_core/json.hpp"

namespace kestrella_core::audio {

// Each value is its rate in Hz. No JSON form of its own: rates travel as
// plain unsigned integers.
enum class SampleRate : std::uint32_t {
  Hz44100 = 44100,
  Hz48000 = 48000,
  Hz88200 = 88200,
  Hz96000 = 96000,
  Hz192000 = 192000,
};

inline constexpr std::array<SampleRate, 5> SUPPORTED_SAMPLE_RATES{
    SampleRate::Hz44100, SampleRate::Hz48000, SampleRate::Hz88200, SampleRate::Hz96000, SampleRate::Hz192000};

constexpr std::uint32_t hz(SampleRate rate) noexcept { return static_cast<std::uint32_t>(rate); }

// The first supported rate r (in the order above) with |rate - r| < 0.5;
// none otherwise (a NaN or infinite rate matches nothing).
std::optional<SampleRate> sample_rate_from_f64(double rate) noexcept;

// The value is the number of bits per sample.
enum class BitDepth : std::uint8_t {
  Int16 = 16,
  Int24 = 24,
  Float32 = 32,
};

constexpr unsigned bits(BitDepth depth) noexcept { return static_cast<unsigned>(depth); }

// "Int16", "Int24", "Float32" (the same as the JSON text).
std::string_view debug_name(BitDepth depth) noexcept;

}  // namespace kestrella_core::audio

// JSON texts "Int16", "Int24", "Float32" (case-sensitive).
template <>
struct kestrella_core::json::EnumWords<kestrella_core::audio::BitDepth> {
  using E = kestrella_core::audio::BitDepth;
  static constexpr std::array<EnumWord<E>, 3> words{{
      {E::Int16, "Int16", "Int16"},
      {E::Int24, "Int24", "Int24"},
      {E::Float32, "Float32", "Float32"},
  }};
};

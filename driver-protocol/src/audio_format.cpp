/*
 * Checks an audio format against the supported limits and converts it between the struct, a JSON
 * value, JSON text and a debug text. Reading and checking are separate steps: from_value accepts
 * numbers that validate refuses, so a caller that needs a usable format calls validate after
 * reading. Text output goes through to_value, so both outputs share one field layout.
 */
#include "kestrella_driver_protocol/audio_format.hpp"

#include <algorithm>

namespace kestrella_driver_protocol {

// The checks run in the order rate, buffer size, channels and stop at the first failure; bit_depth
// is not checked.
std::expected<void, std::string> AudioFormat::validate() const {
  using kestrella_core::audio::hz;
  using kestrella_core::audio::SUPPORTED_SAMPLE_RATES;
  const bool supported = std::any_of(SUPPORTED_SAMPLE_RATES.begin(), SUPPORTED_SAMPLE_RATES.end(),
                                     [&](auto rate) { return hz(rate) == sample_rate; });
  if (!supported) {
    // The rates in this text are written out by hand, so a change to SUPPORTED_SAMPLE_RATES has to
    // be repeated here.
    return std::unexpected("invalid sample rate " + std::to_string(sample_rate) +
                           " Hz (supported: 44100, 48000, 88200, 96000, 192000)");
  }
  if (buffer_size < MIN_BUFFER_SIZE || buffer_size > MAX_BUFFER_SIZE) {
    return std::unexpected("invalid buffer size " + std::to_string(buffer_size) + " frames (valid range: " +
                           std::to_string(MIN_BUFFER_SIZE) + "-" + std::to_string(MAX_BUFFER_SIZE) + ")");
  }
  if (channels < MIN_CHANNELS || channels > MAX_CHANNELS) {
    return std::unexpected("invalid channel count " + std::to_string(channels) +
                           " (valid range: " + std::to_string(MIN_CHANNELS) + "-" + std::to_string(MAX_CHANNELS) + ")");
  }
  return {};
}

json::Result<AudioFormat> AudioFormat::from_value(const json::Value& value) {
  return json::read_record<AudioFormat>(value);
}

json::Value AudioFormat::to_value() const { return json::write_record(*this); }

std::string AudioFormat::to_json() const { return json::write(to_value()); }

std::string AudioFormat::debug_name() const { return json::debug_record(*this, json_name); }

}  // namespace kestrella_driver_protocol

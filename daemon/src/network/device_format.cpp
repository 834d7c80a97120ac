/*
 * Reads the audio format of an output device from CoreAudio and turns it into an AudioFormat that
 * has a value in each field it queries. The device is looked up by UID, then sample rate, buffer
 * size, bit depth and channel count are read one after another, each falling back to its own
 * default when it cannot be read. Because the device can vanish between these reads, it is checked
 * for being alive both before the first and after the last, and a failed check replaces the whole
 * result with defaults. The small helpers convert raw values and report an unusable one as an
 * empty optional or a clamped number.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "coreaudio_utils/audio_object.hpp"
#include "coreaudio_utils/devices/properties.hpp"
#include "coreaudio_utils/devices/status.hpp"
#include "kestrella_daemon/network/device_handlers.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::network::device_handlers {

namespace {

auto log() { return kestrella_logging::logger("kestrella_daemon::network::device_handlers"); }

namespace status = coreaudio_utils::devices::status;
using kestrella_core::audio::BitDepth;

// Converting a double outside the target's range to an integer is undefined in C++, so the limits
// are handled before the cast. NaN needs its own test because comparisons with it are false. The
// cast drops the fraction: 44100.9 becomes 44100, and infinity becomes the 32-bit maximum.
std::uint32_t clamp_rate(double rate) {
  if (std::isnan(rate) || rate <= 0.0) return 0;
  if (rate >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(rate);
}

// Empty when the UID resolves to no device, the property cannot be read, or the device reports 0
// frames. The caller treats the three alike and uses the default.
std::optional<std::uint32_t> read_buffer_size(std::string_view uid) {
  const auto id = coreaudio_utils::devices::properties::get_device_id_by_uid(uid);
  if (!id) return std::nullopt;
  const auto frames = coreaudio_utils::audio_object::get_property<std::uint32_t>(
      *id, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain);
  if (!frames) return std::nullopt;
  if (*frames == 0) {
    log()->debug("Device {} has invalid buffer size: 0", uid);
    return std::nullopt;
  }
  log()->debug("Device {} buffer size: {} frames", uid, *frames);
  return *frames;
}

}  // namespace

// 32 bits is the one width where both kinds give a depth: float stays Float32, integer becomes
// Int24. Any other float width gives nothing, so (16, true) is empty while (16, false) is Int16.
std::optional<BitDepth> bit_depth_for_stream(std::uint32_t bits, bool is_float) {
  if (bits == 32) return is_float ? BitDepth::Float32 : BitDepth::Int24;
  if (is_float) return std::nullopt;
  if (bits == 24) return BitDepth::Int24;
  if (bits == 16) return BitDepth::Int16;
  return std::nullopt;
}

// Never fails towards the caller: problems are logged and covered by defaults.
AudioFormat query_device_format(std::string_view uid) {
  const AudioFormat defaults{};
  if (!status::is_device_alive(uid)) {
    log()->warn("Device {} not alive, using default audio format", uid);
    return defaults;
  }
  AudioFormat format;

  if (const auto rate = status::get_device_sample_rate(uid)) {
    format.sample_rate = clamp_rate(*rate);
  } else {
    log()->warn("Failed to get sample rate for {}, using default", uid);
    format.sample_rate = defaults.sample_rate;
  }

  if (const auto frames = read_buffer_size(uid)) {
    format.buffer_size = *frames;
    // Both limits are themselves valid sizes. The reported value is kept in frames for the log
    // line, while the format gets the default.
    if (*frames < AudioFormat::MIN_BUFFER_SIZE || *frames > AudioFormat::MAX_BUFFER_SIZE) {
      log()->warn("Output device {} reported out-of-range buffer size {} (valid: {}-{}), using default {}", uid,
                  *frames, AudioFormat::MIN_BUFFER_SIZE, AudioFormat::MAX_BUFFER_SIZE, defaults.buffer_size);
      format.buffer_size = defaults.buffer_size;
    }
  } else {
    log()->warn("Failed to get buffer size for {}, using default", uid);
    format.buffer_size = defaults.buffer_size;
  }

  const auto id = coreaudio_utils::devices::properties::get_device_id_by_uid(uid);
  const auto stream = id ? status::get_stream_format_by_id(*id) : std::nullopt;
  if (stream) {
    const std::uint32_t bits = stream->mBitsPerChannel;
    const bool is_float = (stream->mFormatFlags & kAudioFormatFlagIsFloat) != 0;
    log()->debug("Device {} stream format: {} bits (float={})", uid, bits, is_float);
    if (const auto depth = bit_depth_for_stream(bits, is_float)) {
      format.bit_depth = *depth;
    } else {
      log()->warn("Unsupported bit depth for {}: bits={}, is_float={}, using default", uid, bits, is_float);
      format.bit_depth = defaults.bit_depth;
    }
  } else {
    log()->warn("Failed to get bit depth for {}, using default", uid);
    format.bit_depth = defaults.bit_depth;
  }

  if (const auto channels = status::get_device_channel_count(uid)) {
    format.channels = *channels;
  } else {
    log()->warn("Failed to get channel count for {}, using default", uid);
    format.channels = defaults.channels;
  }

  // Without this second check, a device unplugged midway would yield a mix of real values and
  // defaults.
  if (!status::is_device_alive(uid)) {
    log()->warn("Device {} disconnected during format query, using default audio format", uid);
    return defaults;
  }
  return format;
}

}  // namespace kestrella_daemon::network::device_handlers

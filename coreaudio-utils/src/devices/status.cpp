/*
 * Answers questions about one output device, such as whether it is alive, ready to play or really
 * connected, and which rates, channels and sample format it has. Functions that take a UID resolve
 * it to an id on every call, so a device that was unplugged and came back under a new id is still
 * found. Failed queries are folded into false or nullopt and the reason, where kept, goes to the
 * debug log. Readiness builds on the alive check, and the Bluetooth connection checks build on
 * readiness plus the measured sample rate.
 */
#include "coreaudio_utils/devices/status.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "../timing.hpp"
#include "coreaudio_utils/audio_object.hpp"
#include "coreaudio_utils/devices/properties.hpp"
#include "kestrella_logging/logger.hpp"

namespace coreaudio_utils::devices::status {
namespace {

using audio_object::address;
using properties::get_device_id_by_uid;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = kestrella_logging::logger("coreaudio_utils::devices::status");
  return logger;
}

// Rounds half away from zero and saturates into u32.
std::uint32_t round_rate(double value) {
  const double rounded = std::round(value);
  // The negated comparison is true for NaN as well, whereas rounded <= 0 would let NaN through to
  // the cast.
  if (!(rounded > 0)) return 0;  // also NaN
  // Converting a double beyond the range of the target type is undefined, so the upper limit is
  // tested before the cast. In range, 44099.6 gives 44100.
  if (rounded >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(rounded);
}

}  // namespace

// False covers three cases: no device has this UID, the query failed, or the system reports it as
// dead.
bool is_device_alive(std::string_view uid) {
  const auto id = get_device_id_by_uid(uid);
  if (!id) {
    log()->debug("Device not found for UID: {}", uid);
    return false;
  }
  const auto alive = audio_object::get_property<UInt32>(*id, address(kAudioDevicePropertyDeviceIsAlive));
  if (!alive) {
    log()->debug("Failed to query device alive status for {}: {}", uid, alive.error());
    return false;
  }
  return *alive != 0;
}

// Classic Bluetooth and Low Energy have separate transport types, so both are tested. An
// unreadable type counts as not Bluetooth.
bool is_bluetooth_by_id(AudioObjectID device) {
  const auto transport = audio_object::get_property<UInt32>(device, address(kAudioDevicePropertyTransportType));
  return transport &&
         (*transport == kAudioDeviceTransportTypeBluetooth || *transport == kAudioDeviceTransportTypeBluetoothLE);
}

bool is_bluetooth_device(std::string_view uid) {
  const auto id = get_device_id_by_uid(uid);
  return id && is_bluetooth_by_id(*id);
}

// Checks readiness at least once, even with a timeout of 0. The deadline is tested only after a
// failed check, so the wait can overrun it: with a timeout of 100 and a poll of 40, checks fall at
// about 0, 40, 80 and 120 ms, and the last one gives up.
bool wait_for_device_ready(std::string_view uid, std::uint64_t timeout_ms, std::uint64_t poll_ms) {
  const auto start = timing::now();
  const auto elapsed_ms = [&] {
    // The clock can be replaced and might step back. Without the floor at 0, a negative difference
    // would turn into a huge unsigned value and end the wait at once.
    return std::uint64_t(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(timing::now() - start).count()));
  };
  while (!is_device_ready_for_output(uid)) {
    if (elapsed_ms() >= timeout_ms) {
      log()->debug("Device {} not ready after {}ms timeout", uid, timeout_ms);
      return false;
    }
    timing::sleep_for(std::chrono::milliseconds(poll_ms));
  }
  if (const auto waited = elapsed_ms(); waited >= 1) log()->debug("Device {} became ready after {}ms", uid, waited);
  return true;
}

// Runs its checks in order and stops at the first that fails: the device exists, is alive, and has
// at least one output buffer. Bluetooth devices must also report a usable stream format.
bool is_device_ready_for_output(std::string_view uid) {
  const auto id = get_device_id_by_uid(uid);
  if (!id) {
    log()->debug("Device not found for UID: {}", uid);
    return false;
  }
  // This resolves the UID a second time, so a device that vanished since the lookup above is
  // caught here too.
  if (!is_device_alive(uid)) {
    log()->debug("Device {} is not alive", uid);
    return false;
  }
  const auto config = audio_object::get_property_bytes(
      *id, address(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput));
  if (!config) {
    log()->debug("Failed to get stream config for {}: {}", uid, config.error());
    return false;
  }
  // Only the leading buffer count is read, so 4 bytes are enough. The channels inside the buffers
  // are not looked at here.
  if (config->size() < 4) {
    log()->debug("Device {} has no output streams (size={})", uid, config->size());
    return false;
  }
  std::uint32_t buffers = 0;
  std::memcpy(&buffers, config->data(), sizeof buffers);
  if (buffers == 0) {
    log()->debug("Device {} has 0 output buffers configured", uid);
    return false;
  }
  if (is_bluetooth_by_id(*id)) {
    const auto format = get_stream_format_by_id(*id);
    if (!format) {
      log()->debug("Bluetooth device {} stream format query failed", uid);
      return false;
    }
    // Written as a negation so that a NaN rate is rejected along with zero and negative ones.
    if (!(format->mSampleRate > 0) || format->mChannelsPerFrame == 0) {
      log()->debug("Bluetooth device {} has invalid format: rate={}, channels={}", uid, format->mSampleRate,
                   format->mChannelsPerFrame);
      return false;
    }
    log()->debug("Bluetooth device {} format verified: {}Hz, {} channels", uid, format->mSampleRate,
                 format->mChannelsPerFrame);
  }
  log()->debug("Device {} is ready: alive=true, output_buffers={}", uid, buffers);
  return true;
}

// Returns the measured rate unchanged, zero included, because is_bluetooth_connection_active tells
// a zero rate from an unavailable one.
std::optional<double> get_actual_sample_rate(std::string_view uid) {
  const auto id = get_device_id_by_uid(uid);
  if (!id) return std::nullopt;
  const auto rate = audio_object::get_property<Float64>(*id, address(kAudioDevicePropertyActualSampleRate));
  if (!rate) return std::nullopt;
  return *rate;
}

std::optional<std::uint32_t> get_device_buffer_size(std::string_view uid) {
  const auto id = get_device_id_by_uid(uid);
  if (!id) return std::nullopt;
  const auto frames = audio_object::get_property<UInt32>(*id, address(kAudioDevicePropertyBufferFrameSize));
  if (!frames) return std::nullopt;
  // Zero is turned into nullopt, so a caller that gets a value can divide by it.
  if (*frames == 0) {
    log()->debug("Device {} has invalid buffer size: 0", uid);
    return std::nullopt;
  }
  log()->debug("Device {} buffer size: {} frames", uid, *frames);
  return *frames;
}

// Reads the output scope and passes the format on unchecked; callers test the rate or channel
// count themselves.
std::optional<AudioStreamBasicDescription> get_stream_format_by_id(AudioObjectID device) {
  const auto format = audio_object::get_property<AudioStreamBasicDescription>(
      device, address(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput));
  if (!format) return std::nullopt;
  return *format;
}

std::optional<double> get_device_sample_rate(std::string_view uid) {
  const auto id = get_device_id_by_uid(uid);
  if (!id) return std::nullopt;
  const auto format = get_stream_format_by_id(*id);
  if (!format) return std::nullopt;
  if (!(format->mSampleRate > 0)) {
    log()->debug("Device {} has invalid sample rate: {}", uid, format->mSampleRate);
    return std::nullopt;
  }
  log()->debug("Device {} sample rate: {} Hz", uid, format->mSampleRate);
  return format->mSampleRate;
}

// Does the same as get_device_sample_rate without the UID search, for callers that already hold an
// id, such as the sample rate listener in the format monitor.
std::optional<double> get_device_sample_rate_by_id(AudioObjectID device) {
  const auto format = get_stream_format_by_id(device);
  if (!format) return std::nullopt;
  if (!(format->mSampleRate > 0)) {
    log()->debug("Device {} has invalid sample rate: {}", device, format->mSampleRate);
    return std::nullopt;
  }
  return format->mSampleRate;
}

std::optional<std::uint32_t> get_device_channel_count(std::string_view uid) {
  const auto id = get_device_id_by_uid(uid);
  if (!id) return std::nullopt;
  const auto config = audio_object::get_property_bytes(
      *id, address(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput));
  if (!config) return std::nullopt;
  // Channels are summed over all buffers, so one interleaved stereo buffer and two mono buffers
  // both give 2.
  const std::uint32_t channels = properties::count_channels_in_buffer_list(*config);
  if (channels == 0) {
    log()->debug("Device {} has 0 output channels", uid);
    return std::nullopt;
  }
  log()->debug("Device {} channel count: {}", uid, channels);
  return channels;
}

// The pair holds bits per channel and whether samples are floating point. Both are needed, since
// 32 bits can mean either integer or float samples.
std::optional<std::pair<std::uint32_t, bool>> get_device_stream_format(std::string_view uid) {
  const auto id = get_device_id_by_uid(uid);
  if (!id) return std::nullopt;
  const auto format = get_stream_format_by_id(*id);
  if (!format) return std::nullopt;
  const bool is_float = (format->mFormatFlags & kAudioFormatFlagIsFloat) != 0;
  log()->debug("Device {} stream format: {} bits (float={})", uid, format->mBitsPerChannel, is_float);
  return std::pair{format->mBitsPerChannel, is_float};
}

// True means that nothing speaks against the connection, so devices that aren't Bluetooth and
// unknown UIDs also give true. For Bluetooth, the device must be ready and have a measured rate
// above zero.
bool is_bluetooth_connection_active(std::string_view uid) {
  const auto id = get_device_id_by_uid(uid);
  if (!id || !is_bluetooth_by_id(*id)) return true;
  if (!is_device_ready_for_output(uid)) return false;
  const auto rate = get_actual_sample_rate(uid);
  if (!rate) {
    log()->debug("Bluetooth device {} actual sample rate unavailable - assuming inactive", uid);
    return false;
  }
  // A device can pass the readiness checks with a valid format while no audio link is running; the
  // measured rate is what separates the two cases here.
  if (*rate > 0) {
    log()->debug("Bluetooth device {} has active connection (actual rate: {} Hz)", uid, *rate);
    return true;
  }
  log()->debug("Bluetooth device {} has phantom availability (actual rate: {} Hz)", uid, *rate);
  return false;
}

// This isn't the plain opposite of is_bluetooth_connection_active: unknown, non-Bluetooth and dead
// devices give false here. A Bluetooth device that is alive but fails a later readiness check does
// count as phantom.
bool is_bluetooth_phantom_available(std::string_view uid) {
  const auto id = get_device_id_by_uid(uid);
  if (!id || !is_bluetooth_by_id(*id)) return false;
  return is_device_alive(uid) && !is_bluetooth_connection_active(uid);
}

std::optional<std::vector<std::uint32_t>> get_device_available_sample_rates(std::string_view uid) {
  const auto id = get_device_id_by_uid(uid);
  if (!id) return std::nullopt;
  const auto bytes = audio_object::get_property_bytes(*id, address(kAudioDevicePropertyAvailableNominalSampleRates));
  if (!bytes) return std::nullopt;
  if (bytes->empty()) {
    log()->debug("Device {} has no available sample rates", uid);
    return std::nullopt;
  }
  if (bytes->size() < sizeof(AudioValueRange)) return std::nullopt;
  std::vector<std::uint32_t> rates;
  // Each entry is a pair of doubles, 16 bytes. Leftover bytes too short for a full entry are
  // ignored, so 40 bytes yield two entries.
  for (std::size_t offset = 0; offset + sizeof(AudioValueRange) <= bytes->size(); offset += sizeof(AudioValueRange)) {
    AudioValueRange range{};
    std::memcpy(&range, bytes->data() + offset, sizeof range);
    // Equal ends describe a single fixed rate, which is kept even if it isn't in the standard
    // table. The tolerance absorbs small fractional differences between the ends.
    if (std::fabs(range.mMinimum - range.mMaximum) < 0.5) {
      rates.push_back(round_rate(range.mMinimum));
      continue;
    }
    // A true range can't be listed in full, so it is represented by the standard rates inside it,
    // both ends included. If none fits, the result may be an empty list, which differs from the
    // nullopt of a failed query.
    for (const std::uint32_t rate : STANDARD_SAMPLE_RATES) {
      if (range.mMinimum <= rate && rate <= range.mMaximum) rates.push_back(rate);
    }
  }
  // std::unique only removes neighbouring duplicates, so sorting must come first. Overlapping
  // ranges that gave 48000, 44100, 48000 end as 44100, 48000.
  std::sort(rates.begin(), rates.end());
  rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
  log()->debug("Device {} available sample rates: {}", uid, rates);
  return rates;
}

}  // namespace coreaudio_utils::devices::status

/*
 * Reads and writes volume, mute, sample rate and the default output device through audio object
 * properties. Functions that take a UID to act on first resolve it with require_device_id and pass
 * its error on. Volume and mute start at the master element; their setters then go through the
 * output channels, counted from the stream configuration, and volume falls back last to the
 * virtual main volume. The retrying setter repeats the plain default-device setter with growing
 * pauses and keeps only the latest error.
 */
#include "coreaudio_utils/devices/control.hpp"

#include <algorithm>
#include <cstdint>

#include "../timing.hpp"
#include "coreaudio_utils/audio_object.hpp"
#include "coreaudio_utils/devices/properties.hpp"
#include "kestrella_logging/logger.hpp"

namespace coreaudio_utils::devices::control {
namespace {

using audio_object::address;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = kestrella_logging::logger("coreaudio_utils::devices::control");
  return logger;
}

// Element 0 is the master element; the channels are numbered from 1.
constexpr AudioObjectPropertyAddress output(AudioObjectPropertySelector selector, UInt32 element = 0) {
  return address(selector, kAudioObjectPropertyScopeOutput, element);
}

// The size sent is that of T, so T must be exactly the property's type: 4 bytes for a UInt32 or
// Float32, 8 for a Float64. Callers therefore put the value into a variable of that type first.
// Returns the raw status, 0 meaning success.
template <typename T>
OSStatus write(AudioObjectID object, const AudioObjectPropertyAddress& where, const T& value) {
  return AudioObjectSetPropertyData(object, &where, 0, nullptr, sizeof value, &value);
}

}  // namespace

std::expected<bool, DeviceError> get_device_mute(AudioObjectID device) {
  const auto value = audio_object::get_property<UInt32>(device, output(kAudioDevicePropertyMute));
  if (!value) return std::unexpected(value.error());
  return *value != 0;
}

std::expected<bool, DeviceError> get_device_mute_by_uid(std::string_view uid) {
  const auto id = properties::require_device_id(uid);
  if (!id) return std::unexpected(id.error());
  return get_device_mute(*id);
}

std::expected<void, DeviceError> set_device_mute(AudioObjectID device, bool mute) {
  const UInt32 value = mute ? 1 : 0;
  if (write(device, output(kAudioDevicePropertyMute), value) == 0) {
    log()->debug("Set device {} master mute to {}", device, mute);
    return {};
  }
  const std::uint32_t channels = get_output_channel_count(device);
  // A count of 0 also stands for an unreadable stream configuration. Without this exit the trace
  // line would announce a fallback that has no channels to try.
  if (channels == 0)
    return std::unexpected(DeviceError::property_set(kAudioDevicePropertyMute, kAudioHardwareUnknownPropertyError));
  log()->trace("Device {} doesn't support master mute, trying {} individual channels", device, channels);
  std::uint32_t successes = 0;
  // The bound is inclusive because channel elements start at 1: a count of 2 writes elements 1 and
  // 2. A channel that refuses does not stop the loop.
  for (std::uint32_t channel = 1; channel <= channels; ++channel) {
    if (write(device, output(kAudioDevicePropertyMute, channel), value) == 0) {
      ++successes;
    } else {
      log()->trace("Failed to set mute on device {} channel {}", device, channel);
    }
  }
  // One accepted write out of two is a success; none is an error. The statuses of the single
  // writes are dropped in favour of the fixed code.
  if (successes == 0) {
    return std::unexpected(DeviceError::property_set(kAudioDevicePropertyMute, kAudioHardwareUnknownPropertyError));
  }
  log()->debug("Set device {} mute to {} on {}/{} channels", device, mute, successes, channels);
  return {};
}

std::expected<void, DeviceError> set_device_mute_by_uid(std::string_view uid, bool mute) {
  const auto id = properties::require_device_id(uid);
  if (!id) return std::unexpected(id.error());
  return set_device_mute(*id, mute);
}

// Each step runs only when the one before it failed, and the errors of the earlier steps are
// dropped. Channel 1 stands in for the whole device, so different levels on other channels do not
// show.
std::expected<float, DeviceError> get_device_volume(AudioObjectID device) {
  if (const auto master = audio_object::get_property<Float32>(device, output(kAudioDevicePropertyVolumeScalar))) {
    return *master;
  }
  if (const auto channel = audio_object::get_property<Float32>(device, output(kAudioDevicePropertyVolumeScalar, 1))) {
    log()->trace("Device {} read volume {:.2f} from channel 1 (no master volume)", device, *channel);
    return *channel;
  }
  const auto where = output(kAudioHardwareServiceDeviceProperty_VirtualMainVolume);
  Float32 value = 0;
  UInt32 size = sizeof value;
  // The virtual main volume belongs to the hardware service, so it is read with that service's own
  // call and not through get_property.
  if (AudioHardwareServiceGetPropertyData(device, &where, 0, nullptr, &size, &value) == 0) {
    log()->trace("Device {} read volume {:.2f} via VirtualMainVolume (Bluetooth device)", device, value);
    return value;
  }
  return std::unexpected(
      DeviceError::property_query(kAudioDevicePropertyVolumeScalar, kAudioHardwareUnknownPropertyError));
}

std::expected<float, DeviceError> get_device_volume_by_uid(std::string_view uid) {
  const auto id = properties::require_device_id(uid);
  if (!id) return std::unexpected(id.error());
  return get_device_volume(*id);
}

std::expected<void, DeviceError> set_device_volume(AudioObjectID device, float volume) {
  // A request of 1.4 is written as 1.0 and one of -0.2 as 0.0. The log lines show this clamped
  // value, not the requested one.
  const Float32 value = std::clamp(volume, 0.0f, 1.0f);
  if (write(device, output(kAudioDevicePropertyVolumeScalar), value) == 0) {
    log()->debug("Set device {} master volume to {:.2f}", device, value);
    return {};
  }
  const std::uint32_t channels = get_output_channel_count(device);
  // Unlike in set_device_mute, having no channels is not yet a failure here, since the virtual
  // main volume is still to be tried.
  if (channels > 0) {
    log()->trace("Device {} doesn't support master volume, trying {} individual channels", device, channels);
    std::uint32_t successes = 0;
    for (std::uint32_t channel = 1; channel <= channels; ++channel) {
      if (write(device, output(kAudioDevicePropertyVolumeScalar, channel), value) == 0) ++successes;
    }
    // Partial success ends the search: with 1 of 2 channels written the virtual main volume is
    // left alone, and the channel that refused keeps its level.
    if (successes > 0) {
      log()->debug("Set device {} volume to {:.2f} on {}/{} channels", device, value, successes, channels);
      return {};
    }
  }
  const auto where = output(kAudioHardwareServiceDeviceProperty_VirtualMainVolume);
  if (AudioHardwareServiceSetPropertyData(device, &where, 0, nullptr, sizeof value, &value) == 0) {
    log()->debug("Set device {} volume to {:.2f} via VirtualMainVolume (Bluetooth device)", device, value);
    return {};
  }
  return std::unexpected(
      DeviceError::property_set(kAudioDevicePropertyVolumeScalar, kAudioHardwareUnknownPropertyError));
}

std::expected<void, DeviceError> set_device_volume_by_uid(std::string_view uid, float volume) {
  const auto id = properties::require_device_id(uid);
  if (!id) return std::unexpected(id.error());
  return set_device_volume(*id, volume);
}

std::expected<void, DeviceError> set_device_sample_rate(std::string_view uid, double rate) {
  const auto id = properties::require_device_id(uid);
  if (!id) return std::unexpected(id.error());
  const Float64 value = rate;
  // The rate is addressed without the output scope used for volume and mute. The error keeps the
  // status of the write itself, as no fallback follows that could replace it.
  if (const OSStatus status = write(*id, address(kAudioDevicePropertyNominalSampleRate), value); status != 0) {
    return std::unexpected(DeviceError::property_set(kAudioDevicePropertyNominalSampleRate, status));
  }
  log()->debug("Set device {} sample rate to {} Hz", uid, rate);
  return {};
}

// A failed read becomes 0, so the volume and mute setters treat an unreadable configuration like a
// device without output channels.
std::uint32_t get_output_channel_count(AudioObjectID device) {
  const auto bytes = audio_object::get_property_bytes(device, output(kAudioDevicePropertyStreamConfiguration));
  return bytes ? properties::count_channels_in_buffer_list(*bytes) : 0;
}

// Takes two reads, first the default device's id and then that device's UID. Only a failure of the
// first is logged here.
std::optional<std::string> get_default_output_device_uid() {
  const auto id = audio_object::get_property<AudioObjectID>(kAudioObjectSystemObject,
                                                            address(kAudioHardwarePropertyDefaultOutputDevice));
  if (!id) {
    log()->warn("Failed to get default output device: {}", id.error());
    return std::nullopt;
  }
  return properties::get_device_uid_from_id(*id);
}

std::expected<void, DeviceError> set_default_output_device_uid(std::string_view uid) {
  const auto id = properties::require_device_id(uid);
  if (!id) return std::unexpected(id.error());
  const AudioObjectID value = *id;
  const auto where = address(kAudioHardwarePropertyDefaultOutputDevice);
  if (const OSStatus status = write(kAudioObjectSystemObject, where, value); status != 0) {
    return std::unexpected(DeviceError::property_set(kAudioHardwarePropertyDefaultOutputDevice, status));
  }
  log()->debug("Set default output device to: {} ({})", uid, value);
  return {};
}

// With 3 attempts and an initial delay of 100 the order is try, wait 100 ms, try, wait 200 ms,
// try, and the third error is returned. Success returns at once. An initial delay of 0 stays 0
// when doubled, so the tries then follow each other without a growing pause.
std::expected<void, DeviceError> set_default_output_device_uid_with_retry(std::string_view uid, std::uint32_t attempts,
                                                                          std::uint64_t initial_delay_ms) {
  std::uint64_t delay = initial_delay_ms;
  std::optional<DeviceError> last_error;
  for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    auto result = set_default_output_device_uid(uid);
    if (result) {
      if (attempt > 1) log()->debug("Successfully set default device '{}' on attempt {}", uid, attempt);
      return {};
    }
    last_error = std::move(result.error());
    if (attempt < attempts) {
      log()->debug("Attempt {}/{} to set default device '{}' failed. Retrying in {}ms...", attempt, attempts, uid,
                   delay);
      // The delay is unsigned but a milliseconds count is signed, so it is capped to keep a huge
      // value from turning negative.
      timing::sleep_for(std::chrono::milliseconds(std::min<std::uint64_t>(delay, INT64_MAX)));
      // Doubling sticks at the maximum once it would overflow; wrapping round would suddenly make
      // the waits short again.
      delay = delay > UINT64_MAX / 2 ? UINT64_MAX : delay * 2;
    }
  }
  // Empty only when attempts is 0 and the loop body never ran, because each failed try stores its
  // error.
  if (last_error) return std::unexpected(std::move(*last_error));
  return std::unexpected(DeviceError::not_found(std::string(uid)));
}

}  // namespace coreaudio_utils::devices::control

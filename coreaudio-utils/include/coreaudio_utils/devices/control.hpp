#pragma once
// Reading and changing real output devices: master volume and mute (with
// fallbacks for devices without a master control), the nominal sample rate,
// and the system's default output device, with a retrying setter.
// Synchronous and stateless; the retrying setter blocks while it waits.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "coreaudio_utils/error.hpp"
#include "platform/core_audio_types.h"

namespace coreaudio_utils::devices::control {

// The master mute element only; no per-channel fallback for reading.
std::expected<bool, DeviceError> get_device_mute(AudioObjectID device);
std::expected<bool, DeviceError> get_device_mute_by_uid(std::string_view uid);
// The master element, else every output channel (some taking it is enough);
// PropertySet { 'mute', 'who?' } when none took it.
std::expected<void, DeviceError> set_device_mute(AudioObjectID device, bool mute);
std::expected<void, DeviceError> set_device_mute_by_uid(std::string_view uid, bool mute);

// Master volume, else channel 1, else the virtual main volume;
// PropertyQuery { 'volm', 'who?' } when none can be read.
std::expected<float, DeviceError> get_device_volume(AudioObjectID device);
std::expected<float, DeviceError> get_device_volume_by_uid(std::string_view uid);
// Clamped to 0.0-1.0, then the master element, else every output channel,
// else the virtual main volume; PropertySet { 'volm', 'who?' } when none took it.
std::expected<void, DeviceError> set_device_volume(AudioObjectID device, float volume);
std::expected<void, DeviceError> set_device_volume_by_uid(std::string_view uid, float volume);

// Writes 'nsrt'; does not wait for the device to adopt the rate.
std::expected<void, DeviceError> set_device_sample_rate(std::string_view uid, double rate);

// The channel total of the output stream configuration; 0 when unreadable.
std::uint32_t get_output_channel_count(AudioObjectID device);

// None when the default device or its UID cannot be read.
std::optional<std::string> get_default_output_device_uid();
std::expected<void, DeviceError> set_default_output_device_uid(std::string_view uid);
// Up to `attempts` tries (each looking the UID up again), sleeping
// initial_delay_ms, then twice that, ... between them (none after the last).
// Returns the last error; NotFound with the UID when attempts is 0.
std::expected<void, DeviceError> set_default_output_device_uid_with_retry(std::string_view uid, std::uint32_t attempts,
                                                                          std::uint64_t initial_delay_ms);

}  // namespace coreaudio_utils::devices::control

#pragma once
// Device ids and lookup by UID. Stateless; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coreaudio_utils/error.hpp"
#include "platform/core_audio_types.h"

namespace coreaudio_utils::devices::properties {

// The system object's device list ('dev#'); an empty list when it has none.
std::expected<std::vector<AudioObjectID>, DeviceError> get_all_device_ids();

// The first device (in list order) whose UID equals `uid` byte for byte;
// none when the list cannot be read or no device matches.
std::optional<AudioObjectID> get_device_id_by_uid(std::string_view uid);

// As get_device_id_by_uid, or NotFound carrying the UID.
std::expected<AudioObjectID, DeviceError> require_device_id(std::string_view uid);

// NotFound, or the error of the name read.
std::expected<std::string, DeviceError> get_device_name_by_uid(std::string_view uid);

std::optional<std::string> get_device_uid_from_id(AudioObjectID device);

// The channel total of an AudioBufferList's bytes: its buffer count at
// offset 0, 16-byte buffers from offset 8 whose first u32 is the channel
// count; stops at the first buffer whose count lies beyond the bytes.
std::uint32_t count_channels_in_buffer_list(std::span<const std::uint8_t> bytes);

}  // namespace coreaudio_utils::devices::properties

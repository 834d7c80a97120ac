/*
 * Lists the system's audio devices and translates between UIDs and the numeric ids that CoreAudio
 * calls take. A UID lookup fetches the id list afresh and asks one device after another until a
 * UID matches, so its cost grows with the number of devices and nothing is cached between calls.
 */
#include "coreaudio_utils/devices/properties.hpp"

#include <cstring>

#include "coreaudio_utils/audio_object.hpp"
#include "kestrella_logging/logger.hpp"

namespace coreaudio_utils::devices::properties {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = kestrella_logging::logger("coreaudio_utils::devices::properties");
  return logger;
}

// Copies instead of casting the pointer because the bytes may not be aligned for a u32. The caller
// must have checked that offset + 4 lies within the span.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

}  // namespace

std::expected<std::vector<AudioObjectID>, DeviceError> get_all_device_ids() {
  const auto where = audio_object::address(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  OSStatus status = AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &where, 0, nullptr, &size);
  if (status != 0) return std::unexpected(DeviceError::property_query(where.mSelector, status));
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID), 0);
  if (ids.empty()) return ids;
  // On input this is the capacity of the vector in bytes, which keeps the system from writing past
  // it if devices were added since the size query.
  UInt32 read = UInt32(ids.size() * sizeof(AudioObjectID));
  status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, &read, ids.data());
  if (status != 0) return std::unexpected(DeviceError::property_query(where.mSelector, status));
  return ids;
}

std::optional<AudioObjectID> get_device_id_by_uid(std::string_view uid) {
  auto ids = get_all_device_ids();
  if (!ids) {
    log()->warn("Failed to get device IDs: {}", ids.error());
    return std::nullopt;
  }
  for (const AudioObjectID id : *ids) {
    auto device_uid = get_device_uid_from_id(id);
    // A device whose UID can't be read counts as no match, and the search goes on.
    if (device_uid && *device_uid == uid) {
      log()->debug("Found device ID {} for UID {}", id, uid);
      return id;
    }
  }
  log()->debug("No device found for UID: {}", uid);
  return std::nullopt;
}

std::expected<AudioObjectID, DeviceError> require_device_id(std::string_view uid) {
  // A failed id listing also arrives here as nullopt, so it too is reported as not_found; its
  // cause appears only in the log.
  if (auto id = get_device_id_by_uid(uid)) return *id;
  return std::unexpected(DeviceError::not_found(std::string(uid)));
}

std::expected<std::string, DeviceError> get_device_name_by_uid(std::string_view uid) {
  auto id = require_device_id(uid);
  if (!id) return std::unexpected(id.error());
  return audio_object::get_property_string(*id, audio_object::address(kAudioObjectPropertyName));
}

std::optional<std::string> get_device_uid_from_id(AudioObjectID device) {
  auto uid = audio_object::get_property_string(device, audio_object::address(kAudioDevicePropertyDeviceUID));
  if (!uid) return std::nullopt;
  return std::move(*uid);
}

std::uint32_t count_channels_in_buffer_list(std::span<const std::uint8_t> bytes) {
  // An AudioBufferList starts with a 4-byte buffer count and 4 bytes of padding, followed by
  // 16-byte buffers that each begin with their channel count. Two buffers of 2 and 1 channels are
  // read at offsets 8 and 24 and give 3.
  if (bytes.size() < 8) return 0;
  const std::uint32_t buffers = read_u32(bytes, 0);
  std::uint32_t total = 0;
  // The index is 64 bits wide so that 16 * i can't wrap for a huge count; the bounds check then
  // ends the loop at the end of the data.
  for (std::uint64_t i = 0; i < buffers; ++i) {
    const std::uint64_t offset = 8 + 16 * i;
    if (offset + 4 > bytes.size()) break;
    total += read_u32(bytes, std::size_t(offset));  // wraps, as the sum of u32 counts does
  }
  return total;
}

}  // namespace coreaudio_utils::devices::properties

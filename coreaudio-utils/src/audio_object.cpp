/*
 * Reads the raw bytes and the strings of audio object properties, turning a failed read into a
 * PropertyQuery error that carries the selector.
 */
#include "coreaudio_utils/audio_object.hpp"

#include "coreaudio_utils/cfstring.hpp"

namespace coreaudio_utils::audio_object {

// Asks for the size first, then fetches into a buffer of that many bytes: a list of three UInt32
// ids gives 12 bytes. Size 0 counts as success with an empty vector, and the second call is
// skipped.
std::expected<std::vector<std::uint8_t>, DeviceError> get_property_bytes(AudioObjectID object,
                                                                         const AudioObjectPropertyAddress& address) {
  UInt32 size = 0;
  OSStatus status = AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size);
  if (status != 0) return std::unexpected(DeviceError::property_query(address.mSelector, status));
  if (size == 0) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> bytes(size, 0);
  UInt32 read = size;
  status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &read, bytes.data());
  if (status != 0) return std::unexpected(DeviceError::property_query(address.mSelector, status));
  return bytes;
}

std::expected<std::string, DeviceError> get_property_string(AudioObjectID object,
                                                            const AudioObjectPropertyAddress& address) {
  CFStringRef string = nullptr;
  UInt32 size = sizeof string;
  const OSStatus status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &string);
  if (status != 0) {
    // A misbehaving backend might hand a string back with a failure.
    if (string != nullptr) CFRelease(string);
    return std::unexpected(DeviceError::property_query(address.mSelector, status));
  }
  // A successful status without a string is still an error, recorded with status 0.
  if (string == nullptr) return std::unexpected(DeviceError::property_query(address.mSelector, 0));
  // cfstring_to_string releases the reference on success and on failure, so releasing it here too
  // would free it twice.
  auto text = cfstring::cfstring_to_string(string);
  if (!text) return std::unexpected(DeviceError::cfstring_conversion(std::move(text.error())));
  return std::move(*text);
}

}  // namespace coreaudio_utils::audio_object

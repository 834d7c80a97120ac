#pragma once
// Typed, fallible reads of audio-object properties. Stateless; any thread.

#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <type_traits>
#include <vector>

#include "coreaudio_utils/error.hpp"
#include "platform/audio_object.h"

namespace coreaudio_utils::audio_object {

constexpr AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                             AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                                             AudioObjectPropertyElement element = kAudioObjectPropertyElementMain) {
  return {selector, scope, element};
}

// A plain fixed-size value (u32, f32, f64, AudioStreamBasicDescription ...):
// starts zeroed, read with the size of T. A non-zero status gives
// PropertyQuery with the address's selector and that status.
template <typename T>
requires std::is_trivially_copyable_v<T> std::expected<T, DeviceError> get_property(
    AudioObjectID object, const AudioObjectPropertyAddress& address) {
  T value;
  std::memset(static_cast<void*>(&value), 0, sizeof value);
  UInt32 size = sizeof value;
  const OSStatus status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value);
  if (status != 0) return std::unexpected(DeviceError::property_query(address.mSelector, status));
  return value;
}

// The same read with the address spelled out.
template <typename T>
requires std::is_trivially_copyable_v<T> std::expected<T, DeviceError> get_property(
    AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
    AudioObjectPropertyElement element) {
  return get_property<T>(object, address(selector, scope, element));
}

// A variable-size value: the announced size, zero-filled, then read. A size
// of 0 gives an empty vector without a read. The vector keeps the announced
// size even when the read reports fewer bytes.
std::expected<std::vector<std::uint8_t>, DeviceError> get_property_bytes(AudioObjectID object,
                                                                         const AudioObjectPropertyAddress& address);

// A CFString-valued property as an owned string. A null reference with
// status 0 gives PropertyQuery with status 0; a conversion failure gives
// CFStringConversion.
std::expected<std::string, DeviceError> get_property_string(AudioObjectID object,
                                                            const AudioObjectPropertyAddress& address);

}  // namespace coreaudio_utils::audio_object

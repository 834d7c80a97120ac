#pragma once
// The plug-in's object tree and its properties: which properties each object
// has, their sizes and values, and the nine that can be changed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "kestrella_core/audio.hpp"
#include "kestrella_driver_protocol/messages.hpp"
#include "platform/audio_server_plugin.h"

namespace kestrella_driver::plugin::properties {

inline constexpr std::uint32_t SUPPORTED_RATES[] = {44100, 48000, 88200, 96000, 192000};
inline constexpr std::uint32_t MIN_BUFFER_FRAMES = 32;
inline constexpr std::uint32_t MAX_BUFFER_FRAMES = 4096;
inline constexpr double MIN_DECIBELS = -96.0;
inline constexpr double MAX_DECIBELS = 0.0;
inline constexpr std::uint32_t DEVICE_LATENCY_FRAMES = 32;
inline constexpr std::uint32_t SAFETY_OFFSET_FRAMES = 32;
inline constexpr std::uint32_t CLOCK_DOMAIN = FourCC("KSTR");
// Base class of the volume control as this plug-in has always reported it.
inline constexpr std::uint32_t VOLUME_CONTROL_BASE_CLASS = FourCC("lvel");

[[nodiscard]] bool is_supported_rate(std::uint32_t rate) noexcept;

// ---- reading ----
bool has_property(AudioObjectID object_id, const AudioObjectPropertyAddress* address);
std::expected<UInt32, OSStatus> get_property_data_size(AudioObjectID object_id,
                                                       const AudioObjectPropertyAddress* address);
// Writes the value into `buffer` and returns the number of bytes written.
std::expected<UInt32, OSStatus> get_property_data(AudioObjectID object_id, const AudioObjectPropertyAddress* address,
                                                  const void* qualifier, UInt32 buffer_size, void* buffer);
// Creates a string the receiver owns and writes its reference (8 bytes).
OSStatus write_cfstring_property(std::string_view text, void* buffer, UInt32 buffer_size);

// The selectors IsPropertySettable answers true for, whatever the object.
[[nodiscard]] bool is_settable_selector(AudioObjectPropertySelector selector) noexcept;

// ---- changing ----
OSStatus set_property_data(AudioObjectID object_id, const AudioObjectPropertyAddress* address, UInt32 data_size,
                           const void* data);
OSStatus set_volume_property(UInt32 data_size, const void* data, bool from_control);
OSStatus set_mute_property(UInt32 data_size, const void* data, bool from_control);
OSStatus set_sample_rate(UInt32 data_size, const void* data);
OSStatus set_stream_format(UInt32 data_size, const void* data);
OSStatus set_stream_is_active(AudioObjectID object_id, UInt32 data_size, const void* data);

// Applies a new rate and/or bit depth, tells the host and the daemon.
void apply_host_format_change(std::uint32_t sample_rate, std::optional<kestrella_core::audio::BitDepth> bit_depth,
                              kestrella_driver_protocol::FormatChangeTrigger trigger);

}  // namespace kestrella_driver::plugin::properties

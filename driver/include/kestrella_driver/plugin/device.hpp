#pragma once
// The virtual output device and the fixed ids of the plug-in's object tree.

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrella_core/virtual_device.hpp"
#include "platform/core_audio_types.h"

namespace kestrella_driver::plugin::device {

inline constexpr AudioObjectID PLUGIN_OBJECT_ID = 1;
inline constexpr AudioObjectID DEVICE_OBJECT_ID = 2;
inline constexpr AudioObjectID INPUT_STREAM_ID = 3;
inline constexpr AudioObjectID OUTPUT_STREAM_ID = 4;
inline constexpr AudioObjectID VOLUME_CONTROL_ID = 5;
inline constexpr AudioObjectID MUTE_CONTROL_ID = 6;

inline constexpr std::string_view DEVICE_NAME = "Kestrella";
inline constexpr std::string_view DEVICE_UID = kestrella_core::VIRTUAL_DEVICE_UID;
inline constexpr std::string_view DEVICE_MANUFACTURER = "Kestrella";
inline constexpr std::string_view PLUGIN_BUNDLE_ID = "io.kestrella.driver";

inline constexpr std::uint8_t DIRECTION_OUTPUT = 0;
inline constexpr std::uint8_t DIRECTION_INPUT = 1;

struct StreamRecord {
  std::uint32_t id;
  std::uint32_t starting_channel;
  std::uint32_t latency;
  std::uint8_t direction;
};

struct Device {
  std::uint32_t id = DEVICE_OBJECT_ID;
  std::string name;
  std::string uid;
  std::string manufacturer;
  StreamRecord output_stream;
  StreamRecord input_stream;

  // The one device the plug-in publishes, with its fixed values.
  static Device create();
  // "{} Virtual Audio Device" filled with the name.
  [[nodiscard]] std::string model_name() const;
};

}  // namespace kestrella_driver::plugin::device

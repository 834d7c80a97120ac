#pragma once
// Configuration of the simulated machine: its output devices and the default
// output device, read from JSON. Without a file the built-in configuration
// (speakers, a USB DAC, Bluetooth headphones) is used.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core_audio_types.h"

namespace platform::hal {

struct DeviceConfig {
  std::string uid;
  std::string name;
  std::string manufacturer = "Platform Audio";
  UInt32 transport = kAudioDeviceTransportTypeBuiltIn;
  UInt32 channels = 2;  // output channels; 0 makes an input-only device
  double nominal_rate = 48000;
  std::vector<AudioValueRange> available_rates{{44100, 44100}, {48000, 48000}, {96000, 96000}};
  UInt32 buffer_frames = 512;
  AudioValueRange buffer_frame_range{32, 4096};
  // Volume and mute elements: the main (master) element 0 and/or one element
  // per channel. A device without any volume element may still have the
  // virtual main volume that the hardware service offers (Bluetooth).
  bool master_volume = true;
  bool channel_volume = false;
  bool virtual_main_volume = false;
  bool master_mute = true;
  bool channel_mute = false;
  float volume = 0.75f;
  bool muted = false;
  bool can_be_default = true;
  bool hidden = false;
  UInt32 latency_frames = 16;
  UInt32 safety_offset_frames = 16;
  // Late readiness (Bluetooth): not ready until this many ms after it is
  // added; -1 never. While not ready the device reads not alive (unless
  // `alive_while_not_ready`), with an actual rate and stream-format rate of 0,
  // and its volume, mute and rate properties fail with 'nrdy'.
  std::optional<std::int64_t> ready_after_ms;
  bool alive_while_not_ready = false;
  // The system makes it the default output device when it is added (or,
  // when it is added not ready, once it becomes ready).
  bool becomes_default_when_added = false;
};

struct SystemConfig {
  std::vector<DeviceConfig> devices;
  std::string default_output_uid;  // empty: the first device that can be default
  double capture_seconds = 5.0;    // what each device keeps of what it played
  std::uint32_t power_ack_timeout_ms = 2000;
};

// Transport codes by their four characters ("bltn", "usb ", "blue", "blea",
// "virt", "grup"), also "aggregate" for 'grup'.
std::optional<UInt32> parse_transport(const std::string& text);
std::string transport_text(UInt32 transport);

std::expected<DeviceConfig, std::string> device_from_json(const nlohmann::json& json);
nlohmann::json device_to_json(const DeviceConfig& device);
std::expected<SystemConfig, std::string> system_from_json(const nlohmann::json& json);
std::expected<SystemConfig, std::string> load_system_config(const std::string& path);

SystemConfig default_system_config();

// The built-in devices' UIDs.
inline constexpr const char* kBuiltInSpeakersUid = "BuiltInSpeakerDevice";
inline constexpr const char* kUsbDacUid = "USB-DAC-0001";
inline constexpr const char* kBluetoothHeadphonesUid = "BT-HEADPHONES-01";

// 'dev#' as text; non-printable codes as 0x%08x.
std::string fourcc_text(UInt32 code);
std::optional<UInt32> parse_fourcc(const std::string& text);  // four characters or a number

}  // namespace platform::hal

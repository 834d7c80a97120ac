#pragma once
// The whole-state records the daemon pushes (the device state, the
// application list, everything at once) and the periodic heartbeat.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrella_client_protocol/records.hpp"

namespace kestrella_client_protocol {

// One available output device.
struct SnapshotDeviceInfo {
  static constexpr std::string_view json_name = "SnapshotDeviceInfo";
  std::string uid;
  std::string name;
  bool is_bluetooth = false;
  bool is_default = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("uid", s.uid);
    f("name", s.name);
    f("is_bluetooth", s.is_bluetooth);
    f("is_default", s.is_default);
  }
  bool operator==(const SnapshotDeviceInfo&) const = default;
};

struct DeviceStateSnapshot {
  static constexpr std::string_view json_name = "DeviceStateSnapshot";
  std::optional<std::string> output_device_uid;   // null when none
  std::optional<std::string> output_device_name;  // null when none
  bool output_device_unavailable = false;
  bool awaiting_reconnect = false;
  std::vector<SnapshotDeviceInfo> available_devices;
  std::uint64_t sequence = 0;
  std::string reason;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("output_device_uid", s.output_device_uid);
    f("output_device_name", s.output_device_name);
    f("output_device_unavailable", s.output_device_unavailable);
    f("awaiting_reconnect", s.awaiting_reconnect);
    f("available_devices", s.available_devices);
    f("sequence", s.sequence);
    f("reason", s.reason);
  }
  bool operator==(const DeviceStateSnapshot&) const = default;
};

// A damaged state file found at the daemon's start.
struct StateFileDamage {
  static constexpr std::string_view json_name = "StateFileDamage";
  std::uint32_t restored = 0;  // settings kept from the file or its last good copy
  std::string kept_as;         // file names of the damaged copies ("a and b"); empty when none could be kept
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("restored", s.restored);
    f("kept_as", s.kept_as);
  }
  bool operator==(const StateFileDamage&) const = default;
};

// What is wrong with the daemon's state file; both null when nothing is.
struct StateFileStatus {
  static constexpr std::string_view json_name = "StateFileStatus";
  std::optional<std::string> save_error;  // why saves fail ("no space left on device")
  std::optional<StateFileDamage> damage;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("save_error", s.save_error);
    f("damage", s.damage);
  }
  bool operator==(const StateFileStatus&) const = default;
};

struct AppListSnapshot {
  static constexpr std::string_view json_name = "AppListSnapshot";
  std::vector<AppSnapshotEntry> apps;
  std::uint64_t sequence = 0;
  std::string reason;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("apps", s.apps);
    f("sequence", s.sequence);
    f("reason", s.reason);
  }
};

struct FullStateSnapshot {
  static constexpr std::string_view json_name = "FullStateSnapshot";
  std::vector<AppSnapshotEntry> apps;
  DeviceStateSnapshot device_state;
  float master_volume = 0.5f;
  bool master_mute = false;
  bool is_kestrella_default = false;
  bool auto_manage_enabled = true;
  DeviceSwitchingStrategy switching_strategy = DeviceSwitchingStrategy::FollowSystem;
  std::uint64_t bluetooth_grace_period = 2;
  bool allow_virtual_devices = false;
  bool native_sample_rate = false;
  std::uint32_t sample_rate = 48000;
  std::vector<std::uint32_t> supported_sample_rates;
  std::uint64_t sequence = 0;
  std::string daemon_version;
  std::string daemon_build_sha;
  // Left out while the state file is healthy.
  std::optional<StateFileStatus> state_file;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("apps", s.apps);
    f("device_state", s.device_state);
    f("master_volume", s.master_volume);
    f("master_mute", s.master_mute);
    f("is_kestrella_default", s.is_kestrella_default);
    f("auto_manage_enabled", s.auto_manage_enabled);
    f("switching_strategy", s.switching_strategy);
    f("bluetooth_grace_period", s.bluetooth_grace_period);
    f("allow_virtual_devices", s.allow_virtual_devices);
    f("native_sample_rate", s.native_sample_rate);
    f("sample_rate", s.sample_rate);
    f("supported_sample_rates", s.supported_sample_rates);
    f("sequence", s.sequence);
    f("daemon_version", s.daemon_version);
    f("daemon_build_sha", s.daemon_build_sha);
    f("state_file", s.state_file, kestrella_core::json::skip_if_none);
  }
};

struct HeartbeatAppEntry {
  static constexpr std::string_view json_name = "HeartbeatAppEntry";
  std::uint32_t pid = 0;
  std::uint32_t gain_bits = 0;  // IEEE-754 bits of the 32-bit gain
  bool mute = false;
  AudioState audio_state = AudioState::Inactive;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
    f("gain_bits", s.gain_bits);
    f("mute", s.mute);
    f("audio_state", s.audio_state);
  }
};

struct Heartbeat {
  static constexpr std::string_view json_name = "Heartbeat";
  std::vector<HeartbeatAppEntry> apps;  // ascending pid
  std::uint64_t daemon_uptime_secs = 0;
  std::uint64_t sequence = 0;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("apps", s.apps);
    f("daemon_uptime_secs", s.daemon_uptime_secs);
    f("sequence", s.sequence);
  }
};

}  // namespace kestrella_client_protocol

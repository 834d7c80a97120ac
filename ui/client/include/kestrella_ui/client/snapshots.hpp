/*
 * Plain value types receive the daemon's pushes, each listing its JSON keys in describe(). The
 * small records nest inside the larger ones: devices sit in the device state, and application
 * entries sit in both the application list and the full state, so a change to a nested describe()
 * alters every push that contains it. The heartbeat uses a slimmer entry of its own, with the gain
 * as raw bits. Each of the four pushes carries its own sequence number.
 */
#pragma once
// The whole-state pushes: device state, application list, full state (the
// first push on every connection) and the periodic heartbeat. Decoded
// strictly: one bad list entry fails the whole record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrella_core/json.hpp"
#include "kestrella_ui/client/app_records.hpp"
#include "kestrella_ui/client/device_models.hpp"

namespace kestrella_ui {

struct SnapshotDeviceInfo {
  std::string uid;
  std::string name;
  bool isBluetooth = false;
  bool isDefault = false;

  // Returns a reference into this record, so it must not outlive the record or be kept across a
  // change to the list that holds it.
  const std::string& id() const noexcept { return uid; }

  static constexpr std::string_view json_name = "SnapshotDeviceInfo";
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("uid", s.uid);
    f("name", s.name);
    f("is_bluetooth", s.isBluetooth);
    f("is_default", s.isDefault);
  }
  bool operator==(const SnapshotDeviceInfo&) const = default;
};

struct DeviceStateSnapshot {
  // Both uid and name may be absent, so check them before use; the flags below are separate fields
  // and do not depend on these being set.
  std::optional<std::string> outputDeviceUid;
  std::optional<std::string> outputDeviceName;
  bool outputDeviceUnavailable = false;
  bool awaitingReconnect = false;
  std::vector<SnapshotDeviceInfo> availableDevices;
  std::uint64_t sequence = 0;
  std::string reason;

  static constexpr std::string_view json_name = "DeviceStateSnapshot";
  template <class S, class F>
  static void describe(S& s, F& f) {
    // These two optionals are listed without skip_if_none, unlike metadata in AppSnapshotEntry, so
    // the two kinds of absent value are not treated alike on the wire.
    f("output_device_uid", s.outputDeviceUid);
    f("output_device_name", s.outputDeviceName);
    f("output_device_unavailable", s.outputDeviceUnavailable);
    f("awaiting_reconnect", s.awaitingReconnect);
    f("available_devices", s.availableDevices);
    f("sequence", s.sequence);
    f("reason", s.reason);
  }
  // Sequence and reason take part in the comparison, so two pushes describing the same devices
  // under sequence 7 and 8 are unequal. To detect a real change, compare the device fields
  // themselves.
  bool operator==(const DeviceStateSnapshot&) const = default;
};

struct AppSnapshotEntry {
  std::uint32_t pid = 0;
  AppSettings settings;
  std::optional<AppMetadata> metadata;
  AudioState audioState = AudioState::inactive;  // required here

  // The pid serves as the identity of an entry, but nothing here stops a list from holding the
  // same pid twice.
  std::uint32_t id() const noexcept { return pid; }

  static constexpr std::string_view json_name = "AppSnapshotEntry";
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
    f("settings", s.settings);
    // Metadata is the one field of an entry that may be missing; readers must handle an entry that
    // has only a pid, settings and audio state.
    f("metadata", s.metadata, kestrella_core::json::skip_if_none);
    f("audio_state", s.audioState);
  }
  bool operator==(const AppSnapshotEntry&) const = default;
};

struct AppListSnapshot {
  // The entire list and not a difference, so an empty vector means no applications and not
  // "unchanged".
  std::vector<AppSnapshotEntry> apps;
  std::uint64_t sequence = 0;
  std::string reason;

  static constexpr std::string_view json_name = "AppListSnapshot";
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("apps", s.apps);
    f("sequence", s.sequence);
    f("reason", s.reason);
  }
  bool operator==(const AppListSnapshot&) const = default;
};

// A damaged settings file the daemon found at its start.
struct StateFileDamage {
  std::uint32_t restored = 0;  // settings kept
  std::string keptAs;          // file names of the damaged copies ("a and b"); empty when none was kept

  static constexpr std::string_view json_name = "StateFileDamage";
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("restored", s.restored);
    f("kept_as", s.keptAs);
  }
  bool operator==(const StateFileDamage&) const = default;
};

// What is wrong with the daemon's settings file; nothing when both are none.
struct StateFileStatus {
  // Independent of damage: either, both or neither may be set, so test the two separately.
  std::optional<std::string> saveError;  // why saves fail
  std::optional<StateFileDamage> damage;

  static constexpr std::string_view json_name = "StateFileStatus";
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("save_error", s.saveError, kestrella_core::json::defaulted);
    f("damage", s.damage, kestrella_core::json::defaulted);
  }
  bool operator==(const StateFileStatus&) const = default;
};

// Includes the same entry and device types as the smaller pushes, so code that handles those can
// be reused on the parts. The initial values only serve records built in code and are not a
// promise that a key may be missing.
struct FullStateSnapshot {
  std::vector<AppSnapshotEntry> apps;
  DeviceStateSnapshot deviceState;
  float masterVolume = 0.0f;
  bool masterMute = false;
  bool isKestrellaDefault = false;
  bool autoManageEnabled = false;
  DeviceSwitchingStrategy switchingStrategy = DeviceSwitchingStrategy::followSystem;
  std::uint64_t bluetoothGracePeriod = 0;  // seconds
  bool allowVirtualDevices = false;
  bool nativeSampleRate = false;
  std::uint32_t sampleRate = 0;  // Hz
  std::vector<std::uint32_t> supportedSampleRates;
  // The nested deviceState has a sequence of its own; the two are separate fields and may differ,
  // so take care which one is read.
  std::uint64_t sequence = 0;
  std::string daemonVersion;
  std::string daemonBuildSha;
  // Absent while the settings file is healthy.
  std::optional<StateFileStatus> stateFile;

  static constexpr std::string_view json_name = "FullStateSnapshot";
  template <class S, class F>
  static void describe(S& s, F& f) {
    namespace json = kestrella_core::json;
    f("apps", s.apps);
    f("device_state", s.deviceState);
    // The volume is decoded through a reader of its own instead of the default one for floats, the
    // only field in these records to do so.
    f("master_volume", s.masterVolume, json::read_with(json_read::anyNumberAsFloat));
    f("master_mute", s.masterMute);
    f("is_kestrella_default", s.isKestrellaDefault);
    f("auto_manage_enabled", s.autoManageEnabled);
    f("switching_strategy", s.switchingStrategy);
    f("bluetooth_grace_period", s.bluetoothGracePeriod);
    f("allow_virtual_devices", s.allowVirtualDevices);
    f("native_sample_rate", s.nativeSampleRate);
    f("sample_rate", s.sampleRate);
    f("supported_sample_rates", s.supportedSampleRates);
    f("sequence", s.sequence);
    f("daemon_version", s.daemonVersion);
    f("daemon_build_sha", s.daemonBuildSha);
    f("state_file", s.stateFile, json::skip_if_none);
  }
  bool operator==(const FullStateSnapshot&) const = default;
};

struct HeartbeatAppEntry {
  std::uint32_t pid = 0;
  // To get the gain back, reinterpret the bits with std::bit_cast<float>; a numeric conversion
  // would be wrong. A gain of 1.0f arrives as 1065353216 (0x3F800000). Comparing bits also treats
  // 0.0f and -0.0f as different.
  std::uint32_t gainBits = 0;  // IEEE-754 bits of the 32-bit gain: exact comparison
  bool mute = false;
  AudioState audioState = AudioState::inactive;

  static constexpr std::string_view json_name = "HeartbeatAppEntry";
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
    f("gain_bits", s.gainBits);
    f("mute", s.mute);
    f("audio_state", s.audioState);
  }
  bool operator==(const HeartbeatAppEntry&) const = default;
};

struct Heartbeat {
  // Entries have no settings or metadata beyond gain, mute and audio state, so a heartbeat can
  // show that a known application differs but cannot replace an AppSnapshotEntry.
  std::vector<HeartbeatAppEntry> apps;
  std::uint64_t daemonUptimeSecs = 0;
  std::uint64_t sequence = 0;

  static constexpr std::string_view json_name = "Heartbeat";
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("apps", s.apps);
    f("daemon_uptime_secs", s.daemonUptimeSecs);
    f("sequence", s.sequence);
  }
  bool operator==(const Heartbeat&) const = default;
};

}  // namespace kestrella_ui

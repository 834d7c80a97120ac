/*
 * Gives each push kind its own type and gathers them in one variant, so a message can be built,
 * written, read back and named without a hand-kept switch over kinds. A kind supplies a tag and,
 * where it has contents, either a describe function that lists its members or a json_newtype
 * pointer to the record it wraps. ClientNotification holds one kind at a time. Its from_json picks
 * the kind by the tag. Its to_json goes through the general writer, except for two list-heavy
 * kinds whose text is assembled by hand and must stay in step with their records.
 */
#pragma once
// The daemon's pushes to every connection. A push is one JSON object on one
// line, "notification" first, then the kind's members in declaration order;
// 32-bit floats in their shortest 32-bit text, non-finite floats as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kestrella_client_protocol/records.hpp"
#include "kestrella_client_protocol/snapshots.hpp"
#include "kestrella_core/app_settings.hpp"
#include "kestrella_core/json.hpp"

namespace kestrella_client_protocol {

// Appends `"metadata":{...}` (with its leading comma) for an application
// entry written straight into text.
void append_app_metadata(std::string& out, const AppMetadata& metadata);

using kestrella_core::AppSettings;

// --- The 32 client push kinds ---

namespace client_notification {

// The C++ name and the wire tag are given separately because neither is derived from the other:
// Name may differ from the struct's own name, as it does for the snapshot kinds. The tag is what
// clients match on, so changing it changes the protocol, while renaming the struct does not. Both
// are static, so they take no room in a message and can be read from the type alone.
#define KESTRELLA_PUSH(Name, tag)                      \
  static constexpr std::string_view json_name = #Name; \
  static constexpr std::string_view json_tag = tag;

// The describe pattern used by the kinds below: it calls f once per member with the wire key and a
// reference to the field. S is deduced, so one list serves both a const object being written and a
// mutable one being filled. The order of the f calls sets the order of the keys, and a field
// without a call never reaches the wire.
struct SettingsUpdated {
  KESTRELLA_PUSH(SettingsUpdated, "settings_updated")
  std::uint32_t pid = 0;
  AppSettings settings;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
    f("settings", s.settings);
  }
};
struct SettingsRemoved {
  KESTRELLA_PUSH(SettingsRemoved, "settings_removed")
  std::uint32_t pid = 0;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
  }
};
// Carries the settings in full along with both pids, so a client can fill in the new pid even if
// it never saw an entry for the old one.
struct SettingsMigrated {
  KESTRELLA_PUSH(SettingsMigrated, "settings_migrated")
  std::uint32_t old_pid = 0;
  std::uint32_t new_pid = 0;
  AppSettings settings;
  std::optional<AppMetadata> metadata;  // null when none
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("old_pid", s.old_pid);
    f("new_pid", s.new_pid);
    f("settings", s.settings);
    // Passed without skip_if_none, so the key stays and holds null when there is no metadata.
    // AppSnapshotEntry differs: there the whole key is left out.
    f("metadata", s.metadata);
  }
};
// This kind and the next two have the same single member and differ only in type and tag. They are
// separate structs, not aliases of one, because std::get_if and the variant's converting
// constructor need each alternative to be a distinct type.
struct AudioStarted {
  KESTRELLA_PUSH(AudioStarted, "audio_started")
  std::uint32_t pid = 0;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
  }
};
struct AudioIdle {
  KESTRELLA_PUSH(AudioIdle, "audio_idle")
  std::uint32_t pid = 0;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
  }
};
struct AudioStopped {
  KESTRELLA_PUSH(AudioStopped, "audio_stopped")
  std::uint32_t pid = 0;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
  }
};
struct MetadataUpdated {
  KESTRELLA_PUSH(MetadataUpdated, "metadata_updated")
  std::uint32_t pid = 0;
  // Not optional, but AppMetadata leaves out its own members that hold no value. A record that
  // knows only the name "Mail" arrives as {"app_name":"Mail"}, with no nulls and no
  // pending_refresh.
  AppMetadata metadata;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
    f("metadata", s.metadata);
  }
};
struct DeviceAutoSwitched {
  KESTRELLA_PUSH(DeviceAutoSwitched, "device_auto_switched")
  std::string device_uid;
  std::optional<std::string> previous_device_uid;  // null when none
  std::string reason;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("device_uid", s.device_uid);
    f("previous_device_uid", s.previous_device_uid);
    f("reason", s.reason);
  }
};
struct SystemDefaultDeviceChanged {
  KESTRELLA_PUSH(SystemDefaultDeviceChanged, "system_default_device_changed")
  std::string device_uid;
  bool is_kestrella = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("device_uid", s.device_uid);
    f("is_kestrella", s.is_kestrella);
  }
};
// Same members as DeviceAutoSwitched, so a reader has to go by the tag to tell the two apart; the
// contents alone do not show which one it is.
struct OutputDeviceChanged {
  KESTRELLA_PUSH(OutputDeviceChanged, "output_device_changed")
  std::string device_uid;
  std::optional<std::string> previous_device_uid;  // null when none
  std::string reason;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("device_uid", s.device_uid);
    f("previous_device_uid", s.previous_device_uid);
    f("reason", s.reason);
  }
};
struct DeviceSwitchFailed {
  KESTRELLA_PUSH(DeviceSwitchFailed, "device_switch_failed")
  std::string device_uid;
  std::string error;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("device_uid", s.device_uid);
    f("error", s.error);
  }
};
struct MasterVolumeChanged {
  KESTRELLA_PUSH(MasterVolumeChanged, "master_volume_changed")
  float volume = 0.0f;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("volume", s.volume);
  }
};
struct MasterMuteChanged {
  KESTRELLA_PUSH(MasterMuteChanged, "master_mute_changed")
  bool mute = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("mute", s.mute);
  }
};
struct DeviceUnavailable {
  KESTRELLA_PUSH(DeviceUnavailable, "device_unavailable")
  std::string device_uid;
  std::string device_name;
  bool is_bluetooth = false;
  // Sent as a flag of its own; nothing here ties it to is_bluetooth, so a client should read it
  // and not infer it from the kind of device.
  bool awaiting_reconnect = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("device_uid", s.device_uid);
    f("device_name", s.device_name);
    f("is_bluetooth", s.is_bluetooth);
    f("awaiting_reconnect", s.awaiting_reconnect);
  }
};
struct DeviceReconnected {
  KESTRELLA_PUSH(DeviceReconnected, "device_reconnected")
  std::string device_uid;
  std::string device_name;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("device_uid", s.device_uid);
    f("device_name", s.device_name);
  }
};
struct DeviceListChanged {
  KESTRELLA_PUSH(DeviceListChanged, "device_list_changed")
  std::string reason;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("reason", s.reason);
  }
};
// Names two devices: device_uid and device_name belong to the one selected,
// disconnected_device_uid to the one that went away.
struct FallbackDeviceSelected {
  KESTRELLA_PUSH(FallbackDeviceSelected, "fallback_device_selected")
  std::string device_uid;
  std::string device_name;
  std::string disconnected_device_uid;
  std::string reason;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("device_uid", s.device_uid);
    f("device_name", s.device_name);
    f("disconnected_device_uid", s.disconnected_device_uid);
    f("reason", s.reason);
  }
};
struct FallbackFailed {
  KESTRELLA_PUSH(FallbackFailed, "fallback_failed")
  std::string device_uid;
  std::string error;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("device_uid", s.device_uid);
    f("error", s.error);
  }
};
// Has neither describe nor json_newtype because the tag is the whole message:
// {"notification":"all_settings_reset"}.
struct AllSettingsReset {
  KESTRELLA_PUSH(AllSettingsReset, "all_settings_reset")
};
struct AutoManageOutputDeviceChanged {
  KESTRELLA_PUSH(AutoManageOutputDeviceChanged, "auto_manage_output_device_changed")
  bool enabled = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("enabled", s.enabled);
  }
};
struct DeviceSwitchingStrategyChanged {
  KESTRELLA_PUSH(DeviceSwitchingStrategyChanged, "device_switching_strategy_changed")
  DeviceSwitchingStrategy strategy = DeviceSwitchingStrategy::FollowSystem;
  template <class S, class F>
  static void describe(S& s, F& f) {
    // Written as the word from EnumWords, not as a number: FollowSystem goes out as
    // "follow_system". Reordering the enumerators therefore leaves the wire form alone, while
    // editing the words changes it.
    f("strategy", s.strategy);
  }
};
struct BluetoothGracePeriodChanged {
  KESTRELLA_PUSH(BluetoothGracePeriodChanged, "bluetooth_grace_period_changed")
  std::uint64_t seconds = 0;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("seconds", s.seconds);
  }
};
struct KnownDeviceChanged {
  KESTRELLA_PUSH(KnownDeviceChanged, "known_device_changed")
  std::string device_uid;
  // The uid is repeated outside the record so that the device can still be identified when this is
  // empty, as in {"notification":"known_device_changed","device_uid":"X","device":null}.
  std::optional<KnownDevice> device;  // null when no longer known
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("device_uid", s.device_uid);
    f("device", s.device);
  }
};
struct AllowVirtualDevicesChanged {
  KESTRELLA_PUSH(AllowVirtualDevicesChanged, "allow_virtual_devices_changed")
  bool enabled = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("enabled", s.enabled);
  }
};
struct NativeSampleRateChanged {
  KESTRELLA_PUSH(NativeSampleRateChanged, "native_sample_rate_changed")
  bool enabled = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("enabled", s.enabled);
  }
};
struct SampleRateChanged {
  KESTRELLA_PUSH(SampleRateChanged, "sample_rate_changed")
  std::uint32_t sample_rate = 0;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("sample_rate", s.sample_rate);
  }
};
struct SupportedSampleRatesChanged {
  KESTRELLA_PUSH(SupportedSampleRatesChanged, "supported_sample_rates_changed")
  std::vector<std::uint32_t> supported_sample_rates;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("supported_sample_rates", s.supported_sample_rates);
  }
};
// The whole-state kinds carry their record's members beside the tag.
struct DeviceStateSnapshotPush {
  KESTRELLA_PUSH(DeviceStateSnapshot, "device_state_snapshot")
  DeviceStateSnapshot snapshot;
  // Stands in for describe: the wrapped record's members are written at the top level next to the
  // tag, with no "snapshot" key around them. A record wrapped this way must not have a member
  // keyed "notification", which would collide with the tag.
  static constexpr auto json_newtype = &DeviceStateSnapshotPush::snapshot;
};
// to_json builds this kind by hand in app_list_snapshot_json, which spells out the keys of the
// entries, their settings and their metadata. A member added to AppListSnapshot, AppSnapshotEntry,
// AppSettings or AppMetadata has to be added there too, or to_json and to_json_generic give
// different text.
struct AppListSnapshotPush {
  KESTRELLA_PUSH(AppListSnapshot, "app_list_snapshot")
  AppListSnapshot snapshot;
  static constexpr auto json_newtype = &AppListSnapshotPush::snapshot;
};
// Written by the general writer although it too holds an application list. Only the outer record
// is flattened: device_state remains a nested object under its own key.
struct FullStateSnapshotPush {
  KESTRELLA_PUSH(FullStateSnapshot, "full_state_snapshot")
  FullStateSnapshot snapshot;
  static constexpr auto json_newtype = &FullStateSnapshotPush::snapshot;
};
struct StateFileStatusChanged {
  // json_name here is the record's name, not the struct's. With nothing wrong, the push still
  // carries both keys as null, whereas FullStateSnapshot drops its state_file key altogether.
  KESTRELLA_PUSH(StateFileStatus, "state_file_status_changed")
  StateFileStatus status;
  static constexpr auto json_newtype = &StateFileStatusChanged::status;
};
// Whether the audio server answers the daemon's calls. Sent when a call has
// been outstanding too long (responding false) and again once it returns.
struct AudioSystemStatusChanged {
  KESTRELLA_PUSH(AudioSystemStatusChanged, "audio_system_status_changed")
  bool responding = true;
  std::uint64_t stalled_ms = 0;  // how long the oldest outstanding call has waited
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("responding", s.responding);
    f("stalled_ms", s.stalled_ms);
  }
};
// Also written by hand, in heartbeat_json, so changes to Heartbeat or HeartbeatAppEntry must be
// repeated there. The gain travels as an integer bit pattern: a gain of 1.0 in pid 7 gives
// {"pid":7,"gain_bits":1065353216,"mute":false,"audio_state":"playing"}.
struct HeartbeatPush {
  KESTRELLA_PUSH(Heartbeat, "heartbeat")
  Heartbeat heartbeat;
  static constexpr auto json_newtype = &HeartbeatPush::heartbeat;
};

#undef KESTRELLA_PUSH

}  // namespace client_notification

// A new kind needs its struct, an alias here and a place in Variant. The aliases drop the Push
// suffix, so inside this class Heartbeat, AppListSnapshot, DeviceStateSnapshot and
// FullStateSnapshot mean the push wrappers, while in the surrounding namespace the same names mean
// the bare records. That is why to_json looks up Heartbeat and then passes on its heartbeat
// member.
struct ClientNotification {
  using SettingsUpdated = client_notification::SettingsUpdated;
  using SettingsRemoved = client_notification::SettingsRemoved;
  using SettingsMigrated = client_notification::SettingsMigrated;
  using AudioStarted = client_notification::AudioStarted;
  using AudioIdle = client_notification::AudioIdle;
  using AudioStopped = client_notification::AudioStopped;
  using MetadataUpdated = client_notification::MetadataUpdated;
  using DeviceAutoSwitched = client_notification::DeviceAutoSwitched;
  using SystemDefaultDeviceChanged = client_notification::SystemDefaultDeviceChanged;
  using OutputDeviceChanged = client_notification::OutputDeviceChanged;
  using DeviceSwitchFailed = client_notification::DeviceSwitchFailed;
  using MasterVolumeChanged = client_notification::MasterVolumeChanged;
  using MasterMuteChanged = client_notification::MasterMuteChanged;
  using DeviceUnavailable = client_notification::DeviceUnavailable;
  using DeviceReconnected = client_notification::DeviceReconnected;
  using DeviceListChanged = client_notification::DeviceListChanged;
  using FallbackDeviceSelected = client_notification::FallbackDeviceSelected;
  using FallbackFailed = client_notification::FallbackFailed;
  using AllSettingsReset = client_notification::AllSettingsReset;
  using AutoManageOutputDeviceChanged = client_notification::AutoManageOutputDeviceChanged;
  using DeviceSwitchingStrategyChanged = client_notification::DeviceSwitchingStrategyChanged;
  using BluetoothGracePeriodChanged = client_notification::BluetoothGracePeriodChanged;
  using KnownDeviceChanged = client_notification::KnownDeviceChanged;
  using AllowVirtualDevicesChanged = client_notification::AllowVirtualDevicesChanged;
  using NativeSampleRateChanged = client_notification::NativeSampleRateChanged;
  using SampleRateChanged = client_notification::SampleRateChanged;
  using SupportedSampleRatesChanged = client_notification::SupportedSampleRatesChanged;
  using DeviceStateSnapshot = client_notification::DeviceStateSnapshotPush;
  using AppListSnapshot = client_notification::AppListSnapshotPush;
  using FullStateSnapshot = client_notification::FullStateSnapshotPush;
  using Heartbeat = client_notification::HeartbeatPush;
  using StateFileStatusChanged = client_notification::StateFileStatusChanged;
  using AudioSystemStatusChanged = client_notification::AudioSystemStatusChanged;

  using Variant =
      std::variant<SettingsUpdated, SettingsRemoved, SettingsMigrated, AudioStarted, AudioIdle, AudioStopped,
                   MetadataUpdated, DeviceAutoSwitched, SystemDefaultDeviceChanged, OutputDeviceChanged,
                   DeviceSwitchFailed, MasterVolumeChanged, MasterMuteChanged, DeviceUnavailable, DeviceReconnected,
                   DeviceListChanged, FallbackDeviceSelected, FallbackFailed, AllSettingsReset,
                   AutoManageOutputDeviceChanged, DeviceSwitchingStrategyChanged, BluetoothGracePeriodChanged,
                   KnownDeviceChanged, AllowVirtualDevicesChanged, NativeSampleRateChanged, SampleRateChanged,
                   SupportedSampleRatesChanged, DeviceStateSnapshot, AppListSnapshot, FullStateSnapshot, Heartbeat,
                   StateFileStatusChanged, AudioSystemStatusChanged>;

  // The constructor below takes a single kind or a complete Variant, which is how from_json hands
  // over what it decoded. There is no default constructor, so a notification cannot be made
  // without choosing a kind.
  Variant value;

  // Implicit from any kind: notify_clients(tx, ClientNotification::AudioStarted{pid}).
  template <class Kind>
  requires std::is_constructible_v<Variant, Kind&&> ClientNotification(Kind kind)
      : value(std::move(kind)) {}  // NOLINT(google-explicit-constructor)

  // Both writing paths and from_json take the key from here, which keeps them agreed on it.
  // AudioStarted{7} becomes {"notification":"audio_started","pid":7}.
  static constexpr kestrella_core::json::TagSpec json_tag_spec{"notification", "ClientNotification"};

  // Decodes one push line.
  static kestrella_core::json::Result<ClientNotification> from_json(std::string_view text);
  // The push line without its line feed.
  std::string to_json() const;
  // The same through the general writer for every kind (to_json writes the
  // heartbeat and the app-list snapshot, which can list very many entries,
  // directly).
  std::string to_json_generic() const;
  // The kind's name followed by its fields: "AudioStarted { pid: 7 }".
  std::string debug_name() const;
  // Looks up json_tag on the type of the kind held. The view points at a string literal, so it
  // stays valid after the notification is gone.
  std::string_view tag() const;
};

}  // namespace kestrella_client_protocol

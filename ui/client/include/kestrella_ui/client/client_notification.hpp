/*
 * Models the daemon's pushes as plain records gathered in one variant. Each record names its kind
 * in json_tag and either lists its JSON keys in describe or hands the job to a nested record
 * through json_newtype. A text line goes through fromJson to a parsed value, then fromParsed
 * yields a ClientNotification holding the matching record, or an error; name and fieldsJson lead
 * back from the record to text. The records own their data and share no state, so they can be
 * copied and compared freely.
 */
#pragma once
// ClientNotification: one push of the daemon, told apart by its
// "notification" text. Decoding is strict: every payload key is required
// except "metadata" of settings_migrated and "device" of known_device_changed
// (absent or null: none; mistyped: the push fails) and "previous_device_uid"
// (anything but text reads as none). The four whole-state kinds carry their
// record's keys beside "notification". A push that fails gives no value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrella_core/json.hpp"
#include "kestrella_ui/client/app_records.hpp"
#include "kestrella_ui/client/device_models.hpp"
#include "kestrella_ui/client/snapshots.hpp"

namespace kestrella_ui {

namespace json_read {
// Text, or none for anything else (the error is swallowed).
kestrella_core::json::Result<std::optional<std::string>> textOrNone(const kestrella_core::json::Value& value);
}  // namespace json_read

namespace notification {

namespace json = kestrella_core::json;

// A new kind takes three steps: a record like this one, an alias in ClientNotification and an
// entry in its Variant list.
struct SettingsUpdated {
  static constexpr std::string_view json_name = "SettingsUpdated";
  static constexpr std::string_view json_tag = "settings_updated";
  std::uint32_t pid = 0;
  AppSettings settings;
  // S is deduced, so this one body accepts a mutable record being filled as well as a const one
  // being written. Reading and writing therefore cannot drift apart in their key names.
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
    // The settings stay nested under their own key and follow the rules of AppSettings::describe:
    // there gain takes any number, and added, pinned and ignored read null as false.
    f("settings", s.settings);
  }
  // Compares gain as a plain float too, without tolerance, so two records whose gains differ only
  // by rounding are unequal.
  bool operator==(const SettingsUpdated&) const = default;
};
// Names just the process; the settings that were removed are not included, so a receiver that
// needs them must have kept its own copy.
struct SettingsRemoved {
  static constexpr std::string_view json_name = "SettingsRemoved";
  static constexpr std::string_view json_tag = "settings_removed";
  std::uint32_t pid = 0;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
  }
  bool operator==(const SettingsRemoved&) const = default;
};
// Carries both process ids along with the settings, so a receiver can move an entry from the old
// id to the new one in one step.
struct SettingsMigrated {
  static constexpr std::string_view json_name = "SettingsMigrated";
  static constexpr std::string_view json_tag = "settings_migrated";
  std::uint32_t oldPid = 0;
  std::uint32_t newPid = 0;
  AppSettings settings;
  // Stays empty when the push brings no metadata, which is distinct from metadata whose own fields
  // are all empty; the two compare unequal.
  std::optional<AppMetadata> metadata;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("old_pid", s.oldPid);
    f("new_pid", s.newPid);
    f("settings", s.settings);
    // Only a missing or null value gives none here. There is no lenient reader as there is for
    // previous_device_uid, so {"metadata": 7} fails the push.
    f("metadata", s.metadata, json::skip_if_none);
  }
  bool operator==(const SettingsMigrated&) const = default;
};
// Has the same shape as AudioIdle and AudioStopped, so the type alone tells them apart. Code that
// handles the three together must not reduce them to the pid.
struct AudioStarted {
  static constexpr std::string_view json_name = "AudioStarted";
  static constexpr std::string_view json_tag = "audio_started";
  std::uint32_t pid = 0;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
  }
  bool operator==(const AudioStarted&) const = default;
};
// Separate from AudioStopped: idle and inactive are also two distinct values of AudioState.
struct AudioIdle {
  static constexpr std::string_view json_name = "AudioIdle";
  static constexpr std::string_view json_tag = "audio_idle";
  std::uint32_t pid = 0;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
  }
  bool operator==(const AudioIdle&) const = default;
};
struct AudioStopped {
  static constexpr std::string_view json_name = "AudioStopped";
  static constexpr std::string_view json_tag = "audio_stopped";
  std::uint32_t pid = 0;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
  }
  bool operator==(const AudioStopped&) const = default;
};
// Here the metadata is the point of the push, so it is not optional, unlike in SettingsMigrated.
struct MetadataUpdated {
  static constexpr std::string_view json_name = "MetadataUpdated";
  static constexpr std::string_view json_tag = "metadata_updated";
  std::uint32_t pid = 0;
  AppMetadata metadata;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
    // The object itself must be present, but each field inside AppMetadata is optional. A receiver
    // has to test every field before use, and an empty isSystemProcess is not the same as false.
    f("metadata", s.metadata);
  }
  bool operator==(const MetadataUpdated&) const = default;
};
struct DeviceAutoSwitched {
  static constexpr std::string_view json_name = "DeviceAutoSwitched";
  static constexpr std::string_view json_tag = "device_auto_switched";
  std::string deviceUid;
  // Empty when no earlier device is known from the push, so it must be checked before it is
  // dereferenced.
  std::optional<std::string> previousDeviceUid;
  std::string reason;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("device_uid", s.deviceUid);
    // The lenient reader applies to this key alone: {"previous_device_uid": 7} leaves the field
    // empty and the push still decodes, while a number under device_uid fails it. When written, an
    // empty field leaves the key out.
    f("previous_device_uid", s.previousDeviceUid, json::skip_if_none, json::read_with(json_read::textOrNone));
    f("reason", s.reason);
  }
  bool operator==(const DeviceAutoSwitched&) const = default;
};
struct SystemDefaultDeviceChanged {
  static constexpr std::string_view json_name = "SystemDefaultDeviceChanged";
  static constexpr std::string_view json_tag = "system_default_device_changed";
  std::string deviceUid;
  // Sent as a flag of its own, not worked out from deviceUid on this side.
  bool isKestrella = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("device_uid", s.deviceUid);
    f("is_kestrella", s.isKestrella);
  }
  bool operator==(const SystemDefaultDeviceChanged&) const = default;
};
// Has the same fields as DeviceAutoSwitched but another tag, so a handler for one kind does not
// see the other.
struct OutputDeviceChanged {
  static constexpr std::string_view json_name = "OutputDeviceChanged";
  static constexpr std::string_view json_tag = "output_device_changed";
  std::string deviceUid;
  std::optional<std::string> previousDeviceUid;
  std::string reason;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("device_uid", s.deviceUid);
    // Must keep the same modifiers as the key in DeviceAutoSwitched; without the reader, a
    // mistyped previous device would fail the whole push.
    f("previous_device_uid", s.previousDeviceUid, json::skip_if_none, json::read_with(json_read::textOrNone));
    f("reason", s.reason);
  }
  bool operator==(const OutputDeviceChanged&) const = default;
};
// deviceUid tells which device the error text belongs to. The text is free-form, so code should
// not branch on its wording.
struct DeviceSwitchFailed {
  static constexpr std::string_view json_name = "DeviceSwitchFailed";
  static constexpr std::string_view json_tag = "device_switch_failed";
  std::string deviceUid;
  std::string error;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("device_uid", s.deviceUid);
    f("error", s.error);
  }
  bool operator==(const DeviceSwitchFailed&) const = default;
};
struct MasterVolumeChanged {
  static constexpr std::string_view json_name = "MasterVolumeChanged";
  static constexpr std::string_view json_tag = "master_volume_changed";
  // Holds the number as decoded: nothing in this record clamps it or checks its range, so a
  // consumer that needs limits has to apply them.
  float volume = 0.0f;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("volume", s.volume);
  }
  bool operator==(const MasterVolumeChanged&) const = default;
};
// Separate from the volume, so a mute change says nothing about the level and a receiver keeps the
// volume it last had.
struct MasterMuteChanged {
  static constexpr std::string_view json_name = "MasterMuteChanged";
  static constexpr std::string_view json_tag = "master_mute_changed";
  bool mute = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("mute", s.mute);
  }
  bool operator==(const MasterMuteChanged&) const = default;
};
struct DeviceUnavailable {
  static constexpr std::string_view json_name = "DeviceUnavailable";
  static constexpr std::string_view json_tag = "device_unavailable";
  std::string deviceUid;
  std::string deviceName;
  bool isBluetooth = false;
  // Independent of isBluetooth as far as decoding goes; no check ties the two flags together, so
  // any combination can arrive.
  bool awaitingReconnect = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("device_uid", s.deviceUid);
    f("device_name", s.deviceName);
    f("is_bluetooth", s.isBluetooth);
    f("awaiting_reconnect", s.awaitingReconnect);
  }
  bool operator==(const DeviceUnavailable&) const = default;
};
// Repeats the UID and name of DeviceUnavailable, which lets a receiver match the two pushes by
// deviceUid.
struct DeviceReconnected {
  static constexpr std::string_view json_name = "DeviceReconnected";
  static constexpr std::string_view json_tag = "device_reconnected";
  std::string deviceUid;
  std::string deviceName;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("device_uid", s.deviceUid);
    f("device_name", s.deviceName);
  }
  bool operator==(const DeviceReconnected&) const = default;
};
// Carries a reason but neither the devices nor what changed, so the new list cannot be worked out
// from this push alone.
struct DeviceListChanged {
  static constexpr std::string_view json_name = "DeviceListChanged";
  static constexpr std::string_view json_tag = "device_list_changed";
  std::string reason;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("reason", s.reason);
  }
  bool operator==(const DeviceListChanged&) const = default;
};
struct FallbackDeviceSelected {
  static constexpr std::string_view json_name = "FallbackDeviceSelected";
  static constexpr std::string_view json_tag = "fallback_device_selected";
  std::string deviceUid;
  std::string deviceName;
  // The second UID in this record; mixing it up with deviceUid would swap the lost device and its
  // replacement. Only a UID is given for it, since deviceName goes with deviceUid.
  std::string disconnectedDeviceUid;
  std::string reason;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("device_uid", s.deviceUid);
    f("device_name", s.deviceName);
    f("disconnected_device_uid", s.disconnectedDeviceUid);
    f("reason", s.reason);
  }
  bool operator==(const FallbackDeviceSelected&) const = default;
};
// Shaped like DeviceSwitchFailed, with a separate tag so that a failed fallback can be handled
// differently from a failed switch.
struct FallbackFailed {
  static constexpr std::string_view json_name = "FallbackFailed";
  static constexpr std::string_view json_tag = "fallback_failed";
  std::string deviceUid;
  std::string error;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("device_uid", s.deviceUid);
    f("error", s.error);
  }
  bool operator==(const FallbackFailed&) const = default;
};
// Shares its single "enabled" key with AllowVirtualDevicesChanged and NativeSampleRateChanged, so
// the payload alone does not say which option changed; the kind does.
struct AutoManageOutputDeviceChanged {
  static constexpr std::string_view json_name = "AutoManageOutputDeviceChanged";
  static constexpr std::string_view json_tag = "auto_manage_output_device_changed";
  bool enabled = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("enabled", s.enabled);
  }
  bool operator==(const AutoManageOutputDeviceChanged&) const = default;
};
struct DeviceSwitchingStrategyChanged {
  static constexpr std::string_view json_name = "DeviceSwitchingStrategyChanged";
  static constexpr std::string_view json_tag = "device_switching_strategy_changed";
  // The initialiser serves code that builds the record by hand. The key is not marked as
  // defaulted, so a push without it fails instead of reading as followSystem.
  DeviceSwitchingStrategy strategy = DeviceSwitchingStrategy::followSystem;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("strategy", s.strategy);
  }
  bool operator==(const DeviceSwitchingStrategyChanged&) const = default;
};
struct BluetoothGracePeriodChanged {
  static constexpr std::string_view json_name = "BluetoothGracePeriodChanged";
  static constexpr std::string_view json_tag = "bluetooth_grace_period_changed";
  // Whole seconds, while stalled_ms in AudioSystemStatusChanged counts milliseconds: five seconds
  // is 5 here and 5000 there.
  std::uint64_t seconds = 0;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("seconds", s.seconds);
  }
  bool operator==(const BluetoothGracePeriodChanged&) const = default;
};
struct KnownDeviceChanged {
  static constexpr std::string_view json_name = "KnownDeviceChanged";
  static constexpr std::string_view json_tag = "known_device_changed";
  std::string deviceUid;
  // An empty value is a valid push: deviceUid still names the device concerned, but there is no
  // record to go with it. Handlers must cover both cases.
  std::optional<KnownDevice> device;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("device_uid", s.deviceUid);
    f("device", s.device, json::skip_if_none);
  }
  bool operator==(const KnownDeviceChanged&) const = default;
};
struct AllowVirtualDevicesChanged {
  static constexpr std::string_view json_name = "AllowVirtualDevicesChanged";
  static constexpr std::string_view json_tag = "allow_virtual_devices_changed";
  bool enabled = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("enabled", s.enabled);
  }
  bool operator==(const AllowVirtualDevicesChanged&) const = default;
};
// Reports the option being switched, not a rate; the rate itself comes in SampleRateChanged.
struct NativeSampleRateChanged {
  static constexpr std::string_view json_name = "NativeSampleRateChanged";
  static constexpr std::string_view json_tag = "native_sample_rate_changed";
  bool enabled = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("enabled", s.enabled);
  }
  bool operator==(const NativeSampleRateChanged&) const = default;
};
struct SampleRateChanged {
  static constexpr std::string_view json_name = "SampleRateChanged";
  static constexpr std::string_view json_tag = "sample_rate_changed";
  std::uint32_t sampleRate = 0;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("sample_rate", s.sampleRate);
  }
  bool operator==(const SampleRateChanged&) const = default;
};
// Replaces the whole set of rates instead of describing a difference, so a receiver should
// overwrite its list and not append to it.
struct SupportedSampleRatesChanged {
  static constexpr std::string_view json_name = "SupportedSampleRatesChanged";
  static constexpr std::string_view json_tag = "supported_sample_rates_changed";
  std::vector<std::uint32_t> supportedSampleRates;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("supported_sample_rates", s.supportedSampleRates);
  }
  // Vector comparison depends on order: {44100, 48000} and {48000, 44100} count as different even
  // though they offer the same rates.
  bool operator==(const SupportedSampleRatesChanged&) const = default;
};
// The first of the records without a describe of their own. The snapshot's keys sit at the top
// level of the push, so a describe with a "snapshot" key would look for a nesting that is not
// there.
struct DeviceStateSnapshotPush {
  static constexpr std::string_view json_name = "DeviceStateSnapshotPush";
  static constexpr std::string_view json_tag = "device_state_snapshot";
  DeviceStateSnapshot snapshot;
  // Points the JSON layer at the member whose keys stand for the whole record. It has to follow
  // the declaration of snapshot, because a static member's initialiser sees only the members
  // declared before it.
  static constexpr auto json_newtype = &DeviceStateSnapshotPush::snapshot;
  bool operator==(const DeviceStateSnapshotPush&) const = default;
};
struct AppListSnapshotPush {
  static constexpr std::string_view json_name = "AppListSnapshotPush";
  static constexpr std::string_view json_tag = "app_list_snapshot";
  AppListSnapshot snapshot;
  static constexpr auto json_newtype = &AppListSnapshotPush::snapshot;
  bool operator==(const AppListSnapshotPush&) const = default;
};
struct FullStateSnapshotPush {
  static constexpr std::string_view json_name = "FullStateSnapshotPush";
  static constexpr std::string_view json_tag = "full_state_snapshot";
  FullStateSnapshot snapshot;
  static constexpr auto json_newtype = &FullStateSnapshotPush::snapshot;
  // Compares the complete snapshot member by member, so its cost grows with the state it holds.
  bool operator==(const FullStateSnapshotPush&) const = default;
};
// Wraps Heartbeat instead of putting it in the variant directly, which gives the push its own tag
// and leaves the inner record free of it.
struct HeartbeatPush {
  static constexpr std::string_view json_name = "HeartbeatPush";
  static constexpr std::string_view json_tag = "heartbeat";
  Heartbeat heartbeat;
  static constexpr auto json_newtype = &HeartbeatPush::heartbeat;
  bool operator==(const HeartbeatPush&) const = default;
};
struct StateFileStatusChanged {
  static constexpr std::string_view json_name = "StateFileStatusChanged";
  static constexpr std::string_view json_tag = "state_file_status_changed";
  StateFileStatus status;
  // The same forwarding as the snapshot pushes: fields added to StateFileStatus become part of
  // this push without a change here.
  static constexpr auto json_newtype = &StateFileStatusChanged::status;
  bool operator==(const StateFileStatusChanged&) const = default;
};
struct AudioSystemStatusChanged {
  static constexpr std::string_view json_name = "AudioSystemStatusChanged";
  static constexpr std::string_view json_tag = "audio_system_status_changed";
  // Starts as true, so a record built by hand describes a working audio system until told
  // otherwise; a decoded push must state the flag.
  bool responding = true;
  std::uint64_t stalled_ms = 0;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("responding", s.responding);
    // Both keys are required whatever their values, so a push that reports a responding system
    // must still send stalled_ms.
    f("stalled_ms", s.stalled_ms);
  }
  bool operator==(const AudioSystemStatusChanged&) const = default;
};
// Has no payload and so needs neither describe nor json_newtype; the tag is the entire message,
// and any two of these compare equal.
struct AllSettingsReset {
  static constexpr std::string_view json_name = "AllSettingsReset";
  static constexpr std::string_view json_tag = "all_settings_reset";
  bool operator==(const AllSettingsReset&) const = default;
};
}  // namespace notification

// The aliases let callers write ClientNotification::AudioIdle without naming the inner namespace,
// and they also supply the names used in the Variant list.
struct ClientNotification {
  using SettingsUpdated = notification::SettingsUpdated;
  using SettingsRemoved = notification::SettingsRemoved;
  using SettingsMigrated = notification::SettingsMigrated;
  using AudioStarted = notification::AudioStarted;
  using AudioIdle = notification::AudioIdle;
  using AudioStopped = notification::AudioStopped;
  using MetadataUpdated = notification::MetadataUpdated;
  using DeviceAutoSwitched = notification::DeviceAutoSwitched;
  using SystemDefaultDeviceChanged = notification::SystemDefaultDeviceChanged;
  using OutputDeviceChanged = notification::OutputDeviceChanged;
  using DeviceSwitchFailed = notification::DeviceSwitchFailed;
  using MasterVolumeChanged = notification::MasterVolumeChanged;
  using MasterMuteChanged = notification::MasterMuteChanged;
  using DeviceUnavailable = notification::DeviceUnavailable;
  using DeviceReconnected = notification::DeviceReconnected;
  using DeviceListChanged = notification::DeviceListChanged;
  using FallbackDeviceSelected = notification::FallbackDeviceSelected;
  using FallbackFailed = notification::FallbackFailed;
  using AutoManageOutputDeviceChanged = notification::AutoManageOutputDeviceChanged;
  using DeviceSwitchingStrategyChanged = notification::DeviceSwitchingStrategyChanged;
  using BluetoothGracePeriodChanged = notification::BluetoothGracePeriodChanged;
  using KnownDeviceChanged = notification::KnownDeviceChanged;
  using AllowVirtualDevicesChanged = notification::AllowVirtualDevicesChanged;
  using NativeSampleRateChanged = notification::NativeSampleRateChanged;
  using SampleRateChanged = notification::SampleRateChanged;
  using SupportedSampleRatesChanged = notification::SupportedSampleRatesChanged;
  using DeviceStateSnapshotPush = notification::DeviceStateSnapshotPush;
  using AppListSnapshotPush = notification::AppListSnapshotPush;
  using FullStateSnapshotPush = notification::FullStateSnapshotPush;
  using HeartbeatPush = notification::HeartbeatPush;
  using AllSettingsReset = notification::AllSettingsReset;
  using StateFileStatusChanged = notification::StateFileStatusChanged;
  using AudioSystemStatusChanged = notification::AudioSystemStatusChanged;
  using Variant =
      std::variant<SettingsUpdated, SettingsRemoved, SettingsMigrated, AudioStarted, AudioIdle, AudioStopped,
                   MetadataUpdated, DeviceAutoSwitched, SystemDefaultDeviceChanged, OutputDeviceChanged,
                   DeviceSwitchFailed, MasterVolumeChanged, MasterMuteChanged, DeviceUnavailable, DeviceReconnected,
                   DeviceListChanged, FallbackDeviceSelected, FallbackFailed, AutoManageOutputDeviceChanged,
                   DeviceSwitchingStrategyChanged, BluetoothGracePeriodChanged, KnownDeviceChanged,
                   AllowVirtualDevicesChanged, NativeSampleRateChanged, SampleRateChanged, SupportedSampleRatesChanged,
                   DeviceStateSnapshotPush, AppListSnapshotPush, FullStateSnapshotPush, HeartbeatPush, AllSettingsReset,
                   StateFileStatusChanged, AudioSystemStatusChanged>;

  // The alternative held is itself the kind; there is no separate tag member to keep in step.
  // Handlers pick it out with std::visit or std::get_if.
  Variant value;

  // Implicit on purpose, so a record can be returned or passed where a ClientNotification is
  // expected. The constraint removes this constructor for types the variant cannot be built from,
  // and taking the argument by value lets a temporary be moved in. Since a constructor is
  // declared, there is no default one: a kind must be chosen.
  template <class Kind>
  requires std::is_constructible_v<Variant, Kind&&> ClientNotification(Kind kind)
      : value(std::move(kind)) {}  // NOLINT(google-explicit-constructor)

  // Decodes one parsed push object. An unknown "notification" text fails
  // with "Unknown notification: <text>".
  static kestrella_core::json::Result<ClientNotification> fromParsed(const kestrella_core::json::Value& parsed);
  // Parses one line and decodes it.
  static kestrella_core::json::Result<ClientNotification> fromJson(std::string_view line);

  // The "notification" text of the kind.
  std::string_view name() const;
  // The payload as compact JSON (what the probe prints).
  std::string fieldsJson() const;

  // The variant compares the kind before the payload, so AudioStarted with pid 5 and AudioIdle
  // with pid 5 are unequal although their fields match.
  bool operator==(const ClientNotification&) const = default;
};

}  // namespace kestrella_ui

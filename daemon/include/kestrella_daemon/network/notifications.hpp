#pragma once
// The daemon's pushes: ClientNotification to every connection (clients and
// the plug-in alike) and DriverNotification to the plug-in's connections,
// each through a broadcast channel of 512 slots that never makes a sender
// wait.
//
// A push is one JSON object on one line, "notification" first, then the
// kind's members in declaration order; 32-bit floats in their shortest
// 32-bit text, non-finite floats as null.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrella_async/broadcast.hpp"
#include "kestrella_core/app_settings.hpp"
#include "kestrella_core/json.hpp"
#include "kestrella_daemon/state/shared/app_metadata.hpp"
#include "kestrella_daemon/state/shared/device_config.hpp"
#include "kestrella_daemon/state/shared/registry.hpp"
#include "kestrella_driver_protocol/messages.hpp"

namespace kestrella_daemon::network::notifications {

namespace json = kestrella_core::json;
using kestrella_core::AppSettings;
using state::shared::AppMetadata;
using state::shared::AppSnapshotEntry;
using state::shared::AudioState;
using state::shared::DeviceSwitchingStrategy;
using state::shared::KnownDevice;

// --- Whole-state records ---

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

// --- The 31 client push kinds ---

namespace client_notification {

#define KESTRELLA_PUSH(Name, tag)                                  \
  static constexpr std::string_view json_name = #Name;             \
  static constexpr std::string_view json_tag = tag;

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
    f("metadata", s.metadata);
  }
};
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
  static constexpr auto json_newtype = &DeviceStateSnapshotPush::snapshot;
};
struct AppListSnapshotPush {
  KESTRELLA_PUSH(AppListSnapshot, "app_list_snapshot")
  AppListSnapshot snapshot;
  static constexpr auto json_newtype = &AppListSnapshotPush::snapshot;
};
struct FullStateSnapshotPush {
  KESTRELLA_PUSH(FullStateSnapshot, "full_state_snapshot")
  FullStateSnapshot snapshot;
  static constexpr auto json_newtype = &FullStateSnapshotPush::snapshot;
};
struct HeartbeatPush {
  KESTRELLA_PUSH(Heartbeat, "heartbeat")
  Heartbeat heartbeat;
  static constexpr auto json_newtype = &HeartbeatPush::heartbeat;
};

#undef KESTRELLA_PUSH

}  // namespace client_notification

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

  using Variant =
      std::variant<SettingsUpdated, SettingsRemoved, SettingsMigrated, AudioStarted, AudioIdle, AudioStopped,
                   MetadataUpdated, DeviceAutoSwitched, SystemDefaultDeviceChanged, OutputDeviceChanged,
                   DeviceSwitchFailed, MasterVolumeChanged, MasterMuteChanged, DeviceUnavailable, DeviceReconnected,
                   DeviceListChanged, FallbackDeviceSelected, FallbackFailed, AllSettingsReset,
                   AutoManageOutputDeviceChanged, DeviceSwitchingStrategyChanged, BluetoothGracePeriodChanged,
                   KnownDeviceChanged, AllowVirtualDevicesChanged, NativeSampleRateChanged, SampleRateChanged,
                   SupportedSampleRatesChanged, DeviceStateSnapshot, AppListSnapshot, FullStateSnapshot, Heartbeat>;

  Variant value;

  // Implicit from any kind: notify_clients(tx, ClientNotification::AudioStarted{pid}).
  template <class Kind>
    requires std::is_constructible_v<Variant, Kind&&>
  ClientNotification(Kind kind) : value(std::move(kind)) {}  // NOLINT(google-explicit-constructor)

  // The push line without its line feed.
  std::string to_json() const;
  // The kind's name followed by its fields: "AudioStarted { pid: 7 }".
  std::string debug_name() const;
  std::string_view tag() const;
};

using DriverNotification = kestrella_driver_protocol::DriverNotification;

inline constexpr std::size_t NOTIFICATION_CAPACITY = 512;

using DriverNotificationSender = kestrella_async::BroadcastChannel<DriverNotification>::Sender;
using ClientNotificationSender = kestrella_async::BroadcastChannel<ClientNotification>::Sender;
using DriverNotificationReceiver = kestrella_async::BroadcastChannel<DriverNotification>::Receiver;
using ClientNotificationReceiver = kestrella_async::BroadcastChannel<ClientNotification>::Receiver;

// Broadcasts to every connection; with none subscribed the push is dropped
// (debug "No clients connected to receive notification: channel closed").
// Never waits; safe to call while holding locks.
void notify_clients(const ClientNotificationSender& client_tx, ClientNotification notification);

struct NoDriverConnected {};

// Broadcasts to the plug-in's connections; the number of them, or
// NoDriverConnected (debug "Driver not connected to receive notification:
// channel closed") when none.
std::expected<std::size_t, NoDriverConnected> notify_driver(const DriverNotificationSender& driver_tx,
                                                            DriverNotification notification);

// Shorthands for the plug-in kinds.
DriverNotification driver_settings_updated(std::uint32_t pid, const AppSettings& settings);
DriverNotification driver_settings_removed(std::uint32_t pid);
DriverNotification driver_all_settings_reset();

}  // namespace kestrella_daemon::network::notifications

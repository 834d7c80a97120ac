#pragma once
// What the plug-in and the daemon say to each other over the daemon socket:
// one compact JSON object per line.
//
//   DriverMessage       plug-in -> daemon, tagged by "command"
//   DriverEvent         the "event" of "driver_notify", tagged by "type"
//   FormatChangeTrigger the "trigger" of "driver_host_format_change_request"
//   DriverResponse      the "data" of the daemon's ok replies (no tag: told
//                       apart by shape)
//   DriverNotification  daemon -> plug-in pushes, tagged by "notification"
//
// Writers put the tag first and the fields in declaration order; readers
// accept keys in any order, skip unknown keys, reject a key given twice and
// fail the whole message on a missing required key, an unknown tag or a
// wrong type.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrella_core/app_settings.hpp"
#include "kestrella_core/diagnostics.hpp"
#include "kestrella_core/json.hpp"
#include "kestrella_driver_protocol/audio_format.hpp"

namespace kestrella_driver_protocol {

using kestrella_core::AppSettings;
using kestrella_core::diagnostics::DiagnosticCounters;
using kestrella_core::diagnostics::DriverExtendedDiagnostics;

// The kind of format change the host asked for.
enum class FormatChangeTrigger : std::uint8_t {
  SampleRate,
  BufferSize,
  StreamFormat,
};

// "SampleRate", "BufferSize", "StreamFormat".
std::string_view debug_name(FormatChangeTrigger trigger) noexcept;

}  // namespace kestrella_driver_protocol

// Written "sample_rate", "buffer_size", "stream_format".
template <>
struct kestrella_core::json::EnumWords<kestrella_driver_protocol::FormatChangeTrigger> {
  using E = kestrella_driver_protocol::FormatChangeTrigger;
  static constexpr std::array<EnumWord<E>, 3> words{{
      {E::SampleRate, "sample_rate", "SampleRate"},
      {E::BufferSize, "buffer_size", "BufferSize"},
      {E::StreamFormat, "stream_format", "StreamFormat"},
  }};
};

namespace kestrella_driver_protocol {

// The variants of DriverEvent, defined outside it so that they are complete
// (and default-constructible) where the variant is declared.
namespace driver_event {

struct AudioStreamStarted {
  static constexpr std::string_view json_name = "AudioStreamStarted";
  static constexpr std::string_view json_tag = "audio_stream_started";
  std::uint32_t pid = 0;
  std::string stream_id;  // the plug-in's stream id (1000, 1001, ...) in decimal
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
    f("stream_id", s.stream_id);
  }
  bool operator==(const AudioStreamStarted&) const = default;
};
struct AudioStreamStopped {
  static constexpr std::string_view json_name = "AudioStreamStopped";
  static constexpr std::string_view json_tag = "audio_stream_stopped";
  std::uint32_t pid = 0;
  std::string stream_id;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
    f("stream_id", s.stream_id);
  }
  bool operator==(const AudioStreamStopped&) const = default;
};
struct AudioActivity {
  static constexpr std::string_view json_name = "AudioActivity";
  static constexpr std::string_view json_tag = "audio_activity";
  std::vector<std::uint32_t> active_pids;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("active_pids", s.active_pids);
  }
  bool operator==(const AudioActivity&) const = default;
};
struct VolumeChanged {
  static constexpr std::string_view json_name = "VolumeChanged";
  static constexpr std::string_view json_tag = "volume_changed";
  float volume = 0.0f;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("volume", s.volume);
  }
  bool operator==(const VolumeChanged&) const = default;
};
struct MuteChanged {
  static constexpr std::string_view json_name = "MuteChanged";
  static constexpr std::string_view json_tag = "mute_changed";
  bool mute = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("mute", s.mute);
  }
  bool operator==(const MuteChanged&) const = default;
};
struct ClientList {
  static constexpr std::string_view json_name = "ClientList";
  static constexpr std::string_view json_tag = "client_list";
  // [pid, stream id as text] pairs
  std::vector<std::pair<std::uint32_t, std::string>> clients;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("clients", s.clients);
  }
  bool operator==(const ClientList&) const = default;
};

}  // namespace driver_event

// An audio or control event of the plug-in, tagged by "type". On a parsed
// value the tag may also be the variant's index 0 to 5.
struct DriverEvent {
  using AudioStreamStarted = driver_event::AudioStreamStarted;
  using AudioStreamStopped = driver_event::AudioStreamStopped;
  using AudioActivity = driver_event::AudioActivity;
  using VolumeChanged = driver_event::VolumeChanged;
  using MuteChanged = driver_event::MuteChanged;
  using ClientList = driver_event::ClientList;

  using Variant =
      std::variant<AudioStreamStarted, AudioStreamStopped, AudioActivity, VolumeChanged, MuteChanged, ClientList>;
  static constexpr json::TagSpec json_tag_spec{"type", "DriverEvent"};

  Variant value;

  static json::Result<DriverEvent> from_value(const json::Value& value);
  json::Value to_value() const;
  std::string to_json() const;
  // MuteChanged { mute: true }
  std::string debug_name() const;

  bool operator==(const DriverEvent&) const = default;
};

// The variants of DriverMessage, defined outside it so that they are complete
// (and default-constructible) where the variant is declared.
namespace driver_message {

struct DriverRegister {
  static constexpr std::string_view json_name = "DriverRegister";
  static constexpr std::string_view json_tag = "driver_register";
  std::string driver_name;
  std::string driver_version;
  std::optional<float> master_volume;  // left out when none
  std::optional<bool> master_mute;     // left out when none
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("driver_name", s.driver_name);
    f("driver_version", s.driver_version);
    f("master_volume", s.master_volume, json::skip_if_none);
    f("master_mute", s.master_mute, json::skip_if_none);
  }
  bool operator==(const DriverRegister&) const = default;
};
struct DriverQuery {
  static constexpr std::string_view json_name = "DriverQuery";
  static constexpr std::string_view json_tag = "driver_query";
  std::vector<std::uint32_t> pids;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pids", s.pids);
  }
  bool operator==(const DriverQuery&) const = default;
};
struct DriverQueryAll {
  static constexpr std::string_view json_name = "DriverQueryAll";
  static constexpr std::string_view json_tag = "driver_query_all";
  bool operator==(const DriverQueryAll&) const = default;
};
struct DriverQueryOutputDevice {
  static constexpr std::string_view json_name = "DriverQueryOutputDevice";
  static constexpr std::string_view json_tag = "driver_query_output_device";
  bool operator==(const DriverQueryOutputDevice&) const = default;
};
struct DriverRequestAudioOutput {
  static constexpr std::string_view json_name = "DriverRequestAudioOutput";
  static constexpr std::string_view json_tag = "driver_request_audio_output";
  std::optional<std::string> device_uid;  // written as null when none
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("device_uid", s.device_uid);
  }
  bool operator==(const DriverRequestAudioOutput&) const = default;
};
struct DriverNotify {
  static constexpr std::string_view json_name = "DriverNotify";
  static constexpr std::string_view json_tag = "driver_notify";
  DriverEvent event;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("event", s.event);
  }
  bool operator==(const DriverNotify&) const = default;
};
struct DriverReportDiagnostics {
  static constexpr std::string_view json_name = "DriverReportDiagnostics";
  static constexpr std::string_view json_tag = "driver_report_diagnostics";
  DiagnosticCounters counters;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("counters", s.counters);
  }
  bool operator==(const DriverReportDiagnostics&) const = default;
};
struct DriverReportExtendedDiagnostics {
  static constexpr std::string_view json_name = "DriverReportExtendedDiagnostics";
  static constexpr std::string_view json_tag = "driver_report_extended_diagnostics";
  DriverExtendedDiagnostics diagnostics;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("diagnostics", s.diagnostics);
  }
  bool operator==(const DriverReportExtendedDiagnostics&) const = default;
};
struct RingBufferReattached {
  static constexpr std::string_view json_name = "RingBufferReattached";
  static constexpr std::string_view json_tag = "ring_buffer_reattached";
  bool reattached = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("reattached", s.reattached);
  }
  bool operator==(const RingBufferReattached&) const = default;
};
// The four format keys stand beside the tag.
struct DriverAudioFormatChanged {
  static constexpr std::string_view json_name = "DriverAudioFormatChanged";
  static constexpr std::string_view json_tag = "driver_audio_format_changed";
  AudioFormat format;
  static constexpr auto json_newtype = &DriverAudioFormatChanged::format;
  bool operator==(const DriverAudioFormatChanged&) const = default;
};
struct DriverAudioFormatRejected {
  static constexpr std::string_view json_name = "DriverAudioFormatRejected";
  static constexpr std::string_view json_tag = "driver_audio_format_rejected";
  std::string reason;  // the text AudioFormat::validate returned
  AudioFormat format;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("reason", s.reason);
    f("format", s.format);
  }
  bool operator==(const DriverAudioFormatRejected&) const = default;
};
struct DriverHostFormatChangeRequest {
  static constexpr std::string_view json_name = "DriverHostFormatChangeRequest";
  static constexpr std::string_view json_tag = "driver_host_format_change_request";
  AudioFormat format;
  FormatChangeTrigger trigger = FormatChangeTrigger::SampleRate;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("format", s.format);
    f("trigger", s.trigger);
  }
  bool operator==(const DriverHostFormatChangeRequest&) const = default;
};

}  // namespace driver_message

// What the plug-in sends, tagged by "command".
struct DriverMessage {
  using DriverRegister = driver_message::DriverRegister;
  using DriverQuery = driver_message::DriverQuery;
  using DriverQueryAll = driver_message::DriverQueryAll;
  using DriverQueryOutputDevice = driver_message::DriverQueryOutputDevice;
  using DriverRequestAudioOutput = driver_message::DriverRequestAudioOutput;
  using DriverNotify = driver_message::DriverNotify;
  using DriverReportDiagnostics = driver_message::DriverReportDiagnostics;
  using DriverReportExtendedDiagnostics = driver_message::DriverReportExtendedDiagnostics;
  using RingBufferReattached = driver_message::RingBufferReattached;
  using DriverAudioFormatChanged = driver_message::DriverAudioFormatChanged;
  using DriverAudioFormatRejected = driver_message::DriverAudioFormatRejected;
  using DriverHostFormatChangeRequest = driver_message::DriverHostFormatChangeRequest;

  using Variant =
      std::variant<DriverRegister, DriverQuery, DriverQueryAll, DriverQueryOutputDevice, DriverRequestAudioOutput,
                   DriverNotify, DriverReportDiagnostics, DriverReportExtendedDiagnostics, RingBufferReattached,
                   DriverAudioFormatChanged, DriverAudioFormatRejected, DriverHostFormatChangeRequest>;
  static constexpr json::TagSpec json_tag_spec{"command", "DriverMessage"};

  Variant value;

  // One line of text (the daemon tries every line with this first).
  static json::Result<DriverMessage> from_json(std::string_view text);
  static json::Result<DriverMessage> from_value(const json::Value& value);
  json::Value to_value() const;
  // The object without the line feed.
  std::string to_json() const;
  // "DriverQueryAll", "DriverRegister { driver_name: \"KestrellaDriver\", ... }",
  // "DriverAudioFormatChanged(AudioFormat { ... })"
  std::string debug_name() const;

  bool operator==(const DriverMessage&) const = default;
};

// The variants of DriverResponse, defined outside it so that they are complete
// (and default-constructible) where the variant is declared.
namespace driver_response {

struct Register {
  static constexpr std::string_view json_name = "Register";
  bool registered = false;
  std::string driver_name;
  std::uint32_t daemon_pid = 0;
  float master_volume = 0.0f;
  bool master_mute = false;
  bool is_system_sleeping = false;
  bool native_sample_rate = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("registered", s.registered);
    f("driver_name", s.driver_name);
    f("daemon_pid", s.daemon_pid);
    f("master_volume", s.master_volume);
    f("master_mute", s.master_mute);
    f("is_system_sleeping", s.is_system_sleeping);
    f("native_sample_rate", s.native_sample_rate);
  }
  bool operator==(const Register&) const = default;
};
// Settings by process identifier; the data object itself, keys in decimal.
struct Query {
  static constexpr std::string_view json_name = "Query";
  std::map<std::uint32_t, AppSettings> settings;
  static constexpr auto json_newtype = &Query::settings;
  bool operator==(const Query&) const = default;
};
struct QueryOutputDevice {
  static constexpr std::string_view json_name = "QueryOutputDevice";
  std::optional<std::string> device_uid;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("device_uid", s.device_uid);
  }
  bool operator==(const QueryOutputDevice&) const = default;
};
struct RequestAudioOutput {
  static constexpr std::string_view json_name = "RequestAudioOutput";
  bool accepted = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("accepted", s.accepted);
  }
  bool operator==(const RequestAudioOutput&) const = default;
};
struct Notify {
  static constexpr std::string_view json_name = "Notify";
  bool acknowledged = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("acknowledged", s.acknowledged);
  }
  bool operator==(const Notify&) const = default;
};
struct Diagnostics {
  static constexpr std::string_view json_name = "Diagnostics";
  DiagnosticCounters counters;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("counters", s.counters);
  }
  bool operator==(const Diagnostics&) const = default;
};
struct ExtendedDiagnostics {
  static constexpr std::string_view json_name = "ExtendedDiagnostics";
  DriverExtendedDiagnostics diagnostics;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("diagnostics", s.diagnostics);
  }
  bool operator==(const ExtendedDiagnostics&) const = default;
};
struct RingBufferReattached {
  static constexpr std::string_view json_name = "RingBufferReattached";
  bool acknowledged = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("acknowledged", s.acknowledged);
  }
  bool operator==(const RingBufferReattached&) const = default;
};

}  // namespace driver_response

// The data of the daemon's ok replies to the plug-in. No tag: a reader tries
// the shapes in declaration order and takes the first that reads, so every
// object that is neither a complete Register nor empty, and whose
// "device_uid" (if any) is text or null, reads as QueryOutputDevice.
struct DriverResponse {
  using Register = driver_response::Register;
  using Query = driver_response::Query;
  using QueryOutputDevice = driver_response::QueryOutputDevice;
  using RequestAudioOutput = driver_response::RequestAudioOutput;
  using Notify = driver_response::Notify;
  using Diagnostics = driver_response::Diagnostics;
  using ExtendedDiagnostics = driver_response::ExtendedDiagnostics;
  using RingBufferReattached = driver_response::RingBufferReattached;

  using Variant = std::variant<Register, Query, QueryOutputDevice, RequestAudioOutput, Notify, Diagnostics,
                               ExtendedDiagnostics, RingBufferReattached>;

  Variant value;

  // From the "data" of an ok Response. Fails only with "data did not match
  // any variant of untagged enum DriverResponse".
  static json::Result<DriverResponse> from_value(const json::Generic& data);
  // The shape of the variant as a generic value (keys ascending, floats
  // widened), ready for Response::ok.
  json::Generic to_value() const;
  // "Register { registered: true, ... }", "Query({501: AppSettings { ... }})"
  std::string debug_name() const;

  bool operator==(const DriverResponse&) const = default;
};

// The reply data of "driver_query_all" read directly as settings by process
// identifier (decimal keys converted; not through DriverResponse).
json::Result<std::map<std::uint32_t, AppSettings>> read_settings_map(const json::Generic& data);

// The variants of DriverNotification, defined outside it so that they are complete
// (and default-constructible) where the variant is declared.
namespace driver_notification {

struct SettingsUpdated {
  static constexpr std::string_view json_name = "SettingsUpdated";
  static constexpr std::string_view json_tag = "settings_updated";
  std::uint32_t pid = 0;
  AppSettings settings;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
    f("settings", s.settings);
  }
  bool operator==(const SettingsUpdated&) const = default;
};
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
struct AllSettingsReset {
  static constexpr std::string_view json_name = "AllSettingsReset";
  static constexpr std::string_view json_tag = "all_settings_reset";
  bool operator==(const AllSettingsReset&) const = default;
};
struct OutputDeviceChanged {
  static constexpr std::string_view json_name = "OutputDeviceChanged";
  static constexpr std::string_view json_tag = "output_device_changed";
  std::optional<std::string> device_uid;  // written as null when none
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("device_uid", s.device_uid);
  }
  bool operator==(const OutputDeviceChanged&) const = default;
};
struct Keepalive {
  static constexpr std::string_view json_name = "Keepalive";
  static constexpr std::string_view json_tag = "keepalive";
  bool operator==(const Keepalive&) const = default;
};
struct VolumeSync {
  static constexpr std::string_view json_name = "VolumeSync";
  static constexpr std::string_view json_tag = "volume_sync";
  float volume = 0.0f;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("volume", s.volume);
  }
  bool operator==(const VolumeSync&) const = default;
};
struct MuteSync {
  static constexpr std::string_view json_name = "MuteSync";
  static constexpr std::string_view json_tag = "mute_sync";
  bool mute = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("mute", s.mute);
  }
  bool operator==(const MuteSync&) const = default;
};
struct SystemWillSleep {
  static constexpr std::string_view json_name = "SystemWillSleep";
  static constexpr std::string_view json_tag = "system_will_sleep";
  bool operator==(const SystemWillSleep&) const = default;
};
struct SystemDidWake {
  static constexpr std::string_view json_name = "SystemDidWake";
  static constexpr std::string_view json_tag = "system_did_wake";
  bool operator==(const SystemDidWake&) const = default;
};
struct RequestDiagnostics {
  static constexpr std::string_view json_name = "RequestDiagnostics";
  static constexpr std::string_view json_tag = "request_diagnostics";
  bool operator==(const RequestDiagnostics&) const = default;
};
struct RequestExtendedDiagnostics {
  static constexpr std::string_view json_name = "RequestExtendedDiagnostics";
  static constexpr std::string_view json_tag = "request_extended_diagnostics";
  bool operator==(const RequestExtendedDiagnostics&) const = default;
};
struct RequestWakeApps {
  static constexpr std::string_view json_name = "RequestWakeApps";
  static constexpr std::string_view json_tag = "request_wake_apps";
  bool operator==(const RequestWakeApps&) const = default;
};
struct RequestForceReinitApps {
  static constexpr std::string_view json_name = "RequestForceReinitApps";
  static constexpr std::string_view json_tag = "request_force_reinit_apps";
  bool operator==(const RequestForceReinitApps&) const = default;
};
struct RequestReattachRingBuffer {
  static constexpr std::string_view json_name = "RequestReattachRingBuffer";
  static constexpr std::string_view json_tag = "request_reattach_ring_buffer";
  std::uint32_t daemon_pid = 0;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("daemon_pid", s.daemon_pid);
  }
  bool operator==(const RequestReattachRingBuffer&) const = default;
};
// The four format keys stand beside the tag.
struct AudioFormatSync {
  static constexpr std::string_view json_name = "AudioFormatSync";
  static constexpr std::string_view json_tag = "audio_format_sync";
  AudioFormat format;
  static constexpr auto json_newtype = &AudioFormatSync::format;
  bool operator==(const AudioFormatSync&) const = default;
};

}  // namespace driver_notification

// The daemon's pushes to the plug-in, tagged by "notification". Variants
// without fields ignore any further keys.
struct DriverNotification {
  using SettingsUpdated = driver_notification::SettingsUpdated;
  using SettingsRemoved = driver_notification::SettingsRemoved;
  using AllSettingsReset = driver_notification::AllSettingsReset;
  using OutputDeviceChanged = driver_notification::OutputDeviceChanged;
  using Keepalive = driver_notification::Keepalive;
  using VolumeSync = driver_notification::VolumeSync;
  using MuteSync = driver_notification::MuteSync;
  using SystemWillSleep = driver_notification::SystemWillSleep;
  using SystemDidWake = driver_notification::SystemDidWake;
  using RequestDiagnostics = driver_notification::RequestDiagnostics;
  using RequestExtendedDiagnostics = driver_notification::RequestExtendedDiagnostics;
  using RequestWakeApps = driver_notification::RequestWakeApps;
  using RequestForceReinitApps = driver_notification::RequestForceReinitApps;
  using RequestReattachRingBuffer = driver_notification::RequestReattachRingBuffer;
  using AudioFormatSync = driver_notification::AudioFormatSync;

  using Variant =
      std::variant<SettingsUpdated, SettingsRemoved, AllSettingsReset, OutputDeviceChanged, Keepalive, VolumeSync,
                   MuteSync, SystemWillSleep, SystemDidWake, RequestDiagnostics, RequestExtendedDiagnostics,
                   RequestWakeApps, RequestForceReinitApps, RequestReattachRingBuffer, AudioFormatSync>;
  static constexpr json::TagSpec json_tag_spec{"notification", "DriverNotification"};

  Variant value;

  // One pushed line of text.
  static json::Result<DriverNotification> from_json(std::string_view text);
  static json::Result<DriverNotification> from_value(const json::Value& value);
  json::Value to_value() const;
  std::string to_json() const;
  std::string debug_name() const;

  bool operator==(const DriverNotification&) const = default;
};

}  // namespace kestrella_driver_protocol

/*
 * Defines plain records that only hold values: whoever fills them keeps related fields consistent,
 * since nothing here checks or derives one from another. Each record lists its fields once in
 * describe(), and the visitor passed in decides what happens to them, so reading, writing and
 * debug rendering follow the same list. The records nest, with DiagnosticDump at the top holding
 * the system, daemon, driver, log and issue parts. DiagnosticCounters and RingBufferDiagnostics
 * are each embedded in more than one record, so a change to either alters several messages at
 * once.
 */
#pragma once
// The records in which the system reports its own health: the plug-in's
// counters and extended report (sent to the daemon), and the diagnostics
// dump the daemon assembles for the interface.
//
// JSON: objects keyed by the field names, written in declaration order;
// 32-bit floats in their shortest text, null when not finite (such a record
// cannot be read back: a float field rejects null); optional fields written
// as null and read as none when null or absent; maps keyed by an unsigned
// integer use its decimal text as key; pairs are two-element arrays.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrella_core/json.hpp"

namespace kestrella_core::diagnostics {

// Embedded in both DriverExtendedDiagnostics and DriverDiagnostics. The counts are 32-bit, so a
// total above 4294967295 does not fit.
struct DiagnosticCounters {
  std::uint32_t io_start_count = 0;
  std::uint32_t io_stop_count = 0;
  std::uint32_t ring_write_count = 0;
  // The only float among the counters. If it is NaN, the record compares unequal even to its own
  // copy, because the defaulted == compares floats by value.
  float ring_max_sample = 0.0f;
  std::uint32_t total_io_ops = 0;
  std::uint32_t nonzero_io_ops = 0;
  std::uint32_t ipc_messages_sent = 0;
  std::uint32_t ipc_messages_received = 0;
  std::uint32_t ipc_send_failures = 0;
  std::uint32_t ipc_reconnect_attempts = 0;
  std::uint32_t render_count = 0;
  std::uint32_t underrun_count = 0;
  std::uint32_t nonzero_audio_count = 0;

  static constexpr std::string_view json_name = "DiagnosticCounters";
  // S is deduced, so the same list serves a const record being rendered and a mutable one being
  // filled. The key texts are the wire names: renaming a member leaves the JSON alone as long as
  // its text stays, while moving a line changes the written order.
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("io_start_count", s.io_start_count);
    f("io_stop_count", s.io_stop_count);
    f("ring_write_count", s.ring_write_count);
    f("ring_max_sample", s.ring_max_sample);
    f("total_io_ops", s.total_io_ops);
    f("nonzero_io_ops", s.nonzero_io_ops);
    f("ipc_messages_sent", s.ipc_messages_sent);
    f("ipc_messages_received", s.ipc_messages_received);
    f("ipc_send_failures", s.ipc_send_failures);
    f("ipc_reconnect_attempts", s.ipc_reconnect_attempts);
    f("render_count", s.render_count);
    f("underrun_count", s.underrun_count);
    f("nonzero_audio_count", s.nonzero_audio_count);
  }

  // Takes a value that is already parsed; unlike DiagnosticDump, this record declares no from_json
  // for raw text.
  static json::Result<DiagnosticCounters> from_value(const json::Value& value);
  json::Value to_value() const;
  std::string to_json() const;
  // DiagnosticCounters { io_start_count: 0, ..., nonzero_audio_count: 0 }
  std::string debug_name() const;

  bool operator==(const DiagnosticCounters&) const = default;
};

// The plug-in's own view, with the counters nested as an object under "counters" and not merged
// into the outer keys.
struct DriverExtendedDiagnostics {
  bool io_running = false;
  std::uint32_t io_client_count = 0;
  // [stream id, pid] pairs
  std::vector<std::pair<std::uint32_t, std::uint32_t>> active_clients;
  DiagnosticCounters counters;
  bool ring_buffer_attached = false;
  std::uint64_t ring_buffer_session_id = 0;
  std::uint32_t ring_buffer_creator_pid = 0;
  std::uint32_t daemon_pid = 0;
  // None and an empty string are different states: the first is written as null, the second as "".
  std::optional<std::string> output_device;
  // Starts at 0.0 while master_mute starts false, so a report nobody filled in shows zero volume
  // and no mute.
  float master_volume = 0.0f;
  bool master_mute = false;

  static constexpr std::string_view json_name = "DriverExtendedDiagnostics";
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("io_running", s.io_running);
    f("io_client_count", s.io_client_count);
    // Written as an array of pairs: stream 3 of pid 500 gives [[3,500]]. The vector keeps order
    // and duplicates, and == depends on that order.
    f("active_clients", s.active_clients);
    f("counters", s.counters);
    f("ring_buffer_attached", s.ring_buffer_attached);
    f("ring_buffer_session_id", s.ring_buffer_session_id);
    f("ring_buffer_creator_pid", s.ring_buffer_creator_pid);
    f("daemon_pid", s.daemon_pid);
    f("output_device", s.output_device);
    f("master_volume", s.master_volume);
    f("master_mute", s.master_mute);
  }

  static json::Result<DriverExtendedDiagnostics> from_value(const json::Value& value);
  json::Value to_value() const;
  std::string to_json() const;
  std::string debug_name() const;

  bool operator==(const DriverExtendedDiagnostics&) const = default;
};

// Increasing order of gravity.
enum class IssueSeverity : std::uint8_t {
  // The enumerators take the values 0, 1 and 2 in this order, so the built-in < ranks Info below
  // Warning below Error. A new level belongs at its place in the ranking and also needs a row in
  // EnumWords below.
  Info,     // working, but could be improved
  Warning,  // a problem that may affect function
  Error,    // something is broken and needs attention
};

// Has no conversion functions of its own; it is read and written through the describe() of the
// record that contains it.
struct DeviceDiagnosticInfo {
  std::string uid;
  std::string name;
  bool is_default = false;
  bool is_kestrella = false;

  static constexpr std::string_view json_name = "DeviceDiagnosticInfo";
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("uid", s.uid);
    f("name", s.name);
    f("is_default", s.is_default);
    f("is_kestrella", s.is_kestrella);
  }
  bool operator==(const DeviceDiagnosticInfo&) const = default;
};

struct SystemDiagnostics {
  std::string macos_version;
  bool kestrella_device_exists = false;
  // Independent of the is_default flags in output_devices and of current_default_device; all three
  // must be filled from the same observation to agree.
  bool kestrella_is_default = false;
  std::optional<std::string> current_default_device;
  std::vector<DeviceDiagnosticInfo> output_devices;

  static constexpr std::string_view json_name = "SystemDiagnostics";
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("macos_version", s.macos_version);
    f("kestrella_device_exists", s.kestrella_device_exists);
    f("kestrella_is_default", s.kestrella_is_default);
    f("current_default_device", s.current_default_device);
    f("output_devices", s.output_devices);
  }
  bool operator==(const SystemDiagnostics&) const = default;
};

struct AppSettingsDiagnostics {
  // Repeats an identity next to the map key under which DaemonDiagnostics stores this record;
  // nothing here checks that the two match.
  std::uint32_t pid = 0;
  float gain = 1.0f;
  bool mute = false;
  bool added = false;
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  std::string audio_state;  // "playing", "idle" or "inactive"
  bool process_alive = false;

  static constexpr std::string_view json_name = "AppSettingsDiagnostics";
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
    // Passed without the deserialize_gain reader that AppSettings uses, so no range rule is
    // requested: a gain of 2.5 is not lowered to 2.0 here.
    f("gain", s.gain);
    f("mute", s.mute);
    f("added", s.added);
    f("app_name", s.app_name);
    f("bundle_id", s.bundle_id);
    f("audio_state", s.audio_state);
    f("process_alive", s.process_alive);
  }
  bool operator==(const AppSettingsDiagnostics&) const = default;
};

// Both the daemon and the driver part hold this as an optional, so no record at all (null) is
// distinct from a record with attached set to false.
struct RingBufferDiagnostics {
  bool attached = false;
  // Can exceed 2^53, beyond which a JSON reader that keeps numbers as doubles rounds:
  // 9007199254740993 would become 9007199254740992.
  std::uint64_t session_id = 0;
  std::uint32_t creator_pid = 0;
  std::uint32_t expected_daemon_pid = 0;
  bool session_valid = false;
  std::optional<bool> consumer_ready;  // none when it could not be read
  std::uint64_t write_pos = 0;
  std::uint64_t read_pos = 0;
  // Carried as its own number and not computed here from write_pos and read_pos.
  std::uint64_t available_samples = 0;
  std::uint64_t total_written = 0;
  std::uint64_t total_read = 0;
  std::uint64_t overruns = 0;
  std::uint64_t underruns = 0;

  static constexpr std::string_view json_name = "RingBufferDiagnostics";
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("attached", s.attached);
    f("session_id", s.session_id);
    f("creator_pid", s.creator_pid);
    f("expected_daemon_pid", s.expected_daemon_pid);
    f("session_valid", s.session_valid);
    f("consumer_ready", s.consumer_ready);
    f("write_pos", s.write_pos);
    f("read_pos", s.read_pos);
    f("available_samples", s.available_samples);
    f("total_written", s.total_written);
    f("total_read", s.total_read);
    f("overruns", s.overruns);
    f("underruns", s.underruns);
  }
  bool operator==(const RingBufferDiagnostics&) const = default;
};

struct DaemonDiagnostics {
  bool running = false;
  std::uint32_t pid = 0;
  std::string version;
  std::uint64_t uptime_secs = 0;
  bool driver_connected = false;
  std::optional<std::string> output_device;
  std::optional<std::string> previous_output_device;
  bool auto_manage_output_device = false;
  bool audio_output_active = false;
  bool recreation_in_progress = false;
  std::uint64_t app_count = 0;
  std::uint64_t streams_registered = 0;
  std::uint64_t actively_playing = 0;
  std::uint64_t activity_tracker_count = 0;
  std::uint64_t pending_auto_add_count = 0;
  // At most one entry per key, visited in ascending numeric order. As a JSON key, 42 becomes the
  // text "42".
  std::map<std::uint32_t, AppSettingsDiagnostics> settings_snapshot;
  std::optional<RingBufferDiagnostics> ring_buffer;
  // Broken state invariants; empty means healthy. Left out when empty.
  std::vector<std::string> invariant_violations;
  std::uint64_t broadcast_lag_events = 0;

  static constexpr std::string_view json_name = "DaemonDiagnostics";
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("running", s.running);
    f("pid", s.pid);
    f("version", s.version);
    f("uptime_secs", s.uptime_secs);
    f("driver_connected", s.driver_connected);
    f("output_device", s.output_device);
    f("previous_output_device", s.previous_output_device);
    f("auto_manage_output_device", s.auto_manage_output_device);
    f("audio_output_active", s.audio_output_active);
    f("recreation_in_progress", s.recreation_in_progress);
    f("app_count", s.app_count);
    f("streams_registered", s.streams_registered);
    f("actively_playing", s.actively_playing);
    f("activity_tracker_count", s.activity_tracker_count);
    f("pending_auto_add_count", s.pending_auto_add_count);
    f("settings_snapshot", s.settings_snapshot);
    // Without a ring buffer record the key is still written, with null as its value.
    f("ring_buffer", s.ring_buffer);
    // The only key of this object that can be missing from the output. With no violations,
    // "broadcast_lag_events" directly follows "ring_buffer", so a consumer must take a missing
    // list as empty.
    f("invariant_violations", s.invariant_violations, json::skip_if_empty);
    f("broadcast_lag_events", s.broadcast_lag_events);
  }
  bool operator==(const DaemonDiagnostics&) const = default;
};

struct ClientDiagnosticInfo {
  std::uint32_t pid = 0;
  // Also present as the key of active_clients in DriverDiagnostics; whoever inserts the entry must
  // use the same number for both.
  std::uint32_t stream_id = 0;
  bool has_audio_buffer = false;

  static constexpr std::string_view json_name = "ClientDiagnosticInfo";
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
    f("stream_id", s.stream_id);
    f("has_audio_buffer", s.has_audio_buffer);
  }
  bool operator==(const ClientDiagnosticInfo&) const = default;
};

// Overlaps with DriverExtendedDiagnostics but adds connected and an optional ring buffer record in
// place of the flat ring_buffer fields.
struct DriverDiagnostics {
  bool connected = false;
  bool io_running = false;
  std::uint32_t io_client_count = 0;
  std::map<std::uint32_t, ClientDiagnosticInfo> active_clients;  // by stream id
  DiagnosticCounters counters;
  std::optional<RingBufferDiagnostics> ring_buffer;
  std::optional<std::string> output_device;
  float master_volume = 0.0f;
  bool master_mute = false;

  static constexpr std::string_view json_name = "DriverDiagnostics";
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("connected", s.connected);
    f("io_running", s.io_running);
    f("io_client_count", s.io_client_count);
    // Same key text as in DriverExtendedDiagnostics but another shape: an object keyed by stream
    // id, such as {"3":{"pid":500,...}}, and not an array of pairs. Neither form can be read as
    // the other.
    f("active_clients", s.active_clients);
    f("counters", s.counters);
    f("ring_buffer", s.ring_buffer);
    f("output_device", s.output_device);
    f("master_volume", s.master_volume);
    f("master_mute", s.master_mute);
  }
  bool operator==(const DriverDiagnostics&) const = default;
};

// Every list is passed without skip_if_empty, so all the keys appear even when nothing was
// collected, with [] for an empty list.
struct LogDiagnostics {
  std::vector<std::string> daemon_log;
  std::vector<std::string> driver_file_log;
  std::vector<std::string> ui_log;
  std::vector<std::string> coreaudiod_log;
  std::vector<std::string> audioclocksyncd_log;
  std::vector<std::string> driver_system_log;
  std::vector<std::string> launchd_log;
  std::vector<std::string> audio_subsystem_log;
  std::vector<std::string> collection_errors;

  static constexpr std::string_view json_name = "LogDiagnostics";
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("daemon_log", s.daemon_log);
    f("driver_file_log", s.driver_file_log);
    f("ui_log", s.ui_log);
    f("coreaudiod_log", s.coreaudiod_log);
    f("audioclocksyncd_log", s.audioclocksyncd_log);
    f("driver_system_log", s.driver_system_log);
    f("launchd_log", s.launchd_log);
    f("audio_subsystem_log", s.audio_subsystem_log);
    f("collection_errors", s.collection_errors);
  }
  bool operator==(const LogDiagnostics&) const = default;
};

struct DiagnosticIssue {
  IssueSeverity severity = IssueSeverity::Info;
  std::string component;  // "daemon", "driver", "ui" or "connection"
  std::string code;       // upper-case code of the issue type
  std::string message;
  std::optional<std::string> suggestion;

  static constexpr std::string_view json_name = "DiagnosticIssue";
  template <class S, class F>
  static void describe(S& s, F& f) {
    // Written as a word from EnumWords, so the enumerator's number never reaches the JSON.
    f("severity", s.severity);
    f("component", s.component);
    f("code", s.code);
    f("message", s.message);
    f("suggestion", s.suggestion);
  }
  bool operator==(const DiagnosticIssue&) const = default;
};

// The two optional parts let a dump be built when only the system, log and issue parts could be
// gathered.
struct DiagnosticDump {
  std::string timestamp;  // ISO 8601
  std::string version;
  std::string build_hash;
  SystemDiagnostics system;
  std::optional<DaemonDiagnostics> daemon;  // none when the daemon is unreachable
  std::optional<DriverDiagnostics> driver;  // none when the plug-in is not connected
  LogDiagnostics logs;
  std::vector<DiagnosticIssue> issues;

  static constexpr std::string_view json_name = "DiagnosticDump";
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("timestamp", s.timestamp);
    f("version", s.version);
    f("build_hash", s.build_hash);
    f("system", s.system);
    // A missing daemon gives "daemon":null, which a reader can tell apart from a daemon record
    // whose running is false.
    f("daemon", s.daemon);
    f("driver", s.driver);
    f("logs", s.logs);
    f("issues", s.issues);
  }

  static json::Result<DiagnosticDump> from_value(const json::Value& value);
  // Failure comes back in the Result, so check it before using the dump. One non-finite float
  // anywhere inside is enough: a NaN master_volume is written as null, and the whole dump then
  // fails to read.
  static json::Result<DiagnosticDump> from_json(std::string_view text);
  json::Value to_value() const;
  std::string to_json() const;

  // Compares all nested parts, so two dumps of an unchanged system still differ when their
  // timestamps do.
  bool operator==(const DiagnosticDump&) const = default;
};

}  // namespace kestrella_core::diagnostics

// Written "info", "warning", "error".
template <>
struct kestrella_core::json::EnumWords<kestrella_core::diagnostics::IssueSeverity> {
  using E = kestrella_core::diagnostics::IssueSeverity;
  // Each row gives the value, its JSON word and its debug name. enum_debug() searches these rows
  // and returns an empty text for a value without one. The specialisation may follow
  // DiagnosticIssue because describe() is a template that is instantiated only on use; code in
  // this header that needed the words earlier would have to come after it.
  static constexpr std::array<EnumWord<E>, 3> words{{
      {E::Info, "info", "Info"},
      {E::Warning, "warning", "Warning"},
      {E::Error, "error", "Error"},
  }};
};

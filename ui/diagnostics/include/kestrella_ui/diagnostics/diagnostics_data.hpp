/*
 * Models a report as a tree of plain value records rooted in DiagnosticsData, where the system and
 * log sections are held directly and the daemon and driver sections may be absent. Each record's
 * describe hands its JSON keys, paired with references to its members, to a visitor, and
 * from_value turns a parsed value into the record or an error. decodeDiagnostics covers the whole
 * path from text to root. The records own their data and share no state, so they can be copied and
 * compared freely; only the log excerpts point at lines stored elsewhere.
 */
#pragma once
// The interface's reading of a stored diagnostics report: the daemon's dump
// as pretty-printed JSON, decoded with the system's strict JSON reader so
// that 64-bit counters keep every digit (a double would round
// 18446744073709551615). Each record names its snake_case keys; keys a
// record does not declare are ignored at every level, an optional field is
// empty when its key is absent or null, and anything else that does not fit
// (a missing required key, a null, a wrong kind, a fraction or an
// out-of-range number in an integer field, an unknown severity, a record
// written as an array) fails the whole report.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrella_core/json.hpp"

namespace kestrella_ui {

namespace json = kestrella_core::json;

// For example, {"uid":"a","name":"b","is_default":true,"is_kestrella":false} has the full set of
// required keys; without "is_default" the report is refused, because the false initialiser below
// serves default-built records and is no fallback for a missing key.
struct DeviceDiagnosticInfo {
  static constexpr std::string_view json_name = "DeviceDiagnosticInfo";
  std::string uid;
  std::string name;
  bool isDefault = false;
  bool isKestrella = false;
  // Returns a reference into this record, so it must not be kept after the record is destroyed or
  // its uid reassigned. The type does not stop two records from carrying the same uid.
  const std::string& id() const { return uid; }
  // S is deduced, so one key list serves both a const record and a mutable one that is being
  // filled. The visitor is taken as an lvalue and can keep state between the calls.
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("uid", s.uid);
    f("name", s.name);
    // Keys are literals independent of the member names: renaming isDefault leaves the format
    // alone, while changing "is_default" makes reports already stored under the old key fail to
    // decode.
    f("is_default", s.isDefault);
    f("is_kestrella", s.isKestrella);
  }
  // Only declared here, which is why it may name a Result of its own, still incomplete, type.
  static json::Result<DeviceDiagnosticInfo> from_value(const json::Value& value);
  // Compares member by member, so a newly added field takes part in equality at once, even if it
  // was forgotten in describe.
  bool operator==(const DeviceDiagnosticInfo&) const = default;
};

struct SystemDiagnostics {
  static constexpr std::string_view json_name = "SystemDiagnostics";
  std::string macosVersion;
  bool kestrellaDeviceExists = false;
  bool kestrellaIsDefault = false;
  // Empty means that no name was reported, which is distinct from a present but empty string. The
  // two flags above are separate reported values, and nothing here reconciles them with this name
  // or with outputDevices.
  std::optional<std::string> currentDefaultDevice;
  std::vector<DeviceDiagnosticInfo> outputDevices;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("macos_version", s.macosVersion);
    f("kestrella_device_exists", s.kestrellaDeviceExists);
    f("kestrella_is_default", s.kestrellaIsDefault);
    // The third argument accompanies the std::optional members throughout these records, so a
    // visitor has to accept both a two-argument and a three-argument call.
    f("current_default_device", s.currentDefaultDevice, json::skip_if_none);
    f("output_devices", s.outputDevices);
  }
  static json::Result<SystemDiagnostics> from_value(const json::Value& value);
  bool operator==(const SystemDiagnostics&) const = default;
};

struct AppSettingsDiagnostics {
  static constexpr std::string_view json_name = "AppSettingsDiagnostics";
  // Holds at most 4294967295; a report with 4294967296 here fails instead of wrapping to 0.
  std::uint32_t pid = 0;
  // Single precision, compared exactly by operator==. Check against a float literal: 0.1f == 0.1
  // is false, because the double keeps more digits of the fraction.
  float gain = 0.0f;
  bool mute = false;
  bool added = false;
  std::optional<std::string> appName;
  std::optional<std::string> bundleId;
  std::string audioState;
  bool processAlive = false;
  std::uint32_t id() const { return pid; }
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
    f("gain", s.gain);
    f("mute", s.mute);
    f("added", s.added);
    f("app_name", s.appName, json::skip_if_none);
    f("bundle_id", s.bundleId, json::skip_if_none);
    f("audio_state", s.audioState);
    f("process_alive", s.processAlive);
  }
  static json::Result<AppSettingsDiagnostics> from_value(const json::Value& value);
  bool operator==(const AppSettingsDiagnostics&) const = default;
};

struct RingBufferDiagnostics {
  static constexpr std::string_view json_name = "RingBufferDiagnostics";
  bool attached = false;
  // Full 64-bit range, so do not pass it through a double or a signed 64-bit integer on the way to
  // display.
  std::uint64_t sessionId = 0;
  std::uint32_t creatorPid = 0;
  std::uint32_t expectedDaemonPid = 0;
  bool sessionValid = false;
  std::uint64_t writePos = 0;
  std::uint64_t readPos = 0;
  // Read from its own key and not computed from the two positions. Code that subtracts them must
  // mind unsigned wrap: 5 - 8 gives 18446744073709551613, not -3.
  std::uint64_t availableSamples = 0;
  std::uint64_t totalWritten = 0;
  std::uint64_t totalRead = 0;
  std::uint64_t overruns = 0;
  std::uint64_t underruns = 0;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("attached", s.attached);
    f("session_id", s.sessionId);
    f("creator_pid", s.creatorPid);
    f("expected_daemon_pid", s.expectedDaemonPid);
    f("session_valid", s.sessionValid);
    f("write_pos", s.writePos);
    f("read_pos", s.readPos);
    f("available_samples", s.availableSamples);
    f("total_written", s.totalWritten);
    f("total_read", s.totalRead);
    f("overruns", s.overruns);
    f("underruns", s.underruns);
  }
  static json::Result<RingBufferDiagnostics> from_value(const json::Value& value);
  bool operator==(const RingBufferDiagnostics&) const = default;
};

// A present record with running false differs from an absent one: DiagnosticsData::daemon is empty
// in the second case, so test the optional before reading any flag here.
struct DaemonDiagnostics {
  static constexpr std::string_view json_name = "DaemonDiagnostics";
  bool running = false;
  std::uint32_t pid = 0;
  std::string version;
  std::uint64_t uptimeSecs = 0;
  bool driverConnected = false;
  std::optional<std::string> outputDevice;
  std::optional<std::string> previousOutputDevice;
  bool autoManageOutputDevice = false;
  bool audioOutputActive = false;
  bool recreationInProgress = false;
  // The three counts are signed, so a negative number in the report is accepted; do not convert
  // them to an unsigned size unchecked. None is checked here against the size of settingsSnapshot.
  std::int64_t appCount = 0;
  std::int64_t streamsRegistered = 0;
  std::int64_t activelyPlaying = 0;
  // Iterates in byte order of the text keys, not in report or numeric order: "10" comes before
  // "9". The key and the pid inside the entry are independent values, and nothing here makes them
  // agree.
  std::map<std::string, AppSettingsDiagnostics> settingsSnapshot;
  // Three states are possible: empty when no ring buffer was reported, present with attached
  // false, and present with attached true.
  std::optional<RingBufferDiagnostics> ringBuffer;
  std::uint64_t broadcastLagEvents = 0;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("running", s.running);
    f("pid", s.pid);
    f("version", s.version);
    f("uptime_secs", s.uptimeSecs);
    f("driver_connected", s.driverConnected);
    f("output_device", s.outputDevice, json::skip_if_none);
    f("previous_output_device", s.previousOutputDevice, json::skip_if_none);
    f("auto_manage_output_device", s.autoManageOutputDevice);
    f("audio_output_active", s.audioOutputActive);
    f("recreation_in_progress", s.recreationInProgress);
    f("app_count", s.appCount);
    f("streams_registered", s.streamsRegistered);
    f("actively_playing", s.activelyPlaying);
    f("settings_snapshot", s.settingsSnapshot);
    f("ring_buffer", s.ringBuffer, json::skip_if_none);
    f("broadcast_lag_events", s.broadcastLagEvents);
  }
  static json::Result<DaemonDiagnostics> from_value(const json::Value& value);
  // "1h 2m", "2m 5s", "42s".
  std::string formattedUptime() const;
  bool operator==(const DaemonDiagnostics&) const = default;
};

struct ClientDiagnosticInfo {
  static constexpr std::string_view json_name = "ClientDiagnosticInfo";
  std::uint32_t pid = 0;
  std::uint32_t streamId = 0;
  bool hasAudioBuffer = false;
  // Identity is the stream and not the process, so two entries with the same pid still differ when
  // their streamId differs.
  std::uint32_t id() const { return streamId; }
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
    f("stream_id", s.streamId);
    f("has_audio_buffer", s.hasAudioBuffer);
  }
  static json::Result<ClientDiagnosticInfo> from_value(const json::Value& value);
  bool operator==(const ClientDiagnosticInfo&) const = default;
};

// All nine keys are required once a driver section is present. A counter added here as a plain
// integer would make every older report with a driver section fail; std::optional keeps those
// readable.
struct DriverCounters {
  static constexpr std::string_view json_name = "DriverCounters";
  std::uint64_t ioStartCount = 0;
  std::uint64_t ioStopCount = 0;
  std::uint64_t ringWriteCount = 0;
  std::uint64_t totalIoOps = 0;
  std::uint64_t nonzeroIoOps = 0;
  std::uint64_t ipcMessagesSent = 0;
  std::uint64_t ipcMessagesReceived = 0;
  std::uint64_t ipcSendFailures = 0;
  std::uint64_t ipcReconnectAttempts = 0;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("io_start_count", s.ioStartCount);
    f("io_stop_count", s.ioStopCount);
    f("ring_write_count", s.ringWriteCount);
    f("total_io_ops", s.totalIoOps);
    f("nonzero_io_ops", s.nonzeroIoOps);
    f("ipc_messages_sent", s.ipcMessagesSent);
    f("ipc_messages_received", s.ipcMessagesReceived);
    f("ipc_send_failures", s.ipcSendFailures);
    f("ipc_reconnect_attempts", s.ipcReconnectAttempts);
  }
  static json::Result<DriverCounters> from_value(const json::Value& value);
  bool operator==(const DriverCounters&) const = default;
};

// Shares its five keys with RingBufferDiagnostics but has no positions or totals. The types are
// not interchangeable: an object with just these keys fails as a RingBufferDiagnostics for want of
// "write_pos".
struct DriverRingBufferDiagnostics {
  static constexpr std::string_view json_name = "DriverRingBufferDiagnostics";
  bool attached = false;
  std::uint64_t sessionId = 0;
  std::uint32_t creatorPid = 0;
  std::uint32_t expectedDaemonPid = 0;
  bool sessionValid = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("attached", s.attached);
    f("session_id", s.sessionId);
    f("creator_pid", s.creatorPid);
    f("expected_daemon_pid", s.expectedDaemonPid);
    f("session_valid", s.sessionValid);
  }
  static json::Result<DriverRingBufferDiagnostics> from_value(const json::Value& value);
  bool operator==(const DriverRingBufferDiagnostics&) const = default;
};

struct DriverDiagnostics {
  static constexpr std::string_view json_name = "DriverDiagnostics";
  bool connected = false;
  bool ioRunning = false;
  std::int64_t ioClientCount = 0;
  // Ordered by text key, as settingsSnapshot is. ioClientCount is a separately reported number, so
  // use size() to count the entries actually held.
  std::map<std::string, ClientDiagnosticInfo> activeClients;
  // Held directly, so a driver section without "counters" is refused, whereas one without
  // "ring_buffer" is accepted.
  DriverCounters counters;
  std::optional<DriverRingBufferDiagnostics> ringBuffer;
  std::optional<std::string> outputDevice;
  float masterVolume = 0.0f;
  bool masterMute = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("connected", s.connected);
    f("io_running", s.ioRunning);
    f("io_client_count", s.ioClientCount);
    f("active_clients", s.activeClients);
    f("counters", s.counters);
    f("ring_buffer", s.ringBuffer, json::skip_if_none);
    f("output_device", s.outputDevice, json::skip_if_none);
    f("master_volume", s.masterVolume);
    f("master_mute", s.masterMute);
  }
  static json::Result<DriverDiagnostics> from_value(const json::Value& value);
  bool operator==(const DriverDiagnostics&) const = default;
};

// Each list is required but may be empty: [] means no lines, while null or a missing key fails the
// report. Line order is significant for equality.
struct LogDiagnostics {
  static constexpr std::string_view json_name = "LogDiagnostics";
  std::vector<std::string> daemonLog;
  std::vector<std::string> driverFileLog;
  std::vector<std::string> uiLog;
  std::vector<std::string> coreaudiodLog;
  std::vector<std::string> audioclocksyncdLog;
  std::vector<std::string> driverSystemLog;
  std::vector<std::string> launchdLog;
  std::vector<std::string> audioSubsystemLog;
  std::vector<std::string> collectionErrors;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("daemon_log", s.daemonLog);
    f("driver_file_log", s.driverFileLog);
    f("ui_log", s.uiLog);
    f("coreaudiod_log", s.coreaudiodLog);
    f("audioclocksyncd_log", s.audioclocksyncdLog);
    f("driver_system_log", s.driverSystemLog);
    f("launchd_log", s.launchdLog);
    f("audio_subsystem_log", s.audioSubsystemLog);
    f("collection_errors", s.collectionErrors);
  }
  static json::Result<LogDiagnostics> from_value(const json::Value& value);
  // The eight excerpts with their titles, in display order.
  struct Excerpt {
    const char* title;
    // Borrowed, not owned: an Excerpt must not outlive the vector it points at. Take care with
    // excerpts() on a temporary record, whose vectors die at the end of the full expression.
    const std::vector<std::string>* lines;
  };
  std::vector<Excerpt> excerpts() const;
  // Collection errors count as no log in either.
  bool hasLogs() const;
  std::int64_t totalLines() const;
  bool operator==(const LogDiagnostics&) const = default;
};

// Declaration order gives error 0, warning 1 and info 2, so an ascending sort puts errors first.
// Reordering the names would change such comparisons.
enum class IssueSeverity { error, warning, info };
// "error", "warning", "info".
std::string_view rawValue(IssueSeverity severity);

struct DiagnosticIssue {
  static constexpr std::string_view json_name = "DiagnosticIssue";
  // The explicit info matters for default-built issues, since a value-initialised IssueSeverity{}
  // would be error.
  IssueSeverity severity = IssueSeverity::info;
  std::string component;
  std::string code;
  std::string message;
  std::optional<std::string> suggestion;
  // Not unique within a report: the daemon may repeat a code.
  const std::string& id() const { return code; }
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("severity", s.severity);
    f("component", s.component);
    f("code", s.code);
    f("message", s.message);
    f("suggestion", s.suggestion, json::skip_if_none);
  }
  static json::Result<DiagnosticIssue> from_value(const json::Value& value);
  bool operator==(const DiagnosticIssue&) const = default;
};

// Defined last because its members, including the optional ones, need complete types.
struct DiagnosticsData {
  static constexpr std::string_view json_name = "DiagnosticsData";
  // Kept as the report's text; no date is parsed, so decoding does not prove that it is a valid
  // time.
  std::string timestamp;
  std::string version;
  std::string buildHash;
  SystemDiagnostics system;
  // Absent independently of driver, so any combination of the two sections decodes. Code that
  // shows one must not assume the other.
  std::optional<DaemonDiagnostics> daemon;
  std::optional<DriverDiagnostics> driver;
  LogDiagnostics logs;
  std::vector<DiagnosticIssue> issues;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("timestamp", s.timestamp);
    f("version", s.version);
    f("build_hash", s.buildHash);
    f("system", s.system);
    f("daemon", s.daemon, json::skip_if_none);
    f("driver", s.driver, json::skip_if_none);
    f("logs", s.logs);
    f("issues", s.issues);
  }
  static json::Result<DiagnosticsData> from_value(const json::Value& value);
  bool operator==(const DiagnosticsData&) const = default;
};

// The whole report from a file's text; no partial result.
json::Result<DiagnosticsData> decodeDiagnostics(std::string_view text);

// "1h 2m" (an hour or more), "2m 5s" (a minute or more), "42s".
std::string formatUptime(std::uint64_t seconds);

}  // namespace kestrella_ui

namespace kestrella_core::json {
// Only the three exact texts; the reader's single-key object form of an
// enumeration word is refused like any other non-string.
template <>
struct Decoder<kestrella_ui::IssueSeverity> {
  // The specialization has to be declared before anything instantiates Decoder for this
  // enumeration, so code that decodes a DiagnosticIssue must include this header and not redeclare
  // the enum alone.
  static Result<kestrella_ui::IssueSeverity> read(const Value& value);
};
}  // namespace kestrella_core::json

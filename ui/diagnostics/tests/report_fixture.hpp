/*
 * Builds one complete diagnostics report as a JSON value and turns such a value into text. The
 * report is put together from the inside out: the ring goes into both the daemon and the driver
 * record, the app into the daemon's settings and the counters into the driver. A test takes a new
 * value per call, changes or erases keys in it, then writes the text to a file for the model to
 * load. The tests compare shown texts with these numbers, so a changed value may need its
 * expectation changed too.
 */
#pragma once
// A complete diagnostics dump as the daemon writes it (every key, the ones
// the interface ignores included), for the report tests to start from.

#include <string>

#include "kestrella_core/json.hpp"

namespace kestrella_ui::test {

inline kestrella_core::json::Value fullDump() {
  using Value = kestrella_core::json::Value;
  // Available and total samples share one number, so the tests can tell the plain form 1234567
  // from the grouped 1,234,567. Underruns above zero bring up the row that reads 0 / 7.
  Value ring = {{"attached", true},
                {"available_samples", 1234567},
                {"consumer_ready", true},
                {"creator_pid", 4242},
                {"expected_daemon_pid", 4243},
                {"overruns", 0},
                {"read_pos", 100},
                {"session_id", 77},
                {"session_valid", true},
                {"total_read", 1234567},
                {"total_written", 1234567},
                {"underruns", 7},
                {"write_pos", 200}};
  Value app = {{"added", true},
               {"app_name", "Music"},
               {"audio_state", "playing"},
               {"bundle_id", "org.example.music"},
               {"gain", 0.5},
               {"mute", false},
               {"pid", 501},
               {"process_alive", true}};
  // An uptime of 3725 s is 1 h, 2 min and 5 s, shown as 1h 2m with the seconds dropped. The lag
  // count must stay above zero here, since its row is left out at 0.
  Value daemon = {{"actively_playing", 1},
                  {"activity_tracker_count", 3},
                  {"app_count", 2},
                  {"audio_output_active", true},
                  {"auto_manage_output_device", false},
                  {"broadcast_lag_events", 5},
                  {"driver_connected", true},
                  {"invariant_violations", Value::array({"x"})},
                  {"output_device", "spk"},
                  {"pending_auto_add_count", 0},
                  {"pid", 4243},
                  {"previous_output_device", nullptr},
                  {"recreation_in_progress", false},
                  {"ring_buffer", ring},
                  {"running", true},
                  {"settings_snapshot", {{"501", app}}},
                  {"streams_registered", 1},
                  {"uptime_secs", 3725},
                  {"version", "0.1.37"}};
  // Sent (12) and received (10) messages differ, so a swap of the two would show in the row's
  // text.
  Value counters = {{"io_start_count", 3},      {"io_stop_count", 2},          {"ipc_messages_received", 10},
                    {"ipc_messages_sent", 12},  {"ipc_reconnect_attempts", 0}, {"ipc_send_failures", 1},
                    {"nonzero_audio_count", 9}, {"nonzero_io_ops", 40},        {"render_count", 8},
                    {"ring_max_sample", 0.25},  {"ring_write_count", 1234567}, {"total_io_ops", 50},
                    {"underrun_count", 0}};
  Value driver = {{"active_clients", {{"1", {{"has_audio_buffer", true}, {"pid", 501}, {"stream_id", 1}}}}},
                  {"connected", true},
                  {"counters", counters},
                  {"io_client_count", 1},
                  {"io_running", true},
                  {"master_mute", false},
                  {"master_volume", 0.8},
                  {"output_device", "spk"},
                  {"ring_buffer", ring}};
  // The logs badge of 3 is the two daemon lines plus the one driver line; the collection error is
  // not counted.
  Value logs = {{"audio_subsystem_log", Value::array()},
                {"audioclocksyncd_log", Value::array()},
                {"collection_errors", Value::array({"log show failed"})},
                {"coreaudiod_log", Value::array()},
                {"daemon_log", Value::array({"line one", "line two"})},
                {"driver_file_log", Value::array({"driver line"})},
                {"driver_system_log", Value::array()},
                {"launchd_log", Value::array()},
                {"ui_log", Value::array()}};
  // The suggestion comes in three forms: a text, no key at all, and null. A reader has to accept
  // each of them.
  Value issues =
      Value::array({{{"code", "E1"},
                     {"component", "daemon"},
                     {"message", "Output stalled"},
                     {"severity", "error"},
                     {"suggestion", "Restart the daemon"}},
                    {{"code", "W1"}, {"component", "driver"}, {"message", "Ring underruns"}, {"severity", "warning"}},
                    {{"code", "I1"},
                     {"component", "system"},
                     {"message", "Bluetooth device present"},
                     {"severity", "info"},
                     {"suggestion", nullptr}}});
  // The uid spk of the second device is the one that the daemon and the driver name as their
  // output device.
  Value system = {
      {"current_default_device", "Kestrella"},
      {"kestrella_device_exists", true},
      {"kestrella_is_default", true},
      {"macos_version", "14.2"},
      {"output_devices",
       Value::array(
           {{{"is_default", false}, {"is_kestrella", true}, {"name", "Kestrella"}, {"uid", "io.kestrella.device"}},
            {{"is_default", true}, {"is_kestrella", false}, {"name", "Speakers"}, {"uid", "spk"}}})}};
  return {{"build_hash", "abc1234"},
          {"daemon", daemon},
          {"driver", driver},
          {"issues", issues},
          {"logs", logs},
          {"system", system},
          {"timestamp", "2025-12-12T20:49:00.123+00:00"},
          {"version", "0.1.37"}};
}

inline std::string dumpText(const kestrella_core::json::Value& value) { return value.dump(2); }

}  // namespace kestrella_ui::test

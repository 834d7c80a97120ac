// The plug-in protocol: exact lines for every kind, read back equal, and
// the reading rules on both sides.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "kestrella_core/response.hpp"
#include "kestrella_driver_protocol/messages.hpp"

using namespace kestrella_driver_protocol;
using kestrella_core::audio::BitDepth;
namespace json = kestrella_core::json;

namespace {

// Sets three fields and leaves the rest at their zero defaults. 0.25 is exact in binary, so it
// survives the trip through text and prints the same as a float or a double.
DiagnosticCounters counters() {
  DiagnosticCounters c;
  c.io_start_count = 3;
  c.ring_max_sample = 0.25f;
  c.total_io_ops = 100;
  return c;
}

// The text form of counters(), in the order in which the fields are written. Both must change
// together, since tests compare the output with this string character by character.
const std::string kCounters =
    R"({"io_start_count":3,"io_stop_count":0,"ring_write_count":0,"ring_max_sample":0.25,"total_io_ops":100,)"
    R"("nonzero_io_ops":0,"ipc_messages_sent":0,"ipc_messages_received":0,"ipc_send_failures":0,)"
    R"("ipc_reconnect_attempts":0,"render_count":0,"underrun_count":0,"nonzero_audio_count":0})";

// Leaves ring_buffer_attached, ring_buffer_creator_pid and master_mute at their defaults, so
// kExtended also shows that default values are written and not left out.
DriverExtendedDiagnostics extended() {
  DriverExtendedDiagnostics d;
  d.io_running = true;
  d.io_client_count = 1;
  d.active_clients = {{1000, 512}};
  d.counters = counters();
  d.ring_buffer_session_id = 42;
  d.daemon_pid = 812;
  d.output_device = "Speakers";
  d.master_volume = 1.0f;
  return d;
}

// Built from kCounters at start-up, so it has to stay below it: objects in one source file are
// initialized in the order of their definitions. The client pair {1000, 512} appears as a
// two-element array.
const std::string kExtended =
    R"({"io_running":true,"io_client_count":1,"active_clients":[[1000,512]],"counters":)" + kCounters +
    R"(,"ring_buffer_attached":false,"ring_buffer_session_id":42,"ring_buffer_creator_pid":0,)"
    R"("daemon_pid":812,"output_device":"Speakers","master_volume":1.0,"master_mute":false})";

// One message kind: its exact line, and the line read back equal.
template <class T>
void check_line(const T& message, const std::string& line) {
  EXPECT_EQ(message.to_json(), line);
  auto back = T::from_json(line);
  // ASSERT stops the helper here if the line did not read, because the next check dereferences the
  // result.
  ASSERT_TRUE(back) << line << ": " << back.error().to_string();
  EXPECT_EQ(*back, message) << line;
}
void check_message_line(const DriverMessage& m, const std::string& line) { check_line(m, line); }
void check_notification_line(const DriverNotification& n, const std::string& line) { check_line(n, line); }

// Checks reading alone, for lines that are accepted but differ from what to_json would write, such
// as reordered keys, extra fields or the array form.
template <class T>
void expect_reads(const std::string& line, const T& expected) {
  auto r = T::from_json(line);
  ASSERT_TRUE(r) << line << ": " << r.error().to_string();
  EXPECT_EQ(*r, expected) << line;
}
// T appears in no parameter and cannot be deduced, so callers have to name it, as the wrappers
// below do.
template <class T>
void expect_fails(const std::string& line, const std::string& error) {
  auto r = T::from_json(line);
  // The debug text is asked for only when the check fails, and in that case r does hold a message.
  ASSERT_FALSE(r) << line << " read as " << r->debug_name();
  EXPECT_EQ(r.error().to_string(), error) << line;
}
void expect_message(const std::string& line, const DriverMessage& m) { expect_reads(line, m); }
void expect_message_error(const std::string& line, const std::string& e) { expect_fails<DriverMessage>(line, e); }
void expect_notification(const std::string& line, const DriverNotification& n) { expect_reads(line, n); }
void expect_notification_error(const std::string& line, const std::string& e) {
  expect_fails<DriverNotification>(line, e);
}

// The text of kFormatValue, kept in step with it by hand. Rate, buffer size and bit depth differ
// from the defaults of AudioFormat, so a reader that ignored them and returned a default format
// would be noticed.
const std::string kFormat = R"({"sample_rate":44100,"buffer_size":256,"bit_depth":"Int24","channels":2})";
const AudioFormat kFormatValue{44100, 256, BitDepth::Int24, 2};

// Each line starts with the command tag, followed by the fields in a fixed order without spaces.
// The comparison is exact, so moving or renaming a field breaks the test even if reading would
// still work.
TEST(DriverMessageJson, EveryKindWritesItsLineAndReadsBack) {
  check_message_line(
      DriverMessage{DriverMessage::DriverRegister{"KestrellaDriver", "0.1.37", 1.0f, false}},
      R"({"command":"driver_register","driver_name":"KestrellaDriver","driver_version":"0.1.37","master_volume":1.0,"master_mute":false})");
  // Empty optionals of the registration are left out of the line. This differs from device_uid in
  // the output request below, which is written as null when empty.
  check_message_line(
      DriverMessage{DriverMessage::DriverRegister{"KestrellaDriver", "0.1.37", std::nullopt, std::nullopt}},
      R"({"command":"driver_register","driver_name":"KestrellaDriver","driver_version":"0.1.37"})");
  check_message_line(DriverMessage{DriverMessage::DriverQuery{{501, 622}}},
                     R"({"command":"driver_query","pids":[501,622]})");
  check_message_line(DriverMessage{DriverMessage::DriverQueryAll{}}, R"({"command":"driver_query_all"})");
  check_message_line(DriverMessage{DriverMessage::DriverQueryOutputDevice{}},
                     R"({"command":"driver_query_output_device"})");
  check_message_line(DriverMessage{DriverMessage::DriverRequestAudioOutput{std::nullopt}},
                     R"({"command":"driver_request_audio_output","device_uid":null})");
  check_message_line(DriverMessage{DriverMessage::DriverRequestAudioOutput{"BuiltInSpeakerDevice"}},
                     R"({"command":"driver_request_audio_output","device_uid":"BuiltInSpeakerDevice"})");
  // The event is a tagged value of its own inside the message: its tag is "type", while the
  // message uses "command".
  check_message_line(
      DriverMessage{DriverMessage::DriverNotify{{DriverEvent::AudioStreamStarted{501, "1000"}}}},
      R"({"command":"driver_notify","event":{"type":"audio_stream_started","pid":501,"stream_id":"1000"}})");
  check_message_line(
      DriverMessage{DriverMessage::DriverNotify{{DriverEvent::AudioStreamStopped{501, "1000"}}}},
      R"({"command":"driver_notify","event":{"type":"audio_stream_stopped","pid":501,"stream_id":"1000"}})");
  check_message_line(DriverMessage{DriverMessage::DriverNotify{{DriverEvent::AudioActivity{{501, 622}}}}},
                     R"({"command":"driver_notify","event":{"type":"audio_activity","active_pids":[501,622]}})");
  // The float 0.7f prints as the short text 0.7 here. In reply data the same float prints as
  // 0.699999988079071.
  check_message_line(DriverMessage{DriverMessage::DriverNotify{{DriverEvent::VolumeChanged{0.7f}}}},
                     R"({"command":"driver_notify","event":{"type":"volume_changed","volume":0.7}})");
  check_message_line(DriverMessage{DriverMessage::DriverNotify{{DriverEvent::MuteChanged{true}}}},
                     R"({"command":"driver_notify","event":{"type":"mute_changed","mute":true}})");
  // Each client is a pair and becomes a two-element array, with the pid as a number and the stream
  // id as a string.
  check_message_line(
      DriverMessage{DriverMessage::DriverNotify{{DriverEvent::ClientList{{{501, "1000"}, {622, "1001"}}}}}},
      R"({"command":"driver_notify","event":{"type":"client_list","clients":[[501,"1000"],[622,"1001"]]}})");
  check_message_line(DriverMessage{DriverMessage::DriverReportDiagnostics{counters()}},
                     R"({"command":"driver_report_diagnostics","counters":)" + kCounters + "}");
  check_message_line(DriverMessage{DriverMessage::DriverReportExtendedDiagnostics{extended()}},
                     R"({"command":"driver_report_extended_diagnostics","diagnostics":)" + kExtended + "}");
  check_message_line(DriverMessage{DriverMessage::RingBufferReattached{true}},
                     R"({"command":"ring_buffer_reattached","reattached":true})");
  // The format's fields stand directly beside the command tag, with no "format" object around
  // them. The two kinds that follow do nest the format under that key.
  check_message_line(
      DriverMessage{DriverMessage::DriverAudioFormatChanged{AudioFormat{}}},
      R"({"command":"driver_audio_format_changed","sample_rate":48000,"buffer_size":512,"bit_depth":"Float32","channels":2})");
  // The raw string needs the j delimiter because the reason ends with a closing parenthesis
  // followed by a quote, which would end a plain raw string too early.
  check_message_line(
      DriverMessage{
          DriverMessage::DriverAudioFormatRejected{"invalid channel count 0 (valid range: 1-8)", kFormatValue}},
      R"j({"command":"driver_audio_format_rejected","reason":"invalid channel count 0 (valid range: 1-8)","format":)j" +
          kFormat + "}");
  check_message_line(
      DriverMessage{DriverMessage::DriverHostFormatChangeRequest{kFormatValue, FormatChangeTrigger::SampleRate}},
      R"({"command":"driver_host_format_change_request","format":)" + kFormat + R"(,"trigger":"sample_rate"})");
  check_message_line(
      DriverMessage{DriverMessage::DriverHostFormatChangeRequest{kFormatValue, FormatChangeTrigger::BufferSize}},
      R"({"command":"driver_host_format_change_request","format":)" + kFormat + R"(,"trigger":"buffer_size"})");
  check_message_line(
      DriverMessage{DriverMessage::DriverHostFormatChangeRequest{kFormatValue, FormatChangeTrigger::StreamFormat}},
      R"({"command":"driver_host_format_change_request","format":)" + kFormat + R"(,"trigger":"stream_format"})");
}

// Debug texts use the C++ variant names, not the JSON tags. A kind without fields prints its bare
// name, a kind with named fields prints braces, and one that wraps a single value prints
// parentheses; optionals show as Some(...) or None.
TEST(DriverMessageJson, DebugTexts) {
  EXPECT_EQ(DriverMessage{DriverMessage::DriverQueryAll{}}.debug_name(), "DriverQueryAll");
  // The extra parentheses around the message are needed: the preprocessor does not treat braces as
  // grouping, so the commas inside would split it into several macro arguments.
  EXPECT_EQ(
      (DriverMessage{DriverMessage::DriverRegister{"KestrellaDriver", "0.1.37", 1.0f, std::nullopt}}.debug_name()),
      R"(DriverRegister { driver_name: "KestrellaDriver", driver_version: "0.1.37", master_volume: Some(1.0), master_mute: None })");
  EXPECT_EQ((DriverMessage{DriverMessage::DriverNotify{{DriverEvent::ClientList{{{501, "1000"}}}}}}.debug_name()),
            R"(DriverNotify { event: ClientList { clients: [(501, "1000")] } })");
  EXPECT_EQ(DriverMessage{DriverMessage::DriverAudioFormatChanged{AudioFormat{}}}.debug_name(),
            "DriverAudioFormatChanged(AudioFormat { sample_rate: 48000, buffer_size: 512, bit_depth: Float32, "
            "channels: 2 })");
  EXPECT_EQ(
      (DriverMessage{DriverMessage::DriverHostFormatChangeRequest{AudioFormat{}, FormatChangeTrigger::StreamFormat}}
           .debug_name()),
      "DriverHostFormatChangeRequest { format: AudioFormat { sample_rate: 48000, buffer_size: 512, bit_depth: "
      "Float32, channels: 2 }, trigger: StreamFormat }");
  EXPECT_EQ((DriverEvent{DriverEvent::MuteChanged{true}}.debug_name()), "MuteChanged { mute: true }");
  // The debug name is BufferSize, while the JSON text of the same trigger is buffer_size.
  EXPECT_EQ(debug_name(FormatChangeTrigger::BufferSize), "BufferSize");
  EXPECT_EQ((DriverMessage{DriverMessage::DriverReportDiagnostics{counters()}}.debug_name()),
            "DriverReportDiagnostics { counters: " + counters().debug_name() + " }");
}

// Errors about the command tag or the JSON syntax end with a line and column. Errors about fields,
// and those inside a nested event, carry no position. The expected texts pin this difference.
TEST(DriverMessageJson, ReadingRules) {
  using M = DriverMessage;
  const std::string all_commands =
      "one of `driver_register`, `driver_query`, `driver_query_all`, `driver_query_output_device`, "
      "`driver_request_audio_output`, `driver_notify`, `driver_report_diagnostics`, "
      "`driver_report_extended_diagnostics`, `ring_buffer_reattached`, `driver_audio_format_changed`, "
      "`driver_audio_format_rejected`, `driver_host_format_change_request`";
  // The same object as kCounters without ipc_send_failures, used to show that a missing counter
  // fails the message instead of defaulting to zero.
  const std::string counters_without_failures =
      R"({"io_start_count":3,"io_stop_count":0,"ring_write_count":0,"ring_max_sample":0.25,"total_io_ops":100,)"
      R"("nonzero_io_ops":0,"ipc_messages_sent":0,"ipc_messages_received":0,)"
      R"("ipc_reconnect_attempts":0,"render_count":0,"underrun_count":0,"nonzero_audio_count":0})";
  std::string counters_null_peak = kCounters;
  // Replaces the four characters of 0.25, the value of ring_max_sample. It depends on 0.25
  // occurring once in kCounters; if that sample changes, this search has to change with it.
  counters_null_peak.replace(counters_null_peak.find("0.25"), 4, "null");

  // An absent optional and an explicit null, in the next case, both read as no value.
  expect_message(R"({"command":"driver_register","driver_name":"KestrellaDriver","driver_version":"0.1.37"})",
                 M{M::DriverRegister{"KestrellaDriver", "0.1.37", std::nullopt, std::nullopt}});
  expect_message(
      R"({"command":"driver_register","driver_name":"KestrellaDriver","driver_version":"0.1.37","master_volume":null,"master_mute":null})",
      M{M::DriverRegister{"KestrellaDriver", "0.1.37", std::nullopt, std::nullopt}});
  // A float field takes an integer, so 1 reads as 1.0. The reverse does not hold: 12.0 is refused
  // for a pid further down.
  expect_message(
      R"({"command":"driver_register","driver_name":"KestrellaDriver","driver_version":"0.1.37","master_volume":1})",
      M{M::DriverRegister{"KestrellaDriver", "0.1.37", 1.0f, std::nullopt}});
  // The tag may stand anywhere in the object, and unknown fields are skipped.
  expect_message(R"({"driver_name":"KestrellaDriver","command":"driver_register","driver_version":"0.1.37","extra":1})",
                 M{M::DriverRegister{"KestrellaDriver", "0.1.37", std::nullopt, std::nullopt}});
  expect_message_error(R"({"driver_name":"KestrellaDriver","command":"driver_register","extra":1})",
                       "missing field `driver_version`");
  // An empty device_uid is written as null, but reading also accepts a line without the key.
  expect_message(R"({"command":"driver_request_audio_output"})", M{M::DriverRequestAudioOutput{std::nullopt}});
  expect_message(R"({"pids":[1,2],"command":"driver_query"})", M{M::DriverQuery{{1, 2}}});
  expect_message_error(R"({"command":"driver_query","pids":[1],"pids":[2]})", "duplicate field `pids`");
  // Column 39 is the end of the second "command" key: the first pair ends at column 29, the comma
  // is column 30, and the nine characters of the quoted key run from 31 to 39.
  expect_message_error(R"({"command":"driver_query_all","command":"driver_query_all"})",
                       "duplicate field `command` at line 1 column 39");
  // A kind without fields skips whatever else the object holds, nested values included. The text
  // in "pids" is no error, because this kind has no such field.
  expect_message(R"({"command":"driver_query_all","x":{"y":[1,{"z":null}]},"pids":"no"})", M{M::DriverQueryAll{}});
  // Tags are compared with case. The column, 29, is the end of the tag's value and not the end of
  // the line.
  expect_message_error(R"({"command":"DRIVER_QUERY_ALL"})",
                       "unknown variant `DRIVER_QUERY_ALL`, expected " + all_commands + " at line 1 column 29");
  expect_message_error(R"({"command":"get","pid":1})",
                       "unknown variant `get`, expected " + all_commands + " at line 1 column 16");
  // A number is not accepted as the command tag when reading from text. The nested event below
  // behaves differently and takes a number as a variant index.
  expect_message_error(R"({"command":3})",
                       "invalid type: integer `3`, expected variant identifier at line 1 column 12");
  // A bare string is refused even though driver_query_all has no fields to supply; the tag has to
  // sit in an object or lead an array.
  expect_message_error(
      R"("driver_query_all")",
      "invalid type: string \"driver_query_all\", expected internally tagged enum DriverMessage at line 1 column 18");
  expect_message_error("3",
                       "invalid type: integer `3`, expected internally tagged enum DriverMessage at line 1 column 1");
  expect_message_error(
      "false", "invalid type: boolean `false`, expected internally tagged enum DriverMessage at line 1 column 5");
  expect_message_error("null", "invalid type: null, expected internally tagged enum DriverMessage at line 1 column 4");
  // One text holds one message. The first object ends at column 30, so the second begins at 31 and
  // is reported there. In the next case a space fills 31 and the error moves to 32.
  expect_message_error(R"({"command":"driver_query_all"}{"command":"driver_query_all"})",
                       "trailing characters at line 1 column 31");
  expect_message_error(R"({"command":"driver_query_all"} ;)", "trailing characters at line 1 column 32");
  // A trailing carriage return counts as JSON whitespace, so a line cut from text with CRLF
  // endings still reads.
  expect_message("{\"command\":\"driver_query_all\"}\r", M{M::DriverQueryAll{}});
  expect_message(
      R"({"command":"driver_audio_format_changed","sample_rate":48000,"buffer_size":512,"bit_depth":"Float32","channels":2})",
      M{M::DriverAudioFormatChanged{AudioFormat{}}});
  // Reading does not validate the format: 12345 is no supported rate, yet the message arrives
  // intact. The receiver has to call AudioFormat::validate itself.
  expect_message(
      R"({"command":"driver_audio_format_changed","sample_rate":12345,"buffer_size":512,"bit_depth":"Float32","channels":2})",
      M{M::DriverAudioFormatChanged{AudioFormat{12345, 512, BitDepth::Float32, 2}}});
  expect_message_error(
      R"({"command":"driver_audio_format_changed","sample_rate":48000,"buffer_size":512,"bit_depth":"Float32"})",
      "missing field `channels`");
  expect_message_error(
      R"({"command":"driver_audio_format_changed","sample_rate":48000,"buffer_size":512,"bit_depth":"float32","channels":2})",
      "unknown variant `float32`, expected one of `Int16`, `Int24`, `Float32`");
  expect_message(R"({"command":"driver_notify","event":{"type":"client_list","clients":[[501,"1000"]]}})",
                 M{M::DriverNotify{{DriverEvent::ClientList{{{501, "1000"}}}}}});
  expect_message_error(R"({"command":"driver_notify","event":{"type":"client_list","clients":[[501,1000]]}})",
                       "invalid type: integer `1000`, expected a string");
  // A pair that is too short and one that is too long give different texts. The first is reported
  // as a bad tuple size, the second as extra elements in the sequence.
  expect_message_error(R"({"command":"driver_notify","event":{"type":"client_list","clients":[[501]]}})",
                       "invalid length 1, expected a tuple of size 2");
  expect_message_error(R"({"command":"driver_notify","event":{"type":"client_list","clients":[[501,"1000",3]]}})",
                       "invalid length 3, expected 2 elements in sequence");
  // Inside an event an integer tag is the variant's index, counted from 0: started, stopped,
  // activity, volume, so 3 is volume_changed. The order of the event variants is thus visible to
  // senders.
  expect_message(R"({"command":"driver_notify","event":{"type":3,"volume":0.25}})",
                 M{M::DriverNotify{{DriverEvent::VolumeChanged{0.25f}}}});
  // There are six event kinds with indexes 0 to 5, so 6 is the first one out of range.
  expect_message_error(R"({"command":"driver_notify","event":{"type":6,"volume":0.25}})",
                       "invalid value: integer `6`, expected variant index 0 <= i < 6");
  expect_message_error(R"({"command":"driver_notify","event":{"type":-1,"volume":0.25}})",
                       "invalid type: integer `-1`, expected variant identifier");
  // In quotes, 3 is taken as a name and not as an index, and no variant has that name.
  expect_message_error(
      R"({"command":"driver_notify","event":{"type":"3","volume":0.25}})",
      "unknown variant `3`, expected one of `audio_stream_started`, `audio_stream_stopped`, `audio_activity`, "
      "`volume_changed`, `mute_changed`, `client_list`");
  // Only optional fields take null. The volume of this event is required, so null fails the whole
  // message.
  expect_message_error(R"({"command":"driver_notify","event":{"type":"volume_changed","volume":null}})",
                       "invalid type: null, expected f32");
  // The array form puts the tag first and the fields after it by position.
  expect_message(R"({"command":"driver_notify","event":["mute_changed",true]})",
                 M{M::DriverNotify{{DriverEvent::MuteChanged{true}}}});
  // The length in the error counts the fields after the tag, so an array holding just the tag has
  // length 0.
  expect_message_error(R"({"command":"driver_notify","event":["mute_changed"]})",
                       "invalid length 0, expected struct variant DriverEvent::MuteChanged with 1 element");
  expect_message_error(R"({"command":"driver_notify","event":"mute_changed"})",
                       "invalid type: string \"mute_changed\", expected internally tagged enum DriverEvent");
  expect_message_error(R"({"command":"driver_notify","event":{"type":"audio_stream_started","pid":501}})",
                       "missing field `stream_id`");
  expect_message_error(
      R"({"command":"driver_notify","event":{"type":"audio_stream_started","pid":501,"stream_id":1000}})",
      "invalid type: integer `1000`, expected a string");
  expect_message_error(
      R"({"command":"driver_notify","event":{"type":"audio_stream_started","pid":-1,"stream_id":"1000"}})",
      "invalid value: integer `-1`, expected u32");
  expect_message_error(
      R"({"command":"driver_notify","event":{"type":"audio_stream_started","pid":4294967296,"stream_id":"1000"}})",
      "invalid value: integer `4294967296`, expected u32");
  expect_message_error(
      R"({"command":"driver_notify","event":{"type":"audio_stream_started","pid":12.0,"stream_id":"1000"}})",
      "invalid type: floating point `12.0`, expected u32");
  // 4294967295 is the largest u32 and still reads; the case above with 4294967296 is one too many.
  expect_message(
      R"({"command":"driver_notify","event":{"type":"audio_stream_started","pid":4294967295,"stream_id":"1000"}})",
      M{M::DriverNotify{{DriverEvent::AudioStreamStarted{4294967295u, "1000"}}}});
  // The trigger may also be written as an object with the variant name as key and null as value.
  // The next case shows that any payload such as 1 is refused.
  expect_message(
      R"({"command":"driver_host_format_change_request","format":{"sample_rate":48000,"buffer_size":512,"bit_depth":"Float32","channels":2},"trigger":{"sample_rate":null}})",
      M{M::DriverHostFormatChangeRequest{AudioFormat{}, FormatChangeTrigger::SampleRate}});
  expect_message_error(
      R"({"command":"driver_host_format_change_request","format":{"sample_rate":48000,"buffer_size":512,"bit_depth":"Float32","channels":2},"trigger":{"sample_rate":1}})",
      "invalid type: integer `1`, expected unit");
  expect_message_error(R"({"command":"driver_report_diagnostics","counters":)" + counters_without_failures + "}",
                       "missing field `ipc_send_failures`");
  expect_message_error(R"({"command":"driver_report_diagnostics","counters":)" + counters_null_peak + "}",
                       "invalid type: null, expected f32");
  expect_message_error(R"({"command":"driver_report_diagnostics","counters":"x"})",
                       "invalid type: string \"x\", expected struct DiagnosticCounters");
  // Booleans are not taken from numbers: 1 does not stand for true.
  expect_message_error(R"({"command":"ring_buffer_reattached","reattached":1})",
                       "invalid type: integer `1`, expected a boolean");
  expect_message(R"(["driver_query",[501,622]])", M{M::DriverQuery{{501, 622}}});
  // In the array form the two optional values at the end of the registration may be left off. The
  // next case leaves off driver_version, which is required, and fails with length 1.
  expect_message(R"(["driver_register","KestrellaDriver","0.1.37"])",
                 M{M::DriverRegister{"KestrellaDriver", "0.1.37", std::nullopt, std::nullopt}});
  expect_message_error(R"(["driver_register","KestrellaDriver"])",
                       "invalid length 1, expected struct variant DriverMessage::DriverRegister with 4 elements");
  // The optional device_uid cannot be left off in the array form, although the object form accepts
  // its absence. It has to be given as null, as in the next case.
  expect_message_error(
      R"(["driver_request_audio_output"])",
      "invalid length 0, expected struct variant DriverMessage::DriverRequestAudioOutput with 1 element");
  expect_message(R"(["driver_request_audio_output",null])", M{M::DriverRequestAudioOutput{std::nullopt}});
  // As in the object form, the format is not nested: its four values follow the tag directly.
  expect_message(R"(["driver_audio_format_changed",48000,512,"Float32",2])",
                 M{M::DriverAudioFormatChanged{AudioFormat{}}});
  // Extra elements in an array are an error, even for a kind whose object form skips extra fields.
  expect_message_error(R"(["driver_query_all",1])", "invalid length 1, expected 0 elements in sequence");
  // With no elements there is no tag to find, and the error points at the closing bracket, column
  // 2.
  expect_message_error("[]", "missing field `command` at line 1 column 2");
  expect_message_error("", "EOF while parsing a value at line 1 column 0");
}

// JSON has no notation for NaN, so it is written as null. What follows depends on the receiving
// field: the required volume of an event refuses null, while the optional volume of a registration
// turns into no value.
TEST(DriverMessageJson, NonFiniteFloatsTravelAsNullAndFailTheMessage) {
  const DriverMessage volume{DriverMessage::DriverNotify{{DriverEvent::VolumeChanged{std::nanf("")}}}};
  EXPECT_EQ(volume.to_json(), R"({"command":"driver_notify","event":{"type":"volume_changed","volume":null}})");
  EXPECT_FALSE(DriverMessage::from_json(volume.to_json()));

  // The optional master volume of the registration reads null as none.
  const DriverMessage reg{DriverMessage::DriverRegister{"KestrellaDriver", "0.1.37", std::nanf(""), true}};
  auto back = DriverMessage::from_json(reg.to_json());
  ASSERT_TRUE(back);
  // The NaN is lost on the way, so the message read back differs from the one sent. The single
  // field is checked for that reason.
  EXPECT_EQ(std::get<DriverMessage::DriverRegister>(back->value).master_volume, std::nullopt);
}

// Notifications use the tag "notification" instead of "command". Otherwise they follow the same
// layout: tag first, then the fields in a fixed order.
TEST(DriverNotificationJson, EveryKindWritesItsLineAndReadsBack) {
  using N = DriverNotification;
  check_notification_line(
      DriverNotification{N::SettingsUpdated{501, {0.5f, false, true, false, false}}},
      R"({"notification":"settings_updated","pid":501,"settings":{"gain":0.5,"mute":false,"added":true,"pinned":false,"ignored":false}})");
  check_notification_line(DriverNotification{N::SettingsRemoved{501}},
                          R"({"notification":"settings_removed","pid":501})");
  check_notification_line(DriverNotification{N::AllSettingsReset{}}, R"({"notification":"all_settings_reset"})");
  // An empty device is written as an explicit null, as in the driver's output request.
  check_notification_line(DriverNotification{N::OutputDeviceChanged{std::nullopt}},
                          R"({"notification":"output_device_changed","device_uid":null})");
  check_notification_line(DriverNotification{N::OutputDeviceChanged{"Speakers"}},
                          R"({"notification":"output_device_changed","device_uid":"Speakers"})");
  check_notification_line(DriverNotification{N::Keepalive{}}, R"({"notification":"keepalive"})");
  check_notification_line(DriverNotification{N::VolumeSync{0.7f}}, R"({"notification":"volume_sync","volume":0.7})");
  check_notification_line(DriverNotification{N::MuteSync{true}}, R"({"notification":"mute_sync","mute":true})");
  check_notification_line(DriverNotification{N::SystemWillSleep{}}, R"({"notification":"system_will_sleep"})");
  check_notification_line(DriverNotification{N::SystemDidWake{}}, R"({"notification":"system_did_wake"})");
  check_notification_line(DriverNotification{N::RequestDiagnostics{}}, R"({"notification":"request_diagnostics"})");
  check_notification_line(DriverNotification{N::RequestExtendedDiagnostics{}},
                          R"({"notification":"request_extended_diagnostics"})");
  check_notification_line(DriverNotification{N::RequestWakeApps{}}, R"({"notification":"request_wake_apps"})");
  check_notification_line(DriverNotification{N::RequestForceReinitApps{}},
                          R"({"notification":"request_force_reinit_apps"})");
  check_notification_line(DriverNotification{N::RequestReattachRingBuffer{812}},
                          R"({"notification":"request_reattach_ring_buffer","daemon_pid":812})");
  // The format's fields lie flat beside the tag, the same layout as driver_audio_format_changed in
  // the other direction.
  check_notification_line(
      DriverNotification{N::AudioFormatSync{kFormatValue}},
      R"({"notification":"audio_format_sync","sample_rate":44100,"buffer_size":256,"bit_depth":"Int24","channels":2})");
  // The empty braces take the AppSettings defaults, so this also pins a default gain of 1.0 with
  // all flags false.
  EXPECT_EQ((DriverNotification{N::SettingsUpdated{501, {}}}.debug_name()),
            "SettingsUpdated { pid: 501, settings: AppSettings { gain: 1.0, mute: false, added: false, pinned: false, "
            "ignored: false } }");
  EXPECT_EQ(DriverNotification{N::Keepalive{}}.debug_name(), "Keepalive");
}

TEST(DriverNotificationJson, ReadingRules) {
  using N = DriverNotification;
  const std::string all_notifications =
      "one of `settings_updated`, `settings_removed`, `all_settings_reset`, `output_device_changed`, `keepalive`, "
      "`volume_sync`, `mute_sync`, `system_will_sleep`, `system_did_wake`, `request_diagnostics`, "
      "`request_extended_diagnostics`, `request_wake_apps`, `request_force_reinit_apps`, "
      "`request_reattach_ring_buffer`, `audio_format_sync`";
  // An unknown field does not disturb a notification that has no fields of its own.
  expect_notification(R"({"notification":"keepalive","sequence":3})", N{N::Keepalive{}});
  expect_notification_error(R"({"notification":"heartbeat"})",
                            "unknown variant `heartbeat`, expected " + all_notifications + " at line 1 column 27");
  // A reply envelope is not mistaken for a notification, since it has no such tag. The lack is
  // known only once the object has ended, so the error points at the closing brace, column 25.
  expect_notification_error(R"({"status":"ok","data":{}})", "missing field `notification` at line 1 column 25");
  // A gain of 7 arrives as 2.0: out-of-range gains are adjusted during reading and do not fail the
  // line. The three flags left out of the object read as false.
  expect_notification(R"({"notification":"settings_updated","pid":501,"settings":{"gain":7,"mute":false}})",
                      N{N::SettingsUpdated{501, {2.0f, false, false, false, false}}});
  // 1e39 is beyond the largest float, about 3.4e38, and arrives as 1.0, not as the 2.0 that a
  // merely large gain gives.
  expect_notification(R"({"notification":"settings_updated","pid":501,"settings":{"gain":1e39,"mute":false}})",
                      N{N::SettingsUpdated{501, {1.0f, false, false, false, false}}});
  expect_notification_error(R"({"notification":"settings_updated","pid":501})", "missing field `settings`");
  // The gain has no fallback when it is absent, unlike the added, pinned and ignored flags.
  expect_notification_error(R"({"notification":"settings_updated","pid":501,"settings":{"mute":false}})",
                            "missing field `gain`");
  expect_notification(R"({"notification":"output_device_changed"})", N{N::OutputDeviceChanged{std::nullopt}});
  expect_notification_error(R"({"notification":"volume_sync","volume":null})", "invalid type: null, expected f32");
  expect_notification(R"({"notification":"volume_sync","volume":1})", N{N::VolumeSync{1.0f}});
  expect_notification_error(R"({"notification":"mute_sync"})", "missing field `mute`");
  expect_notification_error(
      R"({"notification":"audio_format_sync","sample_rate":44100,"buffer_size":256,"bit_depth":"Int24"})",
      "missing field `channels`");
}

// Compares the full envelope line, so it covers both the reply data and the way it is placed under
// "data".
void expect_reply(const DriverResponse& response, const std::string& reply) {
  EXPECT_EQ(kestrella_core::Response::ok(response.to_value()).to_json(), reply);
}

// Reads data as a reply and reports through ok and error. The returned variant means something
// only when ok is true; after a failure it is a default first alternative. It uses EXPECT for the
// parse because ASSERT cannot be used in a function that returns a value.
DriverResponse::Variant shape_of_data(const std::string& data, bool& ok, std::string& error) {
  auto value = json::parse(data);
  EXPECT_TRUE(value) << data;
  // If the text did not parse, an empty value is read instead, so the helper still returns after
  // recording the failure.
  auto r = DriverResponse::from_value(json::to_generic(value ? *value : json::Value()));
  ok = r.has_value();
  if (!ok) {
    error = r.error().to_string();
    return {};
  }
  return r->value;
}
void expect_shape(const std::string& data, const DriverResponse& expected) {
  bool ok = false;
  std::string error;
  auto shape = shape_of_data(data, ok, error);
  ASSERT_TRUE(ok) << data << ": " << error;
  EXPECT_EQ(DriverResponse{shape}, expected) << data << " read as " << DriverResponse{shape}.debug_name();
}
void expect_no_shape(const std::string& data) {
  bool ok = true;
  std::string error;
  auto shape = shape_of_data(data, ok, error);
  // The shape is printed only if reading unexpectedly succeeded, which is also the only case in
  // which it holds a real result.
  ASSERT_FALSE(ok) << data << " read as " << DriverResponse{shape}.debug_name();
  EXPECT_EQ(error, "data did not match any variant of untagged enum DriverResponse");
}

TEST(DriverResponseJson, WritesEveryShapeAsReplyData) {
  using R = DriverResponse;
  using kestrella_core::Response;
  // Reply data comes out with its keys sorted by name, not in field order: daemon_pid precedes
  // registered. The volume is widened from float to double on the way, so 0.7f prints as
  // 0.699999988079071.
  expect_reply(
      R{R::Register{true, "KestrellaDriver", 812, 0.7f, false, false, true}},
      R"({"status":"ok","data":{"daemon_pid":812,"driver_name":"KestrellaDriver","is_system_sleeping":false,)"
      R"("master_mute":false,"master_volume":0.699999988079071,"native_sample_rate":true,"registered":true}})");
  // Keys are sorted as text, so "1000" comes before "501" because 1 sorts before 5, although the
  // numeric map holds 501 first. The settings sit directly under "data", with no named field
  // around them.
  expect_reply(R{R::Query{{{501, {0.5f, false, false, false, false}}, {1000, {1.0f, true, true, true, false}}}}},
               R"({"status":"ok","data":{"1000":{"added":true,"gain":1.0,"ignored":false,"mute":true,"pinned":true},)"
               R"("501":{"added":false,"gain":0.5,"ignored":false,"mute":false,"pinned":false}}})");
  expect_reply(R{R::QueryOutputDevice{std::nullopt}}, R"({"status":"ok","data":{"device_uid":null}})");
  expect_reply(R{R::RequestAudioOutput{true}}, R"({"status":"ok","data":{"accepted":true}})");
  expect_reply(R{R::Notify{true}}, R"({"status":"ok","data":{"acknowledged":true}})");
  expect_reply(R{R::Diagnostics{counters()}},
               R"({"status":"ok","data":{"counters":{"io_start_count":3,)"
               R"("io_stop_count":0,"ipc_messages_received":0,"ipc_messages_sent":0,)"
               R"("ipc_reconnect_attempts":0,"ipc_send_failures":0,"nonzero_audio_count":0,)"
               R"("nonzero_io_ops":0,"render_count":0,"ring_max_sample":0.25,"ring_write_count":0,)"
               R"("total_io_ops":100,"underrun_count":0}}})");
  // This is the same data that Notify writes above, so the two replies cannot be told apart by
  // their content; the reader has to know which request was answered.
  expect_reply(R{R::RingBufferReattached{true}}, R"({"status":"ok","data":{"acknowledged":true}})");
  // Checks only the start of the data. active_clients comes first because its name sorts first
  // among the diagnostic fields.
  EXPECT_NE(Response::ok(DriverResponse{R::ExtendedDiagnostics{extended()}}.to_value())
                .to_json()
                .find(R"("data":{"diagnostics":{"active_clients":[[1000,512]],)"),
            std::string::npos);
}

// The data has no tag, so the first alternative that can read it wins. QueryOutputDevice has a
// single optional field and skips unknown ones, so it accepts nearly any object that reaches it,
// and the kinds after it are found only when device_uid is present with a wrong type.
TEST(DriverResponseJson, ShapeOrderDecidesTheVariant) {
  using R = DriverResponse;
  const std::string register_data =
      R"({"registered":true,"driver_name":"KestrellaDriver","daemon_pid":812,"master_volume":0.5,"master_mute":false,"is_system_sleeping":false,"native_sample_rate":true})";
  expect_shape(register_data, R{R::Register{true, "KestrellaDriver", 812, 0.5f, false, false, true}});
  // Without native_sample_rate the Register shape fails. The data then falls through to
  // QueryOutputDevice, which finds no device_uid and reads as having none. A wrong type in
  // registered, in the next case, has the same effect.
  expect_shape(
      R"({"registered":true,"driver_name":"KestrellaDriver","daemon_pid":812,"master_volume":0.5,"master_mute":false,"is_system_sleeping":false})",
      R{R::QueryOutputDevice{std::nullopt}});
  expect_shape(
      R"({"registered":"yes","driver_name":"KestrellaDriver","daemon_pid":812,"master_volume":0.5,"master_mute":false,"is_system_sleeping":false,"native_sample_rate":true})",
      R{R::QueryOutputDevice{std::nullopt}});
  expect_shape(R"({"device_uid":"Speakers","other":1})", R{R::QueryOutputDevice{"Speakers"}});
  expect_shape(R"({"device_uid":null})", R{R::QueryOutputDevice{std::nullopt}});
  // QueryOutputDevice could read the empty object too, but Query is tried before it.
  expect_shape("{}", R{R::Query{}});
  // An ordinary acknowledgement reads as a device reply without a device, not as Notify. Callers
  // that expect Notify cannot rely on the variant they get back.
  expect_shape(R"({"acknowledged":true})", R{R::QueryOutputDevice{std::nullopt}});
  expect_shape(R"({"accepted":false})", R{R::QueryOutputDevice{std::nullopt}});
  // The number in device_uid makes QueryOutputDevice fail, so the search goes on to Notify.
  // RingBufferReattached has the same field and would fit as well, but Notify is tried first.
  expect_shape(R"({"acknowledged":true,"device_uid":7})", R{R::Notify{true}});
  expect_shape(R"({"accepted":true,"device_uid":false})", R{R::RequestAudioOutput{true}});
  expect_shape(R"({"counters":)" + kCounters + R"(,"device_uid":[]})", R{R::Diagnostics{counters()}});
  expect_shape(R"({"diagnostics":)" + kExtended + R"(,"device_uid":{}})", R{R::ExtendedDiagnostics{extended()}});
  // A filled settings map does not come back as Query, because its keys are text in JSON.
  // read_settings_map is the way to read such data.
  expect_shape(R"({"501":{"gain":1.0,"mute":false}})", R{R::QueryOutputDevice{std::nullopt}});
  // A device_uid of the wrong type rules out QueryOutputDevice, and no other shape finds the
  // fields it needs.
  expect_no_shape(R"({"device_uid":7})");
  expect_no_shape("null");
  expect_no_shape(R"("ok")");
  expect_no_shape("5");
  expect_no_shape("true");
}

TEST(DriverResponseJson, SettingsMapReadDirectlyAndDebugTexts) {
  auto data = json::parse(R"({"501":{"gain":1.0,"mute":false},"622":{"gain":9,"mute":true,"pinned":true}})");
  // Reads the map without going through the shapes. Each text key becomes a number, and each entry
  // follows the same rules as settings in a notification.
  auto map = read_settings_map(json::to_generic(*data));
  ASSERT_TRUE(map) << map.error().to_string();
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at(501), (AppSettings{1.0f, false, false, false, false}));
  // The gain of 9 is brought down to 2.0, while the pinned flag that was given is kept.
  EXPECT_EQ(map->at(622), (AppSettings{2.0f, true, false, true, false}));
  // The entry itself is well formed; the key x fails the whole map because it is not a number.
  EXPECT_FALSE(read_settings_map(json::to_generic(*json::parse(R"({"x":{"gain":1.0,"mute":false}})"))));

  using R = DriverResponse;
  // The debug text prints the keys as numbers without quotes, unlike the JSON form, where they are
  // strings.
  EXPECT_EQ((R{R::Query{{{501, AppSettings{}}}}}.debug_name()),
            "Query({501: AppSettings { gain: 1.0, mute: false, added: false, pinned: false, ignored: false }})");
  EXPECT_EQ(R{R::Query{}}.debug_name(), "Query({})");
  EXPECT_EQ((R{R::QueryOutputDevice{"Speakers"}}.debug_name()),
            R"(QueryOutputDevice { device_uid: Some("Speakers") })");
  EXPECT_EQ((R{R::Register{true, "KestrellaDriver", 812, 0.5f, false, false, true}}.debug_name()),
            R"(Register { registered: true, driver_name: "KestrellaDriver", daemon_pid: 812, master_volume: 0.5, )"
            R"(master_mute: false, is_system_sleeping: false, native_sample_rate: true })");
}

// Follows one reply along the whole path: variant to data, data to envelope line, then back
// through the envelope to the variant. Register is a shape that survives this, since its required
// fields let it match before the others.
TEST(DriverProtocolEndToEnd, RegistrationReplyThroughTheEnvelope) {
  using kestrella_core::Response;
  // The volume 0.5 is exact in binary, so widening it to double and narrowing it again cannot
  // disturb the final comparison.
  const DriverResponse reply{DriverResponse::Register{true, "KestrellaDriver", 812, 0.5f, true, false, false}};
  const std::string line = Response::ok(reply.to_value()).to_json();
  auto envelope = Response::from_json(line);
  ASSERT_TRUE(envelope);
  // Has to hold before std::get below, which throws if the envelope contains anything other than
  // Ok.
  ASSERT_TRUE(envelope->is_ok());
  auto decoded = DriverResponse::from_value(std::get<Response::Ok>(envelope->value).data);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, reply);
}

}  // namespace

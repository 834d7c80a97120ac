// The diagnostics records: exact lines, round trips and reading rules.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "kestrella_core/diagnostics.hpp"

namespace json = kestrella_core::json;
using namespace kestrella_core::diagnostics;

namespace {

// The values set here differ from one another, so two swapped fields would change the line. The
// last three counters keep their defaults, which kCountersLine expects to be 0.
DiagnosticCounters sample_counters() {
  DiagnosticCounters c;
  c.io_start_count = 1;
  c.io_stop_count = 2;
  c.ring_write_count = 3;
  c.ring_max_sample = 0.5f;
  c.total_io_ops = 5;
  c.nonzero_io_ops = 6;
  c.ipc_messages_sent = 7;
  c.ipc_messages_received = 8;
  c.ipc_send_failures = 9;
  c.ipc_reconnect_attempts = 10;
  return c;
}

// Adjacent raw literals join into one line without line breaks. The driver test embeds the same
// text, so a change to the counters' format affects both tests.
constexpr const char* kCountersLine =
    R"({"io_start_count":1,"io_stop_count":2,"ring_write_count":3,"ring_max_sample":0.5,"total_io_ops":5,)"
    R"("nonzero_io_ops":6,"ipc_messages_sent":7,"ipc_messages_received":8,"ipc_send_failures":9,)"
    R"("ipc_reconnect_attempts":10,"render_count":0,"underrun_count":0,"nonzero_audio_count":0})";

TEST(DiagnosticCountersJson, ExactLineAndRoundTrip) {
  EXPECT_EQ(sample_counters().to_json(), kCountersLine);
  auto back = DiagnosticCounters::from_value(*json::parse(kCountersLine));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sample_counters());
  EXPECT_EQ(sample_counters().debug_name(),
            "DiagnosticCounters { io_start_count: 1, io_stop_count: 2, ring_write_count: 3, ring_max_sample: 0.5, "
            "total_io_ops: 5, nonzero_io_ops: 6, ipc_messages_sent: 7, ipc_messages_received: 8, "
            "ipc_send_failures: 9, ipc_reconnect_attempts: 10, render_count: 0, underrun_count: 0, "
            "nonzero_audio_count: 0 }");
}

// Unknown keys are ignored, but a missing counter is an error that names the field.
TEST(DiagnosticCountersJson, ReadingRules) {
  auto with_extra = json::parse(kCountersLine);
  (*with_extra)["extra"] = "x";
  EXPECT_TRUE(DiagnosticCounters::from_value(*with_extra));

  // The object is rebuilt without one key, and that key must be the one the error reports.
  auto without = json::Value::object();
  for (const auto& [key, value] : with_extra->items()) {
    if (key != "ipc_send_failures") without[key] = value;
  }
  EXPECT_EQ(DiagnosticCounters::from_value(without).error().to_string(), "missing field `ipc_send_failures`");

  // Starts from a fresh parse so that the negative count is the sole problem. -1 is an integer of
  // the right type but outside u32, hence "invalid value" and not "invalid type".
  auto wrong = *json::parse(kCountersLine);
  wrong["io_start_count"] = -1;
  EXPECT_EQ(DiagnosticCounters::from_value(wrong).error().to_string(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(DiagnosticCounters::from_value(json::Value("x")).error().to_string(),
            "invalid type: string \"x\", expected struct DiagnosticCounters");
}

// JSON has no infinity or NaN, so the writer uses null, while the reader insists on a number.
// Writing such a record therefore succeeds, but the round trip does not.
TEST(DiagnosticCountersJson, NonFinitePeakIsWrittenAsNullAndCannotBeReadBack) {
  for (float peak : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                     std::numeric_limits<float>::quiet_NaN()}) {
    auto c = sample_counters();
    c.ring_max_sample = peak;
    const auto line = c.to_json();
    EXPECT_NE(line.find(R"("ring_max_sample":null)"), std::string::npos) << line;
    auto parsed = json::parse(line);
    ASSERT_TRUE(parsed) << line;  // always valid JSON
    EXPECT_EQ(DiagnosticCounters::from_value(*parsed).error().to_string(), "invalid type: null, expected f32");
  }
}

// output_device is left unset on purpose, so that the exact line shows null for it.
DriverExtendedDiagnostics sample_extended() {
  DriverExtendedDiagnostics d;
  d.io_running = true;
  d.io_client_count = 2;
  d.active_clients = {{1000, 512}, {1001, 513}};
  d.counters = sample_counters();
  d.ring_buffer_attached = true;
  // The creator pid sits in the upper 32 bits and 7 in the lower: 812 * 4294967296 + 7 =
  // 3487513444359. The result does not fit in 32 bits, so the round trip also checks the full
  // width.
  d.ring_buffer_session_id = (std::uint64_t{812} << 32) | 7;
  d.ring_buffer_creator_pid = 812;
  d.daemon_pid = 812;
  d.master_volume = 0.7f;
  d.master_mute = false;
  return d;
}

// Active clients are written as two-element arrays, not as objects. The volume is written as a
// float, so 0.7f appears as 0.7.
TEST(DriverExtendedDiagnosticsJson, ExactLineAndRoundTrip) {
  const std::string line = sample_extended().to_json();
  EXPECT_EQ(line, std::string(R"({"io_running":true,"io_client_count":2,"active_clients":[[1000,512],[1001,513]],)") +
                      R"("counters":)" + kCountersLine +
                      R"(,"ring_buffer_attached":true,"ring_buffer_session_id":3487513444359,)"
                      R"("ring_buffer_creator_pid":812,"daemon_pid":812,"output_device":null,"master_volume":0.7,)"
                      R"("master_mute":false})");
  auto back = DriverExtendedDiagnostics::from_value(*json::parse(line));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sample_extended());
  EXPECT_FALSE(back->output_device);

  auto with_device = sample_extended();
  // The first round trip covers an absent device; this one covers a device that is present.
  with_device.output_device = "BuiltInSpeakerDevice";
  EXPECT_EQ(*DriverExtendedDiagnostics::from_value(*json::parse(with_device.to_json())), with_device);
}

// output_device may be missing altogether, but master_volume may be neither missing nor null.
TEST(DriverExtendedDiagnosticsJson, ReadingRules) {
  auto base = *json::parse(sample_extended().to_json());
  auto without_device = json::Value::object();
  for (const auto& [key, value] : base.items()) {
    if (key != "output_device") without_device[key] = value;
  }
  EXPECT_TRUE(DriverExtendedDiagnostics::from_value(without_device));

  auto without_volume = json::Value::object();
  for (const auto& [key, value] : base.items()) {
    if (key != "master_volume") without_volume[key] = value;
  }
  EXPECT_EQ(DriverExtendedDiagnostics::from_value(without_volume).error().to_string(), "missing field `master_volume`");

  auto bad_pair = base;
  // A client entry must have both elements; [1000] has one and is refused with its length.
  bad_pair["active_clients"] = json::Value::array({json::Value::array({1000})});
  EXPECT_EQ(DriverExtendedDiagnostics::from_value(bad_pair).error().to_string(),
            "invalid length 1, expected a tuple of size 2");

  auto null_volume = base;
  null_volume["master_volume"] = nullptr;
  EXPECT_FALSE(DriverExtendedDiagnostics::from_value(null_volume));
}

// Fills both optional sections and both maps, so that one round trip covers nested records, map
// keys and null fields. Tests that need a variation change their own copy.
DiagnosticDump sample_dump() {
  DiagnosticDump dump;
  dump.timestamp = "2024-05-01T12:00:00Z";
  dump.version = "0.1.37";
  dump.build_hash = "abc123";
  dump.system.macos_version = "14.4";
  dump.system.kestrella_device_exists = true;
  dump.system.current_default_device = "io.kestrella.device";
  dump.system.output_devices = {{"io.kestrella.device", "Kestrella", true, true},
                                {"Speakers", "Speakers", false, false}};
  DaemonDiagnostics daemon;
  daemon.running = true;
  daemon.pid = 812;
  daemon.version = "0.1.37";
  daemon.settings_snapshot[501] = {501, 0.5f, false, true, std::string("Music"), std::nullopt, "playing", true};
  // The optional must hold a value before the next line can write through it.
  daemon.ring_buffer = RingBufferDiagnostics{};
  daemon.ring_buffer->consumer_ready = true;
  dump.daemon = daemon;
  DriverDiagnostics driver;
  driver.connected = true;
  driver.active_clients[1000] = {501, 1000, true};
  driver.active_clients[1001] = {622, 1001, false};
  driver.master_volume = 1.0f;
  dump.driver = driver;
  // The quotes inside the second line make the round trip depend on correct escaping.
  dump.logs.daemon_log = {"line 1", "line \"2\""};
  dump.issues = {{IssueSeverity::Warning, "driver", "RING_SESSION_MISMATCH", "Ring session mismatch", std::nullopt}};
  return dump;
}

// Equality after the round trip would miss a format change made to reader and writer alike, so
// parts of the text are compared as well.
TEST(DiagnosticDumpJson, RoundTripAndWireDetails) {
  const auto dump = sample_dump();
  const std::string line = dump.to_json();
  auto back = DiagnosticDump::from_json(line);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, dump);

  auto value = *json::parse(line);
  // Stream ids as the keys of active_clients; pids as the keys of the snapshot.
  EXPECT_EQ(json::write(value["driver"]["active_clients"]),
            R"({"1000":{"pid":501,"stream_id":1000,"has_audio_buffer":true},)"
            R"("1001":{"pid":622,"stream_id":1001,"has_audio_buffer":false}})");
  EXPECT_EQ(json::write(value["daemon"]["settings_snapshot"]),
            R"({"501":{"pid":501,"gain":0.5,"mute":false,"added":true,"app_name":"Music","bundle_id":null,)"
            R"("audio_state":"playing","process_alive":true}})");
  // No invariant violations: the key is left out, and reads back as empty.
  EXPECT_FALSE(value["daemon"].contains("invariant_violations"));
  EXPECT_EQ(json::write(value["issues"]),
            R"([{"severity":"warning","component":"driver","code":"RING_SESSION_MISMATCH",)"
            R"("message":"Ring session mismatch","suggestion":null}])");

  auto broken = dump;
  // Works on a copy whose daemon section is already filled, so it can be reached through the
  // optional. A non-empty list must bring the key back into the text.
  broken.daemon->invariant_violations = {"playing app without settings"};
  EXPECT_NE(broken.to_json().find(R"("invariant_violations":["playing app without settings"])"), std::string::npos);
  EXPECT_EQ(*DiagnosticDump::from_json(broken.to_json()), broken);
}

// An absent section is written as null under its key, unlike an empty invariant_violations list,
// whose key is dropped.
TEST(DiagnosticDumpJson, OptionalSectionsAndSeverityOrder) {
  auto dump = sample_dump();
  dump.daemon.reset();
  dump.driver.reset();
  const std::string line = dump.to_json();
  EXPECT_NE(line.find(R"("daemon":null,"driver":null)"), std::string::npos);
  EXPECT_EQ(*DiagnosticDump::from_json(line), dump);
  // Severities compare in rising order, so the order of the enumerators matters to code that
  // compares them.
  EXPECT_LT(IssueSeverity::Info, IssueSeverity::Warning);
  EXPECT_LT(IssueSeverity::Warning, IssueSeverity::Error);
  EXPECT_EQ(json::decode<IssueSeverity>(json::Value("fatal")).error().to_string(),
            "unknown variant `fatal`, expected one of `info`, `warning`, `error`");
}

}  // namespace

// The issue analysis: a dump goes in, the codes (and a few messages) of the
// issues it raises come out, in rule order.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_daemon/diagnostics.hpp"
#include "kestrella_daemon/diagnostics/issues.hpp"
#include "platform_coreaudio/testing.hpp"

namespace {

using kestrella_core::diagnostics::AppSettingsDiagnostics;
using kestrella_core::diagnostics::ClientDiagnosticInfo;
using kestrella_core::diagnostics::DeviceDiagnosticInfo;
using kestrella_core::diagnostics::IssueSeverity;
using namespace kestrella_daemon::diagnostics;

// The virtual device present and default, a healthy daemon and plug-in: no
// issue at all. Each case changes what it is about.
DiagnosticDump healthy() {
  DiagnosticDump dump;
  dump.system.kestrella_device_exists = true;
  dump.system.kestrella_is_default = true;
  // "spk" must be in this list because the daemon section names it as its output; without the
  // entry the baseline would raise OUTPUT_DEVICE_MISSING.
  dump.system.output_devices = {DeviceDiagnosticInfo{"io.kestrella.device", "Kestrella", true, true},
                                DeviceDiagnosticInfo{"spk", "Speakers", false, false}};
  DaemonDiagnostics daemon;
  daemon.running = true;
  daemon.output_device = "spk";
  daemon.audio_output_active = true;
  RingBufferDiagnostics ring;
  ring.attached = true;
  // The two PIDs agree and session_valid is set separately, so a case can break one without the
  // other.
  ring.creator_pid = 42;
  ring.expected_daemon_pid = 42;
  ring.session_valid = true;
  ring.consumer_ready = true;
  daemon.ring_buffer = ring;
  dump.daemon = daemon;
  DriverDiagnostics driver;
  driver.connected = true;
  driver.io_running = true;
  dump.driver = driver;
  return dump;
}

AppSettingsDiagnostics app(std::uint32_t pid, const char* state, bool alive, std::optional<std::string> name = {}) {
  AppSettingsDiagnostics entry;
  entry.pid = pid;
  entry.audio_state = state;
  entry.process_alive = alive;
  entry.app_name = std::move(name);
  return entry;
}

// Needs the driver section to be present, since it is dereferenced unchecked. Clients are keyed by
// stream, so one PID can be added under several streams, while reusing a stream number replaces
// its client.
void add_client(DiagnosticDump& dump, std::uint32_t stream, std::uint32_t pid) {
  dump.driver->active_clients[stream] = ClientDiagnosticInfo{pid, stream, true};
}

// Keeps duplicates and order, because the cases compare both: three dead processes must give
// STALE_PID three times.
std::vector<std::string> codes(const DiagnosticDump& dump) {
  std::vector<std::string> out;
  for (const auto& issue : dump.issues) out.push_back(issue.code);
  return out;
}

// One row of the rule table: a change applied to the healthy dump and the exact codes that must
// follow. An empty expected list means the change must raise nothing.
struct Case {
  const char* name;
  std::function<void(DiagnosticDump&)> change;
  std::vector<std::string> expected;
  // What the audio server told the dump, when the case is about that;
  // otherwise the server answers and is asked about the output itself.
  std::optional<AudioServerFindings> server = std::nullopt;
};

// Each case starts from a freshly reset audio system, so no device or failure set up by another
// test can affect what the analysis finds.
class IssueRules : public ::testing::TestWithParam<Case> {
 protected:
  // The configured device UIDs are unknown to the in-process machine, so the
  // Bluetooth probe says no.
  void SetUp() override { platform::testing::InProcessAudioSystem::reset(); }
};

TEST_P(IssueRules, RaisesTheExpectedCodesInRuleOrder) {
  DiagnosticDump dump = healthy();
  GetParam().change(dump);
  // Without findings in the case, the one-argument overload runs and gathers them from the
  // in-process audio system.
  if (const auto& server = GetParam().server) {
    analyze_issues(dump, *server);
  } else {
    analyze_issues(dump);
  }
  EXPECT_EQ(codes(dump), GetParam().expected);
  // Each issue raised must also tell the user what to do, so a new rule without a suggestion fails
  // here even if its code is right.
  for (const auto& issue : dump.issues) EXPECT_TRUE(issue.suggestion.has_value()) << issue.code;
}

const Case kCases[] = {
    {"Healthy", [](DiagnosticDump&) {}, {}},
    {"NothingButTheSystem",
     [](DiagnosticDump& d) {
       // Dropping the daemon section raises no code of its own; DRIVER_NOT_CONNECTED comes from
       // the missing driver section.
       d.daemon.reset();
       d.driver.reset();
       d.system.kestrella_is_default = false;
     },
     {"DRIVER_NOT_CONNECTED", "NOT_DEFAULT"}},
    {"DeviceMissingAndNoSections",
     [](DiagnosticDump& d) {
       d.daemon.reset();
       d.driver.reset();
       // Clearing the system section also clears the default flag, yet NOT_DEFAULT is not
       // expected: a device that is not installed is reported as that alone.
       d.system = {};
     },
     {"DRIVER_NOT_CONNECTED", "DEVICE_NOT_INSTALLED"}},
    {"SessionMismatch",
     [](DiagnosticDump& d) { d.daemon->ring_buffer->session_valid = false; },
     {"RING_SESSION_MISMATCH"}},
    {"UnderrunsAtTheLimit", [](DiagnosticDump& d) { d.daemon->ring_buffer->underruns = 100; }, {}},
    {"UnderrunsAboveTheLimit",
     [](DiagnosticDump& d) { d.daemon->ring_buffer->underruns = 101; },
     {"RING_BUFFER_UNDERRUNS"}},
    {"ConsumerReadyDesync",
     [](DiagnosticDump& d) { d.daemon->ring_buffer->consumer_ready = false; },
     {"CONSUMER_READY_DESYNC"}},
    {"ConsumerReadyStale",
     [](DiagnosticDump& d) {
       // consumer_ready stays true from the baseline while the output is off, which is the stale
       // state. IO is stopped too, because running IO without output would add IO_WITHOUT_OUTPUT.
       d.daemon->audio_output_active = false;
       d.driver->io_running = false;
     },
     {"CONSUMER_READY_STALE"}},
    {"UnknownConsumerReadyIsNeverJudged",
     [](DiagnosticDump& d) {
       // The same state as the stale case, except that the flag is empty rather than true. An
       // unknown value must not be read as either true or false.
       d.daemon->ring_buffer->consumer_ready.reset();
       d.daemon->audio_output_active = false;
       d.driver->io_running = false;
     },
     {}},
    {"NoRingNoRingRules", [](DiagnosticDump& d) { d.daemon->ring_buffer.reset(); }, {}},
    {"IoWithoutOutput",
     [](DiagnosticDump& d) {
       // The ready flag goes down together with the output so that the ring rules stay quiet and
       // only the running IO stands out.
       d.daemon->audio_output_active = false;
       d.daemon->ring_buffer->consumer_ready = false;
     },
     {"IO_WITHOUT_OUTPUT"}},
    {"IoStateIgnoredWithoutPlugin",
     [](DiagnosticDump& d) {
       // The daemon's half equals the previous case, but the IO state went away with the driver
       // section, so there is nothing to set against the inactive output.
       d.driver.reset();
       d.daemon->audio_output_active = false;
       d.daemon->ring_buffer->consumer_ready = false;
     },
     {"DRIVER_NOT_CONNECTED"}},
    {"OutputWithoutDevice", [](DiagnosticDump& d) { d.daemon->output_device.reset(); }, {"NO_OUTPUT_DEVICE"}},
    {"ThreeDeadProcessesWhateverTheirState",
     [](DiagnosticDump& d) {
       // PIDs 7, 8 and 9 are dead in three different states and each gives one issue; PID 10 is
       // alive and gives none. PID 7 also needs a client, because a Playing app without one would
       // add STALE_CLIENT_MISMATCH.
       d.daemon->settings_snapshot[7] = app(7, "Playing", false);
       d.daemon->settings_snapshot[8] = app(8, "Idle", false);
       d.daemon->settings_snapshot[9] = app(9, "Inactive", false);
       d.daemon->settings_snapshot[10] = app(10, "Inactive", true);
       add_client(d, 1, 7);
     },
     {"STALE_PID", "STALE_PID", "STALE_PID"}},
    {"ConfiguredDeviceGone", [](DiagnosticDump& d) { d.daemon->output_device = "gone"; }, {"OUTPUT_DEVICE_MISSING"}},
    {"DeviceMatchIsCaseSensitive",
     [](DiagnosticDump& d) { d.daemon->output_device = "SPK"; },
     {"OUTPUT_DEVICE_MISSING"}},
    {"InvariantViolations",
     [](DiagnosticDump& d) {
       // Each recorded violation becomes an issue of its own, so two entries give the code twice.
       d.daemon->invariant_violations = {"first", "second"};
     },
     {"STATE_INVARIANT_VIOLATION", "STATE_INVARIANT_VIOLATION"}},
    {"ClientsOnBothSides",
     [](DiagnosticDump& d) {
       // PID 5 is Playing and has a client, so both sides agree. PID 6 has clients but is only
       // Idle, which makes it an orphan; its two streams still give a single issue.
       d.daemon->settings_snapshot[5] = app(5, "Playing", true);
       d.daemon->settings_snapshot[6] = app(6, "Idle", true);
       add_client(d, 1, 5);
       add_client(d, 2, 6);
       add_client(d, 3, 6);
     },
     {"ORPHAN_CLIENT_MISMATCH"}},
    // While the audio server hangs no sound reaches the daemon, so an app
    // that plays is shown idle: it is no orphan. One the daemon never saw
    // play still is.
    {"IdleClientDuringAStall",
     [](DiagnosticDump& d) {
       // With a server that answers, an Idle app with a client is an orphan, as PID 6 shows above.
       // Here the findings report a stall of 4000 ms, and the same pairing must raise only the
       // stall.
       d.daemon->settings_snapshot[5] = app(5, "Idle", true);
       add_client(d, 1, 5);
     },
     {"AUDIO_SYSTEM_NOT_RESPONDING"},
     AudioServerFindings{.answered = false, .stalled_ms = 4000, .output_phantom = false}},
    {"InactiveClientDuringAStall",
     [](DiagnosticDump& d) {
       d.daemon->settings_snapshot[5] = app(5, "Inactive", true);
       add_client(d, 1, 5);
     },
     {"AUDIO_SYSTEM_NOT_RESPONDING", "ORPHAN_CLIENT_MISMATCH"},
     AudioServerFindings{.answered = false, .stalled_ms = 4000, .output_phantom = false}},
    {"PlayingWithoutClient",
     [](DiagnosticDump& d) { d.daemon->settings_snapshot[5] = app(5, "Playing", true); },
     {"STALE_CLIENT_MISMATCH"}},
    {"TrackingIgnoredWithoutPlugin",
     [](DiagnosticDump& d) {
       // PID 5 is Playing without a client, but with no driver section there is no client list to
       // compare with, so only the missing driver is reported.
       d.driver.reset();
       d.daemon->settings_snapshot[5] = app(5, "Playing", true);
     },
     {"DRIVER_NOT_CONNECTED"}},
    {"IpcFailuresAtTheLimit", [](DiagnosticDump& d) { d.driver->counters.ipc_send_failures = 10; }, {}},
    {"IpcFailuresAboveTheLimit",
     [](DiagnosticDump& d) { d.driver->counters.ipc_send_failures = 11; },
     {"HIGH_IPC_FAILURES"}},
    {"PluginRingStale",
     [](DiagnosticDump& d) {
       // This ring goes into the driver section and the daemon's own ring stays valid, so the code
       // must be the DRIVER_ one and RING_SESSION_MISMATCH must not appear.
       RingBufferDiagnostics ring;
       ring.creator_pid = 1;
       ring.expected_daemon_pid = 2;
       d.driver->ring_buffer = ring;
     },
     {"DRIVER_RING_SESSION_MISMATCH"}},
    {"DaemonRulesBeforePluginRules",
     [](DiagnosticDump& d) {
       // The changes are made in the reverse of the expected order, which shows that the order
       // comes from the rules and not from how the dump was filled.
       d.driver->counters.ipc_send_failures = 50;
       d.daemon->invariant_violations = {"x"};
       d.daemon->ring_buffer->session_valid = false;
       d.system.kestrella_is_default = false;
     },
     {"NOT_DEFAULT", "RING_SESSION_MISMATCH", "STATE_INVARIANT_VIOLATION", "HIGH_IPC_FAILURES"}},
};

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Diag, IssueRules, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Breaks several rules in one dump and compares the full texts, so the values put into each
// message and the order of the messages are checked together.
TEST(DiagIssues, MessagesCarryTheirValues) {
  platform::testing::InProcessAudioSystem::reset();
  DiagnosticDump dump = healthy();
  dump.daemon->ring_buffer->session_valid = false;
  dump.daemon->ring_buffer->creator_pid = 41;
  // PID 7 has no name and is shown as "unknown", while PID 8 shows its own. PID 7 is also Idle,
  // which keeps it out of the list of tracked PIDs that have no client: only the Playing ones, 8
  // and 9, appear there.
  dump.daemon->settings_snapshot[7] = app(7, "Idle", false);
  dump.daemon->settings_snapshot[8] = app(8, "Playing", false, "Player");
  dump.daemon->output_device = "gone";
  dump.daemon->settings_snapshot[9] = app(9, "Playing", true);
  // Clients 977 and 412 go in on streams 1 and 2, but the message must list [412, 977]: PIDs are
  // sorted, not taken in stream order.
  add_client(dump, 1, 977);
  add_client(dump, 2, 412);
  analyze_issues(dump);

  std::vector<std::string> messages;
  for (const auto& issue : dump.issues) messages.push_back(issue.message);
  const std::vector<std::string> expected = {
      "Ring buffer session mismatch: creator PID 41 != expected 42",
      "PID 7 (unknown) is marked as Idle but process is dead",
      "PID 8 (Player) is marked as Playing but process is dead",
      "Configured output device 'gone' is not available",
      "Driver has 2 PIDs not tracked by daemon: [412, 977]",
      "Daemon tracks 2 PIDs not in driver: [8, 9]",
  };
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(dump.issues[0].severity, IssueSeverity::Error);
  EXPECT_EQ(dump.issues[0].component, "daemon");
  // Index 4 is the message about untracked driver PIDs. Its component is "connection" because it
  // compares both sides, unlike the ring issue at index 0, which belongs to the daemon.
  EXPECT_EQ(dump.issues[4].component, "connection");
  EXPECT_EQ(dump.issues[5].severity, IssueSeverity::Info);
}

// The analysis appends to the issues already in the dump and neither clears nor reorders them. The
// rest of the dump is left at its defaults, which accounts for the two codes after EARLIER.
TEST(DiagIssues, EarlierIssuesStayInFront) {
  DiagnosticDump dump;
  dump.issues.push_back(DiagnosticIssue{IssueSeverity::Info, "ui", "EARLIER", "m", std::nullopt});
  analyze_issues(dump);
  EXPECT_EQ(codes(dump), (std::vector<std::string>{"EARLIER", "DRIVER_NOT_CONNECTED", "DEVICE_NOT_INSTALLED"}));
}

TEST(DiagIssues, BluetoothPhantomIsProbedOnTheConfiguredDevice) {
  // A Bluetooth device that is there and alive but whose link never comes up.
  auto config = platform::hal::default_system_config();
  platform::hal::DeviceConfig phantom;
  phantom.uid = "BT-PHANTOM";
  phantom.name = "Phantom";
  phantom.transport = kAudioDeviceTransportTypeBluetooth;
  phantom.ready_after_ms = -1;
  phantom.alive_while_not_ready = true;
  // The phantom joins the default devices of the in-process system, which is what the Bluetooth
  // probe asks. The dump's device list is separate and has to be filled by hand below.
  config.devices.push_back(phantom);
  platform::testing::InProcessAudioSystem::reset(config);

  DiagnosticDump listed = healthy();
  listed.daemon->output_device = "BT-PHANTOM";
  // Listing the device keeps OUTPUT_DEVICE_MISSING away, so the probe's result stands alone.
  listed.system.output_devices.push_back(DeviceDiagnosticInfo{"BT-PHANTOM", "Phantom", false, false});
  analyze_issues(listed);
  EXPECT_EQ(codes(listed), std::vector<std::string>{"BLUETOOTH_PHANTOM"});
  EXPECT_EQ(listed.issues[0].component, "bluetooth");
  EXPECT_EQ(listed.issues[0].message, "Device 'BT-PHANTOM' visible but A2DP connection not established");

  // Missing from the list and a phantom: both rules hold.
  DiagnosticDump unlisted = healthy();
  unlisted.daemon->output_device = "BT-PHANTOM";
  analyze_issues(unlisted);
  EXPECT_EQ(codes(unlisted), (std::vector<std::string>{"OUTPUT_DEVICE_MISSING", "BLUETOOTH_PHANTOM"}));
}

}  // namespace

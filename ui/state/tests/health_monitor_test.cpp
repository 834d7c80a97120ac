// The health monitor fed heartbeats against a local list: staleness, the
// daemon's restart, the mismatch count and its warning text.
#include <gtest/gtest.h>

#include <bit>

#include "kestrella_ui/state/health_monitor.hpp"
#include "support.hpp"

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;

// Builds one entry as the daemon reports it. The gain travels as the bit pattern of the float, so
// 1.0f becomes 1065353216 and 0.5f becomes 1056964608. The defaults are the same as those of
// local(), so beat(101) and local(101) match.
HeartbeatAppEntry beat(std::uint32_t pid, float gain = 1.0f, bool mute = false,
                       AudioState state = AudioState::playing) {
  return HeartbeatAppEntry{pid, std::bit_cast<std::uint32_t>(gain), mute, state};
}

AppEntry local(std::uint32_t pid, float gain = 1.0f, bool mute = false, AudioState state = AudioState::playing) {
  AppSettings settings;
  settings.gain = gain;
  settings.mute = mute;
  return entry(pid, std::nullopt, state, settings);
}

// The order of the members matters: the monitor is given the address of f.state, so f has to be
// built before it and destroyed after it. The callback captures this, so a fixture must stay where
// it was built and not be copied or moved.
struct MonitorFixture {
  FakeWorkspace ws;
  StateFixture f;
  state::HealthMonitor monitor{&f.state};
  int resyncs = 0;
  MonitorFixture() {
    monitor.onResyncNeeded = [this] { ++resyncs; };
  }
};

TEST(HealthMonitor, StaleHeartbeatsAndTheDaemonsRestart) {
  MonitorFixture m;
  LogCapture log;
  // The first heartbeat with sequence 0 is stale: nothing changes.
  m.monitor.handleHeartbeat({}, 40, 0);
  // Sequence 0 is not greater than the starting value 0, so the uptime of 40 is not taken over
  // either.
  EXPECT_EQ(m.monitor.lastHeartbeatSequence, 0u);
  EXPECT_EQ(m.monitor.lastDaemonUptime, 0u);
  EXPECT_TRUE(log.allLines().contains("DEBUG Ignoring stale heartbeat 0 <= 0"));

  // Sequence 1 is above 0 and is accepted. The uptime rises from 0 to 40, which is no restart.
  m.monitor.handleHeartbeat({}, 40, 1);
  EXPECT_EQ(m.monitor.lastDaemonUptime, 40u);
  // A repeated sequence is dropped before its uptime is looked at.
  m.monitor.handleHeartbeat({}, 3, 1);
  // An uptime of 3 after 40 would count as a restart, but sequence 1 had already been seen.
  EXPECT_EQ(m.resyncs, 0);
  // The same uptime under the new sequence 2 is judged: 3 is less than 40, so one resync is asked
  // for and 3 becomes the value to compare with next.
  m.monitor.handleHeartbeat({}, 3, 2);
  EXPECT_EQ(m.resyncs, 1);
  EXPECT_TRUE(log.lines().contains("WARN Daemon restart detected (uptime 40s -> 3s), requesting resync"));
  EXPECT_EQ(m.monitor.lastDaemonUptime, 3u);
  EXPECT_EQ(m.monitor.lastHeartbeatSequence, 2u);
}

TEST(HealthMonitor, ThirdMismatchFiresOneResyncAndTheCountStartsAgain) {
  MonitorFixture m;
  LogCapture log;
  m.f.state.setApps({local(101), local(202)});
  const std::vector<HeartbeatAppEntry> differing{beat(101), beat(202), beat(303)};
  std::uint64_t seq = 1;
  // The uptimes are 11, 12 and 13. They have to keep rising, since a fall would ask for a resync
  // of its own and spoil the count.
  for (int i = 1; i <= 3; ++i, ++seq) m.monitor.handleHeartbeat(differing, 10 + seq, seq);
  EXPECT_EQ(m.resyncs, 1);
  // The call that reaches the threshold of three also sets the count back to zero.
  EXPECT_EQ(m.monitor.consecutiveMismatches, 0);
  EXPECT_TRUE(log.lines().contains("WARN State mismatch #1: local=2 apps, daemon=3 apps, daemon-only PIDs: [303]"));
  EXPECT_TRUE(log.lines().contains("WARN State mismatch #3: local=2 apps, daemon=3 apps, daemon-only PIDs: [303]"));
  EXPECT_TRUE(log.lines().contains("WARN Mismatch threshold reached, triggering resync"));
  // Sequence 4 is the fourth mismatch in a row but the first of a new run, so it asks for no
  // second resync.
  m.monitor.handleHeartbeat(differing, 20, seq++);
  EXPECT_EQ(m.monitor.consecutiveMismatches, 1);
  EXPECT_EQ(m.resyncs, 1);
  // A match after mismatches says so and clears the count.
  m.monitor.handleHeartbeat(differing, 21, seq++);
  m.monitor.handleHeartbeat({beat(101), beat(202)}, 22, seq++);
  EXPECT_TRUE(log.lines().contains("INFO State now matches after 2 mismatch(es)"));
  EXPECT_EQ(m.monitor.consecutiveMismatches, 0);
}

TEST(HealthMonitor, ComparisonAndWarningTexts) {
  struct Case {
    const char* name;
    QList<AppEntry> local;
    std::vector<HeartbeatAppEntry> daemon;
    std::optional<QString> warning;  // none: the lists match
  };
  // The texts fix the order of the parts: local-only, daemon-only, then diffs, with empty parts
  // left out. Gains are compared by their bits: 0.0f and -0.0f are equal as floats, yet their
  // patterns are 0 and 2147483648, so they count as different. The order of the entries does not
  // matter, but a pid that appears twice on one side is a mismatch of its own.
  const Case cases[] = {
      {"both empty", {}, {}, std::nullopt},
      {"equal, local order differs", {local(9), local(3)}, {beat(3), beat(9)}, std::nullopt},
      {"0.0 and -0.0 differ",
       {local(5, 0.0f)},
       {beat(5, -0.0f)},
       "State mismatch #1: local=1 apps, daemon=1 apps, diffs: PID 5: local(gain=0, mute=false, audio=playing) vs "
       "daemon(gain=2147483648, mute=false, audio=playing)"},
      {"only local, only daemon and two diffs",
       {local(101), local(202), local(7, 0.5f, true, AudioState::idle), local(8)},
       {beat(7, 0.5f, false, AudioState::idle), beat(8, 1.0f, false, AudioState::inactive), beat(303), beat(404)},
       "State mismatch #1: local=4 apps, daemon=4 apps, local-only PIDs: [101, 202], daemon-only PIDs: [303, 404], "
       "diffs: PID 7: local(gain=1056964608, mute=true, audio=idle) vs daemon(gain=1056964608, mute=false, "
       "audio=idle); PID 8: local(gain=1065353216, mute=false, audio=playing) vs daemon(gain=1065353216, "
       "mute=false, audio=inactive)"},
      {"a pid twice in the heartbeat",
       {local(1)},
       {beat(1), beat(1)},
       "State mismatch #1: local=1 apps, daemon=2 apps, duplicate daemon PIDs: [1]"},
      {"a pid twice locally",
       {local(1), local(1, 0.2f)},
       {beat(1)},
       "State mismatch #1: local=2 apps, daemon=1 apps, duplicate local PIDs: [1]"},
  };
  // Each case gets a new monitor, so its count starts at zero and the expected text can say "#1".
  for (const auto& c : cases) {
    MonitorFixture m;
    LogCapture log;
    m.f.state.setApps(c.local);
    m.monitor.handleHeartbeat(c.daemon, 5, 1);
    QStringList warnings;
    for (const auto& line : log.lines()) {
      // Five characters are cut off, the length of "WARN " with its space.
      if (line.startsWith("WARN State mismatch")) warnings.push_back(line.mid(5));
    }
    if (c.warning) {
      // Comparing whole lists also shows that the heartbeat gave exactly one warning.
      EXPECT_EQ(warnings, QStringList{*c.warning}) << c.name;
    } else {
      EXPECT_TRUE(warnings.isEmpty()) << c.name;
    }
    // The monitor goes on: the next heartbeat is judged like any other.
    m.monitor.handleHeartbeat(c.daemon, 6, 2);
    EXPECT_EQ(m.monitor.lastHeartbeatSequence, 2u) << c.name;
  }
}

TEST(HealthMonitor, GoneStateIgnoresHeartbeats) {
  FakeWorkspace ws;
  // The state is on the heap so that it can be destroyed while the monitor still exists.
  auto f = std::make_unique<StateFixture>();
  state::HealthMonitor monitor(&f->state);
  f.reset();
  monitor.handleHeartbeat({beat(1)}, 5, 1);
  // Sequence 1 would have been accepted with a living state; that it stays at 0 shows the
  // heartbeat was left before anything was recorded.
  EXPECT_EQ(monitor.lastHeartbeatSequence, 0u);
}

}  // namespace

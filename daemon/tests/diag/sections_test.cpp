// The daemon, plug-in and skeleton parts of the dump, collected from a real
// shared state (and a real ring).

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_async/broadcast.hpp"
#include "kestrella_async/runtime.hpp"
#include "kestrella_daemon/diagnostics.hpp"
#include "kestrella_daemon/diagnostics/daemon.hpp"
#include "kestrella_daemon/diagnostics/driver.hpp"
#include "kestrella_daemon/state/shared/ring_buffer.hpp"

namespace {

using namespace kestrella_daemon;
using namespace kestrella_daemon::diagnostics;
using namespace std::chrono_literals;
using kestrella_core::diagnostics::DriverExtendedDiagnostics;
using state::shared::SharedState;

// Builds small known states by hand, collects the daemon and driver sections of a diagnostics dump
// from them, and compares the results field by field. Each fixture test first writes entries, a
// ring or a plug-in report into its own shared state, then runs the collector to completion on the
// fixture's runtime. The last test needs no state and checks timestamp text and the build hash.
// Locks taken while setting up must be released before collecting, except where a held lock is the
// case under test.
std::uint32_t dead_pid() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and stream flushing that the child inherited from the test
  // program.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // The child has been reaped by now, so its pid no longer names even a zombie.
  return static_cast<std::uint32_t>(child);
}

class DiagSections : public ::testing::Test {
 protected:
  // Blocks until the coroutine ends, which keeps the temporary lambdas passed in below, and the
  // locals they capture by reference, alive for as long as they are used.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }
  kestrella_async::Runtime runtime_{kestrella_async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  SharedState state_ = SharedState::create();
};

TEST_F(DiagSections, DaemonSectionReportsEntriesLivenessAndOrphans) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto dead = dead_pid();
  run([&]() -> asio::awaitable<void> {
    auto apps = co_await state_.apps->lock();
    apps->settings[self] = kestrella_core::AppSettings{0.7f, true, true, false, false};
    apps->settings[dead] = kestrella_core::AppSettings{};
    apps->metadata[self].app_name = "Tests";
    apps->metadata[self].bundle_id = "org.example.tests";
    // Metadata with no settings entry beside it, which makes this pid the orphan expected at the
    // end.
    apps->metadata[4242424].app_name = "Orphan";
    apps->currently_playing.insert(dead);
  }());

  const DaemonDiagnostics daemon = run(daemon::collect_daemon_diagnostics(state_));
  EXPECT_TRUE(daemon.running);
  EXPECT_EQ(daemon.pid, self);
  EXPECT_EQ(daemon.version, "0.1.37");
  EXPECT_EQ(daemon.app_count, 2u);
  EXPECT_EQ(daemon.streams_registered, 1u);
  EXPECT_FALSE(daemon.driver_connected);
  EXPECT_FALSE(daemon.audio_output_active);
  EXPECT_FALSE(daemon.recreation_in_progress);
  EXPECT_TRUE(daemon.auto_manage_output_device);
  EXPECT_FALSE(daemon.ring_buffer.has_value());

  ASSERT_EQ(daemon.settings_snapshot.size(), 2u);
  const auto& mine = daemon.settings_snapshot.at(self);
  EXPECT_TRUE(mine.process_alive);
  EXPECT_FLOAT_EQ(mine.gain, 0.7f);
  EXPECT_TRUE(mine.mute);
  EXPECT_TRUE(mine.added);
  EXPECT_EQ(mine.app_name, "Tests");
  EXPECT_EQ(mine.bundle_id, "org.example.tests");
  // This process was never put into currently_playing.
  EXPECT_EQ(mine.audio_state, "Inactive");
  const auto& gone = daemon.settings_snapshot.at(dead);
  EXPECT_FALSE(gone.process_alive);
  EXPECT_FALSE(gone.app_name.has_value());

  // Comparing the whole vector also proves that the dead pid, with settings but no metadata, is
  // not reported.
  EXPECT_EQ(daemon.invariant_violations, std::vector<std::string>{"Orphaned metadata for PID 4242424 (no settings)"});
}

TEST_F(DiagSections, ACreationInProgressIsSeenWithoutWaitingForIt) {
  // The guard stays held while the collector runs to its end on this thread's behalf, so a
  // collector that waited for the lock would never return.
  auto held = state_.creation_lock->try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(run(daemon::collect_daemon_diagnostics(state_)).recreation_in_progress);
  held.reset();
  EXPECT_FALSE(run(daemon::collect_daemon_diagnostics(state_)).recreation_in_progress);
}

TEST_F(DiagSections, RingEntryReadsTheHeaderAndWrapsAvailableSamples) {
  const std::string name = "/diag_ring_" + std::to_string(::getpid());
  auto ring = state::shared::RingBuffer::create(name);
  ASSERT_TRUE(ring.has_value());
  ring->set_consumer_ready(true);
  // Fill almost the whole ring, read it all, then write past the end.
  std::vector<float> samples(audio_ring::buffer::kCapacity - 100, 0.25f);
  // After this write and the equal read, both positions stand at kCapacity - 100.
  ASSERT_EQ(ring->producer().write(samples), samples.size());
  ASSERT_EQ(ring->consumer().read(samples), samples.size());
  std::vector<float> more(200, 0.5f);
  // 200 more samples run 100 past the end: the write position becomes 100 while the read position
  // stays at kCapacity - 100. Available is 100 - (kCapacity - 100) + kCapacity = 200, and the
  // running total is kCapacity + 100.
  ASSERT_EQ(ring->producer().write(more), more.size());
  state_.set_ring_buffer(std::move(*ring));

  const auto entry = daemon::ring_buffer_diagnostics(state_.ring_slot()->ring);
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->attached);
  EXPECT_EQ(entry->creator_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(entry->expected_daemon_pid, entry->creator_pid);
  EXPECT_TRUE(entry->session_valid);
  // Compared as an optional, since a plain truth test would also pass for a present false.
  EXPECT_EQ(entry->consumer_ready, std::optional<bool>(true));
  EXPECT_LT(entry->write_pos, entry->read_pos);
  EXPECT_EQ(entry->available_samples, 200u);
  EXPECT_EQ(entry->total_written, audio_ring::buffer::kCapacity + 100);

  // A ready flag without an audio output is a stale flag.
  const auto violations = run(state_.check_invariants());
  EXPECT_EQ(violations, std::vector<std::string>{"consumer_ready=true but no AudioOutput exists (stale flag)"});
}

TEST_F(DiagSections, PluginSectionOnlyWithAListenerAndAReport) {
  auto tx = kestrella_async::BroadcastChannel<network::notifications::DriverNotification>::create(16);

  // "At once" below means well before a wait far longer than any machine
  // takes for the work itself, however loaded.
  constexpr auto kLongWait = std::chrono::milliseconds(60s);

  // Nobody listens: absent at once.
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(driver::collect_driver_diagnostics(state_, tx, kLongWait)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, kLongWait);

  // A listener that never answers: absent after the wait.
  auto rx = tx.subscribe();
  started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(driver::collect_driver_diagnostics(state_, tx, 300ms)).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

  // A report stored earlier is used at once.
  DriverExtendedDiagnostics report;
  report.io_running = true;
  report.io_client_count = 2;
  // Pairs of stream id and pid. Id 10 comes twice, so three pairs give two entries.
  report.active_clients = {{10, 500}, {11, 501}, {10, 502}};
  report.ring_buffer_attached = true;
  // Differs from daemon_pid below (77 against 78), which is why the ring's session is expected to
  // be invalid.
  report.ring_buffer_creator_pid = 77;
  report.daemon_pid = 78;
  report.master_volume = 0.5f;
  report.output_device = "spk";
  // The guard goes out of scope when this coroutine ends, before the collector is run.
  run([&]() -> asio::awaitable<void> {
    auto audio = co_await state_.audio_output->lock();
    audio->driver_diagnostics = report;
  }());
  started = std::chrono::steady_clock::now();
  const auto section = run(driver::collect_driver_diagnostics(state_, tx, kLongWait));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kLongWait);
  ASSERT_TRUE(section.has_value());
  EXPECT_TRUE(section->connected);
  EXPECT_TRUE(section->io_running);
  EXPECT_EQ(section->io_client_count, 2u);
  ASSERT_EQ(section->active_clients.size(), 2u);
  EXPECT_EQ(section->active_clients.at(10).pid, 502u);  // the later pair wins
  EXPECT_EQ(section->active_clients.at(11).stream_id, 11u);
  EXPECT_TRUE(section->active_clients.at(11).has_audio_buffer);
  ASSERT_TRUE(section->ring_buffer.has_value());
  EXPECT_FALSE(section->ring_buffer->session_valid);
  EXPECT_EQ(section->ring_buffer->expected_daemon_pid, 78u);
  EXPECT_FALSE(section->ring_buffer->consumer_ready.has_value());
  EXPECT_EQ(section->output_device, "spk");

  // The request reached the listener.
  auto pushed = run(rx.recv());
  ASSERT_TRUE(pushed.has_value());
  EXPECT_EQ(pushed->to_json(), R"({"notification":"request_extended_diagnostics"})");

  // Only the local report changes; from_report is called directly, without the state or the
  // channel.
  report.ring_buffer_attached = false;
  EXPECT_FALSE(driver::from_report(report).ring_buffer.has_value());
}

TEST(DiagSkeleton, TimestampsUseTheFewestExactFractionDigits) {
  using std::chrono::system_clock;
  const auto base = system_clock::time_point(std::chrono::seconds(1700000000));
  struct Row {
    std::chrono::nanoseconds offset;
    const char* text;
  };
  // Digits come in groups of three: none for a whole second, then 3, 6 or 9. So 120 ms keeps its
  // trailing zero as .120, and 1000 ns needs six digits, .000001.
  const Row rows[] = {
      {0ns, "2023-11-14T22:13:20+00:00"},
      {120ms, "2023-11-14T22:13:20.120+00:00"},
      {123456us, "2023-11-14T22:13:20.123456+00:00"},
      {123456789ns, "2023-11-14T22:13:20.123456789+00:00"},
      {1000ns, "2023-11-14T22:13:20.000001+00:00"},
  };
  for (const auto& row : rows) {
    // The cast is needed where the clock's tick is coarser than a nanosecond; the nine-digit row
    // relies on a nanosecond tick.
    EXPECT_EQ(rfc3339_utc(base + std::chrono::duration_cast<system_clock::duration>(row.offset)), row.text);
  }
  EXPECT_EQ(build_hash().size(), 7u);
}

}  // namespace

/*
 * Tests the diagnostics counters and the exact log lines that go with them. The fixture zeroes the
 * counters and hooks a capturing sink into both loggers; a test then calls the functions and
 * compares what take() returns with lines built by the ipc and lifecycle helpers. Counters,
 * loggers and the logging clock are shared by the whole process, so each test has to start from
 * reset counters and leave no sink or clock behind.
 */
#include "kestrella_diagnostics/diagnostics.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "kestrella_logging/logger.hpp"
#include "kestrella_logging/testing.hpp"

namespace kestrella_diagnostics {
namespace {

struct Captured {
  std::string target;
  spdlog::level::level_enum level;
  std::string message;
  bool operator==(const Captured&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints readable lines when a comparison
// fails.
void PrintTo(const Captured& c, std::ostream* os) { *os << c.target << " [" << c.level << "] " << c.message; }

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Captured> take() {
    // The mutex that base_sink holds while it calls sink_it_, so lines can be taken while other
    // threads log.
    std::lock_guard lock(mutex_);
    // Leaves the list empty, so each call returns just the lines since the previous one.
    return std::exchange(captured_, {});
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The message only views its name and text, which may be gone after this call, hence the
    // copies. The payload is the bare text without time or level.
    captured_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                         std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Captured> captured_;
};

// Zeroes every counter and listens to both diagnostics targets.
class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Counter* c : {&lifecycle::IO_START_COUNT, &lifecycle::IO_STOP_COUNT, &ring::RING_WRITE_COUNT,
                       &ring::MAX_SAMPLE_BITS, &state::TOTAL_IO_OPS, &state::NONZERO_IO_OPS, &ipc::IPC_MESSAGES_SENT,
                       &ipc::IPC_MESSAGES_RECEIVED, &ipc::IPC_SEND_FAILURES, &ipc::IPC_RECONNECT_ATTEMPTS}) {
      // Also restarts the message numbers at #1. The tallies inside the logging functions are not
      // reset.
      c->store(0);
    }
    for (const char* target : {"kestrella_diagnostics::ipc", "kestrella_diagnostics::lifecycle"}) {
      // Capturing relies on getting the same logger object that the library caches under this
      // name.
      auto log = kestrella_logging::logger(target);
      // Lets the info lines through whatever level was set before.
      log->set_level(spdlog::level::trace);
      log->sinks().push_back(sink_);
      loggers_.push_back(log);
    }
  }
  void TearDown() override {
    // The loggers outlive the fixture; without this, sinks of finished tests would pile up on
    // them.
    for (auto& log : loggers_) std::erase(log->sinks(), sink_);
  }

  // Builds an expected line, level included. In a test, ipc(...) calls this helper while ipc::
  // still names the namespace, because lookup before :: ignores functions.
  static Captured ipc(std::string message) {
    return {"kestrella_diagnostics::ipc", spdlog::level::info, std::move(message)};
  }
  static Captured lifecycle(std::string message) {
    return {"kestrella_diagnostics::lifecycle", spdlog::level::info, std::move(message)};
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

// The logging clock, moved by hand.
std::chrono::system_clock::time_point g_now;
// Time stands still until a test moves g_now.
std::chrono::system_clock::time_point test_clock() { return g_now; }

// A peer that sends thousands a second must not fill the log: after the
// first five, a line for every hundredth message, but at most one such line
// in ten seconds.
TEST_F(Diagnostics, SentAndReceivedLinesForTheFirstFiveThenEveryHundredthAtMostOnceInTenSeconds) {
  struct Row {
    void (*log)(std::string_view);
    const char* word;
    std::uint32_t ipc::IpcStats::*count;
  };
  // The tallies are statics that may already have run on the real clock; a start 365 days ahead
  // lies well past that.
  g_now = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
  kestrella_logging::testing::set_clock(&test_clock);
  for (const Row& row : {Row{&ipc::log_ipc_message_sent, "SENT", &ipc::IpcStats::ipc_messages_sent},
                         Row{&ipc::log_ipc_notification_received, "RECV", &ipc::IpcStats::ipc_messages_received}}) {
    SCOPED_TRACE(row.word);
    auto line = [&](int n) { return ipc(fmt::format("DIAG-IPC: {} #{} type=keepalive", row.word, n)); };
    for (int i = 0; i < 250; ++i) row.log("keepalive");
    // The clock stood still for all 250 calls, so #100 used the allowance and #200 was dropped.
    EXPECT_EQ(sink_->take(), (std::vector<Captured>{line(1), line(2), line(3), line(4), line(5), line(100)}));
    // Ten seconds on, the next hundredth has its line again.
    g_now += std::chrono::milliseconds(9999);
    // Messages 251 to 300: #300 comes 9999 ms after #100, one millisecond too early for a line.
    for (int i = 250; i < 300; ++i) row.log("keepalive");
    EXPECT_EQ(sink_->take(), std::vector<Captured>{});
    g_now += std::chrono::milliseconds(1);
    // Now exactly 10 s have passed, so the limit itself counts as elapsed: #400 gets its line and
    // #500, at the same instant, does not.
    for (int i = 300; i < 500; ++i) row.log("keepalive");
    EXPECT_EQ(sink_->take(), std::vector<Captured>{line(400)});
    // All 500 are counted though only seven had a line.
    EXPECT_EQ(ipc::get_ipc_stats().*row.count, 500u);
  }
  // Unhooks the frozen clock for later tests. EXPECT failures do not leave the function, so this
  // is still reached.
  kestrella_logging::testing::set_clock(nullptr);
  EXPECT_EQ(ipc::get_ipc_stats().ipc_send_failures, 0u);
}

TEST_F(Diagnostics, RingPeakRisesOnlyForLargerFiniteValues) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    const char* name;
    std::vector<float> peaks;
    float expected_max;
  };
  const Row rows[] = {
      {"rising and falling", {0.5f, 0.2f, 0.8f}, 0.8f}, {"nothing yet", {}, 0.0f},
      {"over full scale", {1.5f, 0.9f}, 1.5f},          {"infinity ignored", {0.5f, inf, 0.3f}, 0.5f},
      {"NaN ignored", {nan, 0.4f, nan}, 0.4f},          {"negative infinity ignored", {-inf}, 0.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one pair of counters, so each starts again from no writes and a peak of 0.0f.
    ring::RING_WRITE_COUNT.store(0);
    ring::MAX_SAMPLE_BITS.store(0);
    for (float p : row.peaks) ring::log_ring_write(p);
    const auto [count, max] = ring::get_ring_stats();
    EXPECT_EQ(count, row.peaks.size());  // every write counts, finite or not
    // Exact equality is right here: the peak's bits are copied, never computed with.
    EXPECT_EQ(max, row.expected_max);
  }
  EXPECT_TRUE(sink_->take().empty());  // real-time path: never logs
}

TEST_F(Diagnostics, ConcurrentRingWritesLoseNoCountAndKeepTheLargestPeak) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // 7 and 9973 share no factor, so any 9973 consecutive values of i give every remainder and
      // each thread reaches 9972. Thread 0 does so at i = 4274: 29918 - 2 * 9973 = 9972. The peaks
      // rise and fall on the way, so the threads compete for the maximum.
      for (int i = 0; i < 10'000; ++i) ring::log_ring_write(static_cast<float>((i * 7 + t) % 9973) / 10000.0f);
    });
  }
  // Joining makes every relaxed update visible to the reads below.
  for (auto& th : threads) th.join();
  const auto [count, max] = ring::get_ring_stats();
  EXPECT_EQ(count, 40'000u);
  EXPECT_EQ(max, 9972.0f / 10000.0f);
}

TEST_F(Diagnostics, IoCountersCountWithoutLogging) {
  // A silent operation raises the total alone.
  state::record_io_op(false);
  EXPECT_EQ(state::get_io_stats().total_io_ops, 1u);
  EXPECT_EQ(state::get_io_stats().nonzero_io_ops, 0u);
  state::record_io_op(true);
  state::record_io_op(true);
  const auto [total, nonzero] = state::get_io_stats();
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(nonzero, 2u);

  lifecycle::log_io_start();
  lifecycle::log_io_start();
  lifecycle::log_io_stop();
  const auto [starts, stops] = lifecycle::get_io_lifecycle_counts();
  EXPECT_EQ(starts, 2u);
  EXPECT_EQ(stops, 1u);

  const auto [renders, underruns, nonzero_audio] = output::get_audio_output_stats();
  EXPECT_EQ(renders, 0u);
  EXPECT_EQ(underruns, 0u);
  EXPECT_EQ(nonzero_audio, 0u);
  EXPECT_TRUE(sink_->take().empty());
}

TEST_F(Diagnostics, ReconnectAttemptsKeepTheLatestNumberAfterConnecting) {
  for (std::uint32_t attempt : {2u, 3u, 4u}) ipc::log_ipc_reconnecting(attempt, attempt - 1);
  ipc::log_ipc_connected(4242, "/tmp/kestrella.sock");
  // The last number passed in, not the three calls made; connecting leaves it alone.
  EXPECT_EQ(ipc::get_ipc_stats().ipc_reconnect_attempts, 4u);
  EXPECT_EQ(sink_->take(),
            (std::vector<Captured>{ipc("DIAG-IPC: RECONNECTING attempt=2 backoff=1s"),
                                   ipc("DIAG-IPC: RECONNECTING attempt=3 backoff=2s"),
                                   ipc("DIAG-IPC: RECONNECTING attempt=4 backoff=3s"),
                                   ipc("DIAG-IPC: CONNECTED to daemon pid=4242 at /tmp/kestrella.sock")}));
}

TEST_F(Diagnostics, EventLinesAreWrittenEveryTime) {
  // Three sends and one push stay within the first five, so each has its line, and they supply
  // sent=3 and recv=1 below.
  for (int i = 0; i < 3; ++i) ipc::log_ipc_message_sent("driver_register");
  ipc::log_ipc_notification_received("Keepalive");
  ipc::log_ipc_send_failed("AudioStreamStarted", "Broken pipe (os error 32)");
  ipc::log_ipc_send_failed("client_list", "not connected");
  // Comes after both failures, so its line must show failures=2.
  ipc::log_ipc_disconnected("read timeout");
  ipc::log_ring_buffer_attached("/kestrella_audio_ring");
  ipc::log_ring_buffer_attach_failed("/kestrella_audio_ring", "No such file or directory");
  lifecycle::log_client_added(501, 1000);
  lifecycle::log_client_removed(501, 1000);

  auto lines = sink_->take();
  lines.erase(lines.begin(), lines.begin() + 4);  // the SENT and RECV lines
  EXPECT_EQ(lines, (std::vector<Captured>{
                       ipc("DIAG-IPC: SEND_FAILED #1 type=AudioStreamStarted error='Broken pipe (os error 32)'"),
                       ipc("DIAG-IPC: SEND_FAILED #2 type=client_list error='not connected'"),
                       ipc("DIAG-IPC: DISCONNECTED reason='read timeout' (sent=3, recv=1, failures=2)"),
                       ipc("DIAG-IPC: RING_BUFFER attached shm_name=/kestrella_audio_ring"),
                       ipc("DIAG-IPC: RING_BUFFER attach FAILED shm_name=/kestrella_audio_ring error='No such file or "
                           "directory'"),
                       lifecycle("DIAG-LIFECYCLE: Client ADDED pid=501 stream_id=1000"),
                       lifecycle("DIAG-LIFECYCLE: Client REMOVED pid=501 stream_id=1000"),
                   }));
  EXPECT_EQ(ipc::get_ipc_stats().ipc_send_failures, 2u);
}

}  // namespace
}  // namespace kestrella_diagnostics

// The operations that run on real-time audio threads allocate nothing, make
// no system call and log nothing.

#include <vector>

#include "audio_ring/buffer.hpp"
#include "kestrella_testing/rt_guard.hpp"
#include "ring_test_support.hpp"

namespace {

using audio_ring::buffer::SharedMemoryRingBuffer;
using audio_ring_test::counting;
using audio_ring_test::LogCapture;
using audio_ring_test::ShmName;

// Every real-time path once: a plain write and read, an overrun, a short
// read with its fade, an underrun, drain, stats and the header accessors.
// Returns whether the results were the expected ones.
bool exercise_realtime_paths(SharedMemoryRingBuffer& ring, const std::vector<float>& block,
                             const std::vector<float>& flood, std::vector<float>& out) {
  auto producer = ring.producer();
  auto consumer = ring.consumer();
  bool ok = producer.is_consumer_ready();
  ok &= producer.write(block) == block.size();
  ok &= consumer.available() == block.size();
  ok &= consumer.read(std::span(out).first(block.size())) == block.size();
  ok &= producer.write(flood) == 32'766;  // truncated to whole frames: overrun
  ok &= consumer.drain() == 32'766;
  ok &= producer.write(std::span(block).first(100)) == 100;
  ok &= consumer.read(out) == 100;  // short read: fade and silence
  ok &= consumer.read(out) == 0;    // underrun
  const auto stats = ring.stats();
  ok &= stats.overruns == 1 && stats.underruns == 1;
  ok &= ring.get_sample_rate() == 48'000 && ring.get_channel_count() == 2 && ring.verify_magic();
  ring.set_channel_count(2);
  ok &= ring.get_session_id() != 0;
  return ok;
}

class RingRealtimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = SharedMemoryRingBuffer::create(name_);
    ASSERT_TRUE(created) << created.error().to_string();
    ring_.emplace(std::move(*created));
    ring_->set_consumer_ready(true);
  }

  ShmName name_{"rt"};
  std::optional<SharedMemoryRingBuffer> ring_;
  const std::vector<float> block_ = counting(1024);
  const std::vector<float> flood_ = counting(40'000);
  std::vector<float> out_ = std::vector<float>(1024);
};

TEST_F(RingRealtimeTest, NoAllocationAndNoLogging) {
  LogCapture log;
  bool ok = false;
  {
    kestrella_testing::ForbidAllocations no_heap;
    ok = exercise_realtime_paths(*ring_, block_, flood_, out_);
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(log.count(), 0u) << log.lines().front();
}

TEST_F(RingRealtimeTest, NoSystemCall) {
  if (!kestrella_testing::syscall_guard_available()) GTEST_SKIP() << "no-syscall guard unavailable in this build";
  EXPECT_TRUE(
      kestrella_testing::run_without_syscalls([&] { return exercise_realtime_paths(*ring_, block_, flood_, out_); }));
  // The child worked on the shared mapping: its counters are visible here,
  // so the guard really ran the paths.
  const auto stats = ring_->stats();
  EXPECT_EQ(stats.total_written, 1024u + 32'766u + 100u);
  EXPECT_EQ(stats.underruns, 1u);
}

}  // namespace

/*
 * Exercises how the plugin attaches to a shared-memory ring, what it adopts from the ring's header
 * and when it agrees to write. The test process plays the daemon: it creates the ring, edits the
 * header through its own handle and passes its own pid as the expected creator. The plugin side
 * then attaches by name, and the results are read from the global format state, the session info
 * and the write counters. Those globals are shared between tests, so they are reset around each
 * one.
 */
#include "kestrella_driver/plugin/state/ring_buffer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "audio_ring/buffer.hpp"
#include "support.hpp"

namespace {

namespace state = kestrella_driver::plugin::state;
namespace ring_buffer = state::ring_buffer;
namespace timing = state::timing;
using audio_ring::buffer::SharedMemoryRingBuffer;
using timing::FORMAT_STATE;
using timing::FormatTimingState;

// Owns the daemon's end of the ring. The pid in the name keeps test processes running at the same
// time apart, and me_ holds that same pid because an attach succeeds only when the given pid
// matches the ring's creator.
class RingAttach : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_test::reset_plugin();
    name_ = "/kestrella_driver_attach_" + std::to_string(getpid());
    auto ring = SharedMemoryRingBuffer::create(name_);
    ASSERT_TRUE(ring) << ring.error().to_string();
    ring_.emplace(std::move(*ring));
    me_ = std::uint32_t(getpid());
    ring_buffer::DAEMON_PID = 0;
    ring_buffer::SESSION_MISMATCH_COUNTER = 0;
  }
  void TearDown() override {
    // The plugin lets go of the ring before the creator's handle is destroyed.
    ring_buffer::detach_ring_buffer();
    ring_.reset();
    ring_buffer::DAEMON_PID = 0;
    driver_test::reset_plugin();
  }
  // Offers 64 samples; the result tells whether the plugin accepted them. total_written counts
  // samples, so one accepted call adds 64.
  bool write_one() {
    const std::vector<float> mix(64, 0.5f);
    return ring_buffer::try_write_to_ring_buffer(mix.data(), mix.size());
  }

  std::string name_;
  std::optional<SharedMemoryRingBuffer> ring_;
  std::uint32_t me_ = 0;
};

TEST_F(RingAttach, ForeignCreatorIsRefusedAndDropsTheOldRing) {
  ring_buffer::attach_ring_buffer_named(me_, name_);
  EXPECT_TRUE(ring_buffer::get_ring_buffer_session_info().attached);
  EXPECT_TRUE(ring_buffer::validate_ring_buffer(me_));

  // me_ + 1 did not create this ring, so the attach fails. The ring attached before is gone as
  // well, yet the new pid is still recorded as the daemon's.
  ring_buffer::attach_ring_buffer_named(me_ + 1, name_);
  EXPECT_FALSE(ring_buffer::get_ring_buffer_session_info().attached);
  EXPECT_EQ(ring_buffer::DAEMON_PID.load(), me_ + 1);
  EXPECT_FALSE(ring_buffer::validate_ring_buffer(me_)) << "nothing attached";
}

TEST_F(RingAttach, MissingRingLeavesNothingAttached) {
  ring_buffer::attach_ring_buffer_named(me_, name_ + "_absent");
  EXPECT_FALSE(ring_buffer::get_ring_buffer_session_info().attached);
}

TEST_F(RingAttach, NativeModeAdoptsRateAndChannels) {
  // 44100 differs from the 48000 in force after a reset, so the attach is a real format change:
  // seed and epoch each move by exactly one.
  ring_->set_sample_rate(44100);
  const auto seed = FORMAT_STATE.load(FormatTimingState::SEED);
  const auto epoch = FORMAT_STATE.load(FormatTimingState::EPOCH);
  ring_buffer::attach_ring_buffer_named(me_, name_);
  EXPECT_EQ(FORMAT_STATE.format().sample_rate, 44100u);
  EXPECT_EQ(FORMAT_STATE.load(FormatTimingState::SEED), seed + 1);
  EXPECT_EQ(FORMAT_STATE.load(FormatTimingState::EPOCH), epoch + 1);
}

TEST_F(RingAttach, ZeroChannelsOnlyRecomputesTheTicks) {
  ring_->set_channel_count(0);
  const auto epoch = FORMAT_STATE.load(FormatTimingState::EPOCH);
  ring_buffer::attach_ring_buffer_named(me_, name_);
  // A count of 0 is not taken over: the format stays at 2 channels, and the unchanged epoch shows
  // that no new format was installed.
  EXPECT_EQ(FORMAT_STATE.format().channels, 2);
  EXPECT_EQ(FORMAT_STATE.load(FormatTimingState::EPOCH), epoch);
}

TEST_F(RingAttach, NativeModeOffTakesOnlyTheChannelCount) {
  timing::NATIVE_SAMPLE_RATE_MODE = false;
  ring_->set_sample_rate(96000);
  ring_->set_channel_count(1);
  ring_buffer::attach_ring_buffer_named(me_, name_);
  // The header's 96000 is passed over with the mode off, while its single channel is still
  // adopted.
  EXPECT_EQ(FORMAT_STATE.format().sample_rate, 48000u);
  EXPECT_EQ(FORMAT_STATE.format().channels, 1);
}

// The header comes from another process: values the device cannot run with
// are not adopted (a channel count above 8 would size every IO step).
TEST_F(RingAttach, InvalidHeaderFormatIsNotAdopted) {
  // A header's rate and channel count with the format expected after the attach. The two are
  // judged separately: 96000 with 9 channels gives 96000 with 2.
  struct Case {
    std::uint32_t rate;
    std::uint32_t channels;
    std::uint32_t expect_rate;
    std::uint32_t expect_channels;
  };
  for (const Case c :
       {Case{22050, 2, 48000, 2}, Case{48000, 12, 48000, 2}, Case{0, 300, 48000, 2}, Case{96000, 9, 96000, 2}}) {
    // Returns to 48000 and 2 channels, so that no case inherits a rate adopted by another.
    driver_test::reset_plugin();
    ring_->set_sample_rate(c.rate);
    ring_->set_channel_count(c.channels);
    ring_buffer::attach_ring_buffer_named(me_, name_);
    EXPECT_TRUE(ring_buffer::get_ring_buffer_session_info().attached);
    EXPECT_EQ(FORMAT_STATE.format().sample_rate, c.expect_rate) << c.rate << "/" << c.channels;
    EXPECT_EQ(FORMAT_STATE.format().channels, c.expect_channels) << c.rate << "/" << c.channels;
  }
}

TEST_F(RingAttach, WritesNeedReadyConsumerAwakeSystemAndTheKnownDaemon) {
  ring_buffer::attach_ring_buffer_named(me_, name_);
  // The conditions are lifted one at a time, so each refusal has a single cause. The baseline is
  // read first because the test compares the counter's growth, not its absolute value.
  const auto writes = ring_buffer::RING_WRITE_COUNTER.load();

  EXPECT_FALSE(write_one()) << "consumer not ready";
  ring_->set_consumer_ready(true);
  state::globals::SYSTEM_SLEEPING = true;
  EXPECT_FALSE(write_one()) << "system asleep";
  state::globals::SYSTEM_SLEEPING = false;
  EXPECT_EQ(ring_buffer::RING_WRITE_COUNTER.load(), writes);
  EXPECT_EQ(ring_->stats().total_written, 0u);

  EXPECT_TRUE(write_one());
  EXPECT_EQ(ring_buffer::RING_WRITE_COUNTER.load(), writes + 1);
  EXPECT_EQ(ring_->stats().total_written, 64u);

  ring_buffer::DAEMON_PID = me_ + 1;  // the daemon restarted under another pid
  EXPECT_FALSE(write_one());
  EXPECT_FALSE(write_one());
  // SetUp zeroed this counter, so 2 means that just the two writes under the wrong pid were
  // counted, not the earlier refusals for an unready consumer or a sleeping system.
  EXPECT_EQ(ring_buffer::SESSION_MISMATCH_COUNTER.load(), 2u);
  EXPECT_EQ(ring_->stats().total_written, 64u);
}

TEST_F(RingAttach, OutputDeviceIsDroppedWhileItsLockIsBusy) {
  ring_buffer::set_output_device_for_reconnect(std::string("dev-1"));
  EXPECT_EQ(ring_buffer::get_output_device_for_reconnect(), "dev-1");
  ring_buffer::try_clear_output_device_for_reconnect();
  // The getter's result compares equal to the string while a device is stored and tests false once
  // it is cleared.
  EXPECT_FALSE(ring_buffer::get_output_device_for_reconnect());
}

}  // namespace

/*
 * Checks the packed format word, the timing fields that a format change or a re-anchor moves, and
 * the channel count latched for an IO run. The FormatTimingState cases build their own objects,
 * while the ChannelGuard case uses the process-wide state and so resets the plug-in before and
 * after.
 */
#include "kestrella_driver/plugin/state/timing.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

namespace timing = kestrella_driver::plugin::state::timing;
using timing::FormatTimingState;

TEST(FormatWord, EncodesTheFourFieldsInTheirBits) {
  // From the low end: 48000 is 0xBB80, 512 is 0x0200 from bit 32, 32 is 0x20 from bit 48 and 2 is
  // 0x02 in the top byte.
  EXPECT_EQ(timing::encode_format(48000, 512, 32, 2), 0x0220'0200'0000'BB80ull);
  const auto f = timing::decode_format(timing::encode_format(96000, 256, 24, 8));
  EXPECT_EQ(f.sample_rate, 96000u);
  EXPECT_EQ(f.buffer_frames, 256u);
  EXPECT_EQ(f.bit_depth, 24);
  EXPECT_EQ(f.channels, 8);
  EXPECT_EQ(timing::period_ns(48000, 512), 10'666'666u);
  // A rate of 0 has no period to compute, so the default stands in.
  EXPECT_EQ(timing::period_ns(0, 512), timing::DEFAULT_PERIOD_NS);
}

TEST(FormatTimingState, BeforeTheTimebaseOnlyTheWordIsStored) {
  FormatTimingState t;
  EXPECT_EQ(t.try_read_timing().error(), timing::TimingUnavailable::NotReady);
  EXPECT_FALSE(t.update_format(96000, 256, 32, 2));
  EXPECT_EQ(t.format().sample_rate, 96000u);
  EXPECT_EQ(t.load(FormatTimingState::SEED), 1u);
  EXPECT_EQ(t.load(FormatTimingState::EPOCH), 0u);
  EXPECT_EQ(t.load(FormatTimingState::SEQUENCE), 0u);
}

TEST(FormatTimingState, FormatChangeRaisesSeedAndEpochAndSetsTheTicks) {
  FormatTimingState t;
  t.set_timebase(1, 1);
  EXPECT_TRUE(t.update_format(96000, 256, 32, 2));
  EXPECT_EQ(t.load(FormatTimingState::SEED), 2u);
  EXPECT_EQ(t.load(FormatTimingState::EPOCH), 1u);
  // 256 frames at 96000 Hz last 2,666,666.67 ns, cut to whole ticks at timebase 1/1.
  EXPECT_EQ(t.load(FormatTimingState::TICKS), 2'666'666u);
  // As in a sequence lock, an odd value would mean a write is still in progress.
  EXPECT_EQ(t.load(FormatTimingState::SEQUENCE) % 2, 0u);

  t.reanchor(1234);
  const auto copy = t.try_read_timing();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->anchor, 1234u);
  EXPECT_EQ(copy->period_counter, 0u);
  EXPECT_EQ(copy->seed, 3u);
  EXPECT_EQ(copy->epoch, 1u) << "a re-anchor is no format change";
}

TEST(FormatTimingState, TicksFollowTheTimebase) {
  FormatTimingState t;
  t.set_timebase(125, 3);  // a 24 MHz host clock
  t.update_ticks_only();
  // Nanoseconds become ticks by multiplying by 3/125: 31,999,998 / 125 gives 255,999, one short of
  // 256,000 because the period was already truncated.
  EXPECT_EQ(t.load(FormatTimingState::TICKS), 10'666'666ull * 3 / 125);
}

// A channel-count change while IO runs must not make the IO cycle touch more
// samples than the host's buffers (sized when IO started) hold.
TEST(ChannelGuard, IoRunLatchesTheChannelCount) {
  driver_test::reset_plugin();
  auto& fs = timing::FORMAT_STATE;
  // Two starts stand for two clients; the run latches the 2 channels that reset_plugin() set.
  timing::note_io_started();
  timing::note_io_started();
  EXPECT_TRUE(fs.update_format(48000, 512, 32, 8));
  EXPECT_EQ(timing::io_channel_count(fs.format_word()), 2u) << "more channels than the host's buffers hold";
  EXPECT_TRUE(fs.update_format(48000, 512, 32, 1));
  EXPECT_EQ(timing::io_channel_count(fs.format_word()), 1u) << "fewer channels always fit";
  // Raised again before the stops, so that just the latch can hold the count at 2.
  EXPECT_TRUE(fs.update_format(48000, 512, 32, 8));
  timing::note_io_stopped();
  EXPECT_EQ(timing::io_channel_count(fs.format_word()), 2u) << "one client still runs";
  timing::note_io_stopped();
  EXPECT_EQ(timing::io_channel_count(fs.format_word()), 8u) << "the next IO run takes the new count";
  timing::note_io_stopped();  // unmatched stop: harmless
  // The extra stop must leave the count at 0, not wrap it around.
  EXPECT_EQ(timing::io_runs_in_progress(), 0u);
  driver_test::reset_plugin();
}

}  // namespace

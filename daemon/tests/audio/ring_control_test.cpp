// The daemon's side of the ring header and the stored audio output.

#include <gtest/gtest.h>

#include "kestrella_daemon/state/shared/audio_output.hpp"
#include "kestrella_daemon/state/shared/ring_buffer.hpp"
#include "support.hpp"

namespace {

namespace shared = kestrella_daemon::state::shared;
namespace ring_buffer = kestrella_daemon::state::shared::ring_buffer;

// The slot exists but holds no ring, and the setters must simply do nothing. The reattach check
// depends only on the time stamp passed to it, so it still answers yes and stores the current
// time.
TEST(RingControl, WithoutRingEveryOperationIsSilentAndReattachStillWorks) {
  audio_test::TestContext ctx(false);
  const auto slot = ctx.context.state.ring_slot();
  ring_buffer::set_consumer_ready(slot, true);
  ring_buffer::set_ring_sample_rate(slot, 44100);
  ring_buffer::set_ring_channel_count(slot, 6);
  std::atomic<std::uint64_t> last{0};
  EXPECT_TRUE(ring_buffer::should_request_reattach(last));
  EXPECT_NE(last.load(), 0u);
}

// The setters write through the slot and the checks read from the ring behind it, so a value that
// never reached the header would show here.
TEST(RingControl, HeaderFieldsFollowTheirSetters) {
  audio_test::TestContext ctx;
  const auto slot = ctx.context.state.ring_slot();
  ring_buffer::set_ring_sample_rate(slot, 96000);
  ring_buffer::set_ring_channel_count(slot, 6);
  EXPECT_EQ(ctx.ring().get_sample_rate(), 96000u);
  EXPECT_EQ(ctx.ring().get_channel_count(), 6u);
  ring_buffer::set_consumer_ready(slot, true);
  ring_buffer::set_consumer_ready(slot, true);  // unchanged: debug line only
  EXPECT_TRUE(ctx.ring().is_consumer_ready());
  ring_buffer::set_consumer_ready(slot, false);
  EXPECT_FALSE(ctx.ring().is_consumer_ready());
}

TEST(RingControl, ReattachRequestsAreSpacedByFiveHundredMilliseconds) {
  struct Row {
    std::uint64_t gap_ms;
    bool second_passes;
  };
  // The limit is inclusive: 499 ms after the last request is refused and 500 ms passes. A second
  // request in the same millisecond is refused too.
  for (const Row row : {Row{499, false}, Row{500, true}, Row{0, false}, Row{10'000, true}}) {
    std::atomic<std::uint64_t> last{0};
    // Times are passed in as plain numbers, so the spacing is tested without sleeping.
    const std::uint64_t t0 = 1'700'000'000'000;
    ASSERT_TRUE(ring_buffer::should_request_reattach_at(last, t0));
    EXPECT_EQ(ring_buffer::should_request_reattach_at(last, t0 + row.gap_ms), row.second_passes) << row.gap_ms;
    // A refused request must not move the stamp. If it did, a caller asking every 499 ms would
    // push the window ahead of itself and never get through.
    EXPECT_EQ(last.load(), row.second_passes ? t0 + row.gap_ms : t0) << "stored only on a true answer";
  }
  // The values are unsigned, so a plain 4000 - 5000 would wrap to a huge gap and let the request
  // pass.
  std::atomic<std::uint64_t> last{5'000};
  EXPECT_FALSE(ring_buffer::should_request_reattach_at(last, 4'000)) << "a clock that went back waits";
}

// Sets up only the machine. Each test makes its own context, which is destroyed at the end of the
// test body, before TearDown resets the machine.
class StoredOutput : public audio_test::MachineTest {
 protected:
  void SetUp() override { machine({audio_test::device("spk"), audio_test::device("usb")}, "spk"); }
};

TEST_F(StoredOutput, InstallingReplacesAndStopsTheOldOutputAndRaisesConsumerReady) {
  audio_test::TestContext ctx;
  const auto& state = ctx.context.state;
  EXPECT_FALSE(ctx.run(shared::driver_diagnostics(state)).has_value());

  // Built and installed by hand instead of through create_audio_output(), so the debounce cannot
  // hold back the second output.
  auto first = shared::AudioOutput::create("spk", state.ring_slot(), 2, 48000);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->start());
  // Taken before the output is moved away; this shared reference keeps the callback counter
  // readable after the output has been replaced.
  auto first_context = (*first)->context();
  ctx.run(shared::set_audio_output(state, std::move(*first)));
  EXPECT_TRUE(ctx.ring().is_consumer_ready());

  auto second = shared::AudioOutput::create("spk", state.ring_slot(), 2, 48000);
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->start());
  ctx.run(shared::set_audio_output(state, std::move(*second)));
  // The old queue is gone: its callback count no longer moves.
  const auto stopped_at = first_context->callback_count.load();
  // Gives a queue that was still running time to call back, which would move the counter.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(first_context->callback_count.load(), stopped_at);
  // The end of the old output must not leave the flag lowered once the new one is in place.
  EXPECT_TRUE(ctx.ring().is_consumer_ready());
}

TEST_F(StoredOutput, CreationIsDebouncedAndFollowsTheConfiguredDevice) {
  audio_test::TestContext ctx;
  const auto& state = ctx.context.state;
  ctx.run([&]() -> asio::awaitable<void> {
    auto config = co_await state.device_config->lock();
    config->output_device = "spk";
    config->sample_rate = 44100;
  }());
  auto created = ctx.run(shared::create_audio_output(state, "test", ctx.context.notify.driver_tx, true, true));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(ctx.ring().get_sample_rate(), 44100u);
  EXPECT_TRUE(ctx.ring().is_consumer_ready());
  EXPECT_TRUE(
      audio_test::contains(ctx.driver_pushes(), "\"notification\":\"audio_format_sync\",\"sample_rate\":44100"));

  // Same device, immediately after a creation: this is the case the debounce holds back.
  auto again = ctx.run(shared::recreate_audio_output(state, "again", std::nullopt));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), shared::AudioOutputError::Kind::Debounced);
  // With both trailing flags false the creation goes through, although one for the same device has
  // only just succeeded.
  auto forced = ctx.run(shared::create_audio_output(state, "forced", std::nullopt, false, false));
  EXPECT_TRUE(forced);
  // A switch to another device right after a creation for the old one is
  // not held back (an unplug's fallback racing a monitor's recreation).
  ctx.run([&]() -> asio::awaitable<void> {
    auto config = co_await state.device_config->lock();
    config->output_device = "usb";
  }());
  auto switched = ctx.run(shared::recreate_audio_output(state, "switch", std::nullopt));
  EXPECT_TRUE(switched) << switched.error().message();
  auto output_rate = ctx.run([&]() -> asio::awaitable<double> {
    auto record = co_await state.audio_output->lock();
    // Zero stands for no output, so a missing one fails the rate comparison instead of being
    // dereferenced.
    co_return record->output ? record->output->sample_rate() : 0.0;
  }());
  EXPECT_EQ(output_rate, 44100.0);
  // After the switch, "usb" is the device last created for, so a repeat is held back again. The
  // debounce follows the device and is not lifted for good.
  EXPECT_EQ(ctx.run(shared::recreate_audio_output(state, "again", std::nullopt)).error().kind(),
            shared::AudioOutputError::Kind::Debounced);
}

TEST(StoredOutputWithoutRing, CreationReportsTheMissingRing) {
  audio_test::TestContext ctx(false);
  // Uses the same flags as the forced creation above, which the debounce let through, so the error
  // can be pinned on the ring.
  auto created = ctx.run(shared::create_audio_output(ctx.context.state, "test", std::nullopt, false, false));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "ring buffer not available");
}

}  // namespace

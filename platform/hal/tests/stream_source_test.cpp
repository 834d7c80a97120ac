/*
 * Feeds known samples into a StreamRing, renders them through a StreamSource attached by the
 * ring's name, and checks what reaches the device buffer. The test keeps its own handle on the
 * ring, so it can write input there and watch the read position and read clock that rendering
 * moves. The cases cover the direct path for equal rates, the interpolating path for other rates,
 * and the mapping between mono and stereo.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/mach_time.h"
#include "platform_audio_util/levels.hpp"
#include "platform_audio_util/tone.hpp"
#include "platform_hal/stream_source.hpp"

namespace {

using platform::audio_util::StreamRing;

// Owns a named ring with room for one second of audio. Declare it before the source that attaches
// to it, so the source is destroyed first.
struct Ring {
  std::string name;
  std::optional<StreamRing> ring;
  Ring(std::uint32_t channels, std::uint32_t rate) {
    // The process id keeps parallel test runs apart, and the counter does the same for several
    // rings within one run.
    static int counter = 0;
    name = "/stream-source-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    auto created = StreamRing::create(name, {.channels = channels, .sample_rate = rate, .capacity_frames = rate}, true);
    EXPECT_TRUE(created);
    ring = std::move(*created);
  }
  ~Ring() { StreamRing::unlink(name); }
};

// Renders `frames` device frames in blocks of 480, as a device would.
std::vector<float> render(platform::hal::StreamSource& source, std::uint32_t frames, std::uint32_t channels,
                          double rate) {
  std::vector<float> out(std::size_t(frames) * channels, 0.0f);
  // Each pass renders a full 480 frames, so the frame count must be a multiple of 480 or the last
  // block would run past the buffer.
  for (std::uint32_t done = 0; done < frames; done += 480) {
    source.render(out.data() + std::size_t(done) * channels, 480, channels, rate, done);
  }
  return out;
}

TEST(StreamSource, SameFormatPassesSamplesThroughAndAddsToTheMix) {
  Ring ring(2, 48000);
  std::vector<float> in(960 * 2);
  // A ramp gives each sample its own value, so swapped channels or a shifted frame would show.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = float(i) / float(in.size());
  ring.ring->write(in.data(), 960);
  auto source = platform::hal::StreamSource::attach(ring.name);
  ASSERT_TRUE(source);
  std::vector<float> mix(960 * 2, 0.25f);
  (*source)->render(mix.data(), 960, 2, 48000, 0);
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_FLOAT_EQ(mix[i], in[i] + 0.25f);
  // An empty ring adds silence.
  (*source)->render_replacing(mix.data(), 960, 2, 48000);
  // The first render used up all 960 frames. The buffer is cleared before mixing, so the old
  // contents are gone as well.
  for (float v : mix) ASSERT_EQ(v, 0.0f);
}

// Each cycle publishes the ring's read clock: the position after its read,
// its host time and the ring frames one cycle takes at the ring's own rate.
TEST(StreamSource, EachCyclePublishesTheRingsReadClock) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t cycle_frames;  // for 480 frames at 48 kHz
  };
  // The cycle is 480 times the ring rate over 48000: at 44100 the step is 0.91875, which gives
  // 441.
  for (const Case& k : {Case{48000, 480}, Case{96000, 960}, Case{24000, 240}, Case{44100, 441}}) {
    Ring ring(2, k.rate);
    std::vector<float> block(std::size_t(k.rate) / 2 * 2, 0.1f);
    ring.ring->write(block.data(), k.rate / 2);
    auto source = platform::hal::StreamSource::attach(ring.name);
    ASSERT_TRUE(source);
    // Attaching alone publishes no clock; the first rendered cycle does.
    EXPECT_FALSE(ring.ring->read_clock()) << k.rate;
    const std::uint64_t before = mach_absolute_time();
    (void)render(**source, 480 * 4, 2, 48000);
    const std::uint64_t after = mach_absolute_time();
    const auto clock = ring.ring->read_clock();
    ASSERT_TRUE(clock) << k.rate;
    // The clock is marked after the cycle's read, so its position includes the frames just taken.
    EXPECT_EQ(clock->position, ring.ring->frames_read()) << k.rate;
    EXPECT_GE(clock->host_time, before) << k.rate;
    EXPECT_LE(clock->host_time, after) << k.rate;
    EXPECT_EQ(clock->cycle_frames, k.cycle_frames) << k.rate;
  }
}

TEST(StreamSource, ConvertsRateAndChannels) {
  // A 1 kHz tone, up- and down-sampled onto a stereo 48 kHz device.
  struct Case {
    std::uint32_t rate, channels;
  };
  for (const Case& k : {Case{24000, 1}, Case{44100, 2}, Case{96000, 2}}) {
    Ring ring(k.channels, k.rate);
    platform::audio_util::ToneGenerator tone(1000, 0.5, k.rate, k.channels);
    std::vector<float> block(std::size_t(k.rate / 2) * k.channels);
    tone.generate(block.data(), k.rate / 2);
    ring.ring->write(block.data(), k.rate / 2);
    auto source = platform::hal::StreamSource::attach(ring.name);
    ASSERT_TRUE(source);
    // 19200 frames are 0.4 s, less than the 0.5 s of tone written, so the ring does not run dry.
    auto out = render(**source, 19200, 2, 48000);
    // Skips the first 100 ms and measures the remaining 300 ms, which hold 300 whole periods of
    // the tone.
    const std::span<const float> tail(out.data() + 4800 * 2, out.size() - 4800 * 2);
    for (std::uint32_t c = 0; c < 2; ++c) {
      EXPECT_NEAR(platform::audio_util::goertzel_amplitude(tail, 2, c, 1000, 48000), 0.5, 0.02) << k.rate;
      // Energy at twice the tone's frequency would point to distortion from the conversion.
      EXPECT_LT(platform::audio_util::goertzel_amplitude(tail, 2, c, 2000, 48000), 0.01) << k.rate;
    }
  }
  // Stereo 48 kHz on a mono device: the channels are averaged.
  Ring stereo(2, 48000);
  std::vector<float> frames(480 * 2);
  for (std::size_t f = 0; f < 480; ++f) {
    frames[2 * f] = 0.5f;
    frames[2 * f + 1] = 0.1f;
  }
  stereo.ring->write(frames.data(), 480);
  auto down = platform::hal::StreamSource::attach(stereo.name);
  ASSERT_TRUE(down);
  std::vector<float> mono_out(480, 0.0f);
  (*down)->render(mono_out.data(), 480, 1, 48000, 0);
  // (0.5 + 0.1) / 2 = 0.3; a plain sum would give 0.6.
  for (float v : mono_out) ASSERT_FLOAT_EQ(v, 0.3f);
}

}  // namespace

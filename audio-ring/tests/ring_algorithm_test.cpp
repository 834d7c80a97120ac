// Producer and consumer behaviour on one ring: truncation, wrap-around,
// fades, frame width, reset and a corrupt header.

#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "audio_ring/buffer.hpp"
#include "ring_ops.hpp"
#include "ring_test_support.hpp"

namespace {

using audio_ring::buffer::SharedMemoryRingBuffer;
using audio_ring::consumer::write_fade_to_silence;
using audio_ring_test::counting;
using audio_ring_test::LogCapture;
using audio_ring_test::RawMapping;
using audio_ring_test::ShmName;

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = SharedMemoryRingBuffer::create(name_);
    ASSERT_TRUE(created) << created.error().to_string();
    ring_.emplace(std::move(*created));
  }

  SharedMemoryRingBuffer& ring() { return *ring_; }
  audio_ring::producer::Producer producer() { return ring_->producer(); }
  audio_ring::consumer::Consumer consumer() { return ring_->consumer(); }

  // Leaves both positions at `position` with nothing buffered.
  void move_positions_to(std::size_t position) {
    const auto filler = counting(position);
    ASSERT_EQ(producer().write(filler), position);
    std::vector<float> sink(position);
    ASSERT_EQ(consumer().read(sink), position);
  }

  ShmName name_{"algo"};
  std::optional<SharedMemoryRingBuffer> ring_;
};

// A poisoned output, so a test sees every slot that read() fails to write.
std::vector<float> poisoned(std::size_t size) {
  return std::vector<float>(size, std::numeric_limits<float>::quiet_NaN());
}

TEST_F(RingTest, FreshRingReadsSilenceAndCountsAnUnderrun) {
  EXPECT_EQ(consumer().available(), 0u);
  auto out = poisoned(512);
  EXPECT_EQ(consumer().read(out), 0u);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(ring().stats().underruns, 1u);
}

TEST_F(RingTest, FullRingTruncatesToWholeFramesAndNeverOverwrites) {
  // Stereo: 32,767 free slots hold 16,383 whole frames.
  const auto samples = counting(40'000);
  EXPECT_EQ(producer().write(samples), 32'766u);
  EXPECT_EQ(ring().stats().overruns, 1u);
  EXPECT_EQ(producer().write(std::span(samples).first(5)), 0u);
  EXPECT_EQ(ring().stats().overruns, 2u);
  EXPECT_EQ(producer().write(std::span<const float>{}), 0u);
  EXPECT_EQ(ring().stats().overruns, 2u) << "an empty write is no overrun";

  auto out = poisoned(32'766);
  EXPECT_EQ(consumer().read(out), 32'766u);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], samples[i]) << "sample " << i;
  const auto stats = ring().stats();
  EXPECT_EQ(stats.total_written, 32'766u);
  EXPECT_EQ(stats.total_read, 32'766u);
  EXPECT_EQ(stats.available, 0u);
}

TEST_F(RingTest, WriteWrapsAtTheEndOfTheDataArea) {
  move_positions_to(32'700);
  const auto samples = counting(100, 1000);
  EXPECT_EQ(producer().write(samples), 100u);
  RawMapping raw(name_.str());
  for (std::size_t i = 0; i < 68; ++i) ASSERT_EQ(raw.sample(32'700 + i), samples[i]);
  for (std::size_t i = 0; i < 32; ++i) ASSERT_EQ(raw.sample(i), samples[68 + i]);
  EXPECT_EQ(ring().stats().write_pos, 32u);
  EXPECT_EQ(consumer().available(), 100u);

  auto out = poisoned(100);
  EXPECT_EQ(consumer().read(out), 100u);
  EXPECT_EQ(out, samples);
  EXPECT_EQ(ring().stats().read_pos, 32u);
}

TEST_F(RingTest, ShortReadFadesTheLastFrameThenSilence) {
  // Stereo at 48 kHz: the fade is 48 frames.
  const auto samples = counting(100, 1);
  ASSERT_EQ(producer().write(samples), 100u);
  auto out = poisoned(512);
  EXPECT_EQ(consumer().read(out), 100u);
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(out[i], samples[i]);
  const std::array<float, 2> frame{99.0f, 100.0f};
  RawMapping raw(name_.str());
  EXPECT_EQ(raw.get<float>(152), frame[0]);
  EXPECT_EQ(raw.get<float>(156), frame[1]);
  for (std::size_t i = 0; i < 48; ++i) {
    const float gain = 1.0f - static_cast<float>(i) * (1.0f / 48.0f);
    for (std::size_t j = 0; j < 2; ++j) ASSERT_FLOAT_EQ(out[100 + 2 * i + j], frame[j] * gain) << i;
  }
  EXPECT_EQ(out[100], 99.0f);                // first faded frame at full level
  EXPECT_NEAR(out[195], 100.0f / 48, 1e-4);  // last one at 1/48
  for (std::size_t i = 196; i < 512; ++i) ASSERT_EQ(out[i], 0.0f) << i;

  // The next read finds the ring empty: the same fade, then the frame is
  // forgotten, so the read after that is pure silence.
  auto second = poisoned(300);
  EXPECT_EQ(consumer().read(second), 0u);
  EXPECT_EQ(second[0], 99.0f);
  EXPECT_NEAR(second[95], 100.0f / 48, 1e-4);
  for (std::size_t i = 96; i < second.size(); ++i) ASSERT_EQ(second[i], 0.0f);
  auto third = poisoned(300);
  EXPECT_EQ(consumer().read(third), 0u);
  for (float v : third) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(ring().stats().underruns, 2u);
}

TEST_F(RingTest, FrameWidthFollowsTheChannelCount) {
  struct Case {
    std::uint32_t channel_count;
    std::size_t width;
  };
  // At 1000 Hz the fade is a single frame at full level, which shows the
  // width directly: the last `width` samples repeat once, then zeros.
  ring().set_sample_rate(1000);
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{6, 6}, Case{8, 8}, Case{12, 8}}) {
    SCOPED_TRACE(c.channel_count);
    ring().set_channel_count(c.channel_count);
    const auto samples = counting(24, 1);
    ASSERT_EQ(producer().write(samples), 24u);
    auto out = poisoned(48);
    ASSERT_EQ(consumer().read(out), 24u);
    for (std::size_t i = 0; i < c.width; ++i) EXPECT_EQ(out[24 + i], samples[24 - c.width + i]);
    for (std::size_t i = 24 + c.width; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
    RawMapping raw(name_.str());
    for (std::size_t i = 0; i < c.width; ++i) EXPECT_EQ(raw.get<float>(152 + 4 * i), samples[24 - c.width + i]);
  }
}

// A position moved by half a frame (one write to write_pos, or a partial
// frame left by a truncated write) must not shift the channels of every
// later frame: the consumer skips the stray samples and keeps frames whole.
TEST_F(RingTest, StraySamplesAreSkippedSoFramesStayWhole) {
  struct Case {
    const char* name;
    std::uint32_t channels;
    std::size_t stray;  // samples of a broken frame ahead of whole frames
  };
  for (const Case c : {Case{"stereo, one stray sample", 2, 1}, Case{"four channels, three stray", 4, 3},
                       Case{"six channels across the wrap", 6, 5}}) {
    SCOPED_TRACE(c.name);
    ring().reset();
    ring().set_channel_count(c.channels);
    if (c.channels == 6) move_positions_to(32'760);
    const auto stray = counting(c.stray, 1000);
    ASSERT_EQ(producer().write(stray), c.stray);
    // Whole frames, channel j of frame f holding 10 * f + j.
    std::vector<float> frames;
    for (std::size_t f = 0; f < 4; ++f) {
      for (std::size_t j = 0; j < c.channels; ++j) frames.push_back(static_cast<float>(10 * f + j));
    }
    ASSERT_EQ(producer().write(frames), frames.size());
    auto out = poisoned(frames.size());
    EXPECT_EQ(consumer().read(out), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(out[i], frames[i]) << "sample " << i;
    EXPECT_EQ(consumer().available(), 0u);

    // Only a broken frame left: nothing of it is played.
    ASSERT_EQ(producer().write(stray), c.stray);
    auto rest = poisoned(2 * c.channels);
    EXPECT_EQ(consumer().read(rest), 0u);
    for (float v : rest) ASSERT_FALSE(std::isnan(v));
  }
}

TEST(FadeToSilenceTest, LengthAndGainFollowRateAndChannels) {
  struct Case {
    const char* what;
    std::uint32_t sample_rate;
    std::size_t channels;
    std::size_t out_size;
    std::size_t faded_frames;
    std::size_t used_channels;
  };
  const Case cases[] = {
      {"rate 0 means 48 frames", 0, 2, 200, 48, 2},       {"44.1 kHz is 44 frames", 44'100, 1, 100, 44, 1},
      {"below 1 kHz there is no fade", 999, 2, 64, 0, 2}, {"cut to the output", 48'000, 2, 31, 15, 2},
      {"no channels is silence", 48'000, 0, 32, 0, 0},    {"more than 8 channels use 8", 2'000, 12, 64, 2, 8},
  };
  const std::array<float, 8> frame{1, 2, 3, 4, 5, 6, 7, 8};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = poisoned(c.out_size);
    write_fade_to_silence(out, frame, c.channels, c.sample_rate);
    const float step = c.faded_frames == 0 ? 0.0f : 1.0f / static_cast<float>(c.faded_frames);
    for (std::size_t i = 0; i < c.faded_frames; ++i) {
      for (std::size_t j = 0; j < c.used_channels; ++j) {
        ASSERT_FLOAT_EQ(out[i * c.used_channels + j], frame[j] * (1.0f - static_cast<float>(i) * step)) << i;
      }
    }
    for (std::size_t i = c.faded_frames * c.used_channels; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
  }
}

TEST_F(RingTest, ResetDuringAWritePublishesNothing) {
  LogCapture log;
  RawMapping raw(name_.str());
  const auto samples = counting(256, 1);
  // The write's copy is done when the reset runs; its epoch check must then
  // throw the copy away.
  const std::size_t written = audio_ring::detail::write_samples(raw.header(), samples, [&] { ring().reset(); });
  EXPECT_EQ(written, 0u);
  auto stats = ring().stats();
  EXPECT_EQ(stats.write_pos, 0u);
  EXPECT_EQ(stats.total_written, 0u);
  EXPECT_EQ(stats.available, 0u);
  EXPECT_EQ(raw.get<std::uint32_t>(16), 1u);
  EXPECT_TRUE(log.contains("[audio_ring::buffer] [info] Ring buffer reset: positions cleared to 0, epoch 0 -> 1"));

  // The next write belongs to the new epoch and goes through.
  EXPECT_EQ(producer().write(samples), 256u);
  EXPECT_EQ(ring().stats().write_pos, 256u);
}

TEST_F(RingTest, ResetClearsPositionsCountersAndReadyFlag) {
  ring().set_consumer_ready(true);
  ring().set_sample_rate(96'000);
  const auto samples = counting(40'000, 1);
  producer().write(samples);
  std::vector<float> out(1000);
  consumer().read(out);
  consumer().drain();
  consumer().read(out);
  ring().reset();
  EXPECT_EQ(ring().stats(), (audio_ring::buffer::RingBufferStats{0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(ring().is_consumer_ready());
  EXPECT_EQ(ring().get_sample_rate(), 96'000u) << "the format stays";
  RawMapping raw(name_.str());
  for (std::size_t offset = 152; offset < 184; offset += 4) EXPECT_EQ(raw.get<float>(offset), 0.0f);
  EXPECT_EQ(raw.get<std::uint32_t>(16), 1u);
  ring().reset();
  EXPECT_EQ(raw.get<std::uint32_t>(16), 2u);
}

TEST_F(RingTest, DrainDiscardsWhatIsBuffered) {
  const auto samples = counting(1000);
  ASSERT_EQ(producer().write(samples), 1000u);
  EXPECT_EQ(consumer().drain(), 1000u);
  EXPECT_EQ(consumer().available(), 0u);
  EXPECT_EQ(consumer().drain(), 0u);
  const auto stats = ring().stats();
  EXPECT_EQ(stats.read_pos, 1000u);
  EXPECT_EQ(stats.total_read, 1000u);
  EXPECT_EQ(stats.underruns, 0u);
}

TEST_F(RingTest, CorruptPositionsStayInsideTheDataArea) {
  RawMapping raw(name_.str());
  // Garbage above bit 15 in both positions: only the low 15 bits count.
  raw.put<std::uint64_t>(64, (std::uint64_t{1} << 40) | 0x2345);
  raw.put<std::uint64_t>(128, 0xFFFF'0000'0000'0000u | 5);
  EXPECT_EQ(consumer().available(), 0x2340u);
  auto stats = ring().stats();
  EXPECT_EQ(stats.write_pos, 0x2345u);
  EXPECT_EQ(stats.read_pos, 5u);
  std::vector<float> out(40'000);
  EXPECT_EQ(consumer().read(out), 0x2340u);
  EXPECT_EQ(raw.get<std::uint64_t>(128), 0x2345u);

  raw.put<std::uint64_t>(64, 0xFFFF'FFFF'FFFF'FFFFu);
  raw.put<std::uint64_t>(128, 0xFFFF'FFFF'FFFF'FFFFu);
  const auto samples = counting(40'000);
  EXPECT_EQ(producer().write(samples), 32'766u);
  EXPECT_EQ(raw.get<std::uint64_t>(64), (0x7FFFu + 32'766u) & 0x7FFFu);
  EXPECT_EQ(consumer().read(out), 32'766u);
  for (std::size_t i = 0; i < 32'766; ++i) ASSERT_EQ(out[i], samples[i]);
}

}  // namespace

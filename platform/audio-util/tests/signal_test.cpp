#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "platform_audio_util/levels.hpp"
#include "platform_audio_util/tone.hpp"

namespace au = platform::audio_util;

TEST(PlatformToneGenerator, BlocksJoinWithoutAPhaseStep) {
  au::ToneGenerator whole(997.0, 0.5, 48000, 2);
  std::vector<float> expected(4800 * 2);
  whole.generate(expected.data(), 4800);

  au::ToneGenerator pieces(997.0, 0.5, 48000, 2);
  std::vector<float> got(4800 * 2);
  std::size_t done = 0;
  for (std::size_t block : {1u, 511u, 512u, 7u, 3769u}) {
    pieces.generate(got.data() + done * 2, block);
    done += block;
  }
  ASSERT_EQ(done, 4800u);
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-6) << i;
  for (std::size_t f = 0; f < 4800; ++f) ASSERT_EQ(got[f * 2], got[f * 2 + 1]);

  // A frequency change keeps the waveform continuous: no jump larger than
  // one step of the faster tone.
  au::ToneGenerator sweep(440.0, 1.0, 48000, 1);
  std::vector<float> a(1000), b(1000);
  sweep.generate(a.data(), 1000);
  sweep.set_frequency(880.0);
  sweep.generate(b.data(), 1000);
  const double max_step = 2 * M_PI * 880.0 / 48000;
  EXPECT_LE(std::fabs(b[0] - a[999]), max_step);

  std::vector<float> mix(100, 0.25f);
  au::ToneGenerator(0.0, 1.0, 48000, 1).mix_into(mix.data(), 100);  // sin(0) = 0
  EXPECT_EQ(mix[50], 0.25f);
}

TEST(PlatformLevels, RmsPeakAndDecibels) {
  std::vector<float> sine(48000 * 2);
  au::ToneGenerator(1000.0, 0.5, 48000, 2).generate(sine.data(), 48000);
  EXPECT_NEAR(au::rms(sine, 2, 0), 0.5 / std::sqrt(2.0), 1e-4);
  EXPECT_NEAR(au::peak(sine, 2, 1), 0.5, 1e-4);
  EXPECT_NEAR(au::rms_dbfs(sine, 2, 0), -6.0206, 0.01);
  EXPECT_EQ(au::to_db(0.0), au::kSilenceDb);
  EXPECT_NEAR(au::to_db(1.0), 0.0, 1e-12);
  std::vector<float> with_nan = {0.1f, NAN, -0.3f};
  EXPECT_FLOAT_EQ(float(au::peak(with_nan)), 0.3f);
  EXPECT_EQ(au::rms({}, 2, 0), 0.0);
  EXPECT_EQ(au::peak(sine, 2, 2), 0.0);  // no such channel
}

// Goertzel accuracy: a tone's level is read within 0.1 dB whatever the
// window length and frequency (bin-centred or not), while a second tone a
// few hundred Hz away barely leaks into the first one's reading.
TEST(PlatformLevels, GoertzelAccuracyTable) {
  struct Case {
    double freq, amplitude, other_freq;
    std::size_t frames;
  };
  const std::vector<Case> cases = {
      {440.0, 0.5, 0.0, 4800},  {440.0, 0.25, 1000.0, 4800}, {1000.0, 0.1, 440.0, 4800},    {1234.5, 0.9, 3000.0, 2048},
      {997.0, 0.01, 0.0, 9600}, {100.0, 0.3, 600.0, 48000},  {15000.0, 0.5, 12000.0, 1024}, {20.0, 0.5, 0.0, 48000},
  };
  for (const auto& c : cases) {
    std::vector<float> buf(c.frames * 2, 0.0f);
    au::ToneGenerator(c.freq, c.amplitude, 48000, 2).mix_into(buf.data(), c.frames);
    if (c.other_freq > 0) au::ToneGenerator(c.other_freq, 0.5, 48000, 2).mix_into(buf.data(), c.frames);
    const double expected_db = 20 * std::log10(c.amplitude);
    SCOPED_TRACE(testing::Message() << c.freq << " Hz, amplitude " << c.amplitude << ", " << c.frames << " frames");
    EXPECT_NEAR(au::goertzel_dbfs(buf, 2, 0, c.freq, 48000), expected_db, 0.1);
    EXPECT_NEAR(au::goertzel_dbfs(buf, 2, 1, c.freq, 48000), expected_db, 0.1);
    // A frequency where nothing plays reads at least 40 dB below the tone.
    EXPECT_LT(au::goertzel_dbfs(buf, 2, 0, c.freq * 1.37 + 311.0, 48000), expected_db - 40);
  }
  std::vector<float> silence(4800, 0.0f);
  EXPECT_EQ(au::goertzel_dbfs(silence, 1, 0, 440, 48000), au::kSilenceDb);
}

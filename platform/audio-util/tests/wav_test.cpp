/*
 * These tests write WAV files to a scratch directory and read them back, comparing format, length
 * and samples. They cover writing a file in one call, appending to one that is read while still
 * open, and refusing input that cannot be used. The bad files are made by editing the bytes of a
 * good one, so they depend on the standard positions of the header fields.
 */
#include "platform_audio_util/wav.hpp"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform_audio_util/tone.hpp"

namespace au = platform::audio_util;
namespace fs = std::filesystem;

namespace {

class PlatformWavTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs and the tests of this fixture out of
    // each other's directories.
    dir_ = fs::temp_directory_path() / ("h5_wav_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

}  // namespace

TEST_F(PlatformWavTest, RoundTripsFloatAndInt16) {
  std::vector<float> samples(4410 * 2);
  au::ToneGenerator(440.0, 0.8, 44100, 2).generate(samples.data(), 4410);
  samples[0] = 1.5f;  // beyond full scale: kept in float, clamped in int16
  samples[1] = -1.0f;

  struct Case {
    au::WavSampleFormat format;
    double tolerance;
    std::uintmax_t size;
  };
  // The size is the header plus 4410 frames of 2 samples: 58 + 35280 = 35338 bytes for float32 and
  // 44 + 17640 = 17684 for int16. A tolerance of 0 demands exact floats, while int16 may be off by
  // two steps of 1/32768.
  for (const Case& c : {Case{au::WavSampleFormat::float32, 0.0, 58 + 4410 * 8},
                        Case{au::WavSampleFormat::int16, 1.0 / 16384, 44 + 4410 * 4}}) {
    // Both formats use the same path, so the second, smaller file must fully replace the first or
    // the size check fails.
    const fs::path path = dir_ / "tone.wav";
    ASSERT_TRUE(au::write_wav(path, samples, 2, 44100, c.format));
    EXPECT_EQ(fs::file_size(path), c.size);
    auto back = au::read_wav(path);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->channels, 2u);
    EXPECT_EQ(back->sample_rate, 44100u);
    EXPECT_EQ(back->format, c.format);
    ASSERT_EQ(back->samples.size(), samples.size());
    const float first = c.format == au::WavSampleFormat::float32 ? 1.5f : 1.0f;
    EXPECT_NEAR(back->samples[0], first, c.tolerance);
    // Starts at 1 because sample 0 was checked above against its clamped value.
    for (std::size_t i = 1; i < samples.size(); ++i) ASSERT_NEAR(back->samples[i], samples[i], c.tolerance) << i;
  }
}

TEST_F(PlatformWavTest, StreamingWriterKeepsTheFileReadableWhileItGrows) {
  const fs::path path = dir_ / "stream.wav";
  auto writer = au::WavWriter::open(path, 1, 8000, au::WavSampleFormat::int16);
  ASSERT_TRUE(writer);
  std::vector<float> block(80, 0.5f);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(writer->append(block));
    // Read while the writer is still open, so each append must leave both the samples and the
    // lengths in the header up to date: 80, 160, then 240 frames.
    auto partial = au::read_wav(path);
    ASSERT_TRUE(partial) << partial.error().message;
    EXPECT_EQ(partial->frames(), std::size_t(80 * (i + 1)));
  }
  EXPECT_EQ(writer->frames_written(), 240u);
  ASSERT_TRUE(writer->close());
  // A closed writer refuses further samples instead of reopening the file.
  EXPECT_FALSE(writer->append(block));
}

TEST_F(PlatformWavTest, RejectsWhatIsNotAUsableWav) {
  auto write_bytes = [&](const std::string& name, const std::string& bytes) {
    // The stream is a temporary, so the file is flushed and closed before its path is returned to
    // the reader.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  };
  std::vector<float> one(2, 0.1f);
  ASSERT_TRUE(au::write_wav(dir_ / "good.wav", one, 2, 48000));
  std::ifstream in(dir_ / "good.wav", std::ios::binary);
  std::string good((std::istreambuf_iterator<char>(in)), {});

  std::string no_data = good.substr(0, 50);  // cut inside the fact chunk
  std::string eight_bit = good;
  eight_bit[20] = 1;  // PCM
  eight_bit[34] = 8;  // 8 bits
  std::string zero_channels = good;
  // The channel count is a little-endian 16-bit field at offset 22, stored as 2, 0; clearing the
  // low byte makes it 0.
  zero_channels[22] = 0;

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty.wav", ""},
      {"text.wav", "hello, this is not audio"},
      {"nodata.wav", no_data},
      {"eightbit.wav", eight_bit},
      {"zeroch.wav", zero_channels},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(au::read_wav(write_bytes(name, bytes))) << name;
  EXPECT_FALSE(au::read_wav(dir_ / "missing.wav"));
  // The parent directory does not exist and open must fail, not create it. In the next check the
  // directory is there, so the 0 channels are the reason.
  EXPECT_FALSE(au::WavWriter::open(dir_ / "nodir" / "x.wav", 2, 48000));
  EXPECT_FALSE(au::WavWriter::open(dir_ / "x.wav", 0, 48000));
}

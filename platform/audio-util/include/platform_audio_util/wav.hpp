#pragma once
// RIFF/WAVE files of interleaved audio: 32-bit float or 16-bit integer PCM.
// Not for real-time threads (file IO, allocation).

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace platform::audio_util {

enum class WavSampleFormat { float32, int16 };

struct WavError {
  std::string message;
};

struct WavData {
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  WavSampleFormat format = WavSampleFormat::float32;
  std::vector<float> samples;  // interleaved, int16 scaled to [-1, 1)
  [[nodiscard]] std::size_t frames() const noexcept { return channels ? samples.size() / channels : 0; }
};

// Streams frames into a file; the header's sizes are patched on close() (or
// in the destructor), and after each append so a reader of a file still being
// written sees what has been flushed so far.
class WavWriter {
 public:
  static std::expected<WavWriter, WavError> open(const std::filesystem::path& path, std::uint32_t channels,
                                                 std::uint32_t sample_rate,
                                                 WavSampleFormat format = WavSampleFormat::float32);
  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&& other) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();

  // Int16 output clamps to [-1, 1] and rounds.
  std::expected<void, WavError> append(std::span<const float> interleaved);
  std::expected<void, WavError> close();
  [[nodiscard]] std::uint64_t frames_written() const noexcept { return frames_; }

 private:
  WavWriter(std::FILE* file, std::uint32_t channels, std::uint32_t rate, WavSampleFormat format) noexcept;
  std::expected<void, WavError> patch_sizes();

  std::FILE* file_ = nullptr;
  std::uint32_t channels_ = 0;
  std::uint32_t rate_ = 0;
  WavSampleFormat format_ = WavSampleFormat::float32;
  std::uint64_t frames_ = 0;
  std::vector<std::int16_t> scratch_;
};

std::expected<void, WavError> write_wav(const std::filesystem::path& path, std::span<const float> interleaved,
                                        std::uint32_t channels, std::uint32_t sample_rate,
                                        WavSampleFormat format = WavSampleFormat::float32);
// Reads PCM 16-bit, PCM 32-bit float and their WAVE_FORMAT_EXTENSIBLE forms.
std::expected<WavData, WavError> read_wav(const std::filesystem::path& path);

}  // namespace platform::audio_util

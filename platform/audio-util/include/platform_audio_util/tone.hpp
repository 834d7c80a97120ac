#pragma once
// A phase-continuous sine generator: changing frequency or amplitude between
// blocks never produces a step in the waveform. Real-time safe.

#include <cstddef>
#include <cstdint>

namespace platform::audio_util {

class ToneGenerator {
 public:
  ToneGenerator(double frequency_hz, double amplitude, double sample_rate, std::uint32_t channels = 2) noexcept;

  // Writes `frames` interleaved frames, the same sample on every channel.
  void generate(float* interleaved, std::size_t frames) noexcept;
  // Adds the tone to what is already in the buffer.
  void mix_into(float* interleaved, std::size_t frames) noexcept;

  void set_frequency(double frequency_hz) noexcept { frequency_ = frequency_hz; }
  void set_amplitude(double amplitude) noexcept { amplitude_ = amplitude; }
  [[nodiscard]] double frequency() const noexcept { return frequency_; }
  [[nodiscard]] double amplitude() const noexcept { return amplitude_; }
  [[nodiscard]] double sample_rate() const noexcept { return sample_rate_; }
  [[nodiscard]] std::uint32_t channels() const noexcept { return channels_; }
  // Phase in cycles, in [0, 1).
  [[nodiscard]] double phase() const noexcept { return phase_; }

 private:
  template <bool Add>
  void render(float* interleaved, std::size_t frames) noexcept;

  double frequency_;
  double amplitude_;
  double sample_rate_;
  std::uint32_t channels_;
  double phase_ = 0.0;
};

}  // namespace platform::audio_util

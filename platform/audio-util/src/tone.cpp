/*
 * Renders a sine into interleaved float blocks, with the same value on each channel, either
 * overwriting the buffer or adding to it. The phase is carried from call to call, so consecutive
 * blocks join without a step.
 */
#include "platform_audio_util/tone.hpp"

#include <cmath>
#include <numbers>

namespace platform::audio_util {

ToneGenerator::ToneGenerator(double frequency_hz, double amplitude, double sample_rate, std::uint32_t channels) noexcept
    : frequency_(frequency_hz), amplitude_(amplitude), sample_rate_(sample_rate), channels_(channels ? channels : 1) {}

template <bool Add>
void ToneGenerator::render(float* interleaved, std::size_t frames) noexcept {
  const double step = sample_rate_ > 0 ? frequency_ / sample_rate_ : 0.0;
  double phase = phase_;
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = float(amplitude_ * std::sin(2.0 * std::numbers::pi * phase));
    float* frame = interleaved + i * channels_;
    for (std::uint32_t c = 0; c < channels_; ++c) {
      if constexpr (Add) {
        frame[c] += v;
      } else {
        frame[c] = v;
      }
    }
    phase += step;
    // Phase counts cycles, and wrapping it to [0, 1) preserves precision over long runs. Using
    // floor also covers negative frequencies: -0.25 becomes 0.75.
    phase -= std::floor(phase);
  }
  phase_ = phase;
}

void ToneGenerator::generate(float* interleaved, std::size_t frames) noexcept { render<false>(interleaved, frames); }
void ToneGenerator::mix_into(float* interleaved, std::size_t frames) noexcept { render<true>(interleaved, frames); }

}  // namespace platform::audio_util

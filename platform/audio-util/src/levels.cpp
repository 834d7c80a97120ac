/*
 * Measures one channel of a block of interleaved float samples: its RMS, its peak, or the
 * amplitude of a single frequency, with dB variants for RMS and the tone. The measurements derive
 * a whole-frame count from the span and step through it by the channel count, so a trailing
 * partial frame is ignored. An empty block or a channel index that does not exist gives 0.0, which
 * to_db turns into kSilenceDb.
 */
#include "platform_audio_util/levels.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace platform::audio_util {

namespace {

std::size_t frame_count(std::span<const float> s, std::uint32_t channels) { return channels ? s.size() / channels : 0; }

}  // namespace

double to_db(double linear) noexcept {
  // Negated so that NaN, like zero and negative input, lands on the silence floor.
  if (!(linear > 0.0)) return kSilenceDb;
  return std::max(kSilenceDb, 20.0 * std::log10(linear));
}

double rms(std::span<const float> interleaved, std::uint32_t channels, std::uint32_t channel) noexcept {
  const std::size_t n = frame_count(interleaved, channels);
  if (n == 0 || channel >= channels) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = interleaved[i * channels + channel];
    sum += v * v;
  }
  return std::sqrt(sum / double(n));
}

double peak(std::span<const float> interleaved, std::uint32_t channels, std::uint32_t channel) noexcept {
  const std::size_t n = frame_count(interleaved, channels);
  if (channel >= channels) return 0.0;
  double p = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = std::fabs(double(interleaved[i * channels + channel]));
    if (v > p) p = v;  // NaN never wins
  }
  return p;
}

double rms_dbfs(std::span<const float> interleaved, std::uint32_t channels, std::uint32_t channel) noexcept {
  // The factor makes a full-scale sine read 0 dB: its RMS is 0.7071, and 0.7071 * 1.4142 = 1.
  return to_db(rms(interleaved, channels, channel) * std::numbers::sqrt2);
}

double goertzel_amplitude(std::span<const float> interleaved, std::uint32_t channels, std::uint32_t channel,
                          double frequency_hz, double sample_rate) noexcept {
  const std::size_t n = frame_count(interleaved, channels);
  if (n < 2 || channel >= channels || sample_rate <= 0) return 0.0;
  const double omega = 2.0 * std::numbers::pi * frequency_hz / sample_rate;
  const double coeff = 2.0 * std::cos(omega);
  const double window_step = 2.0 * std::numbers::pi / double(n - 1);
  double s1 = 0.0;
  double s2 = 0.0;
  double window_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // A Hann window tapers the block to zero at both ends, so a tone between bins leaks little
    // into distant frequencies.
    const double w = 0.5 - 0.5 * std::cos(window_step * double(i));
    window_sum += w;
    const double s0 = w * double(interleaved[i * channels + channel]) + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Rounding can push a tiny power just below zero, which sqrt would turn into NaN.
  const double power = std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2);
  // A sine of amplitude A gives a magnitude near A * window_sum / 2, so this scaling recovers A.
  return 2.0 * std::sqrt(power) / window_sum;
}

double goertzel_dbfs(std::span<const float> interleaved, std::uint32_t channels, std::uint32_t channel,
                     double frequency_hz, double sample_rate) noexcept {
  return to_db(goertzel_amplitude(interleaved, channels, channel, frequency_hz, sample_rate));
}

}  // namespace platform::audio_util

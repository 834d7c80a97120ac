#pragma once
// Level analysis of interleaved float audio. Levels in dBFS are relative to
// a full-scale sine: a sine of amplitude 1.0 reads 0 dBFS in every function,
// one of amplitude 0.5 about -6.02 dBFS. Silence reads kSilenceDb.

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::audio_util {

inline constexpr double kSilenceDb = -200.0;

// Linear amplitude to dB (20·log10), floored at kSilenceDb.
[[nodiscard]] double to_db(double linear) noexcept;

// One channel (0-based) of interleaved audio, or all samples when
// `channels` is 1.
[[nodiscard]] double rms(std::span<const float> interleaved, std::uint32_t channels = 1,
                         std::uint32_t channel = 0) noexcept;
[[nodiscard]] double peak(std::span<const float> interleaved, std::uint32_t channels = 1,
                          std::uint32_t channel = 0) noexcept;
// RMS expressed so that a full-scale sine reads 0 dBFS (RMS · √2).
[[nodiscard]] double rms_dbfs(std::span<const float> interleaved, std::uint32_t channels = 1,
                              std::uint32_t channel = 0) noexcept;

// Amplitude of the sine component at `frequency_hz` in one channel, by the
// Goertzel algorithm over the whole span with a Hann window (so neighbouring
// tones leak little into the bin). Accurate for tones that fill the window
// and lie a few bins (sample_rate / frames) away from other tones.
[[nodiscard]] double goertzel_amplitude(std::span<const float> interleaved, std::uint32_t channels,
                                        std::uint32_t channel, double frequency_hz, double sample_rate) noexcept;
[[nodiscard]] double goertzel_dbfs(std::span<const float> interleaved, std::uint32_t channels, std::uint32_t channel,
                                   double frequency_hz, double sample_rate) noexcept;

}  // namespace platform::audio_util

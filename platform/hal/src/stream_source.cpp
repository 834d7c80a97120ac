#include "platform_hal/stream_source.hpp"

#include <algorithm>
#include <cmath>

#include "platform/mach_time.h"

namespace platform::hal {

std::expected<std::shared_ptr<StreamSource>, std::string> StreamSource::attach(const std::string& ring_name) {
  auto ring = audio_util::StreamRing::attach(ring_name);
  if (!ring) return std::unexpected("cannot attach stream " + ring_name + ": " + ring.error().message);
  return std::make_shared<StreamSource>(std::move(*ring));
}

StreamSource::StreamSource(audio_util::StreamRing ring)
    : ring_(std::move(ring)),
      src_channels_(std::max<std::uint32_t>(ring_.channels(), 1)),
      // Up to 4x down-sampling of the largest block, plus the kept frame.
      input_((std::size_t(DeviceIo::kMaxFrames) * 4 + 2) * src_channels_),
      converted_(std::size_t(DeviceIo::kMaxFrames) * src_channels_) {}

void StreamSource::render_replacing(float* out, std::uint32_t frames, std::uint32_t channels,
                                    double sample_rate) noexcept {
  std::fill(out, out + std::size_t(frames) * channels, 0.0f);
  render(out, frames, channels, sample_rate, 0);
}

void StreamSource::render(float* mix, std::uint32_t frames, std::uint32_t channels, double sample_rate,
                          std::uint64_t) noexcept {
  frames = std::min(frames, DeviceIo::kMaxFrames);
  const std::uint64_t now = mach_absolute_time();
  last_render_.store(ring_.frames_read() - held_, now);
  const std::uint32_t sc = src_channels_;
  const double src_rate = ring_.sample_rate();
  float* conv = converted_.data();
  if (src_rate <= 0 || sample_rate <= 0 || std::fabs(src_rate - sample_rate) < 0.5) {
    ring_.read_or_silence(conv, frames);
    ring_.mark_cycle(now, frames);
  } else {
    // Linear interpolation over the frames held in input_: input_[0] is the
    // frame at position 0 and phase_ the fraction past it. Frames read but
    // not yet passed stay held for the next cycle.
    const double step = std::min(src_rate / sample_rate, 4.0);
    float* in = input_.data();
    const double end = phase_ + step * frames;
    const std::size_t needed =
        std::max(std::size_t(std::floor(phase_ + step * (frames - 1))) + 2, std::size_t(std::floor(end)) + 1);
    if (held_ < needed) {
      const std::size_t got = ring_.read(in + held_ * sc, needed - held_);
      std::fill(in + (held_ + got) * sc, in + needed * sc, 0.0f);  // an empty ring plays silence
      held_ = needed;
    }
    double p = phase_;
    for (std::uint32_t i = 0; i < frames; ++i) {
      const auto idx = std::size_t(p);
      const float frac = float(p - double(idx));
      const float* a = in + idx * sc;
      const float* b = a + sc;
      for (std::uint32_t c = 0; c < sc; ++c) conv[std::size_t(i) * sc + c] = a[c] + (b[c] - a[c]) * frac;
      p += step;
    }
    const auto consumed = std::min(std::size_t(std::floor(end)), held_);
    std::copy(in + consumed * sc, in + held_ * sc, in);
    held_ -= consumed;
    phase_ = end - double(consumed);
    // Ring frames per cycle on average (this cycle's read may differ by one).
    ring_.mark_cycle(now, std::uint32_t(std::lround(step * frames)));
  }
  // Channel mapping, added into the mix.
  for (std::uint32_t f = 0; f < frames; ++f) {
    const float* s = conv + std::size_t(f) * sc;
    float* d = mix + std::size_t(f) * channels;
    if (sc == channels) {
      for (std::uint32_t c = 0; c < channels; ++c) d[c] += s[c];
    } else if (sc == 1) {
      for (std::uint32_t c = 0; c < channels; ++c) d[c] += s[0];
    } else if (channels == 1) {
      float sum = 0;
      for (std::uint32_t c = 0; c < sc; ++c) sum += s[c];
      d[0] += sum / float(sc);
    } else {
      for (std::uint32_t c = 0; c < std::min(sc, channels); ++c) d[c] += s[c];
    }
  }
  rendered_.fetch_add(frames, std::memory_order_relaxed);
}

}  // namespace platform::hal

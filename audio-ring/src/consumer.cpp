#include "audio_ring/consumer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "audio_ring/buffer.hpp"
#include "ring_ops.hpp"

namespace audio_ring::consumer {

using buffer::kCapacity;
using buffer::kFrameChannels;

void write_fade_to_silence(std::span<float> out, const std::array<float, 8>& frame, std::size_t channels,
                           std::uint32_t sample_rate) noexcept {
  if (channels == 0) {  // no frame to fade from
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  channels = std::min(channels, kFrameChannels);
  const std::size_t fade_frames = sample_rate == 0 ? 48 : sample_rate / 1000;  // 1 ms
  const std::size_t fade_samples = std::min(fade_frames * channels, out.size());
  const std::size_t k = fade_samples / channels;
  if (k >= 1) {
    const float step = 1.0f / static_cast<float>(k);
    for (std::size_t i = 0; i < k; ++i) {
      const float gain = 1.0f - static_cast<float>(i) * step;
      for (std::size_t j = 0; j < channels; ++j) out[i * channels + j] = frame[j] * gain;
    }
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(k * channels), out.end(), 0.0f);
}

}  // namespace audio_ring::consumer

namespace audio_ring::detail {

std::size_t read_samples(RingBufferHeader& header, std::span<float> out) noexcept {
  const std::uint32_t channel_count = atomic(header.channel_count).load(std::memory_order_relaxed);
  const std::size_t c = channel_count == 0 ? 1 : std::min<std::size_t>(channel_count, kFrameChannels);
  const std::uint32_t sample_rate = atomic(header.sample_rate).load(std::memory_order_relaxed);
  const std::uint64_t w = load_position(header.write_pos);
  std::uint64_t r = load_position(header.read_pos);
  std::size_t a = available_samples(w, r);
  const std::size_t m = out.size();

  // The producer publishes whole frames ending at write_pos, so frames are
  // aligned to it. Samples that do not make up a whole frame (a position
  // that someone moved, or a truncated write of an older producer) are
  // skipped at the front; otherwise every later frame would come out with
  // its channels shifted (left and right swapped for good).
  if (const std::size_t partial = a % c; partial != 0) {
    r = (r + partial) & buffer::kPositionMask;
    a -= partial;
    atomic(header.read_pos).store(r, std::memory_order_release);
    atomic(header.total_read).fetch_add(partial, std::memory_order_relaxed);
  }

  std::array<float, kFrameChannels> frame{};
  if (a == 0) {
    atomic(header.underruns).fetch_add(1, std::memory_order_relaxed);
    for (std::size_t j = 0; j < c; ++j) frame[j] = atomic(header.last_frame[j]).load(std::memory_order_relaxed);
    consumer::write_fade_to_silence(out, frame, c, sample_rate);
    // The next empty read in a row is then plain silence.
    for (std::size_t j = 0; j < c; ++j) atomic(header.last_frame[j]).store(0.0f, std::memory_order_relaxed);
    return 0;
  }

  // Whole frames only (a is a multiple of c here).
  const std::size_t n = std::min(a, m - m % c);
  const float* const data = data_of(header);
  const std::size_t first = std::min<std::size_t>(n, kCapacity - r);
  std::memcpy(out.data(), data + r, first * sizeof(float));
  if (n > first) std::memcpy(out.data() + first, data, (n - first) * sizeof(float));

  if (n >= c) {
    for (std::size_t j = 0; j < c; ++j) {
      frame[j] = out[n - c + j];
      atomic(header.last_frame[j]).store(frame[j], std::memory_order_relaxed);
    }
    if (n < m) consumer::write_fade_to_silence(out.subspan(n), frame, c, sample_rate);
  } else if (n < m) {
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0.0f);
  }

  atomic(header.read_pos).store((r + n) & kPositionMask, std::memory_order_release);
  atomic(header.total_read).fetch_add(n, std::memory_order_relaxed);
  return n;
}

}  // namespace audio_ring::detail

namespace audio_ring::consumer {

std::size_t Consumer::read(std::span<float> out) noexcept { return detail::read_samples(*header_, out); }

std::size_t Consumer::available() const noexcept {
  return detail::available_samples(detail::load_position(header_->write_pos), detail::load_position(header_->read_pos));
}

std::size_t Consumer::drain() noexcept {
  const std::uint64_t w = detail::load_position(header_->write_pos);
  const std::uint64_t r = detail::load_position(header_->read_pos);
  const std::size_t count = detail::available_samples(w, r);
  if (count != 0) {
    detail::atomic(header_->read_pos).store(w, std::memory_order_release);
    detail::atomic(header_->total_read).fetch_add(count, std::memory_order_relaxed);
  }
  return count;
}

}  // namespace audio_ring::consumer

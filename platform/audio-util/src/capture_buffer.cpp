/*
 * Keeps the newest frames in a ring addressed by absolute position, frame p living in slot p %
 * capacity_. The writer raises begin_write_ before it stores samples and end_ after. A reader
 * picks a range below end_, copies it, then compares it with begin_write_ to learn how much may
 * have been overwritten, and retries or trims the copy.
 */
#include "platform_audio_util/capture_buffer.hpp"

#include <algorithm>

namespace platform::audio_util {

// Zero channels or capacity become 1, which keeps the modulo by capacity_ valid.
CaptureBuffer::CaptureBuffer(std::uint32_t channels, std::uint32_t sample_rate, std::size_t capacity_frames)
    : channels_(channels ? channels : 1),
      rate_(sample_rate),
      capacity_(capacity_frames ? capacity_frames : 1),
      data_(new std::atomic<float>[capacity_ * channels_]) {
  for (std::size_t i = 0; i < capacity_ * channels_; ++i) data_[i].store(0.0f, std::memory_order_relaxed);
}

void CaptureBuffer::write(const float* interleaved, std::size_t frames) noexcept {
  if (frames == 0) return;
  const std::uint64_t w = end_.load(std::memory_order_relaxed);
  const std::uint64_t new_end = w + frames;
  // Only the newest `capacity_` frames of an oversized block can be kept.
  const std::size_t skip = frames > capacity_ ? frames - capacity_ : 0;
  // Announce the range first. Sample stores are release stores, so a reader
  // whose acquire load sees any new sample also sees this announcement (on
  // x86 both are plain moves).
  begin_write_.store(new_end, std::memory_order_relaxed);
  // With capacity 4, w = 0 and 10 frames, skip is 6: frames 6 to 9 go to slots 2, 3, 0 and 1.
  std::size_t slot = std::size_t((w + skip) % capacity_);
  const float* src = interleaved + skip * channels_;
  for (std::size_t f = skip; f < frames; ++f) {
    std::atomic<float>* dst = &data_[slot * channels_];
    for (std::uint32_t c = 0; c < channels_; ++c) dst[c].store(*src++, std::memory_order_release);
    if (++slot == capacity_) slot = 0;
  }
  end_.store(new_end, std::memory_order_release);
}

CaptureBuffer::Snapshot CaptureBuffer::copy_range(std::uint64_t from, std::size_t max_frames, bool newest) const {
  Snapshot snap;
  snap.channels = channels_;
  snap.sample_rate = rate_;
  for (int attempt = 0;; ++attempt) {
    const std::uint64_t end = end_.load(std::memory_order_acquire);
    const std::uint64_t oldest = end > capacity_ ? end - capacity_ : 0;
    std::uint64_t start = std::max(from, oldest);
    // A position beyond the end gives an empty snapshot located at the end.
    if (start > end) start = end;
    std::uint64_t stop = end;
    // If frames 100 to 299 are held and 50 are wanted, `newest` selects 250 to 299, otherwise 100
    // to 149.
    if (stop - start > max_frames) {
      if (newest) {
        start = stop - max_frames;
      } else {
        stop = start + max_frames;
      }
    }
    const std::size_t frames = std::size_t(stop - start);
    snap.samples.resize(frames * channels_);
    std::size_t slot = std::size_t(start % capacity_);
    float* out = snap.samples.data();
    for (std::size_t f = 0; f < frames; ++f) {
      const std::atomic<float>* src = &data_[slot * channels_];
      for (std::uint32_t c = 0; c < channels_; ++c) *out++ = src[c].load(std::memory_order_acquire);
      if (++slot == capacity_) slot = 0;
    }
    const std::uint64_t touched = begin_write_.load(std::memory_order_relaxed);
    // Frames below touched - capacity_ may have been overwritten mid-copy.
    const std::uint64_t valid_from = touched > capacity_ ? touched - capacity_ : 0;
    // Example: with capacity 100, a copy of 150 to 249 is whole while `touched` is at most 250; at
    // 270, frames 150 to 169 are suspect.
    if (valid_from <= start) {
      snap.start_frame = start;
      snap.end_frame = stop;
      return snap;
    }
    // Gives up on the fourth attempt, or at once when nothing of the range survived, which yields
    // an empty snapshot at `stop`.
    if (attempt >= 3 || valid_from >= stop) {
      // The writer keeps lapping us: keep the part that is still intact.
      const std::uint64_t keep_from = std::min(valid_from, stop);
      snap.samples.erase(snap.samples.begin(), snap.samples.begin() + std::ptrdiff_t((keep_from - start) * channels_));
      snap.start_frame = keep_from;
      snap.end_frame = stop;
      return snap;
    }
  }
}

CaptureBuffer::Snapshot CaptureBuffer::last(std::size_t max_frames) const { return copy_range(0, max_frames, true); }

// Passing the previous snapshot's end_frame continues without overlap; a larger start_frame in the
// result reveals a gap.
CaptureBuffer::Snapshot CaptureBuffer::since(std::uint64_t from_frame, std::size_t max_frames) const {
  return copy_range(from_frame, max_frames, false);
}

// Only the positions are reset. Old samples stay in their slots but lie outside the readable
// range, and a position remembered from before reads as empty until the writer passes it again.
void CaptureBuffer::clear() noexcept {
  begin_write_.store(0, std::memory_order_relaxed);
  end_.store(0, std::memory_order_release);
}

}  // namespace platform::audio_util

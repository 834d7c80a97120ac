#pragma once
// A bounded capture of the most recent audio: one writer on a real-time
// thread appends frames without lock or allocation, any number of readers
// copy out the last frames (or the frames since a position they remember)
// and retry when the writer overtook them mid-copy.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform::audio_util {

class CaptureBuffer {
 public:
  CaptureBuffer(std::uint32_t channels, std::uint32_t sample_rate, std::size_t capacity_frames);

  // Writer side (one thread at a time). Real-time safe.
  void write(const float* interleaved, std::size_t frames) noexcept;

  struct Snapshot {
    std::uint64_t start_frame = 0;  // absolute position of samples[0]
    std::uint64_t end_frame = 0;    // one past the last frame copied
    std::uint32_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::vector<float> samples;  // interleaved
    [[nodiscard]] std::size_t frames() const noexcept { return std::size_t(end_frame - start_frame); }
  };

  // The last `max_frames` frames (fewer when less was captured or kept).
  [[nodiscard]] Snapshot last(std::size_t max_frames) const;
  // Frames from absolute position `from_frame` on, at most `max_frames`;
  // frames no longer held are skipped (start_frame tells where it begins).
  [[nodiscard]] Snapshot since(std::uint64_t from_frame, std::size_t max_frames = SIZE_MAX) const;

  [[nodiscard]] std::uint64_t frames_written() const noexcept { return end_.load(std::memory_order_acquire); }
  [[nodiscard]] std::uint32_t channels() const noexcept { return channels_; }
  [[nodiscard]] std::uint32_t sample_rate() const noexcept { return rate_; }
  [[nodiscard]] std::size_t capacity_frames() const noexcept { return capacity_; }
  // Forgets everything written so far (not concurrently with write()).
  void clear() noexcept;

 private:
  Snapshot copy_range(std::uint64_t from, std::size_t max_frames, bool newest) const;

  std::uint32_t channels_;
  std::uint32_t rate_;
  std::size_t capacity_;
  // Samples are atomics so a reader racing the writer is defined
  // behaviour; the positions tell the reader whether its copy is whole.
  std::unique_ptr<std::atomic<float>[]> data_;
  std::atomic<std::uint64_t> begin_write_{0};  // frames the writer may be touching up to
  std::atomic<std::uint64_t> end_{0};          // frames completely written
};

}  // namespace platform::audio_util

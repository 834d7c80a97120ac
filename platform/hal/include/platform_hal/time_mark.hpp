#pragma once
// One (frame position, host time) pair, written by a real-time thread once
// per cycle and read whole by any other thread: where a stream or a device
// stood at a known instant. Measuring tools turn frame positions into host
// times with it (and so line up what a player wrote with what a device
// played).

#include <atomic>
#include <cstdint>

namespace platform::hal {

struct FrameTime {
  std::uint64_t frame = 0;
  std::uint64_t host_time = 0;  // mach_absolute_time() units (ns); 0 = never
};

class TimeMark {
 public:
  // Writer side (one thread). Real-time safe: atomics only.
  void store(std::uint64_t frame, std::uint64_t host_time) noexcept {
    seq_.fetch_add(1, std::memory_order_acq_rel);  // odd: being written
    // Release on each field keeps the odd mark ahead of it for a reader
    // that loads the field with acquire.
    frame_.store(frame, std::memory_order_release);
    time_.store(host_time, std::memory_order_release);
    seq_.fetch_add(1, std::memory_order_release);
  }
  [[nodiscard]] FrameTime load() const noexcept {
    for (;;) {
      const std::uint64_t before = seq_.load(std::memory_order_acquire);
      if ((before & 1) != 0) continue;
      // Acquire loads keep the second look at the sequence after the fields.
      FrameTime out{frame_.load(std::memory_order_acquire), time_.load(std::memory_order_acquire)};
      if (seq_.load(std::memory_order_relaxed) == before) return out;
    }
  }

 private:
  std::atomic<std::uint64_t> seq_{0};
  std::atomic<std::uint64_t> frame_{0};
  std::atomic<std::uint64_t> time_{0};
};

}  // namespace platform::hal

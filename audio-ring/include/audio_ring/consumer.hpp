#pragma once
// The reading end of the shared-memory audio ring (the daemon's audio
// callback).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace audio_ring::buffer {
struct RingBufferHeader;
class SharedMemoryRingBuffer;
}  // namespace audio_ring::buffer

namespace audio_ring::consumer {

// A plain handle on a mapped ring: it holds only the header's address and
// owns nothing. Obtain it from SharedMemoryRingBuffer::consumer(); it must not
// outlive that buffer (moving the buffer is fine, the mapping stays put).
// Exactly one thread may read through consumers of one ring at a time.
//
// Real-time safe: no lock, no allocation, no system call, no logging.
class Consumer {
 public:
  // Fills the whole of `out`: with queued samples first, then a 1 ms fade of
  // the last frame handed out, then silence. Returns how many samples were
  // taken from the ring (0 counts an underrun).
  std::size_t read(std::span<float> out) noexcept;

  // Samples ready to be read.
  [[nodiscard]] std::size_t available() const noexcept;

  // Discards everything queued; returns how many samples that was.
  std::size_t drain() noexcept;

 private:
  friend class buffer::SharedMemoryRingBuffer;
  explicit Consumer(buffer::RingBufferHeader* header) noexcept : header_(header) {}

  buffer::RingBufferHeader* header_;
};

// Writes a fade from `frame` (its first `channels` values) to silence into
// `out`, interleaved: sample_rate / 1000 frames (48 when the rate is 0), the
// first at full level and each next one 1/k lower, then zeros to the end of
// `out`. Fewer frames when `out` is shorter; no fade below 1000 Hz. A channel
// count of 0 writes silence; one above 8 is taken as 8 (the frame's size).
void write_fade_to_silence(std::span<float> out, const std::array<float, 8>& frame, std::size_t channels,
                           std::uint32_t sample_rate) noexcept;

}  // namespace audio_ring::consumer

#pragma once
// The writing end of the shared-memory audio ring (the plug-in's IO thread).

#include <cstddef>
#include <span>

namespace audio_ring::buffer {
struct RingBufferHeader;
class SharedMemoryRingBuffer;
}  // namespace audio_ring::buffer

namespace audio_ring::producer {

// A plain handle on a mapped ring: it holds only the header's address and
// owns nothing. Obtain it from SharedMemoryRingBuffer::producer(); it must not
// outlive that buffer (moving the buffer is fine, the mapping stays put).
// Exactly one thread may write through producers of one ring at a time.
//
// Real-time safe: no lock, no allocation, no system call, no logging.
class Producer {
 public:
  // Copies as many of `samples` as fit into the ring and publishes them.
  // Returns how many were published: fewer than offered when the ring is
  // full (an overrun is counted; nothing queued is overwritten), and 0 when
  // a reset ran during the write (the copied samples are abandoned).
  std::size_t write(std::span<const float> samples) noexcept;

  // The consumer is running and wants data.
  [[nodiscard]] bool is_consumer_ready() const noexcept;

 private:
  friend class buffer::SharedMemoryRingBuffer;
  explicit Producer(buffer::RingBufferHeader* header) noexcept : header_(header) {}

  buffer::RingBufferHeader* header_;
};

}  // namespace audio_ring::producer

#pragma once
// The ring's algorithms on a mapped header, shared by Producer, Consumer and
// SharedMemoryRingBuffer. Internal to the library (and its tests, which drive
// the write's steps through write_samples' after_copy hook).
//
// Ordering: each side copies sample data first and then publishes its own
// position with a release store, and loads the other side's position with an
// acquire load before touching data. Positions are masked on every load so a
// corrupt header can never steer a copy outside the data area.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "audio_ring/buffer.hpp"

namespace audio_ring::detail {

using buffer::kCapacity;
using buffer::kFrameChannels;
using buffer::kPositionMask;
using buffer::RingBufferHeader;

// The whole shared object: header, then the data area.
struct SharedRing {
  RingBufferHeader header;
  float data[kCapacity];
};
static_assert(sizeof(SharedRing) == buffer::kSharedSize);
static_assert(offsetof(SharedRing, data) == buffer::kHeaderSize);

inline float* data_of(RingBufferHeader& header) noexcept {
  // The header is the first member of the mapped SharedRing.
  return reinterpret_cast<SharedRing*>(&header)->data;
}

template <class T>
std::atomic_ref<T> atomic(T& field) noexcept {
  return std::atomic_ref<T>(field);
}

inline std::uint64_t load_position(std::uint64_t& field) noexcept {
  return atomic(field).load(std::memory_order_acquire) & kPositionMask;
}

// Space left for the producer; one slot always stays empty.
inline std::size_t free_space(std::uint64_t w, std::uint64_t r) noexcept {
  return static_cast<std::size_t>(r > w ? r - w - 1 : r + (kCapacity - 1) - w);
}

// Samples the consumer can take.
inline std::size_t available_samples(std::uint64_t w, std::uint64_t r) noexcept {
  return static_cast<std::size_t>(w >= r ? w - r : w + kCapacity - r);
}

// Producer write. `after_copy` runs between the copy and the epoch re-check;
// production code passes a no-op.
template <class AfterCopy>
std::size_t write_samples(RingBufferHeader& header, std::span<const float> samples, AfterCopy&& after_copy) noexcept {
  const std::uint32_t epoch = atomic(header.epoch).load(std::memory_order_seq_cst);
  const std::uint64_t w = load_position(header.write_pos);
  const std::uint64_t r = load_position(header.read_pos);
  std::size_t n = samples.size();
  const std::size_t space = free_space(w, r);
  if (space < n) {
    atomic(header.overruns).fetch_add(1, std::memory_order_relaxed);
    // Cut to whole frames, so the consumer never sees a frame split in two.
    const std::uint32_t channels = atomic(header.channel_count).load(std::memory_order_relaxed);
    const std::size_t c = channels == 0 ? 1 : std::min<std::size_t>(channels, kFrameChannels);
    n = space - space % c;
  }
  if (n == 0) return 0;

  float* const data = data_of(header);
  const std::size_t first = std::min<std::size_t>(n, kCapacity - w);
  std::memcpy(data + w, samples.data(), first * sizeof(float));
  if (n > first) std::memcpy(data, samples.data() + first, (n - first) * sizeof(float));

  after_copy();

  // A reset since the first load: the copy belongs to the old generation.
  if (atomic(header.epoch).load(std::memory_order_seq_cst) != epoch) return 0;
  atomic(header.write_pos).store((w + n) & kPositionMask, std::memory_order_release);
  atomic(header.total_written).fetch_add(n, std::memory_order_relaxed);
  return n;
}

std::size_t read_samples(RingBufferHeader& header, std::span<float> out) noexcept;

}  // namespace audio_ring::detail

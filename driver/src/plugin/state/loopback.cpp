/*
 * Passes float samples from one writer to one reader through a fixed circular buffer without a
 * lock. Each side advances its own index with a release store after copying, and loads the other
 * side's index with acquire, so samples or freed slots are seen only once the copy is complete.
 * Both calls move what fits and return that number.
 */
#include "kestrella_driver/plugin/state/loopback.hpp"

#include <algorithm>
#include <cstring>

namespace kestrella_driver::plugin::state::loopback {
namespace {

constexpr std::uint64_t MASK = LOOPBACK_SIZE - 1;

float LOOPBACK_BUFFER[LOOPBACK_SIZE];
std::atomic<std::uint64_t> WRITE_POS{0};
std::atomic<std::uint64_t> READ_POS{0};

}  // namespace

std::size_t loopback_write(const float* samples, std::size_t count) noexcept {
  const std::uint64_t w = WRITE_POS.load(std::memory_order_relaxed);
  const std::uint64_t r = READ_POS.load(std::memory_order_acquire);
  // One slot stays empty, so equal indexes mean empty, not full. With size 8, w=6, r=2 and
  // count=5: free is 3, two samples go to slots 6 and 7, one to slot 0, and w becomes 1.
  const std::uint64_t free = r > w ? r - w - 1 : (LOOPBACK_SIZE - 1) - (w - r);
  const std::size_t m = std::min<std::uint64_t>(count, free);
  const std::size_t first = std::min<std::size_t>(m, LOOPBACK_SIZE - w);
  if (first > 0) std::memcpy(&LOOPBACK_BUFFER[w], samples, first * sizeof(float));
  if (m > first) std::memcpy(&LOOPBACK_BUFFER[0], samples + first, (m - first) * sizeof(float));
  WRITE_POS.store((w + m) & MASK, std::memory_order_release);
  LOOPBACK_WRITE_COUNTER.fetch_add(1, std::memory_order_relaxed);
  return m;
}

std::size_t loopback_read(float* samples, std::size_t count) noexcept {
  const std::uint64_t w = WRITE_POS.load(std::memory_order_acquire);
  const std::uint64_t r = READ_POS.load(std::memory_order_relaxed);
  const std::uint64_t available = w >= r ? w - r : w + LOOPBACK_SIZE - r;
  const std::size_t m = std::min<std::uint64_t>(count, available);
  const std::size_t first = std::min<std::size_t>(m, LOOPBACK_SIZE - r);
  if (first > 0) std::memcpy(samples, &LOOPBACK_BUFFER[r], first * sizeof(float));
  if (m > first) std::memcpy(samples + first, &LOOPBACK_BUFFER[0], (m - first) * sizeof(float));
  // A short read is padded with silence.
  std::fill(samples + m, samples + count, 0.0f);
  READ_POS.store((r + m) & MASK, std::memory_order_release);
  LOOPBACK_READ_COUNTER.fetch_add(1, std::memory_order_relaxed);
  return m;
}

std::uint64_t write_position() noexcept { return WRITE_POS.load(std::memory_order_relaxed); }
std::uint64_t read_position() noexcept { return READ_POS.load(std::memory_order_relaxed); }

}  // namespace kestrella_driver::plugin::state::loopback

/*
 * Runs the producer's side on the mapped header; a write goes through detail::write_samples with
 * an empty hook and may store fewer samples than given.
 */
#include "audio_ring/producer.hpp"

#include "audio_ring/buffer.hpp"
#include "ring_ops.hpp"

namespace audio_ring::producer {

std::size_t Producer::write(std::span<const float> samples) noexcept {
  return detail::write_samples(*header_, samples, [] {});
}

bool Producer::is_consumer_ready() const noexcept {
  return detail::atomic(header_->consumer_ready).load(std::memory_order_relaxed) != 0;
}

}  // namespace audio_ring::producer

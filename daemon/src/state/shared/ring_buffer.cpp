/*
 * Small helpers around the shared ring buffer: they pass format and consumer readiness on to the
 * ring and limit how often a reattach is requested. The setters do nothing when the slot or its
 * ring is absent, so callers need not check first.
 */
#include "kestrella_daemon/state/shared/ring_buffer.hpp"

#include <chrono>

#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::state::shared::ring_buffer {

namespace {
auto ring_buffer_log() { return kestrella_logging::logger("kestrella_daemon::state::shared::ring_buffer"); }
}  // namespace

std::uint64_t unix_time_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch gives 0, as a negative count would turn into a huge unsigned
  // number.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void set_ring_sample_rate(const std::shared_ptr<RingSlot>& slot, std::uint32_t rate) {
  if (!slot || !slot->ring) return;
  slot->ring->set_sample_rate(rate);
  ring_buffer_log()->debug("Ring buffer sample_rate set to {} Hz", rate);
}

void set_ring_channel_count(const std::shared_ptr<RingSlot>& slot, std::uint32_t count) {
  if (!slot || !slot->ring) return;
  slot->ring->set_channel_count(count);
  ring_buffer_log()->debug("Ring buffer channel_count set to {}", count);
}

// Takes the time as an argument, and records it only when the request is let through, so refused
// requests do not prolong the wait.
bool should_request_reattach_at(std::atomic<std::uint64_t>& last_request_ms, std::uint64_t now_ms) {
  const std::uint64_t last = last_request_ms.load();
  // Avoids unsigned wrap-around: with `last` 5000 and `now_ms` 4000 the result is 0. A stored 0
  // makes the whole of `now_ms` count as elapsed.
  const std::uint64_t elapsed = now_ms > last ? now_ms - last : 0;
  if (elapsed >= REATTACH_DEDUP_MS) {
    last_request_ms.store(now_ms);
    return true;
  }
  ring_buffer_log()->debug("Reattach request deduplicated ({}ms since last)", elapsed);
  return false;
}

bool should_request_reattach(std::atomic<std::uint64_t>& last_request_ms) {
  return should_request_reattach_at(last_request_ms, unix_time_ms());
}

void set_consumer_ready(const std::shared_ptr<RingSlot>& slot, bool ready) {
  if (!slot || !slot->ring) return;
  const bool old_value = slot->ring->is_consumer_ready();
  slot->ring->set_consumer_ready(ready);
  // The value is written either way; only a real change is logged at info level, so repeated calls
  // stay quiet.
  if (old_value != ready) {
    ring_buffer_log()->info("consumer_ready: {} -> {} (total_written={})", old_value, ready,
                            slot->ring->stats().total_written);
  } else {
    ring_buffer_log()->debug("Ring buffer consumer_ready already set to {}", ready);
  }
}

}  // namespace kestrella_daemon::state::shared::ring_buffer

#pragma once
// The daemon's side of the ring header contract: the format the plug-in
// should produce, its consumer-ready flag, and the spacing of requests to
// re-attach the ring.

#include <atomic>
#include <cstdint>
#include <memory>

#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::state::shared::ring_buffer {

inline constexpr std::uint64_t REATTACH_DEDUP_MS = 500;

// Milliseconds since the Unix epoch; 0 when the clock reads before it.
std::uint64_t unix_time_ms();

// Store the value unchecked; nothing without a ring.
void set_ring_sample_rate(const std::shared_ptr<RingSlot>& slot, std::uint32_t rate);
void set_ring_channel_count(const std::shared_ptr<RingSlot>& slot, std::uint32_t count);

// Stores the consumer-ready flag in the ring header; nothing without a ring.
void set_consumer_ready(const std::shared_ptr<RingSlot>& slot, bool ready);

// Whether a re-attach request may go out now: at most one per 500 ms. A true
// answer stores the current time as the last request.
bool should_request_reattach(std::atomic<std::uint64_t>& last_request_ms);
// The same with an explicit clock reading (milliseconds since the epoch).
bool should_request_reattach_at(std::atomic<std::uint64_t>& last_request_ms, std::uint64_t now_ms);

}  // namespace kestrella_daemon::state::shared::ring_buffer

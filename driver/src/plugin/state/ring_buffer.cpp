/*
 * Owns the process's one attachment to the shared memory ring that carries audio to the daemon,
 * and the output device name kept for a reconnect. Attaching and detaching take the slot's write
 * lock, while the write path only tries the lock and drops the block when it cannot have it. The
 * upper half of a ring's session id is its creator's PID; it is compared with the daemon's PID on
 * attach, on validation and before each write. A successful attach also carries the ring's format
 * over to the shared timing state.
 */
#include "kestrella_driver/plugin/state/ring_buffer.hpp"

#include "platform/session.h"

#include <fmt/format.h>

#include <mutex>
#include <span>
#include <utility>

#include "audio_ring/buffer.hpp"
#include "kestrella_diagnostics/diagnostics.hpp"
#include "kestrella_driver/plugin/properties.hpp"
#include "kestrella_driver/plugin/rt_safe.hpp"
#include "kestrella_driver/plugin/state/globals.hpp"
#include "kestrella_driver/plugin/state/timing.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_driver::plugin::state::ring_buffer {
namespace {

using audio_ring::buffer::SharedMemoryRingBuffer;
namespace timing = state::timing;

const auto& log() {
  static const auto logger = kestrella_logging::logger("kestrella_driver::plugin::state::ring_buffer");
  return logger;
}

// The mapping and the producer and consumer handles on it, dropped together.
struct AttachedRing {
  // Must stay the first member: the two handles are made from it, so it has to be constructed
  // before them and destroyed after them.
  SharedMemoryRingBuffer buffer;
  // The producer only holds the header address; writing through it does not
  // change this record, so readers of the slot may use it.
  mutable audio_ring::producer::Producer producer;
  audio_ring::consumer::Consumer consumer;

  // The handles come from the member, not from the parameter, which has been moved from by then.
  explicit AttachedRing(SharedMemoryRingBuffer&& ring)
      : buffer(std::move(ring)), producer(buffer.producer()), consumer(buffer.consumer()) {}
  // Declaring the copies deleted also suppresses the implicit moves, so the handles can't be
  // separated from the buffer they were made from. The slot therefore builds the record in place
  // with emplace.
  AttachedRing(const AttachedRing&) = delete;
  AttachedRing& operator=(const AttachedRing&) = delete;
};

using RingSlot = rt_safe::RTSafeRwLock<std::optional<AttachedRing>>;

// Never destroyed: the IO thread may still try it while the process exits.
RingSlot& RING_BUFFER() {
  static auto* slot = new RingSlot();
  return *slot;
}

using OutputDeviceSlot = rt_safe::RTSafeRwLock<std::optional<std::string>>;
OutputDeviceSlot& OUTPUT_DEVICE_FOR_RECONNECT() {
  static auto* slot = new OutputDeviceSlot();
  return *slot;
}

// For example, session id 0x000004D200000007 gives 0x4D2, which is PID 1234.
std::uint32_t creator_pid(std::uint64_t session_id) { return std::uint32_t(session_id >> 32); }

// Takes the ring's rate and channel count into the format word, as far as
// they are values this device can run with.
void adopt_ring_format(const SharedMemoryRingBuffer& ring) {
  std::uint32_t ring_rate = ring.get_sample_rate();
  std::uint32_t ring_channels = ring.get_channel_count();
  const timing::Format current = timing::FORMAT_STATE.format();
  // A header written by a broken or foreign creator must not drive the IO
  // cycle's sample count or the device's advertised rate.
  if (!properties::is_supported_rate(ring_rate)) {
    log()->warn("Ring buffer attach: ignoring unsupported ring sample rate {} Hz (keeping {} Hz)", ring_rate,
                current.sample_rate);
    ring_rate = current.sample_rate;
  }
  if (ring_channels > 8) {
    log()->warn("Ring buffer attach: ignoring invalid ring channel count {} (keeping {})", ring_channels,
                current.channels);
    ring_channels = current.channels;
  }

  // In native mode the ring decides both rate and channels; otherwise only its channel count is
  // taken and the current rate stays.
  if (timing::NATIVE_SAMPLE_RATE_MODE.load()) {
    // A channel count of 0 counts as not stated and keeps the current one. If nothing differs,
    // only the ticks are recomputed, because update_format would advance the seed and epoch and so
    // signal a change that did not happen.
    if (ring_rate == current.sample_rate && (ring_channels == current.channels || ring_channels == 0)) {
      const std::uint64_t before = timing::FORMAT_STATE.load(timing::FormatTimingState::TICKS);
      timing::FORMAT_STATE.update_ticks_only();
      const std::uint64_t after = timing::FORMAT_STATE.load(timing::FormatTimingState::TICKS);
      if (after != before) log()->info("Ring buffer attach: recalculated ticks_per_buffer {} -> {}", before, after);
    } else {
      const std::uint32_t channels = ring_channels != 0 ? ring_channels : current.channels;
      log()->info("Ring buffer attach: syncing format (rate {} -> {}, ch {} -> {})", current.sample_rate, ring_rate,
                  current.channels, channels);
      // With 48000 Hz and 2 channels current, a ring with a supported rate of 96000 Hz and 0
      // channels results in 96000 Hz and 2 channels. Buffer size and bit depth are kept.
      timing::FORMAT_STATE.update_format(ring_rate, current.buffer_frames, current.bit_depth, channels);
    }
  } else if (ring_channels != 0 && ring_channels != current.channels) {
    log()->info("Ring buffer attach: syncing channels {} -> {} (native mode off)", current.channels, ring_channels);
    timing::FORMAT_STATE.update_format(current.sample_rate, current.buffer_frames, current.bit_depth, ring_channels);
  }
}

}  // namespace

namespace {
std::mutex& ring_name_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::string& ring_name_override() {
  static auto* name = new std::string();
  return *name;
}
}  // namespace

// Affects later attaches only; a ring that is already attached stays. An empty name brings back
// RING_NAME.
void use_ring_name_for_tests(std::string name) {
  std::lock_guard lock(ring_name_mutex());
  ring_name_override() = std::move(name);
}

// Copies the name under its mutex and releases it before attaching, so the name mutex and the slot
// lock are never held together here.
bool attach_ring_buffer(std::uint32_t daemon_pid) {
  std::string name;
  {
    std::lock_guard lock(ring_name_mutex());
    name = ring_name_override().empty() ? std::string(RING_NAME) : ring_name_override();
  }
  return attach_ring_buffer_named(daemon_pid, name);
}

// Returns true only with a verified ring in the slot. The write lock is held from the detach to
// the end, so the IO path sees the old ring, no ring, or the new one with its format already
// adopted.
bool attach_ring_buffer_named(std::uint32_t daemon_pid, const std::string& name) {
  // Stored before the slot lock is taken, and kept even if the attach fails. From here on
  // try_write_to_ring_buffer refuses an old ring made by another process, even while this call
  // still waits for the lock.
  DAEMON_PID.store(daemon_pid);
  log()->info("Daemon PID {} stored atomically for circular routing detection", daemon_pid);
  auto slot = RING_BUFFER().write();
  if (RING_BUFFER().is_poisoned()) {
    log()->error("Failed to acquire RING_BUFFER write lock: {}", "poisoned lock: another task failed inside");
    return false;
  }
  // The old ring goes before the new one is tried, so after a failed attach the slot is empty and
  // writes return false.
  if (slot->has_value()) {
    log()->info("Detaching from old ring buffer before re-attaching to daemon PID {}", daemon_pid);
    slot->reset();
  }
  // Only a ring of the user this audio server serves: anyone else's object
  // under the fixed name could be shrunk (a fault in the IO cycle) or read.
  auto attached = SharedMemoryRingBuffer::attach(name, platform::console_user());
  if (!attached) {
    const std::string error = attached.error().to_string();
    log()->warn("Failed to attach to audio ring buffer: {}", error);
    kestrella_diagnostics::ipc::log_ring_buffer_attach_failed(name, error);
    return false;
  }
  const std::uint64_t session_id = attached->get_session_id();
  const std::uint32_t creator = creator_pid(session_id);
  // The name does not tell which process made the ring, so one left by an earlier daemon can be
  // found under it. Returning here destroys the local handle and leaves the slot empty.
  if (creator != daemon_pid) {
    log()->error(
        "Ring buffer session_id mismatch! creator_pid={} but connected daemon_pid={}. Session_id=0x{:016X}. Not "
        "attaching to prevent stale shared memory access.",
        creator, daemon_pid, session_id);
    kestrella_diagnostics::ipc::log_ring_buffer_attach_failed(
        name, fmt::format("session mismatch: creator_pid={} != daemon_pid={}", creator, daemon_pid));
    return false;
  }
  log()->info("Ring buffer session_id verified: creator_pid={} matches daemon_pid={}, session_id=0x{:016X}", creator,
              daemon_pid, session_id);
  adopt_ring_format(*attached);
  slot->emplace(std::move(*attached));
  log()->info("Attached to shared memory ring buffer for audio output");
  kestrella_diagnostics::ipc::log_ring_buffer_attached(name);
  return true;
}

// Waits until no reader holds the slot. DAEMON_PID keeps its value.
void detach_ring_buffer() {
  auto slot = RING_BUFFER().write();
  slot->reset();
}

// Checks whether the current attachment still belongs to the given daemon. False is a request for
// a full attach, not an error, and is also given when the lock is busy. The PID is stored in every
// case.
bool validate_ring_buffer(std::uint32_t daemon_pid) {
  DAEMON_PID.store(daemon_pid);
  auto slot = RING_BUFFER().try_read();
  if (!slot) {
    log()->info("Ring buffer lock contended during validation, will try full attach");
    return false;
  }
  if (RING_BUFFER().is_poisoned()) return false;
  if (!(*slot)->has_value()) {
    log()->info("Ring buffer not attached, need fresh attach");
    return false;
  }
  const std::uint64_t session_id = (**slot)->buffer.get_session_id();
  const std::uint32_t creator = creator_pid(session_id);
  if (creator == daemon_pid) {
    log()->info("Ring buffer validation passed: session 0x{:016X}, creator_pid={} matches daemon_pid={}", session_id,
                creator, daemon_pid);
    return true;
  }
  log()->warn("Ring buffer validation failed: creator_pid={} != daemon_pid={}, need re-attach", creator, daemon_pid);
  return false;
}

// Made for the IO cycle: it never waits, and false means that the block was dropped. That happens
// during system sleep, with a busy or poisoned slot, with no ring, with a consumer that is not
// ready, or with a ring from another process.
bool try_write_to_ring_buffer(const float* samples, std::size_t count) noexcept {
  if (globals::SYSTEM_SLEEPING.load(std::memory_order_relaxed)) return false;
  RingSlot& ring = RING_BUFFER();
  if (ring.is_poisoned()) return false;
  {
    auto slot = ring.try_read();
    if (!slot || !(*slot)->has_value()) return false;
    if (!(**slot)->producer.is_consumer_ready()) return false;
  }
  // The lock was released after the readiness check, so the ring may have been detached or
  // replaced since and has to be looked up again.
  auto slot = ring.try_read();
  if (!slot || !(*slot)->has_value()) return false;
  // The stars pass through the optional guard, the guard itself and the optional ring.
  const AttachedRing& attached = ***slot;
  const std::uint32_t daemon_pid = DAEMON_PID.load(std::memory_order_relaxed);
  // While no daemon PID is known, the ownership check is skipped.
  if (daemon_pid != 0 && creator_pid(attached.buffer.get_session_id()) != daemon_pid) {
    SESSION_MISMATCH_COUNTER.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // True tells the caller that the block was handed to the producer; no sample count is passed on.
  attached.producer.write(std::span<const float>(samples, count));
  RING_WRITE_COUNTER.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Waits for the lock, unlike try_ring_stats. With no ring or a poisoned slot it reports zeros and
// false.
SessionInfo get_ring_buffer_session_info() {
  auto slot = RING_BUFFER().read();
  if (RING_BUFFER().is_poisoned() || !slot->has_value()) return SessionInfo{0, false, 0};
  const std::uint64_t session_id = (*slot)->buffer.get_session_id();
  return SessionInfo{session_id, true, creator_pid(session_id)};
}

// An empty optional can mean a busy lock as well as a poisoned or empty slot.
std::optional<RingStats> try_ring_stats() {
  auto slot = RING_BUFFER().try_read();
  if (!slot || RING_BUFFER().is_poisoned() || !(*slot)->has_value()) return std::nullopt;
  const auto stats = (**slot)->buffer.stats();
  return RingStats{stats.write_pos, stats.read_pos, stats.available, stats.total_written, stats.total_read};
}

std::optional<std::string> get_output_device_for_reconnect() {
  auto value = OUTPUT_DEVICE_FOR_RECONNECT().read();
  if (OUTPUT_DEVICE_FOR_RECONNECT().is_poisoned()) return std::nullopt;
  return *value;
}

// If the lock is busy the new value is dropped and the old one stays, without notice to the
// caller.
void set_output_device_for_reconnect(std::optional<std::string> value) {
  auto slot = OUTPUT_DEVICE_FOR_RECONNECT().try_write();
  if (!slot || OUTPUT_DEVICE_FOR_RECONNECT().is_poisoned()) return;
  **slot = std::move(value);
}

// PluginState calls this when IO starts or stops, so it tries the lock instead of waiting. On
// contention the old name remains until a later set or clear succeeds.
void try_clear_output_device_for_reconnect() {
  auto slot = OUTPUT_DEVICE_FOR_RECONNECT().try_write();
  if (!slot || OUTPUT_DEVICE_FOR_RECONNECT().is_poisoned()) return;
  (*slot)->reset();
}

}  // namespace kestrella_driver::plugin::state::ring_buffer

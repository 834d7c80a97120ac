#include "kestrella_driver/plugin/state/activity.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "kestrella_logging/logger.hpp"

namespace kestrella_driver::plugin::state::activity {
namespace {

const auto& log() {
  static const auto logger = kestrella_logging::logger("kestrella_driver::plugin::state::activity");
  return logger;
}

// Registration and removal come from the host's ordinary threads; they are
// serialised so that one of them never mistakes a slot another is filling
// for a free one. The IO thread never takes this.
std::mutex& registration_mutex() {
  static std::mutex m;
  return m;
}

bool process_gone(std::uint32_t pid) {
  if (pid == 0) return true;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Takes `slot` for a client: settings start fresh, the id is published before
// the pid so a reader never pairs the new id with a stale pid.
void claim_slot(std::size_t slot, std::uint32_t client_id, std::uint32_t pid) {
  CLIENT_PIDS[slot].store(0, std::memory_order_release);
  CLIENT_CACHED_GAIN[slot].value.store(1.0f, std::memory_order_relaxed);
  CLIENT_CACHED_MUTE[slot].store(0, std::memory_order_relaxed);
  CLIENT_IDS[slot].store(client_id, std::memory_order_release);
  CLIENT_PIDS[slot].store(pid, std::memory_order_release);
}

enum class Probe { Found, Placed, Full };

Probe probe_and_place(std::uint32_t client_id, std::uint32_t pid, std::size_t& out_slot) {
  std::optional<std::size_t> reusable;
  std::size_t slot = client_id & TABLE_MASK;
  for (std::size_t i = 0; i < TABLE_SIZE; ++i, slot = (slot + 1) & TABLE_MASK) {
    const std::uint32_t id = CLIENT_IDS[slot].load(std::memory_order_acquire);
    if (id == client_id) {
      // A returning client keeps its slot; its cached values were cleared
      // when it was removed.
      CLIENT_PIDS[slot].store(pid, std::memory_order_release);
      out_slot = slot;
      return Probe::Found;
    }
    if (id == 0) {
      out_slot = reusable.value_or(slot);
      claim_slot(out_slot, client_id, pid);
      return Probe::Placed;
    }
    if (!reusable && CLIENT_PIDS[slot].load(std::memory_order_acquire) == 0) reusable = slot;
  }
  if (reusable) {
    out_slot = *reusable;
    claim_slot(out_slot, client_id, pid);
    return Probe::Placed;
  }
  return Probe::Full;
}

}  // namespace

std::optional<std::size_t> find_client_slot(std::uint32_t client_id) noexcept {
  std::size_t slot = client_id & TABLE_MASK;
  for (std::size_t i = 0; i < TABLE_SIZE; ++i, slot = (slot + 1) & TABLE_MASK) {
    const std::uint32_t id = CLIENT_IDS[slot].load(std::memory_order_acquire);
    if (id == client_id) return slot;
    if (id == 0) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<RegisteredClient> lookup_client(std::uint32_t client_id) noexcept {
  const auto slot = find_client_slot(client_id);
  if (!slot) return std::nullopt;
  const std::uint32_t pid = CLIENT_PIDS[*slot].load(std::memory_order_acquire);
  if (pid == 0) return std::nullopt;
  return RegisteredClient{*slot, pid};
}

std::optional<std::size_t> register_client_id(std::uint32_t client_id, std::uint32_t pid) {
  std::lock_guard lock(registration_mutex());
  std::size_t slot = 0;
  if (probe_and_place(client_id, pid, slot) != Probe::Full) return slot;

  // Every slot holds a client that was never removed. Clients whose process
  // has ended cannot play any more: give their slots back.
  std::size_t reclaimed = 0;
  for (std::size_t s = 0; s < TABLE_SIZE; ++s) {
    const std::uint32_t owner = CLIENT_PIDS[s].load(std::memory_order_acquire);
    if (owner != 0 && owner != pid && process_gone(owner)) {
      CLIENT_PIDS[s].store(0, std::memory_order_release);
      CLIENT_CACHED_GAIN[s].value.store(1.0f, std::memory_order_relaxed);
      CLIENT_CACHED_MUTE[s].store(0, std::memory_order_relaxed);
      ++reclaimed;
    }
  }
  if (reclaimed > 0) {
    log()->info("Client table full: reclaimed {} slots of ended processes", reclaimed);
    if (probe_and_place(client_id, pid, slot) != Probe::Full) return slot;
  }
  log()->warn("Client table full: client_id={} (PID={}) plays without per-app gain and mute", client_id, pid);
  return std::nullopt;
}

void unregister_client_id(std::uint32_t client_id) {
  std::lock_guard lock(registration_mutex());
  const auto slot = find_client_slot(client_id);
  if (!slot) return;
  CLIENT_PIDS[*slot].store(0, std::memory_order_release);
  CLIENT_CACHED_GAIN[*slot].value.store(1.0f, std::memory_order_relaxed);
  CLIENT_CACHED_MUTE[*slot].store(0, std::memory_order_relaxed);
}

void record_activity(std::uint32_t pid) noexcept {
  std::size_t slot = pid & TABLE_MASK;
  for (std::size_t i = 0; i < TABLE_SIZE; ++i, slot = (slot + 1) & TABLE_MASK) {
    std::uint32_t owner = SLOT_PIDS[slot].load(std::memory_order_acquire);
    if (owner == 0) {
      // Only the IO thread claims activity slots; a lost race with another IO
      // thread just means the other one took it.
      if (!SLOT_PIDS[slot].compare_exchange_strong(owner, pid, std::memory_order_release, std::memory_order_acquire) &&
          owner != pid) {
        continue;
      }
      owner = pid;
    }
    if (owner == pid) {
      PID_ACTIVITY_COUNTS[slot].fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

std::vector<std::uint32_t> get_active_pids_and_reset() {
  std::vector<std::uint32_t> pids;
  pids.reserve(32);
  for (std::size_t slot = 0; slot < TABLE_SIZE; ++slot) {
    const std::uint32_t count = PID_ACTIVITY_COUNTS[slot].exchange(0, std::memory_order_acq_rel);
    const std::uint32_t pid = SLOT_PIDS[slot].load(std::memory_order_acquire);
    if (pid != 0 && count != 0 && std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
  }
  return pids;
}

void reset_cached_settings_for_pid(std::uint32_t pid) noexcept {
  for (std::size_t slot = 0; slot < TABLE_SIZE; ++slot) {
    if (CLIENT_PIDS[slot].load(std::memory_order_acquire) == pid) {
      CLIENT_CACHED_GAIN[slot].value.store(1.0f, std::memory_order_relaxed);
      CLIENT_CACHED_MUTE[slot].store(0, std::memory_order_relaxed);
    }
  }
}

void reset_all_cached_settings() noexcept {
  for (std::size_t slot = 0; slot < TABLE_SIZE; ++slot) {
    CLIENT_CACHED_GAIN[slot].value.store(1.0f, std::memory_order_relaxed);
    CLIENT_CACHED_MUTE[slot].store(0, std::memory_order_relaxed);
  }
}

}  // namespace kestrella_driver::plugin::state::activity

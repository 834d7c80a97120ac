#pragma once
// Fixed tables shared with the real-time IO thread without a lock.
//
// Client tables (4096 slots, indexed by the host's client id with linear
// probing): the client id, its process id, and the last gain and mute the IO
// cycle found for it. Activity table (4096 slots, indexed by process id): the
// IO cycles with audible output since the activity reporter last collected.
//
// Registration and removal run on the host's ordinary threads and are
// serialised among themselves; the IO thread only reads ids and pids and
// writes the cached gain and mute and the activity counts.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrella_driver::plugin::state::activity {

inline constexpr std::size_t TABLE_SIZE = 4096;
inline constexpr std::uint32_t TABLE_MASK = 0xFFF;

struct GainCell {
  std::atomic<float> value{1.0f};
};

// 0 marks a slot that never held a client.
inline std::atomic<std::uint32_t> CLIENT_IDS[TABLE_SIZE]{};
// 0: no live client in this slot (free for reuse once its id is 0 or the
// client was removed).
inline std::atomic<std::uint32_t> CLIENT_PIDS[TABLE_SIZE]{};
inline GainCell CLIENT_CACHED_GAIN[TABLE_SIZE]{};
inline std::atomic<std::uint32_t> CLIENT_CACHED_MUTE[TABLE_SIZE]{};

inline std::atomic<std::uint32_t> SLOT_PIDS[TABLE_SIZE]{};
inline std::atomic<std::uint32_t> PID_ACTIVITY_COUNTS[TABLE_SIZE]{};

// The probe: from (client id AND 0xFFF), at most 4096 slots, stopping at the
// first slot whose id is 0 or equals the client id. Real-time safe.
[[nodiscard]] std::optional<std::size_t> find_client_slot(std::uint32_t client_id) noexcept;

// A registered client: its slot and pid (pid 0 never counts as registered).
struct RegisteredClient {
  std::size_t slot;
  std::uint32_t pid;
};
[[nodiscard]] std::optional<RegisteredClient> lookup_client(std::uint32_t client_id) noexcept;

// Records the client. A returning id takes its old slot. Otherwise the first
// slot along the probe chain whose client was removed is reused before a
// never-used slot; when the table holds no such slot, slots of processes that
// no longer exist are reclaimed. Returns the slot, or nothing when every slot
// belongs to a live client. A slot taken anew starts with gain 1.0, unmuted.
std::optional<std::size_t> register_client_id(std::uint32_t client_id, std::uint32_t pid);

// Clears pid, cached gain (1.0) and mute of the client's slot; the id stays so
// probe chains remain intact.
void unregister_client_id(std::uint32_t client_id);

// Counts one audible IO cycle for pid. Real-time safe.
void record_activity(std::uint32_t pid) noexcept;

// Every pid with activity since the last call, once each, in slot order;
// clears the counts.
std::vector<std::uint32_t> get_active_pids_and_reset();

// Sets the cached gain back to 1.0 and the mute to 0 for the slots of `pid`,
// or for all slots.
void reset_cached_settings_for_pid(std::uint32_t pid) noexcept;
void reset_all_cached_settings() noexcept;

}  // namespace kestrella_driver::plugin::state::activity

#pragma once
// The remembered output devices: recording a device in use, its priority and
// volume, and the order in which fallback candidates are tried.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/state/shared.hpp"
#include "kestrella_daemon/state/shared/device_config.hpp"

namespace kestrella_daemon::state::shared {

// Whole seconds since the Unix epoch from the system clock, truncated; 0 when
// the clock reads before the epoch.
std::int64_t unix_time_secs();

// --- On the configuration itself (the caller holds the lock) ---

// Known device: last_used = now and the name refreshed; everything else kept.
// New device: first_seen = last_used = now, no priority, not excluded, no
// volume.
void record_known_device(DeviceConfig& config, std::string_view uid, std::string_view name, bool is_bluetooth,
                         std::int64_t now);

// Every record except `exclude_uid` and the excluded ones, stably ordered:
// records with a priority first (lower first), then the rest by recency
// (last_used, else first_seen), most recent first.
std::vector<KnownDevice> known_devices_by_priority(const DeviceConfig& config, std::string_view exclude_uid);

// --- On the shared state (each takes the configuration lock once) ---

asio::awaitable<void> record_known_device(const SharedState& state, std::string uid, std::string name,
                                          bool is_bluetooth);
asio::awaitable<std::optional<std::uint32_t>> known_device_priority(const SharedState& state, std::string uid);
asio::awaitable<std::optional<float>> known_device_volume(const SharedState& state, std::string uid);
asio::awaitable<std::vector<KnownDevice>> known_devices_by_priority(const SharedState& state, std::string exclude_uid);
// Copies of all records in map order.
asio::awaitable<std::vector<KnownDevice>> all_known_devices(const SharedState& state);

}  // namespace kestrella_daemon::state::shared

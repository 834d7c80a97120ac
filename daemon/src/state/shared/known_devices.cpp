/*
 * Keeps the list of output devices seen so far inside DeviceConfig and ranks them as candidates.
 * The functions that take a DeviceConfig do the work and expect the caller to hold its lock; those
 * that take SharedState acquire that lock and return copies, so results stay valid after it is
 * released.
 */
#include "kestrella_daemon/state/shared/known_devices.hpp"

#include <algorithm>
#include <chrono>

namespace kestrella_daemon::state::shared {

std::int64_t unix_time_secs() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A system clock set before 1970 gives 0, not a negative time.
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

void record_known_device(DeviceConfig& config, std::string_view uid, std::string_view name, bool is_bluetooth,
                         std::int64_t now) {
  auto found = config.known_devices.find(std::string(uid));
  if (found != config.known_devices.end()) {
    // A known device only gets a new time and, if changed, a new name. Its first_seen,
    // is_bluetooth, priority and volume stay as stored.
    found->second.last_used = now;
    if (found->second.device_name != name) found->second.device_name = std::string(name);
    return;
  }
  KnownDevice device;
  device.device_uid = std::string(uid);
  device.device_name = std::string(name);
  device.is_bluetooth = is_bluetooth;
  device.first_seen = now;
  device.last_used = now;
  config.known_devices.emplace(device.device_uid, std::move(device));
}

std::vector<KnownDevice> known_devices_by_priority(const DeviceConfig& config, std::string_view exclude_uid) {
  std::vector<KnownDevice> candidates;
  for (const auto& [uid, device] : config.known_devices) {
    if (device.device_uid == exclude_uid || device.excluded) continue;
    candidates.push_back(device);
  }
  // Devices with a priority come first, lowest number leading; the rest follow by most recent use.
  // Priorities 3, none and 1 come out as 1, 3, none. Equal entries keep their map order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const KnownDevice& a, const KnownDevice& b) {
    if (a.priority.has_value() != b.priority.has_value()) return a.priority.has_value();
    if (a.priority) return *a.priority < *b.priority;
    // A device with no last_used is ranked by when it was first seen.
    return a.last_used.value_or(a.first_seen) > b.last_used.value_or(b.first_seen);
  });
  return candidates;
}

asio::awaitable<void> record_known_device(const SharedState& state, std::string uid, std::string name,
                                          bool is_bluetooth) {
  // Taken before waiting for the lock, so the stored time is that of the call.
  const auto now = unix_time_secs();
  auto config = co_await state.device_config->lock();
  record_known_device(*config, uid, name, is_bluetooth, now);
}

asio::awaitable<std::optional<std::uint32_t>> known_device_priority(const SharedState& state, std::string uid) {
  auto config = co_await state.device_config->lock();
  auto found = config->known_devices.find(uid);
  // An unknown uid and a known device without a priority both give nullopt, so callers can't tell
  // them apart here.
  co_return found == config->known_devices.end() ? std::nullopt : found->second.priority;
}

asio::awaitable<std::optional<float>> known_device_volume(const SharedState& state, std::string uid) {
  auto config = co_await state.device_config->lock();
  auto found = config->known_devices.find(uid);
  co_return found == config->known_devices.end() ? std::nullopt : found->second.last_known_volume;
}

// The uid is taken by value so that it lives in the coroutine frame while the lock is awaited.
asio::awaitable<std::vector<KnownDevice>> known_devices_by_priority(const SharedState& state, std::string exclude_uid) {
  auto config = co_await state.device_config->lock();
  co_return known_devices_by_priority(*config, exclude_uid);
}

// Unlike the priority list, this includes excluded devices and keeps the map's order.
asio::awaitable<std::vector<KnownDevice>> all_known_devices(const SharedState& state) {
  auto config = co_await state.device_config->lock();
  std::vector<KnownDevice> devices;
  devices.reserve(config->known_devices.size());
  for (const auto& [uid, device] : config->known_devices) devices.push_back(device);
  co_return devices;
}

}  // namespace kestrella_daemon::state::shared

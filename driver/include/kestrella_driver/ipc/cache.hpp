#pragma once
// Every application's settings as the daemon last reported them, keyed by
// process id. Copies of a SettingsCache share one map.
//
// The connection thread writes it (waiting for the lock); the real-time IO
// cycle reads it only through try_get, which never waits: while a writer holds
// the lock or is queued for it, it reports nothing and the cycle uses the
// client's last cached gain and mute. A poisoned lock makes each access do
// nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "kestrella_core/app_settings.hpp"
#include "kestrella_driver/plugin/rt_safe.hpp"

namespace kestrella_driver::ipc::cache {

using SettingsMap = std::unordered_map<std::uint32_t, kestrella_core::AppSettings>;

class SettingsCache {
 public:
  SettingsCache();

  // Real-time safe: no waiting, no allocation.
  [[nodiscard]] std::optional<kestrella_core::AppSettings> try_get(std::uint32_t pid) const noexcept;
  // Waits for the read lock; 0 when poisoned.
  [[nodiscard]] std::size_t len() const;

  // Writers (connection thread), waiting for the lock; dropped when poisoned.
  void replace_all(SettingsMap settings);
  void insert(std::uint32_t pid, const kestrella_core::AppSettings& settings);
  void remove(std::uint32_t pid);
  void clear();

  // The lock itself, for callers (and tests) that need to hold it.
  [[nodiscard]] plugin::rt_safe::RTSafeRwLock<SettingsMap>& lock() const noexcept { return *map_; }

 private:
  std::shared_ptr<plugin::rt_safe::RTSafeRwLock<SettingsMap>> map_;
};

}  // namespace kestrella_driver::ipc::cache

#include "kestrella_driver/ipc/cache.hpp"

#include <utility>

namespace kestrella_driver::ipc::cache {

SettingsCache::SettingsCache() : map_(std::make_shared<plugin::rt_safe::RTSafeRwLock<SettingsMap>>()) {}

std::optional<kestrella_core::AppSettings> SettingsCache::try_get(std::uint32_t pid) const noexcept {
  if (map_->is_poisoned()) return std::nullopt;
  auto guard = map_->try_read();
  if (!guard) return std::nullopt;
  const auto it = (*guard)->find(pid);
  if (it == (*guard)->end()) return std::nullopt;
  return it->second;
}

std::size_t SettingsCache::len() const {
  if (map_->is_poisoned()) return 0;
  return map_->read()->size();
}

void SettingsCache::replace_all(SettingsMap settings) {
  if (map_->is_poisoned()) return;
  {
    auto guard = map_->write();
    guard->swap(settings);
  }
  // The old map is freed here, after the lock: a large one takes a while, and
  // the IO cycle's try_get gives up for as long as the lock is held.
}

void SettingsCache::insert(std::uint32_t pid, const kestrella_core::AppSettings& settings) {
  if (map_->is_poisoned()) return;
  auto guard = map_->write();
  (*guard)[pid] = settings;
}

void SettingsCache::remove(std::uint32_t pid) {
  if (map_->is_poisoned()) return;
  auto guard = map_->write();
  guard->erase(pid);
}

void SettingsCache::clear() {
  if (map_->is_poisoned()) return;
  auto guard = map_->write();
  guard->clear();
}

}  // namespace kestrella_driver::ipc::cache

/*
 * Finds an application's icon by pid, trying the file at a given path, then the cache, then the
 * running application, and last a symbol for system processes. Images from the file or the running
 * application are stored, at most MAX_SIZE of them; the symbol is not.
 */
#include "kestrella_ui/state/icon_cache.hpp"

#include <algorithm>

#include "kestrella_ui/state/workspace.hpp"

namespace kestrella_ui {

QImage IconCache::icon(std::uint32_t pid, const std::optional<QString>& bundlePath, bool isSystemProcess) {
  auto& workspace = Workspace::shared();
  if (bundlePath) {
    // A given path is always asked anew.
    if (QImage image = workspace.iconForFile(*bundlePath); !image.isNull()) {
      store(image, pid);
      return image;
    }
  }
  // A hit does not renew the pid's place; only store() does, so eviction goes by the last store
  // and not by the last use.
  if (auto it = cache_.find(pid); it != cache_.end()) return it->second;
  if (auto app = workspace.runningApplication(pid)) {
    if (!app->icon.isNull()) {
      store(app->icon, pid);
      return app->icon;
    }
  }
  if (isSystemProcess) return systemProcessSymbol();
  return {};
}

void IconCache::store(const QImage& image, std::uint32_t pid) {
  if (auto it = cache_.find(pid); it != cache_.end()) {
    // cache_ and insertionOrder_ must hold the same pids, each once, or the eviction below would
    // drop the wrong entries.
    insertionOrder_.erase(std::find(insertionOrder_.begin(), insertionOrder_.end(), pid));
    insertionOrder_.push_back(pid);
    it->second = image;
    return;
  }
  while (insertionOrder_.size() >= MAX_SIZE) {
    cache_.erase(insertionOrder_.front());
    insertionOrder_.pop_front();
  }
  cache_.emplace(pid, image);
  insertionOrder_.push_back(pid);
}

}  // namespace kestrella_ui

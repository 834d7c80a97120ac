#pragma once
// Icons of the list's entries, kept by pid: at most 100, the one stored
// longest ago leaves first (storing a pid again makes it the newest).

#include <QImage>
#include <QString>

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

namespace kestrella_ui {

class IconCache {
 public:
  static constexpr std::size_t MAX_SIZE = 100;

  // A bundle path's icon wins (and is stored); then the cached one; then
  // the running application's (stored); then the system-process symbol
  // (never stored); else none (a null image).
  QImage icon(std::uint32_t pid, const std::optional<QString>& bundlePath, bool isSystemProcess);
  void store(const QImage& image, std::uint32_t pid);

  bool contains(std::uint32_t pid) const { return cache_.contains(pid); }
  std::size_t size() const { return cache_.size(); }
  // Oldest first.
  const std::deque<std::uint32_t>& insertionOrder() const { return insertionOrder_; }

 private:
  std::unordered_map<std::uint32_t, QImage> cache_;
  std::deque<std::uint32_t> insertionOrder_;
};

}  // namespace kestrella_ui

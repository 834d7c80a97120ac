// One root for every fixed system path, so tests and demos run in a private tree.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/paths.h"

namespace platform {

std::string root() {
  const char* value = std::getenv("PLATFORM_ROOT");
  if (value == nullptr) return {};
  std::string result(value);
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  if (result == "/") return {};  // the real root maps nothing
  return result;
}

std::string map_path(std::string_view absolute_path) {
  std::string path(absolute_path);
  // "~" and "~/..." name the user's home.
  if (path == "~" || path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    path = std::string(home != nullptr ? home : "") + path.substr(1);
  }
  const std::string base = root();
  if (base.empty() || !path.starts_with('/')) return path;
  // Already inside the root (a home directory under it, or a mapped path
  // passed again): leave it, so mapping twice changes nothing.
  if (path == base || path.starts_with(base + "/")) return path;
  return base + path;
}

std::string map_shm_name(std::string_view name) { return map_shm_name(name, root()); }

std::string map_shm_name(std::string_view name, std::string_view base) {
  if (base.empty()) return std::string(name);
  // FNV-1a of the root: short enough for the 31-byte names some systems
  // allow, stable across processes that share the root.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : base) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  char suffix[18];
  std::snprintf(suffix, sizeof(suffix), ".%08x", static_cast<unsigned>(hash ^ (hash >> 32)));
  return std::string(name) + suffix;
}

}  // namespace platform

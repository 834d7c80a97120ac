// One root for every fixed system path, so tests and demos run in a private tree.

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

}  // namespace platform

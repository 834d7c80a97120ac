/*
 * Decides by prefix whether a path lies where a caller's files may come from. validate_text()
 * turns away relative paths, has standardize() reduce the rest to a plain form and compares that
 * form with the list from allowed_prefixes(). The order matters: on raw text "/tmp/../etc/x" would
 * pass as being under "/tmp/". The list is built anew for each question, so no state is shared.
 */
#include "path_rules.hpp"

#include "platform/paths.h"

namespace kestrella_installer {

std::vector<std::string> allowed_prefixes(std::string_view home) {
  std::vector<std::string> out;
  for (const char* p : {"/var/folders", "/private/var/folders", "/tmp", "/private/tmp", "/Users", "/Library/Caches"}) {
    out.push_back(platform::map_path(p) + "/");
  }
  // A home that is not a folder of its own ("/", "", relative) adds nothing.
  const std::string own = home.starts_with('/') ? standardize(home) : std::string();
  // An empty `own` would add "/", which every absolute path starts with.
  if (own.size() > 1) out.push_back(own + "/");
  return out;
}

std::string standardize(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t slash = path.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(i, end - i);
    // Works as a stack: "/tmp/./a//../b" pushes tmp and a, pops a, pushes b and gives "/tmp/b". A
    // ".." at the root is dropped.
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = end + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

bool in_allowed_location(std::string_view real_path, std::string_view home) {
  for (const std::string& prefix : allowed_prefixes(home)) {
    if (real_path.starts_with(prefix)) return true;
  }
  return false;
}

PathCheck validate_text(std::string_view path, std::string_view home) {
  if (!path.starts_with('/')) return {false, {}, "Path validation: not absolute path"};
  PathCheck check{false, standardize(path), {}};
  // No ".." component is left by now, so this matches two dots inside a name: "/tmp/a..b" is
  // refused.
  if (check.standardized.find("..") != std::string::npos) {
    check.refusal = "Path validation: contains traversal";
    return check;
  }
  if (in_allowed_location(check.standardized, home)) {
    check.ok = true;
    return check;
  }
  check.refusal = "Path validation: not in allowed location - " + check.standardized;
  return check;
}

}  // namespace kestrella_installer

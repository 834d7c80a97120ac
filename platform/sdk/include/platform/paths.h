#pragma once
// Fixed system paths ("/Applications/Kestrella.app", "/Library/Audio/Plug-Ins/HAL",
// a user's "~/Library/...") all pass through platform::map_path, so tests and
// the demo can live in a private tree: with PLATFORM_ROOT=/tmp/x set,
// "/Applications/Kestrella.app" maps to "/tmp/x/Applications/Kestrella.app".
// Unset or empty, paths stand as written. Relative paths are never mapped.
// "~" and "~/..." are first expanded with HOME. A path already inside the root
// is left as it is, so a HOME set inside the root is not mapped twice and
// map_path(map_path(p)) == map_path(p).

#include <string>
#include <string_view>

namespace platform {

// The root from PLATFORM_ROOT, read on every call ("" when unset).
std::string root();
// Maps an absolute system path into the root.
std::string map_path(std::string_view absolute_path);
// Maps a POSIX shared-memory name ("/name"): with a root set, the name gets a
// suffix derived from the root, so every private tree has its own objects.
std::string map_shm_name(std::string_view name);
// The same for the tree at `root` (an empty root maps nothing).
std::string map_shm_name(std::string_view name, std::string_view root);

}  // namespace platform

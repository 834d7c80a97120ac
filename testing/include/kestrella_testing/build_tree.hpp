#pragma once
// Programs and bundles of the build tree that tests run or load. The build
// names them relative to the top of the build tree (the folder that holds
// CMakeCache.txt), which is found from the running executable, so that no
// compile command carries the checkout's absolute path and the compiler
// cache serves every clone alike. Header-only: any program inside the build
// tree may use it (see kestrella_build_paths in cmake/Kestrella.cmake).

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kestrella_testing {

// The top of the build tree the running executable belongs to.
inline const std::filesystem::path& build_tree_root() {
  static const std::filesystem::path root = [] {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw std::runtime_error("cannot read /proc/self/exe: " + error.message());
    for (auto dir = executable.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (std::filesystem::exists(dir / "CMakeCache.txt", error)) return dir;
      if (dir == dir.root_path()) break;
    }
    throw std::runtime_error("no CMakeCache.txt above " + executable.string());
  }();
  return root;
}

// `relative` (a path the build gave relative to the top of the build tree)
// as an absolute path.
inline std::string build_tree_path(const char* relative) { return (build_tree_root() / relative).string(); }

}  // namespace kestrella_testing

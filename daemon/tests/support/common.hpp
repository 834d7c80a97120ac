#pragma once
// Small helpers of the daemon's tests: polling with a deadline and whole-file
// reads and writes. Polling and reading are the end-to-end harness's own, so
// every test waits and reads the same way.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "kestrella_e2e/process.hpp"

namespace daemon_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `condition` until it holds or `limit` passes; its last value.
inline bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  return kestrella_e2e::wait_until(condition, limit);
}

using kestrella_e2e::read_file;

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace daemon_test

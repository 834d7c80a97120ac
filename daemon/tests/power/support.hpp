#pragma once
// Helpers of the power and monitor tests: the shared log capture and polling,
// and a temporary folder.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "kestrella_daemon/state/shared.hpp"
#include "support/common.hpp"
#include "support/log_capture.hpp"

namespace power_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemon_test::CaptureSink;
using daemon_test::LogCapture;
using daemon_test::read_file;
using daemon_test::wait_for;
using daemon_test::write_file;

// A fresh folder, removed with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& name)
      : path_(fs::temp_directory_path() / ("kd-power-" + std::to_string(::getpid()) + "-" + name)) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Time that moves only when the test moves it.
class ManualClock final : public kestrella_daemon::state::shared::Clock {
 public:
  kestrella_daemon::state::shared::Instant now() const override { return now_; }
  void advance(std::chrono::milliseconds by) { now_ += by; }

 private:
  kestrella_daemon::state::shared::Instant now_ = std::chrono::steady_clock::now();
};

}  // namespace power_test

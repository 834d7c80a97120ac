#pragma once
// Helpers of the persistence tests: the shared log capture and polling, and
// a private HOME.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "kestrella_async/runtime.hpp"
#include "support/common.hpp"
#include "support/log_capture.hpp"

namespace persist_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using daemon_test::CaptureSink;
using daemon_test::LogCapture;
using daemon_test::read_file;
using daemon_test::wait_for;
using daemon_test::write_file;

// A fresh folder used as HOME while the object lives.
class TempHome {
 public:
  explicit TempHome(const std::string& name) {
    root_ = fs::temp_directory_path() / ("kd-persist-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", root_.c_str(), 1);
  }
  ~TempHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    fs::permissions(folder(), fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path folder() const { return root_ / "Library" / "Application Support" / "Kestrella"; }
  fs::path file() const { return folder() / "daemon_state.json"; }

 private:
  fs::path root_;
  std::optional<std::string> old_;
};

}  // namespace persist_test

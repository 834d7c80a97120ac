#pragma once
// Helpers of the persistence tests: a log capture on chosen targets, a
// private HOME, polling with a deadline, and a runtime to drive coroutines.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "kestrella_async/runtime.hpp"
#include "kestrella_logging/logger.hpp"

namespace persist_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines(spdlog::level::level_enum level) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [l, text] : captured_) {
      if (l == level) out.push_back(text);
    }
    return out;
  }
  std::size_t count(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& entry : captured_) n += entry.second == text ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    captured_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    captured_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> captured_;
};

// Listens to the given targets for the lifetime of the object.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> targets) {
    for (const auto& target : targets) {
      auto log = kestrella_logging::logger(target);
      log->set_level(spdlog::level::trace);
      log->sinks().push_back(sink_);
      loggers_.push_back(log);
    }
  }
  ~LogCapture() {
    for (auto& log : loggers_) std::erase(log->sinks(), sink_);
  }
  CaptureSink& operator*() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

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

inline bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace persist_test

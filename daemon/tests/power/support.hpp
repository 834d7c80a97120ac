#pragma once
// Helpers of the power and monitor tests: a log capture on chosen targets,
// polling with a deadline, and a temporary folder.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "kestrella_logging/logger.hpp"

namespace power_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& entry : captured_) out.push_back(entry.second);
    return out;
  }
  std::size_t count(const std::string& text) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(captured_, [&](const auto& e) { return e.second == text; }));
  }
  std::size_t count_level(spdlog::level::level_enum level, const std::string& part) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(captured_, [&](const auto& e) {
      return e.first == level && e.second.find(part) != std::string::npos;
    }));
  }
  bool has(const std::string& part) {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(captured_, [&](const auto& e) { return e.second.find(part) != std::string::npos; });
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
  explicit LogCapture(const std::vector<std::string>& targets) {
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
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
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

}  // namespace power_test

/*
 * Records log messages in memory so a test can query them. LogCapture adds one shared CaptureSink
 * to the logger of each named target, and the sink stores every message it is handed as a level
 * and text pair. Tests reach the queries through the capture's pointer operators. Writing and
 * reading share one list under the base sink's mutex, so a query may run while other threads log.
 */
#pragma once
// Captures what chosen log targets write while a test runs.
//
//   daemon_test::LogCapture logs({"kestrella_daemon::power_manager::task"});
//   ...
//   EXPECT_EQ(logs->count("Power manager stopped"), 1u);

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "kestrella_logging/logger.hpp"

namespace daemon_test {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& entry : captured_) out.push_back(entry.second);
    return out;
  }
  // The texts logged at exactly `level`.
  std::vector<std::string> lines(spdlog::level::level_enum level) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [l, text] : captured_) {
      if (l == level) out.push_back(text);
    }
    return out;
  }
  // Lines equal to `text`.
  std::size_t count(const std::string& text) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(captured_, [&](const auto& e) { return e.second == text; }));
  }
  // Lines at `level` that contain `part`.
  std::size_t count_level(spdlog::level::level_enum level, const std::string& part) {
    std::lock_guard lock(mutex_);
    // The level must be equal, not just as severe: with "a failed" logged once at warn and once at
    // err, asking for warn and "failed" gives 1.
    return static_cast<std::size_t>(std::ranges::count_if(
        captured_, [&](const auto& e) { return e.first == level && e.second.find(part) != std::string::npos; }));
  }
  // Whether any line contains `part`.
  bool has(const std::string& part) {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(captured_, [&](const auto& e) { return e.second.find(part) != std::string::npos; });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    captured_.clear();
  }

 protected:
  // The base sink calls this with mutex_ already held, so it must not lock again. The payload is
  // only a view and has to be copied; it is the bare message without the pattern's prefix, which
  // lets count() compare whole texts.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    captured_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> captured_;
};

// Listens to the given targets, at every level, for the lifetime of the object.
class LogCapture {
 public:
  explicit LogCapture(const std::vector<std::string>& targets) {
    for (const auto& target : targets) {
      auto log = kestrella_logging::logger(target);
      // A logger drops messages below its own level before its sinks see them.
      log->set_level(spdlog::level::trace);
      log->sinks().push_back(sink_);
      loggers_.push_back(log);
    }
  }
  ~LogCapture() {
    // Compares pointers, so the loggers' other sinks stay in place.
    for (auto& log : loggers_) std::erase(log->sinks(), sink_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  CaptureSink& operator*() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

}  // namespace daemon_test

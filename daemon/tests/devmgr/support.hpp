#pragma once
// Pieces of the device-manager and application-event tests: a clock the test
// moves, a scripted process lookup, and reading pushes by their tag.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/support.hpp"

namespace devmgr_test {

namespace shared = kestrella_daemon::state::shared;

class ManualClock final : public shared::Clock {
 public:
  shared::Instant now() const override { return start_ + offset_.load(); }
  void advance(std::chrono::milliseconds by) { offset_ = offset_.load() + by; }

 private:
  shared::Instant start_ = std::chrono::steady_clock::now();
  std::atomic<std::chrono::milliseconds> offset_{std::chrono::milliseconds(0)};
};

// Every pid runs "/Applications/<name>.app/Contents/MacOS/<name>" of the
// bundle the test gave it; alive unless the test says otherwise.
class ScriptedLookup final : public shared::ProcessLookup {
 public:
  void app(std::uint32_t pid, std::string name, std::string bundle_id) {
    std::lock_guard lock(mutex_);
    apps_[pid] = {std::move(name), std::move(bundle_id)};
  }
  void kill(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    dead_.push_back(pid);
  }
  bool is_alive(std::uint32_t pid) const override {
    std::lock_guard lock(mutex_);
    return std::find(dead_.begin(), dead_.end(), pid) == dead_.end();
  }
  macos_process_info::ProcessAppInfo lookup(std::uint32_t pid) const override {
    std::lock_guard lock(mutex_);
    macos_process_info::ProcessAppInfo info;
    if (auto it = apps_.find(pid); it != apps_.end()) {
      info.app_name = it->second.first;
      info.bundle_id = it->second.second;
      info.bundle_path = "/Applications/" + it->second.first + ".app";
      info.executable_path = *info.bundle_path + "/Contents/MacOS/" + it->second.first;
    } else {
      info.executable_path = "/usr/local/bin/tool" + std::to_string(pid);
    }
    return info;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::pair<std::string, std::string>> apps_;
  std::vector<std::uint32_t> dead_;
};

// The pushes of one kind, decoded.
inline std::vector<nlohmann::json> of_kind(const std::vector<std::string>& lines, std::string_view tag) {
  std::vector<nlohmann::json> out;
  for (const auto& line : lines) {
    auto value = nlohmann::json::parse(line);
    if (value.value("type", std::string{}) == tag || value.value("notification", std::string{}) == tag) {
      out.push_back(std::move(value));
    }
  }
  return out;
}

}  // namespace devmgr_test

#pragma once
// Refusals (connections or calls turned away) are counted and reported at
// most once a period, with the number refused since the last report: a
// flood of them from another user must not become a flood of log lines (a
// full disk).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kestrella_logging {

class RefusalReport {
 public:
  static constexpr auto kPeriod = std::chrono::minutes(1);

  // Counts one refusal; the number refused since the last report (this one
  // included) when this one is to be reported.
  std::optional<std::uint64_t> refused() {
    std::lock_guard lock(mutex_);
    ++count_;
    const auto now = std::chrono::steady_clock::now();
    if (reported_ && now - last_ < kPeriod) return std::nullopt;
    const std::uint64_t count = count_;
    count_ = 0;
    last_ = now;
    reported_ = true;
    return count;
  }

 private:
  std::mutex mutex_;
  std::uint64_t count_ = 0;
  std::chrono::steady_clock::time_point last_{};
  bool reported_ = false;
};

}  // namespace kestrella_logging

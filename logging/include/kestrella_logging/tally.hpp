#pragma once
// Counts events too frequent to log one by one (a message a millisecond
// from a busy peer), so that a log says how many there were in a line now
// and then instead of a line each.
//
//   static kestrella_logging::Tally resets(std::chrono::seconds(10));
//   if (const auto n = resets.count()) log->info("{} resets since the last line", n);
//
// Thread-safe and lock-free; the time is the logging clock's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace kestrella_logging {

class Tally {
 public:
  explicit Tally(std::chrono::milliseconds period) : period_ms_(period.count()) {}
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;

  // Counts one event. When a line is due (at the first event, then at most
  // once a period), the number of events since the last line, this one
  // included; otherwise 0.
  std::uint64_t count();

 private:
  const std::int64_t period_ms_;
  std::atomic<std::uint64_t> pending_{0};
  std::atomic<std::int64_t> next_line_ms_{std::numeric_limits<std::int64_t>::min()};
};

}  // namespace kestrella_logging

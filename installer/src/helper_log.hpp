#pragma once
// The helper's log file and the counting of refusals. The file is root's
// own (mode 0600, never followed through a link), kept to a size: past
// `max_bytes` it is renamed to "<name>.1" (replacing the one before) and a
// new one begins. Lines are escaped so that no text, a caller's path
// included, can start a line of its own.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace kestrella_installer {

class HelperLog {
 public:
  HelperLog(std::string dir, std::string name, std::uint64_t max_bytes);

  // Appends one line (the newline is added). Lines that cannot be written
  // are dropped: the system log still has them.
  void append(const std::string& line);

  const std::string& path() const { return path_; }

 private:
  std::mutex mutex_;
  std::string dir_;
  std::string name_;
  std::string path_;
  std::uint64_t max_bytes_;
};

// Refusals are counted and reported at most once a minute, with the number
// refused since the last report: a flood of them from another user must
// not become a flood of root's log lines (a full disk).
class RefusalReport {
 public:
  static constexpr auto kPeriod = std::chrono::minutes(1);

  // Counts one refusal; the number refused since the last report (this one
  // included) when this one is to be reported.
  std::optional<std::uint64_t> refused();

 private:
  std::mutex mutex_;
  std::uint64_t count_ = 0;
  std::chrono::steady_clock::time_point last_{};
  bool reported_ = false;
};

}  // namespace kestrella_installer

#pragma once
// The helper's log file: root's own (mode 0600, never followed through a
// link), kept to a size: past `max_bytes` it is renamed to "<name>.1"
// (replacing the one before) and a new one begins. Lines are escaped so
// that no text, a caller's path included, can start a line of its own.

#include <cstdint>
#include <mutex>
#include <string>

#include "kestrella_logging/refusal_report.hpp"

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

using kestrella_logging::RefusalReport;

}  // namespace kestrella_installer

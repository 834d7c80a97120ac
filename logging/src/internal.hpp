#pragma once
// Shared between the logger registry and the set-up functions.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

#include "kestrella_logging/level_filter.hpp"
#include "kestrella_logging/line_writer.hpp"
#include "kestrella_logging/logging.hpp"

namespace kestrella_logging::detail {

struct Output {
  LevelFilter filter;
  std::shared_ptr<LineWriter> writer;
};

// The process-wide outputs; installed once and never freed, because any
// thread may still be logging while the process exits.
struct Installation {
  std::vector<Output> outputs;
  LocalTimeFormatter formatter;
  // Standard error only, for want of a log file: a later set-up that finds
  // a usable folder takes its place.
  bool stand_in = false;
};

// False (and `installation` untouched) when one is installed already; a
// stand-in is replaced, by anything but another stand-in.
bool install(std::unique_ptr<Installation>& installation);
// True once an installation other than a stand-in is in place.
bool installed();

// The logging clock: the real one unless a test replaced it.
TimePoint now();

// "<time stamp> <LEVEL> <target>: <message>\n"
void format_line(std::string& out, const LocalTimeFormatter& formatter, TimePoint when, spdlog::level::level_enum level,
                 std::string_view target, std::string_view message);

}  // namespace kestrella_logging::detail

#pragma once
// Test seam: lets tests move the logging clock (the date of the daily file
// and the time stamp of every line) without waiting for midnight. Set it
// before logging is installed; production code never calls it.

#include <chrono>

namespace kestrella_logging::testing {

using ClockFn = std::chrono::system_clock::time_point (*)();

// nullptr restores the real clock.
void set_clock(ClockFn clock) noexcept;

}  // namespace kestrella_logging::testing

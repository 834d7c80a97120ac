#pragma once
// The clock and sleep every module of this library uses (see testing.hpp).

#include <chrono>

namespace coreaudio_utils::timing {

using Instant = std::chrono::steady_clock::time_point;

Instant now();
void sleep_for(std::chrono::milliseconds duration);

}  // namespace coreaudio_utils::timing

#pragma once
// Test seams for time: the monotonic clock that the monitors' de-duplication
// and suppression windows and wait_for_device_ready read, and the sleep that
// the retrying default-device setter and wait_for_device_ready block in.
// Production code never calls these; tests set them before the code under
// test runs and restore them (nullptr) afterwards.

#include <chrono>

namespace coreaudio_utils::testing {

using Instant = std::chrono::steady_clock::time_point;
using NowFn = Instant (*)();
using SleepFn = void (*)(std::chrono::milliseconds);

// nullptr restores the real clock / the real sleep.
void set_clock(NowFn now) noexcept;
void set_sleeper(SleepFn sleep) noexcept;

}  // namespace coreaudio_utils::testing

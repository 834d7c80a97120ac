#pragma once
// Host time: nanoseconds of the monotonic clock, timebase 1/1.

#include <cstdint>

extern "C" {

struct mach_timebase_info_data_t {
  std::uint32_t numer;
  std::uint32_t denom;
};
using kern_return_t = int;
constexpr kern_return_t KERN_SUCCESS = 0;

std::uint64_t mach_absolute_time(void);
kern_return_t mach_timebase_info(mach_timebase_info_data_t* info);
// Sleeps until the monotonic clock reaches `deadline` (absolute, host time units).
kern_return_t mach_wait_until(std::uint64_t deadline);

}  // extern "C"

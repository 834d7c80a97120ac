// Host time is the monotonic clock in nanoseconds; the timebase is 1/1.

#include <cerrno>
#include <ctime>

#include "platform/mach_time.h"

extern "C" {

std::uint64_t mach_absolute_time(void) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

kern_return_t mach_timebase_info(mach_timebase_info_data_t* info) {
  if (info == nullptr) return 4;  // KERN_INVALID_ARGUMENT
  info->numer = 1;
  info->denom = 1;
  return KERN_SUCCESS;
}

kern_return_t mach_wait_until(std::uint64_t deadline) {
  timespec until{};
  until.tv_sec = static_cast<time_t>(deadline / 1'000'000'000ull);
  until.tv_nsec = static_cast<long>(deadline % 1'000'000'000ull);
  // Absolute deadline: a signal that interrupts the sleep just resumes it.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
  return KERN_SUCCESS;
}

}  // extern "C"

/*
 * Supplies the library's clock and sleep through two atomic hooks that tests can replace, falling
 * back to the steady clock and a real thread sleep while a hook is null.
 */
#include "timing.hpp"

#include <atomic>
#include <thread>

#include "coreaudio_utils/testing.hpp"

namespace coreaudio_utils {
namespace {
std::atomic<testing::NowFn> g_now{nullptr};
std::atomic<testing::SleepFn> g_sleep{nullptr};
}  // namespace

namespace testing {
// Setting null brings back the real clock.
void set_clock(NowFn now) noexcept { g_now.store(now); }
void set_sleeper(SleepFn sleep) noexcept { g_sleep.store(sleep); }
}  // namespace testing

namespace timing {

Instant now() {
  if (const auto fn = g_now.load(std::memory_order_relaxed)) return fn();
  return std::chrono::steady_clock::now();
}

void sleep_for(std::chrono::milliseconds duration) {
  if (const auto fn = g_sleep.load(std::memory_order_relaxed)) return fn(duration);
  std::this_thread::sleep_for(duration);
}

}  // namespace timing
}  // namespace coreaudio_utils

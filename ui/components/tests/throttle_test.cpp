#include <gtest/gtest.h>

#include <chrono>

#include "throttle.hpp"

namespace kestrella_ui {
namespace {

using std::chrono::milliseconds;

TEST(Throttle, AttemptsOnAFakeClock) {
  struct Attempt {
    int atMs;
    bool passes;
  };
  // 0.1 s: the first passes, 50 ms later is dropped, 100 ms after the
  // last passing one passes again; a dropped attempt does not restart it.
  const Attempt attempts[] = {{0, true}, {50, false}, {100, true}, {150, false}, {199, false}, {200, true}};
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const auto start = now;
  Throttle throttle(0.1, [&] { return now; });
  for (const auto& a : attempts) {
    now = start + milliseconds(a.atMs);
    EXPECT_EQ(throttle.shouldExecute(), a.passes) << "at " << a.atMs << " ms";
  }
  EXPECT_EQ(throttle.lastExecutionTime(), start + milliseconds(200));
}

TEST(Throttle, ANewThrottleLetsItsFirstAttemptThrough) {
  auto now = std::chrono::steady_clock::time_point{};  // even at the clock's epoch
  Throttle throttle(0.1, [&] { return now; });
  EXPECT_FALSE(throttle.lastExecutionTime().has_value());
  EXPECT_TRUE(throttle.shouldExecute());
  EXPECT_FALSE(throttle.shouldExecute());
}

TEST(Throttle, DefaultIntervalIsATenthOfASecond) {
  Throttle throttle;
  EXPECT_DOUBLE_EQ(throttle.interval(), 0.1);
  EXPECT_TRUE(throttle.shouldExecute());
}

}  // namespace
}  // namespace kestrella_ui

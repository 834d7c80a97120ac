/*
 * Checks the render thread against real time: the tests start it, then poll the shared
 * FORMAT_STATE until its counter, seed or timing snapshot shows the expected progress. That state
 * is global and outlives a test, so each test begins with a reset. Because the thread keeps
 * running during the checks, progress is tested with bounds and polling instead of exact counts.
 */
#include "kestrella_driver/plugin/render_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <dirent.h>
#include <cstring>
#include <fstream>
#include <string>

#include "kestrella_driver/plugin/interface.hpp"
#include "support.hpp"

namespace {

namespace timing = kestrella_driver::plugin::state::timing;
namespace render_thread = kestrella_driver::plugin::render_thread;
using kestrella_driver::plugin::interface::AudioServerPlugInInterface;
using timing::FORMAT_STATE;
using timing::FormatTimingState;

// Linux has one directory per thread under /proc/self/task, with the thread's name in its comm
// file; getline drops the trailing newline, so whole names can be compared.
bool thread_named(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) found = true;
  }
  closedir(dir);
  return found;
}

TEST(RenderThread, RunsOnceAndAdvancesOnePeriodPerBuffer) {
  driver_test::reset_plugin();
  EXPECT_TRUE(render_thread::ensure_started());
  EXPECT_TRUE(render_thread::ensure_started());
  ASSERT_TRUE(driver_test::wait_until([] { return thread_named(render_thread::THREAD_NAME); }));
  // Linux keeps 15 characters plus the terminator, so a longer name could not be found by the
  // exact comparison above.
  EXPECT_EQ(std::strlen(render_thread::THREAD_NAME), 15u);

  const auto start = FORMAT_STATE.load(FormatTimingState::COUNTER);
  ASSERT_TRUE(driver_test::wait_until([&] { return FORMAT_STATE.load(FormatTimingState::COUNTER) >= start + 3; }));

  Float64 sample = 0;
  UInt64 host = 0;
  UInt64 seed = 0;
  AudioServerPlugInInterface::get_zero_time_stamp_impl(nullptr, 2, 0, &sample, &host, &seed);
  const auto t = FORMAT_STATE.try_read_timing();
  ASSERT_TRUE(t);
  // 512 frames at 48000 Hz last 512 * 10^9 / 48000 = 10,666,666.67 ns, cut to whole nanoseconds.
  EXPECT_EQ(t->ticks_per_period, 10'666'666u);
  EXPECT_EQ(std::uint64_t(sample) % 512, 0u);
  EXPECT_EQ((host - t->anchor) % t->ticks_per_period, 0u);
}

TEST(RenderThread, FormatChangeAndWakeRestartTheTimeLine) {
  driver_test::reset_plugin();
  ASSERT_TRUE(render_thread::ensure_started());
  // 60 lies above the limit of 50 used below, so a counter under 50 there shows a restart.
  ASSERT_TRUE(driver_test::wait_until([] { return FORMAT_STATE.load(FormatTimingState::COUNTER) >= 60; }));

  const auto seed = FORMAT_STATE.load(FormatTimingState::SEED);
  ASSERT_TRUE(FORMAT_STATE.update_format(96000, 256, 32, 2));
  EXPECT_EQ(FORMAT_STATE.load(FormatTimingState::SEED), seed + 1);
  // Within a period the clock re-anchors and counts from 0 with the new ticks.
  ASSERT_TRUE(driver_test::wait_until([] {
    const auto t = FORMAT_STATE.try_read_timing();
    // 256 frames at 96000 Hz give 256 * 10^9 / 96000 = 2,666,666.67 ns, cut the same way.
    return t && t->ticks_per_period == 2'666'666u && t->period_counter >= 1 && t->period_counter < 50;
  }));

  render_thread::on_system_wake();
  EXPECT_EQ(FORMAT_STATE.load(FormatTimingState::SEED), seed + 2);
  driver_test::reset_plugin();
}

TEST(RenderThread, SleepPausesTheCounter) {
  driver_test::reset_plugin();
  ASSERT_TRUE(render_thread::ensure_started());
  kestrella_driver::plugin::state::globals::SYSTEM_SLEEPING = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The first 30 ms let a period already under way (about 10.7 ms) finish; a running clock would
  // add about five counts in the next 60 ms.
  const auto paused = FORMAT_STATE.load(FormatTimingState::COUNTER);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(FORMAT_STATE.load(FormatTimingState::COUNTER), paused);
  kestrella_driver::plugin::state::globals::SYSTEM_SLEEPING = false;
  render_thread::on_system_wake();
  EXPECT_TRUE(driver_test::wait_until([&] { return FORMAT_STATE.load(FormatTimingState::COUNTER) >= 1; }));
}

}  // namespace

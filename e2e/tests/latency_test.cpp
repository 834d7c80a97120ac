// Latency of the whole chain: a player's unit impulses go through the audio
// host, the plug-in, the ring and the daemon's output to a simulated device;
// each impulse's delay from the virtual device's cycle that took it to the
// device's cycle that played it.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "kestrella_e2e/measure.hpp"
#include "kestrella_e2e/stack.hpp"

namespace {

using namespace kestrella_e2e;

StackOptions one_speaker() { return one_device_machine("spk", "usb "); }

// The measurement itself: a player straight on the device is played in the
// cycle that takes its frames, so the delay must read as (almost) zero; an
// offset here would be an error of the tool, not of the chain.
TEST(ChainLatency, MeasuresNoDelayForAPlayerOnTheDeviceItself) {
  Stack stack(one_speaker());
  ASSERT_TRUE(stack.start_host());

  ImpulseLatencyOptions options;
  options.device_uid = "spk";
  options.player_device = "spk";
  options.impulses = 3;
  const auto latency = measure_impulse_latency(stack, options);
  ASSERT_TRUE(latency.has_value()) << latency.error();
  // The median: a cycle the device skips on a loaded machine moves one reading.
  EXPECT_NEAR(latency->median_ms, 0.0, 0.5);
}

TEST(ChainLatency, ImpulseFromPlayerReachesTheDeviceWithinBoundedDelay) {
  Stack stack(one_speaker());
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());

  ImpulseLatencyOptions options;
  options.device_uid = "spk";
  options.impulses = 4;
  const auto latency = measure_impulse_latency(stack, options);
  ASSERT_TRUE(latency.has_value()) << latency.error() << "\n" << stack.daemon_log();

  std::printf(
      "player-to-device impulse latency: median %.1f ms (%.2f periods of 512 frames at 48 kHz), "
      "min %.1f, max %.1f over %zu impulses; floor %.1f ms, %.1f ms above it\n",
      latency->median_ms, latency->median_periods(), latency->min_ms, latency->max_ms, latency->samples_ms.size(),
      kLatencyFloorMs, latency->above_floor_ms());
  RecordProperty("chain_latency_ms", std::to_string(latency->median_ms));

  // Not a speed target (that is the benchmark's): the impulse arrives, after
  // it was taken, and well before the next one.
  EXPECT_GT(latency->min_ms, 0.0);
  EXPECT_LT(latency->max_ms, 400.0);
}

}  // namespace

// Remembered output devices: recording, lookups and the fallback order.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_async/runtime.hpp"
#include "kestrella_daemon/state/shared.hpp"
#include "kestrella_daemon/state/shared/known_devices.hpp"

namespace {

using namespace kestrella_daemon::state::shared;

// Reduces devices to their identifiers in order, so a failed comparison prints a short list of
// strings.
std::vector<std::string> uids(const std::vector<KnownDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.device_uid);
  return out;
}

// The identifier doubles as the name, since the ordering tests never look at the name. Priority,
// first sight, last use and exclusion vary from case to case.
KnownDevice device(std::string uid, std::optional<std::uint32_t> priority, std::int64_t first_seen,
                   std::optional<std::int64_t> last_used, bool excluded = false) {
  return KnownDevice{uid, uid, false, first_seen, last_used, priority, excluded, std::nullopt};
}

TEST(KnownDevices, RecordingCreatesOrRefreshesOnlyNameAndLastUse) {
  DeviceConfig config;
  record_known_device(config, "u", "Old", true, 100);
  EXPECT_EQ(config.known_devices.at("u"), (KnownDevice{"u", "Old", true, 100, 100, std::nullopt, false, std::nullopt}));

  config.known_devices.at("u").priority = 4;
  config.known_devices.at("u").excluded = true;
  config.known_devices.at("u").last_known_volume = 0.25f;
  // The second call passes false and 200. Only the name and last use change: the flag stays true,
  // first sight stays 100, and priority, exclusion and volume survive.
  record_known_device(config, "u", "New", false, 200);
  EXPECT_EQ(config.known_devices.at("u"), (KnownDevice{"u", "New", true, 100, 200, 4, true, 0.25f}));
}

TEST(KnownDevices, FallbackCandidatesByPriorityThenRecency) {
  struct Case {
    const char* name;
    std::vector<KnownDevice> devices;
    std::string leave_out;
    std::vector<std::string> expected;
  };
  // In the first case C is left out by the argument and E by its exclusion, despite priority 0. A
  // has a priority and so leads; D, never used, ranks by its first sight, 200, ahead of B, last
  // used at 100. In the second, X counts as 50, its last use, not 500, so Y with 60 comes first.
  const std::vector<Case> cases{
      {"priorities, recency, exclusions",
       {device("A", 2, 0, std::nullopt), device("B", std::nullopt, 0, 100), device("C", 1, 0, std::nullopt),
        device("D", std::nullopt, 200, std::nullopt), device("E", 0, 0, std::nullopt, true)},
       "C",
       {"A", "D", "B"}},
      {"last use wins over first sight",
       {device("X", std::nullopt, 500, 50), device("Y", std::nullopt, 60, std::nullopt)},
       "",
       {"Y", "X"}},
      {"empty", {}, "", {}},
      {"only the one left out", {device("A", 1, 0, 0)}, "A", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceConfig config;
    for (const auto& d : c.devices) config.known_devices[d.device_uid] = d;
    EXPECT_EQ(uids(known_devices_by_priority(config, c.leave_out)), c.expected);
  }
}

TEST(KnownDevices, StateOperationsTakeTheConfigurationLock) {
  kestrella_async::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  SharedState state = SharedState::create();
  // The coroutine reaches state through the closure's captures, so the closure must stay alive
  // until block_on returns; a named local ensures that.
  auto run = [&]() -> asio::awaitable<void> {
    const auto before = unix_time_secs();
    co_await record_known_device(state, "bt", "Headset", true);
    auto all = co_await all_known_devices(state);
    EXPECT_EQ(all.size(), 1u);
    // The clock may not have moved since it was read above, so equality must pass.
    EXPECT_GE(all.at(0).first_seen, before);
    EXPECT_EQ(all.at(0).last_used, all.at(0).first_seen);
    const auto priority = co_await known_device_priority(state, "bt");
    const auto volume = co_await known_device_volume(state, "nope");
    // The only recorded device is the one left out, which leaves no candidate.
    const auto others = co_await known_devices_by_priority(state, "bt");
    EXPECT_EQ(priority, std::nullopt);
    EXPECT_EQ(volume, std::nullopt);
    EXPECT_TRUE(others.empty());
  };
  runtime.block_on(run());
}

}  // namespace

/*
 * Exercises the fixed-size client table, which maps client ids to slots holding a pid and cached
 * gain and mute, and the separate record of pids that have recently played. The tables are
 * process-wide, so the fixture resets them before and after each test. The cases go from single
 * collisions through reuse of freed slots to a completely full table.
 */
#include "kestrella_driver/plugin/state/activity.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.hpp"

namespace {

namespace activity = kestrella_driver::plugin::state::activity;

class ClientTables : public ::testing::Test {
 protected:
  void SetUp() override { driver_test::reset_client_tables(); }
  void TearDown() override { driver_test::reset_client_tables(); }
};

TEST_F(ClientTables, CollidingIdsProbeLinearlyAndChainsSurviveRemoval) {
  EXPECT_EQ(activity::register_client_id(5, 100), 5u);
  // 4101 is 4096 + 5, so its home slot is also 5; that one is taken and the probe moves on to slot
  // 6.
  EXPECT_EQ(activity::register_client_id(4101, 200), 6u);
  activity::unregister_client_id(5);
  // Removal clears the pid but leaves the id in place. The probe for 4101 can then still step over
  // slot 5 instead of stopping there as if the chain had ended.
  EXPECT_EQ(activity::CLIENT_IDS[5].load(), 5u);
  EXPECT_EQ(activity::CLIENT_PIDS[5].load(), 0u);
  ASSERT_TRUE(activity::lookup_client(4101));
  EXPECT_EQ(activity::lookup_client(4101)->slot, 6u);
  EXPECT_FALSE(activity::lookup_client(5)) << "a removed client is not registered";
}

TEST_F(ClientTables, ReturningClientTakesItsOldSlotWithFreshSettings) {
  ASSERT_EQ(activity::register_client_id(42, 100), 42u);
  activity::CLIENT_CACHED_GAIN[42].value = 0.25f;
  activity::CLIENT_CACHED_MUTE[42] = 1;
  activity::unregister_client_id(42);
  EXPECT_EQ(activity::register_client_id(42, 101), 42u);
  EXPECT_EQ(activity::lookup_client(42)->pid, 101u);
  EXPECT_EQ(activity::CLIENT_CACHED_GAIN[42].value.load(), 1.0f);
  EXPECT_EQ(activity::CLIENT_CACHED_MUTE[42].load(), 0u);
}

// Clients come and go with ever new ids; slots of removed clients must be
// reused, or after 4096 clients every new one loses its gain and mute.
TEST_F(ClientTables, SlotsOfRemovedClientsAreReused) {
  for (std::uint32_t round = 0; round < 3; ++round) {
    for (std::uint32_t i = 1; i <= activity::TABLE_SIZE; ++i) {
      // Each round has its own ids, 1 to 4096, then 100001 to 104096 and so on, so no registration
      // can succeed by finding its own old entry.
      const std::uint32_t id = round * 100'000 + i;
      ASSERT_TRUE(activity::register_client_id(id, 1000 + i)) << "round " << round << " client " << i;
      activity::unregister_client_id(id);
    }
  }
  const auto slot = activity::register_client_id(999'999, 77);
  ASSERT_TRUE(slot);
  EXPECT_EQ(activity::CLIENT_CACHED_GAIN[*slot].value.load(), 1.0f);
  EXPECT_EQ(activity::lookup_client(999'999)->pid, 77u);
}

TEST_F(ClientTables, SlotsOfEndedProcessesAreReclaimedWhenTheTableIsFull) {
  // The child exits at once and waitpid() reaps it; until then it would remain as a zombie and its
  // pid would still exist.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const auto gone = static_cast<std::uint32_t>(child);
  const auto alive = static_cast<std::uint32_t>(getpid());

  for (std::uint32_t i = 1; i <= activity::TABLE_SIZE; ++i) {
    // Never removed: the process ended without its clients being taken away.
    ASSERT_TRUE(activity::register_client_id(i, i % 2 == 0 ? gone : alive));
  }
  const auto slot = activity::register_client_id(50'000, alive);
  ASSERT_TRUE(slot);
  EXPECT_EQ(activity::lookup_client(50'000)->pid, alive);
  EXPECT_TRUE(activity::lookup_client(1)) << "live clients keep their slots";
  EXPECT_FALSE(activity::lookup_client(2)) << "the ended process's clients are gone";
}

TEST_F(ClientTables, TableFullOfLiveClientsRefusesWithoutHarm) {
  const auto alive = static_cast<std::uint32_t>(getpid());
  for (std::uint32_t i = 1; i <= activity::TABLE_SIZE; ++i) ASSERT_TRUE(activity::register_client_id(i, alive));
  EXPECT_FALSE(activity::register_client_id(50'000, alive));
  EXPECT_FALSE(activity::lookup_client(50'000));
  EXPECT_EQ(activity::lookup_client(4096)->pid, alive);
}

TEST_F(ClientTables, ActivityIsReportedOncePerPidAndCleared) {
  activity::record_activity(500);
  activity::record_activity(500);
  activity::record_activity(4596);  // same home slot as 500
  EXPECT_EQ(activity::get_active_pids_and_reset(), (std::vector<std::uint32_t>{500, 4596}));
  EXPECT_TRUE(activity::get_active_pids_and_reset().empty());
}

TEST_F(ClientTables, CachedSettingsResetPerPidAndForAll) {
  activity::register_client_id(1, 10);
  activity::register_client_id(2, 10);
  activity::register_client_id(3, 11);
  // In an empty table ids 1 to 3 land in slots 1 to 3. Pid 10 owns the first two, so resetting it
  // must leave slot 3 at 0.5.
  for (std::size_t s : {1, 2, 3}) {
    activity::CLIENT_CACHED_GAIN[s].value = 0.5f;
    activity::CLIENT_CACHED_MUTE[s] = 1;
  }
  activity::reset_cached_settings_for_pid(10);
  EXPECT_EQ(activity::CLIENT_CACHED_GAIN[1].value.load(), 1.0f);
  EXPECT_EQ(activity::CLIENT_CACHED_MUTE[2].load(), 0u);
  EXPECT_EQ(activity::CLIENT_CACHED_GAIN[3].value.load(), 0.5f);
  activity::reset_all_cached_settings();
  EXPECT_EQ(activity::CLIENT_CACHED_MUTE[3].load(), 0u);
}

}  // namespace

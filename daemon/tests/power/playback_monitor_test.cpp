// Playback state ticks on a hand-moved clock: idle after a second, stopped
// after ten, each once; and the minute housekeeping.

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestrella_async/broadcast.hpp"
#include "kestrella_async/runtime.hpp"
#include "kestrella_daemon/monitors/playback_state.hpp"
#include "support.hpp"

namespace {

using namespace power_test;
namespace shared = kestrella_daemon::state::shared;
namespace monitors = kestrella_daemon::network::monitors;
using kestrella_daemon::network::notifications::ClientNotification;

// Answers liveness from a fixed set, so the outcome does not depend on which processes the machine
// running the test happens to have.
class SomeAlive final : public shared::ProcessLookup {
 public:
  explicit SomeAlive(std::set<std::uint32_t> alive) : alive_(std::move(alive)) {}
  bool is_alive(std::uint32_t pid) const override { return alive_.contains(pid); }

 private:
  std::set<std::uint32_t> alive_;
};

class PlaybackMonitor : public ::testing::Test {
 protected:
  // Puts the hand-moved clock and the fixed lookup into the state before a test can copy it. Pids
  // 10 and 11 count as alive; the others used below, such as 20 or 30, are dead.
  PlaybackMonitor() {
    state.clock = clock;
    state.process_lookup = std::make_shared<SomeAlive>(std::set<std::uint32_t>{10, 11});
  }

  // Runs f on the registry while its lock is held. The state and f go in as coroutine parameters,
  // which are copied into the coroutine's frame, rather than as lambda captures, which are not. An
  // ASSERT inside f would leave f alone, not the test.
  template <class F>
  auto with_apps(F f) {
    return runtime.block_on([](shared::SharedState s, F f) -> asio::awaitable<bool> {
      auto apps = co_await s.apps->lock();
      f(*apps);
      co_return true;
    }(state, f));
  }

  void tick() {
    // Counted before the call, so the first tick passes 1 and the thirtieth passes 30. The clock
    // stays where it is; a test moves it separately.
    ++ticks;
    runtime.block_on(monitors::playback_state_tick(state, client_tx, ticks));
  }

  // Tags of the pushes since the last call, "audio_idle:10" and so on.
  std::vector<std::string> pushes() {
    std::vector<std::string> out;
    while (auto next = client_rx.try_recv()) {
      if (!*next) continue;
      auto json = nlohmann::json::parse((*next)->to_json());
      out.push_back(json["notification"].get<std::string>() + ":" + std::to_string(json["pid"].get<std::uint32_t>()));
    }
    // Sorted so that a test need not rely on the order in which pids are visited; the order of
    // sending is therefore not checked.
    std::ranges::sort(out);
    return out;
  }

  kestrella_async::Runtime runtime{kestrella_async::RuntimeOptions{1, 1}};
  shared::SharedState state = shared::SharedState::create();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  kestrella_async::BroadcastChannel<ClientNotification>::Sender client_tx =
      kestrella_async::BroadcastChannel<ClientNotification>::create(64);
  // Must be declared after client_tx, which it is initialised from. It subscribes before the first
  // tick, so no push goes out ahead of it.
  kestrella_async::BroadcastChannel<ClientNotification>::Receiver client_rx = client_tx.subscribe();
  std::uint32_t ticks = 0;
};

TEST_F(PlaybackMonitor, QuietAppGoesIdleThenStoppedOnceEachAndAResumedOneIsNotStopped) {
  with_apps([&](shared::AppRegistry& apps) {
    for (std::uint32_t pid : {10u, 11u}) {
      apps.settings[pid] = {};
      apps.currently_playing.insert(pid);
      apps.activity[pid] = shared::ActivityTracker{clock->now(), clock->now(), true, false, false};
    }
  });
  tick();
  EXPECT_TRUE(pushes().empty());

  // Exactly one second of quiet is already enough for idle.
  clock->advance(1000ms);
  tick();
  EXPECT_EQ(pushes(), (std::vector<std::string>{"audio_idle:10", "audio_idle:11"}));
  tick();
  EXPECT_TRUE(pushes().empty());

  // Pid 11 plays again (the activity report refreshes its tracker), then
  // pauses once more: idle again, but not stopped.
  clock->advance(4000ms);
  // At 5 s pid 11 is heard again. Clearing its idle flag as well is what lets a second idle be
  // pushed for it.
  with_apps([&](shared::AppRegistry& apps) {
    apps.activity[11].last_audio = clock->now();
    apps.activity[11].idle = false;
  });
  // Now at 10 s: pid 10 has been quiet for the full 10 s and is stopped, while pid 11 has been
  // quiet for 5 s, which is idle but short of stopped.
  clock->advance(5000ms);
  tick();
  EXPECT_EQ(pushes(), (std::vector<std::string>{"audio_idle:11", "audio_stopped:10"}));
  with_apps([&](shared::AppRegistry& apps) {
    // The tracker goes with the stopped push, so the next tick has nothing left to report for pid
    // 10.
    EXPECT_FALSE(apps.activity.contains(10));
    EXPECT_TRUE(apps.currently_playing.contains(10));  // left for the plug-in comparison
    EXPECT_TRUE(apps.activity.contains(11));
  });
  tick();
  EXPECT_TRUE(pushes().empty());
}

TEST_F(PlaybackMonitor, HousekeepingDropsWhatDiedUnlessTheUserKeptItAndRepairsOrphans) {
  LogCapture logs({"kestrella_daemon::network::monitors", "kestrella_daemon::state::shared",
                   "kestrella_daemon::state::shared::settings"});
  with_apps([&](shared::AppRegistry& apps) {
    apps.settings[10] = {};  // alive
    apps.settings[20] = {};  // dead, nothing kept
    apps.settings[21] = {};  // dead, pinned
    apps.settings[21].pinned = true;
    apps.settings[22] = {};  // dead, added
    apps.settings[22].added = true;
    apps.metadata[21].app_name = "Pinned";
    apps.metadata[22].app_name = "Added";
    apps.settings[23] = {};  // dead, pinned, but never named
    apps.settings[23].pinned = true;
    apps.metadata[20] = {};
    apps.metadata[30] = {};  // no settings at all
    // Pid 21 keeps its settings through the pin, but that does not protect its tracker.
    apps.activity[21] = shared::ActivityTracker{clock->now(), std::nullopt, false, false, false};
  });
  // The clock is never moved in this test: housekeeping depends on the tick number, so 29 ticks
  // must leave all five settings in place.
  for (int i = 1; i < 30; ++i) tick();
  with_apps([&](shared::AppRegistry& apps) { EXPECT_EQ(apps.settings.size(), 5u); });  // not yet

  tick();  // the 30th
  with_apps([&](shared::AppRegistry& apps) {
    EXPECT_FALSE(apps.settings.contains(20));
    EXPECT_FALSE(apps.metadata.contains(20));
    EXPECT_TRUE(apps.settings.contains(10));
    EXPECT_TRUE(apps.settings.contains(21));
    EXPECT_TRUE(apps.settings.contains(22));
    EXPECT_FALSE(apps.settings.contains(23));  // a flag on a pid nobody can name keeps nothing
    EXPECT_FALSE(apps.metadata.contains(30));
    EXPECT_FALSE(apps.activity.contains(21));  // tracker of a dead process
  });
  EXPECT_EQ(logs->count("Cleaned up orphaned settings for dead PID 20"), 1u);
  EXPECT_EQ(logs->count("Cleaned up orphaned settings for dead PID 23"), 1u);
  // The two are pids 20 and 23.
  EXPECT_EQ(logs->count("Playback state monitor: cleaned up 2 orphaned settings for dead processes"), 1u);
  EXPECT_EQ(logs->count("Playback state monitor: cleaned up 1 stale trackers for dead processes"), 1u);
  // The one metadata entry is pid 30's. Pid 20's left together with its settings and is not
  // counted as a repair.
  EXPECT_EQ(logs->count("Repaired 1 orphaned state entries (1 metadata, 0 trackers, 0 pending, 0 playing)"), 1u);
  EXPECT_EQ(logs->count("Playback state monitor: repaired 1 state invariant violations"), 1u);
}

TEST_F(PlaybackMonitor, PlayingSetFollowsThePluginReportOnlyWhenThereIsOne) {
  LogCapture logs({"kestrella_daemon::network::monitors"});
  with_apps([&](shared::AppRegistry& apps) {
    for (std::uint32_t pid : {10u, 11u}) {
      apps.settings[pid] = {};
      apps.currently_playing.insert(pid);
    }
  });
  // Housekeeping runs on the thirtieth tick, but without a report the playing set is left alone,
  // although neither pid has a tracker.
  for (int i = 0; i < 30; ++i) tick();
  with_apps([&](shared::AppRegistry& apps) { EXPECT_EQ(apps.currently_playing.size(), 2u); });

  runtime.block_on([](shared::SharedState s) -> asio::awaitable<bool> {
    auto output = co_await s.audio_output->lock();
    output->driver_diagnostics.emplace();
    // The second number of each pair is the pid. Against a playing set of 10 and 11, pid 10
    // matches, 11 is missing from the report, and 12 and 13 are unknown to the daemon.
    output->driver_diagnostics->active_clients = {{1000, 10}, {1001, 12}, {1002, 13}};
    co_return true;
  }(state));
  // Ticks 31 to 60, so the comparison comes round once more on the sixtieth.
  for (int i = 0; i < 30; ++i) tick();
  // Pid 11 is dropped, but 12 and 13 are not added: the report can shrink the set here, and
  // unknown pids are just logged.
  with_apps(
      [&](shared::AppRegistry& apps) { EXPECT_EQ(apps.currently_playing, (std::unordered_set<std::uint32_t>{10})); });
  EXPECT_EQ(logs->count("Playback state monitor: driver has 2 PIDs not tracked by daemon ([12, 13])"), 1u);
  EXPECT_EQ(logs->count("Playback state monitor: cleaning up 1 stale currently_playing entries ([11])"), 1u);
}

}  // namespace

// The application registry's operations on a state with a hand-driven clock.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "kestrella_daemon/state/shared/registry_ops.hpp"

namespace {

namespace shared = kestrella_daemon::state::shared;
using kestrella_core::AppSettings;
using namespace std::chrono_literals;

// Time stands still until a test calls advance, so thresholds are met exactly and without
// sleeping. The start of 1000 hours differs from a default-constructed time point, which is zero.
class ManualClock final : public shared::Clock {
 public:
  shared::Instant now() const override { return now_; }
  // The time is a plain member without a lock, so move it only while no operation is running on
  // another thread.
  void advance(std::chrono::steady_clock::duration by) { now_ += by; }

 private:
  shared::Instant now_ = std::chrono::steady_clock::time_point(1000h);
};

// Runs one registry operation to its end on an event loop of its own, so its effects are complete
// when the call returns. An exception thrown by the operation comes out of the final get.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(op), asio::use_future);
  // This has to come before get: no other thread drives the loop, so the future would never become
  // ready.
  io.run();
  return future.get();
}

class RegistryTest : public ::testing::Test {
 protected:
  // The state is given the same clock object the fixture keeps, so advancing it here is what the
  // registry operations see.
  RegistryTest() : state(shared::SharedState::create()) { state.clock = clock; }

  // Passes default settings as the starting point for a pid that has none yet; an empty optional
  // leaves that setting as it is.
  AppSettings update(std::uint32_t pid, std::optional<float> gain, std::optional<bool> mute, std::optional<bool> pinned,
                     std::optional<bool> ignored) {
    return run(shared::update_settings(state, pid, AppSettings{}, gain, mute, pinned, ignored));
  }
  void set_metadata(std::uint32_t pid, shared::AppMetadata metadata) {
    // Writes into the table directly, past the registry's operations. Nothing is in flight between
    // two calls of run, so the lock is free.
    auto apps = state.apps->try_lock();
    (*apps)->metadata[pid] = std::move(metadata);
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  shared::SharedState state;
};

TEST_F(RegistryTest, UpdateSettingsCreatesFromDefaultsAndIgnoredOverridesPinned) {
  struct Case {
    std::optional<bool> mute, pinned, ignored;
    AppSettings expected;
  };
  // The expected values are in the order gain, mute, added, pinned, ignored. The second case asks
  // for both pinned and ignored and gets only ignored.
  const std::vector<Case> cases{
      {true, std::nullopt, std::nullopt, {1.0f, true, false, false, false}},
      {std::nullopt, true, true, {1.0f, false, false, false, true}},
      {std::nullopt, true, std::nullopt, {1.0f, false, false, true, false}},
  };
  std::uint32_t pid = 100;
  for (const auto& c : cases) {
    // The pid is raised before use, so the cases run on 101, 102 and 103. It stays at 103, the
    // pinned one, and the checks after the loop depend on that case being last.
    EXPECT_EQ(update(++pid, std::nullopt, c.mute, c.pinned, c.ignored), c.expected) << pid;
  }
  // ignored = false leaves pinned alone; gain is stored as given.
  EXPECT_EQ(update(pid, 3.5f, std::nullopt, std::nullopt, false), (AppSettings{3.5f, false, false, true, false}));
  EXPECT_FALSE(run(shared::remove_app(state, 999)).has_value());
  // Removing hands back the settings as they last stood, and the lookup after it finds nothing.
  EXPECT_EQ(run(shared::remove_app(state, pid)), (AppSettings{3.5f, false, false, true, false}));
  EXPECT_FALSE(run(shared::get_settings(state, pid)).has_value());
}

TEST_F(RegistryTest, GatekeeperMarksOnlyWithANamedApplicationAndCompletesLater) {
  update(7, std::nullopt, true, std::nullopt, std::nullopt);
  EXPECT_EQ(run(shared::try_mark_added(state, 8)), shared::MarkAddedOutcome::NoSettings);
  shared::AppMetadata unnamed;
  // A bundle id alone is not enough to be marked as added; the application name is what is missing
  // here.
  unnamed.bundle_id = "com.example";
  set_metadata(7, unnamed);
  EXPECT_EQ(run(shared::try_mark_added(state, 7)), shared::MarkAddedOutcome::Deferred);
  // Asking again while still unnamed gives the same answer, so repeated attempts do no harm.
  EXPECT_EQ(run(shared::try_mark_added(state, 7)), shared::MarkAddedOutcome::Deferred);

  shared::AppMetadata named = unnamed;
  named.app_name = "Example";
  set_metadata(7, named);
  // The earlier deferred attempts left pid 7 waiting, and the name now completes it without
  // another try_mark_added.
  EXPECT_TRUE(run(shared::complete_pending_auto_add(state, 7, named)));
  EXPECT_TRUE(run(shared::get_settings(state, 7))->added);
  EXPECT_EQ(run(shared::try_mark_added(state, 7)), shared::MarkAddedOutcome::AlreadyAdded);
  // Once added there is nothing left to complete, so a repeated call reports false.
  EXPECT_FALSE(run(shared::complete_pending_auto_add(state, 7, named)));

  // Pinned with a name is force-marked even when it never waited.
  update(9, std::nullopt, std::nullopt, true, std::nullopt);
  set_metadata(9, named);
  EXPECT_TRUE(run(shared::complete_pending_auto_add(state, 9, named)));
}

TEST_F(RegistryTest, TrackerGoesPlayingIdleResumesAndHides) {
  const std::uint32_t pid = 11;
  run(shared::record_audio_activity(state, pid));
  // No time has passed since the first sound, so the tracker is not promoted yet; one second later
  // it is.
  EXPECT_EQ(run(shared::promote_active_trackers(state)), std::vector<std::uint32_t>{});
  EXPECT_EQ(run(shared::audio_state(state, pid)), shared::AudioState::Inactive);
  clock->advance(1s);
  EXPECT_EQ(run(shared::promote_active_trackers(state)), std::vector<std::uint32_t>{pid});
  EXPECT_TRUE(run(shared::is_playing(state, pid)));
  EXPECT_EQ(run(shared::audio_state(state, pid)), shared::AudioState::Idle);  // 1 s since the last audio

  // Audio 9 s after going idle resumes; 10 s would not.
  EXPECT_EQ(run(shared::mark_idle_trackers(state)), std::vector<std::uint32_t>{pid});
  // This sound comes at 9 s, counted from the first one at 0 s, and 8 s after the tracker was
  // marked idle at 1 s.
  clock->advance(8s);
  run(shared::record_audio_activity(state, pid));
  EXPECT_EQ(run(shared::audio_state(state, pid)), shared::AudioState::Playing);
  EXPECT_EQ(run(shared::take_resumed(state)), std::vector<std::uint32_t>{pid});

  clock->advance(1s);
  EXPECT_EQ(run(shared::mark_idle_trackers(state)), std::vector<std::uint32_t>{pid});
  // The last sound was at 9 s and this one is at 19 s. The gap of 10 s is too long to count as a
  // resume, and the empty result also shows that the earlier take emptied the list.
  clock->advance(9s);
  run(shared::record_audio_activity(state, pid));
  EXPECT_EQ(run(shared::take_resumed(state)), std::vector<std::uint32_t>{});

  // Now at 29 s, ten seconds after the last sound, the tracker expires as silent.
  clock->advance(10s);
  EXPECT_EQ(run(shared::expire_silent_trackers(state)), std::vector<std::uint32_t>{pid});
  EXPECT_FALSE(run(shared::is_playing(state, pid)));
  EXPECT_EQ(run(shared::remove_stale_trackers(state, 5s)), 1u);
  // The stale pass above already took the only tracker, so none is left for this one.
  EXPECT_EQ(run(shared::remove_dead_trackers(state)), 0u);
}

// Fault: with the audio server stopped no sound reached the daemon, so
// after ten seconds every application was hidden as silent and the panel
// said "No apps playing" while they played. The server's silence is not
// theirs: they stay (idle) until it answers, and an application that stays
// silent after that is hidden a silence threshold later.
TEST_F(RegistryTest, AStalledAudioServerHidesNoApplicationUntilItAnswers) {
  for (const std::uint32_t pid : {21u, 22u}) run(shared::record_audio_activity(state, pid));
  clock->advance(1s);
  ASSERT_EQ(run(shared::promote_active_trackers(state)).size(), 2u);

  state.audio_server->set_responding(false, 2000);
  // Thirty seconds is three times the silence after which an application is normally hidden, and
  // the check runs at each second on the way.
  for (int second = 0; second < 30; ++second) {
    clock->advance(1s);
    run(shared::mark_idle_trackers(state));
    ASSERT_EQ(run(shared::expire_silent_trackers(state)), std::vector<std::uint32_t>{}) << "at +" << second << " s";
  }
  EXPECT_TRUE(run(shared::is_playing(state, 21)));
  EXPECT_EQ(run(shared::audio_state(state, 21)), shared::AudioState::Idle);

  // It answers: one application plays again, the other stays silent.
  state.audio_server->set_responding(true, 0);
  clock->advance(1s);
  run(shared::record_audio_activity(state, 21));
  EXPECT_EQ(run(shared::take_resumed(state)), std::vector<std::uint32_t>{21});
  EXPECT_EQ(run(shared::audio_state(state, 21)), shared::AudioState::Playing);
  // The server answered at 31 s and it is now 39 s, so pid 22 has been silent for only 8 s of
  // answered time.
  clock->advance(7s);
  EXPECT_EQ(run(shared::expire_silent_trackers(state)), std::vector<std::uint32_t>{}) << "hidden before its threshold";
  // At 41 s pid 22 reaches 10 s since the answer and is hidden, while pid 21, last heard at 32 s,
  // is at 9 s and stays.
  clock->advance(2s);
  EXPECT_EQ(run(shared::expire_silent_trackers(state)), std::vector<std::uint32_t>{22});
  EXPECT_TRUE(run(shared::is_playing(state, 21)));
}

TEST_F(RegistryTest, ResetAudioStateKeepsSettingsAndClearsActivityAndMarkers) {
  update(5, 0.5f, std::nullopt, std::nullopt, std::nullopt);
  // Activity is put in first, since the checks for empty tables would also pass on a state nobody
  // had used.
  run(shared::mark_stream_started(state, 5));
  run(shared::record_audio_activity(state, 5));
  run(shared::try_mark_added(state, 5));
  state.system_sleeping->store(true);
  state.last_driver_message_ms->store(42);
  run(shared::reset_audio_state(state));
  // The guard is held to the end of the test, so don't add a run call below that needs the same
  // lock.
  auto apps = state.apps->try_lock();
  EXPECT_TRUE((*apps)->currently_playing.empty());
  EXPECT_TRUE((*apps)->activity.empty());
  EXPECT_TRUE((*apps)->pending_auto_add.empty());
  // The lookup with at throws if the entry is gone, so this checks that the settings survived as
  // well as their gain.
  EXPECT_EQ((*apps)->settings.at(5).gain, 0.5f);
  EXPECT_FALSE(state.system_sleeping->load());
  EXPECT_EQ(state.last_driver_message_ms->load(), 0u);
}

// A default-settings insert racing a user's change never undoes the change.
TEST_F(RegistryTest, InsertIfAbsentNeverOverwritesAConcurrentUpdate) {
  asio::io_context io;
  constexpr std::uint32_t PIDS = 300;
  // Both operations are only queued here. Whichever runs first for a pid, the gain must end at
  // 0.25: the update changes an inserted default, and a late insert must leave the update alone.
  for (std::uint32_t pid = 0; pid < PIDS; ++pid) {
    asio::co_spawn(io, shared::insert_settings_if_absent(state, pid, AppSettings{}), asio::detached);
    asio::co_spawn(io,
                   shared::update_settings(state, pid, AppSettings{}, 0.25f, std::nullopt, std::nullopt, std::nullopt),
                   asio::detached);
  }
  std::vector<std::thread> threads;
  // Four threads drive the one loop, so the two operations of a pid can overlap. Each run returns
  // when no work is left, and the joins therefore mean that all 600 operations have ended.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  auto apps = state.apps->try_lock();
  ASSERT_EQ((*apps)->settings.size(), PIDS);
  // A gain of 1.0, the default, would show that an insert had overwritten the update. The
  // operations were started detached, so their results are dropped and the table is the only
  // evidence.
  for (const auto& [pid, settings] : (*apps)->settings) EXPECT_EQ(settings.gain, 0.25f) << pid;
}

}  // namespace

// Metadata lookups with their time-out and retries, the silent-daemon
// filter, and the per-process registry entries.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_async/runtime.hpp"
#include "kestrella_daemon/network/metadata.hpp"
#include "kestrella_daemon/network/process_entries.hpp"
#include "kestrella_daemon/network/system_process.hpp"
#include "kestrella_daemon/state/shared/known_devices.hpp"
#include "persist/context.hpp"
#include "persist/support.hpp"

namespace {

using namespace std::chrono_literals;
using kestrella_core::AppSettings;
using macos_process_info::ProcessAppInfo;
using persist_test::LogCapture;
using persist_test::ScriptedLookup;
using persist_test::TestContext;
namespace metadata = kestrella_daemon::network::metadata;
namespace server = kestrella_daemon::network::server;
namespace system_process = kestrella_daemon::network::system_process;
namespace shared = kestrella_daemon::state::shared;
using shared::AppMetadata;

constexpr const char* kMetadata = "kestrella_daemon::network::metadata";
// A limit of 100ms per lookup, a first delay of 20ms that doubles with each retry (20, 40, 80),
// and 3 retries, so at most four lookups in all.
constexpr metadata::LookupTiming kFast{100ms, 20ms, 3};

ProcessAppInfo app(const char* name) {
  ProcessAppInfo info;
  info.app_name = name;
  info.bundle_id = std::string("io.example.") + name;
  info.bundle_path = std::string("/Applications/") + name + ".app";
  info.icon_path = "/icon.icns";
  info.executable_path = "/exe";
  return info;
}

class Metadata : public ::testing::Test {
 protected:
  // Blocks the test thread until the task has finished, so the expectations that follow see its
  // final effects.
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }
  // For use between calls to run, when no task is working on the registry: the lock is tried
  // without waiting, and the guard is gone once the reference is returned.
  shared::AppRegistry& apps() { return **state().apps->try_lock(); }
  shared::SharedState& state() { return ctx_.context.state; }

  // Members are built in this order and destroyed in reverse: the context goes before the runtime,
  // and the initializer of lookup_ needs ctx_ to exist already.
  kestrella_async::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  TestContext ctx_;
  // The same object is installed in the state and kept here, so a test can script answers and read
  // the call count while the code under test uses it.
  std::shared_ptr<ScriptedLookup> lookup_ = [this] {
    auto lookup = std::make_shared<ScriptedLookup>();
    ctx_.context.state.process_lookup = lookup;
    return lookup;
  }();
  LogCapture capture_{{kMetadata, "kestrella_daemon::network::server", "kestrella_daemon::network::system_process"}};
};

// The pending marks are reached by PID alone, without the fixture's context, so each PID begun
// here is also ended; a mark left behind would make a later lookup for that PID look like a
// duplicate.
TEST_F(Metadata, OneLookupInFlightPerPid) {
  EXPECT_TRUE(metadata::try_begin_lookup(4001));
  EXPECT_FALSE(metadata::try_begin_lookup(4001));
  EXPECT_TRUE(metadata::try_begin_lookup(4002));
  EXPECT_EQ(capture_->count("Metadata lookup already pending for PID 4001, skipping duplicate"), 1u);
  metadata::end_lookup(4001);
  metadata::end_lookup(4002);
  EXPECT_TRUE(metadata::try_begin_lookup(4001));
  metadata::end_lookup(4001);
}

TEST_F(Metadata, RetriesWhileNoNameIsKnown) {
  struct Case {
    const char* name;
    std::function<ProcessAppInfo(int call)> answer;
    std::function<bool()> alive;
    std::optional<std::string> expected_name;
    // Total lookups, the first attempt included: a name found on the second retry takes 3, and
    // giving up after three retries takes 4.
    int calls;
    std::vector<std::string> lines;  // each logged once
  };
  const std::vector<Case> cases{
      {"named at once", [](int) { return app("Foo"); }, [] { return true; }, "Foo", 1, {}},
      {"named on the second retry",
       [](int call) { return call == 3 ? app("Late") : ProcessAppInfo{}; },
       [] { return true; },
       "Late",
       3,
       {"Metadata lookup for PID 7 returned no app_name, retrying in 20ms (attempt 1/3)",
        "Metadata lookup for PID 7 returned no app_name, retrying in 40ms (attempt 2/3)",
        "Metadata lookup succeeded for PID 7 on retry 2"}},
      {"never named",
       [](int) { return ProcessAppInfo{}; },
       [] { return true; },
       std::nullopt,
       4,
       {"Metadata lookup for PID 7 returned no app_name, retrying in 80ms (attempt 3/3)",
        "Metadata lookup for PID 7 failed after 3 retries"}},
      // A process already gone is not looked up at all.
      {"process gone",
       [](int) { return ProcessAppInfo{}; },
       [] { return false; },
       std::nullopt,
       0,
       {"Metadata lookup for PID 7: process no longer exists, aborting retries"}},
      {"slow lookup times out",
       [](int call) {
         // Sleeps well past the 100ms limit, so the name TooLate arrives after the attempt was
         // given up and must not appear in the result.
         if (call == 1) std::this_thread::sleep_for(400ms);
         return call == 1 ? app("TooLate") : app("Second");
       },
       [] { return true; },
       "Second",
       2,
       {"Metadata lookup timed out for PID 7 after 100ms"}},
  };
  // Lookups still running: a timed-out one goes on in the background, and
  // the case it reads must outlive it.
  std::atomic<int> running{0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->clear();
    // The scripted answers depend on the call number and the lookup object is shared by the cases,
    // so counting has to start afresh for each one.
    lookup_->calls = 0;
    lookup_->answer = [&c, &running](std::uint32_t, int call) {
      // Raised on entry and lowered only once the answer is computed, so zero together with the
      // expected call count means no lookup is still reading the case.
      ++running;
      auto info = c.answer(call);
      --running;
      return info;
    };
    lookup_->alive = [&c](std::uint32_t) { return c.alive(); };
    const AppMetadata found = run(metadata::lookup_with_retry(state(), 7, kFast));
    EXPECT_EQ(found.app_name, c.expected_name);
    if (!c.expected_name) {
      // Without a name the whole record is empty, not partly filled.
      EXPECT_EQ(found, AppMetadata{});
    } else {
      EXPECT_EQ(found.bundle_id, "io.example." + *c.expected_name);
      EXPECT_EQ(found.is_system_process, false);
      // The lookup itself does not stamp the time; ensure_metadata_entry does that for registry
      // entries.
      EXPECT_FALSE(found.last_seen.has_value());
    }
    // The timed-out lookup finishes in the background.
    EXPECT_TRUE(persist_test::wait_for([&] { return lookup_->calls >= c.calls && running == 0; }));
    // Checked after the wait, which accepts more calls than expected; this catches a surplus one.
    // For the process already gone the count is 0, as liveness is asked before the first lookup.
    EXPECT_EQ(lookup_->calls, c.calls);
    for (const auto& line : c.lines) EXPECT_EQ(capture_->count(line), 1u) << line;
  }
}

// Holds one lookup thread until let_go is set. Both atomics are taken by reference and must
// outlive the blocked work.
asio::awaitable<void> occupy_a_lookup_thread(std::atomic<int>& busy, std::atomic<bool>& let_go) {
  (void)co_await kestrella_async::spawn_slow([&busy, &let_go] {
    ++busy;
    while (!let_go.load()) std::this_thread::sleep_for(10ms);
  });
}

// The limit is for a lookup that hangs, not for one waiting its turn: with
// every thread for lookups busy for longer than the limit (a burst of new
// players), a quick lookup queued behind them is not given up, and not
// looked up again.
TEST_F(Metadata, TheTimeLimitCountsFromTheLookupsStartNotItsWaitForAThread) {
  // The limit is 1s and the threads stay blocked for 1.5s. A limit counted from queueing would run
  // out about 500ms before the lookup could start.
  constexpr metadata::LookupTiming kPatient{1s, 20ms, 3};
  lookup_->answer = [](std::uint32_t, int) { return app("Queued"); };
  std::atomic<int> busy{0};
  std::atomic<bool> let_go{false};
  for (int i = 0; i < 4; ++i) runtime_.spawn(occupy_a_lookup_thread(busy, let_go), "busy");
  // All four must hold a thread at the same moment before the lookup is queued; otherwise it might
  // find a free thread and never have to wait.
  ASSERT_TRUE(persist_test::wait_for([&] { return busy == 4; }));
  // Needs a thread of its own, because the test thread is blocked in run until the queued lookup
  // has finished, and that lookup cannot start before the release.
  std::thread release([&] {
    // Longer than the limit: the queued lookup's wait alone would exceed it.
    std::this_thread::sleep_for(1500ms);
    let_go = true;
  });
  const AppMetadata found = run(metadata::lookup_with_retry(state(), 7, kPatient));
  release.join();
  EXPECT_EQ(found.app_name, "Queued");
  // A single call shows that the wait did not count as a failed attempt and led to no retry.
  EXPECT_EQ(lookup_->calls, 1);
  EXPECT_FALSE(capture_->has("Metadata lookup timed out for PID 7"));
}

TEST_F(Metadata, MergeKeepsWhatTheNewerRecordLacks) {
  // The newer record below sets only the bundle identifier and the system flag. A value that is
  // present wins, even false over true, while the absent name, path and time leave the stored ones
  // alone. The last flag ends up false, as in the newer record.
  AppMetadata stored{"Name", "old.bundle", "/Old.app", true, 55, true};
  AppMetadata newer;
  newer.bundle_id = "new.bundle";
  newer.is_system_process = false;
  metadata::merge_metadata(stored, newer);
  EXPECT_EQ(stored, (AppMetadata{"Name", "new.bundle", "/Old.app", false, 55, false}));
}

TEST_F(Metadata, RefreshStoresAnnouncesAndEndsTheLookup) {
  lookup_->answer = [](std::uint32_t, int) { return app("Player"); };
  apps().settings[11] = AppSettings{};
  apps().activity[11].shown_as_playing = true;
  // The caller marks the lookup as begun and refresh_metadata releases the mark, which the second
  // try_begin_lookup for the same PID proves.
  ASSERT_TRUE(metadata::try_begin_lookup(11));
  run(metadata::refresh_metadata(ctx_.context, 11, true, kFast));
  EXPECT_EQ(apps().metadata.at(11).app_name, "Player");
  // The metadata must reach clients before the start of audio. Reading the pushes also empties the
  // list, so the later check for PID 12 sees only what came after this one.
  EXPECT_EQ(
      ctx_.client_pushes(),
      (std::vector<std::string>{
          R"({"notification":"metadata_updated","pid":11,"metadata":{"app_name":"Player","bundle_id":"io.example.Player","bundle_path":"/Applications/Player.app","is_system_process":false}})",
          R"({"notification":"audio_started","pid":11})"}));
  EXPECT_TRUE(metadata::try_begin_lookup(11));
  metadata::end_lookup(11);

  // Settings removed while the lookup ran: nothing is stored or announced.
  ASSERT_TRUE(metadata::try_begin_lookup(12));
  // PID 12 never had settings, which looks the same to the refresh as settings removed midway. The
  // mark has to be released on this path too, or the PID could not be looked up again.
  run(metadata::refresh_metadata(ctx_.context, 12, true, kFast));
  EXPECT_FALSE(apps().metadata.contains(12));
  EXPECT_TRUE(ctx_.client_pushes().empty());
  EXPECT_EQ(capture_->count("Skipping metadata refresh notification for PID 12 - settings were removed"), 1u);
  EXPECT_TRUE(metadata::try_begin_lookup(12));
  metadata::end_lookup(12);
}

TEST_F(Metadata, SilentDaemonsByPathSuffixAndTheBoundedCache) {
  struct Case {
    std::optional<std::string> path;
    bool silent;
  };
  // Only the end of the path counts, so /opt/xrapportd matches as well. A process whose path is
  // unknown is not treated as silent.
  const std::vector<Case> cases{{"/usr/libexec/rapportd", true},
                                {"/opt/xrapportd", true},
                                {"/Users/me/bin/kestrella-daemon", true},
                                {"/Applications/Foo.app/Contents/MacOS/Foo", false},
                                {std::nullopt, false}};
  for (const auto& c : cases) {
    lookup_->answer = [&c](std::uint32_t, int) {
      ProcessAppInfo info;
      info.executable_path = c.path;
      return info;
    };
    // All five cases use PID 9 with different answers, so this check must not remember a result by
    // PID, unlike is_system_process below.
    EXPECT_EQ(system_process::is_known_silent_daemon(*lookup_, 9), c.silent) << c.path.value_or("none");
  }
  EXPECT_EQ(capture_->count("PID 9 filtered: known silent daemon (rapportd)"), 1u);

  // The cache is not part of the fixture and may hold entries from earlier tests; the sizes
  // checked below need it to start empty.
  system_process::clear_system_process_cache();
  // Only PID 1 is a system process, so the repeated query for it can tell a remembered true from
  // the false given for other PIDs.
  lookup_->answer = [](std::uint32_t pid, int) {
    ProcessAppInfo info;
    info.executable_path = pid == 1 ? "/usr/libexec/airportd" : "/bin/other";
    return info;
  };
  auto fill = [&]() -> asio::awaitable<void> {
    for (std::uint32_t pid = 1; pid <= 1000; ++pid) {
      const bool silent = co_await system_process::is_system_process(state(), pid);
      EXPECT_EQ(silent, pid == 1);
    }
  };
  run(fill());
  EXPECT_EQ(system_process::system_process_cache_size(), 1000u);
  const int calls = lookup_->calls;
  EXPECT_TRUE(run(system_process::is_system_process(state(), 1)));  // cached: no new lookup
  EXPECT_EQ(lookup_->calls, calls);
  EXPECT_FALSE(run(system_process::is_system_process(state(), 5000)));
  // The cache held 1000 entries when a new PID arrived: 500 were dropped and the new one added,
  // 1000 - 500 + 1 = 501. Which ones go is not checked.
  EXPECT_EQ(system_process::system_process_cache_size(), 501u);
  system_process::clear_system_process_cache();
}

TEST_F(Metadata, SettingsCreatedOnceAndToldToWhomItConcerns) {
  // The last argument decides whether the driver is told. With false only the clients hear of the
  // new settings.
  const AppSettings first = run(server::get_or_create_settings(ctx_.context, 21, false));
  EXPECT_EQ(first, AppSettings{});
  EXPECT_EQ(apps().settings.at(21), AppSettings{});
  EXPECT_EQ(
      ctx_.client_pushes(),
      std::vector<std::string>{
          R"({"notification":"settings_updated","pid":21,"settings":{"gain":1.0,"mute":false,"added":false,"pinned":false,"ignored":false}})"});
  EXPECT_TRUE(ctx_.driver_pushes().empty());
  EXPECT_EQ(capture_->count("Creating default settings for PID 21"), 1u);

  // A value other than the default shows that later calls return the stored settings instead of
  // creating them again.
  apps().settings.at(21).gain = 0.5f;
  EXPECT_EQ(run(server::get_or_create_settings(ctx_.context, 21, false)).gain, 0.5f);
  EXPECT_TRUE(ctx_.client_pushes().empty());
  EXPECT_TRUE(ctx_.driver_pushes().empty());

  EXPECT_EQ(run(server::get_or_create_settings(ctx_.context, 21, true)).gain, 0.5f);
  EXPECT_TRUE(ctx_.client_pushes().empty());
  // With true the driver is told even though the settings already existed, while clients, for whom
  // nothing changed, get no push.
  EXPECT_EQ(ctx_.driver_pushes().size(), 1u);
  EXPECT_EQ(capture_->count("Creating default settings for PID 21"), 1u);
  // Covers all three calls above: neither creating nor fetching settings asks for a save.
  EXPECT_EQ(ctx_.save_requests(), 0u);
}

TEST_F(Metadata, MetadataEntriesStampedMergedAndSaved) {
  const auto before = shared::unix_time_secs();
  const AppMetadata created = run(server::ensure_metadata_entry(ctx_.context, 31));
  // A missing stamp becomes -1, which is below any current time, so the check fails instead of
  // reading an empty optional.
  EXPECT_GE(created.last_seen.value_or(-1), before);
  // A new entry carries nothing but its time stamp. It is saved but not announced, whereas the
  // named entry below is both.
  EXPECT_EQ(created, (AppMetadata{std::nullopt, std::nullopt, std::nullopt, std::nullopt, created.last_seen, false}));
  EXPECT_TRUE(ctx_.client_pushes().empty());
  EXPECT_EQ(ctx_.save_requests(), 1u);

  // The old stamp of 1 lies far below the time taken at the start, so the refresh is plain to see.
  apps().metadata[32] = AppMetadata{"Named", "b", "/B.app", std::nullopt, 1, false};
  const AppMetadata refreshed = run(server::ensure_metadata_entry(ctx_.context, 32));
  EXPECT_GE(refreshed.last_seen.value_or(-1), before);
  EXPECT_EQ(ctx_.client_pushes().size(), 1u);
  EXPECT_EQ(ctx_.save_requests(), 1u);

  // A lookup that found only a bundle identifier keeps the rest.
  apps().settings[32] = AppSettings{};
  apps().metadata[32].pending_refresh = true;
  AppMetadata found;
  found.bundle_id = "b2";
  const auto stored = run(server::store_metadata(ctx_.context, 32, found));
  ASSERT_TRUE(stored.has_value());
  // The name, path and refreshed time come from the stored entry, the identifier from the lookup.
  // The pending flag set above is cleared by storing.
  EXPECT_EQ(*stored, (AppMetadata{"Named", "b2", "/B.app", std::nullopt, refreshed.last_seen, false}));
  EXPECT_EQ(apps().metadata.at(32), *stored);
  EXPECT_EQ(ctx_.client_pushes().size(), 1u);
  EXPECT_EQ(ctx_.save_requests(), 1u);

  // Without settings nothing is stored, announced or saved.
  EXPECT_EQ(run(server::store_metadata(ctx_.context, 33, found)), std::nullopt);
  EXPECT_FALSE(apps().metadata.contains(33));
  EXPECT_TRUE(ctx_.client_pushes().empty());
  EXPECT_EQ(ctx_.save_requests(), 0u);
}

TEST_F(Metadata, AutoAddOutcomes) {
  using shared::MarkAddedOutcome;
  // Neither outcome may create settings for a PID that has none.
  run(server::apply_auto_add(ctx_.context, 41, MarkAddedOutcome::AlreadyAdded));
  run(server::apply_auto_add(ctx_.context, 41, MarkAddedOutcome::NoSettings));
  EXPECT_FALSE(apps().settings.contains(41));

  // Deferred makes sure that default settings exist. Repeating it keeps the changed gain, so it
  // creates but never resets, and it neither announces nor saves.
  run(server::apply_auto_add(ctx_.context, 41, MarkAddedOutcome::Deferred));
  EXPECT_EQ(apps().settings.at(41), AppSettings{});
  apps().settings.at(41).gain = 0.3f;
  run(server::apply_auto_add(ctx_.context, 41, MarkAddedOutcome::Deferred));
  EXPECT_EQ(apps().settings.at(41).gain, 0.3f);
  EXPECT_TRUE(ctx_.client_pushes().empty());
  EXPECT_EQ(ctx_.save_requests(), 0u);

  // Marked is the one outcome here that asks for a save and tells the clients; the driver hears
  // nothing.
  run(server::apply_auto_add(ctx_.context, 41, MarkAddedOutcome::Marked));
  EXPECT_EQ(ctx_.save_requests(), 1u);
  EXPECT_EQ(ctx_.client_pushes().size(), 1u);
  EXPECT_TRUE(ctx_.driver_pushes().empty());
  EXPECT_EQ(capture_->count("Auto-saved app PID 41 to Previously Played"), 1u);
}

}  // namespace

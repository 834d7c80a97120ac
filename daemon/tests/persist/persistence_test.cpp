// Saving, loading and removing the state file, and the debounced saves.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_async/broadcast.hpp"
#include "kestrella_async/runtime.hpp"
#include "kestrella_async/time.hpp"
#include "kestrella_daemon/state/debounce.hpp"
#include "kestrella_daemon/state/persistence.hpp"
#include "kestrella_daemon/state/shared.hpp"
#include "kestrella_daemon/state/shared/serialization.hpp"
#include "persist/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kestrella_daemon::state;
using persist_test::LogCapture;
using persist_test::read_file;
using persist_test::TempHome;
using persist_test::wait_for;
using persist_test::write_file;

// Runs saving, loading and removing of the state file in a temporary home, then the worker that
// turns save requests into delayed saves. The Persistence fixture drives each coroutine to its end
// on its own runtime, and Debounce adds a request sender and a shutdown broadcast to it. Results
// are read from two sides, the file on disk and the captured log lines, so the wording of those
// lines is part of what the tests hold fixed. The two strings here are the log targets the
// captures listen to.
constexpr const char* kPersistence = "kestrella_daemon::state::persistence";
constexpr const char* kDebounce = "kestrella_daemon::state::debounce";

class Persistence : public ::testing::Test {
 protected:
  std::expected<void, kestrella_daemon::Error> save(shared::SharedState state) {
    return runtime_.block_on(persistence::save_state(std::move(state)));
  }
  shared::SharedState load() { return runtime_.block_on(persistence::load_state()); }

  // Everything in the state file's folder but the state file and its kept
  // copy.
  std::vector<std::string> strays() const {
    // A folder that was never created counts as having no strays; iterating a missing directory
    // would throw.
    std::vector<std::string> out;
    if (!fs::exists(home_.folder())) return out;
    for (const auto& entry : fs::directory_iterator(home_.folder())) {
      if (entry.path() != home_.file() && entry.path().filename() != "daemon_state.json.last-good") {
        out.push_back(entry.path().filename().string());
      }
    }
    return out;
  }

  // Builds a state with one application, pid 42, that the writer will keep. It needs both the
  // added flag and a name: with either one missing, the entry would not reach the file.
  static shared::SharedState state_with_gain(float gain) {
    auto state = shared::SharedState::create();
    // Nobody else can hold the lock of a state just created, so the result is dereferenced
    // unchecked. The guard goes when the function returns, before the caller can use the state.
    auto apps = state.apps->try_lock();
    kestrella_core::AppSettings settings;
    settings.gain = gain;
    settings.added = true;
    (*apps)->settings[42] = settings;
    shared::AppMetadata meta;
    meta.app_name = "Foo";
    (*apps)->metadata[42] = meta;
    return state;
  }

  // Both guards are temporaries that last until the end of the full expression, so both locks are
  // held while the writer runs. Call it only when no save is still using the state, since a failed
  // try_lock is not handled.
  static std::string text_of(shared::SharedState state) {
    return shared::serialization::write_snapshot_json(**state.apps->try_lock(), **state.device_config->try_lock());
  }

  // Declared before the runtime, so it is destroyed after it: the worker threads are gone before
  // the temporary home is.
  TempHome home_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  kestrella_async::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(Persistence, PathFollowsHomeThenTheUserDatabase) {
  EXPECT_EQ(persistence::state_file_path(), home_.file());
  ::setenv("HOME", "", 1);
  const struct passwd* entry = ::getpwuid(::getuid());
  // The expected path depends on the machine. A usable home in the user database gives the usual
  // Library folder below it; otherwise the path is directly under /tmp, without the Library part.
  if (entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir != '\0') {
    EXPECT_EQ(persistence::state_file_path(),
              fs::path(entry->pw_dir) / "Library/Application Support/Kestrella/daemon_state.json");
  } else {
    EXPECT_EQ(persistence::state_file_path(), fs::path("/tmp/Kestrella/daemon_state.json"));
  }
}

TEST_F(Persistence, SaveCreatesTheFolderOnceAndLoadRestores) {
  LogCapture capture({kPersistence});
  const auto state = state_with_gain(0.25f);
  ASSERT_TRUE(save(state).has_value());
  ASSERT_TRUE(save(state).has_value());
  // The second save finds the folder in place, so creation is logged once and writing twice.
  EXPECT_EQ(capture->count("Created directory: " + home_.folder().string()), 1u);
  EXPECT_EQ(capture->count("State written to " + home_.file().string()), 2u);
  EXPECT_EQ(read_file(home_.file()), text_of(state));
  EXPECT_TRUE(strays().empty());
  struct stat info {};
  ASSERT_EQ(::stat(home_.file().c_str(), &info), 0);
  // The mask 077 picks the bits of group and others: a mode of 0600 gives 0, while 0644 would give
  // 044 and fail.
  EXPECT_EQ(info.st_mode & 077, 0u);

  auto loaded = load();
  EXPECT_EQ((*loaded.apps->try_lock())->settings.at(42).gain, 0.25f);
  EXPECT_EQ(capture->count("Loaded state from " + home_.file().string()), 1u);
}

TEST_F(Persistence, UnreadableOrUndecodableFilesGiveDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool warned;
  };
  // Only a missing file is a normal start. An empty one counts as broken, just like cut-off JSON.
  const std::vector<Case> cases{{"missing", std::nullopt, false}, {"empty", "", true}, {"corrupt", "{\"sett", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends with a successful save, so the folder is emptied first. The missing case and
    // the last warning both need neither a state file nor a last-good copy to be there.
    fs::remove_all(home_.folder());
    if (c.content) write_file(home_.file(), *c.content);
    LogCapture capture({kPersistence});
    auto state = load();
    EXPECT_TRUE((*state.apps->try_lock())->settings.empty());
    const auto warnings = capture->lines(spdlog::level::warn);
    // A file that cannot be used is also kept aside, unchanged, and the
    // reset is said.
    ASSERT_EQ(warnings.size(), c.warned ? 3u : 0u);
    if (c.warned) {
      EXPECT_TRUE(warnings[0].starts_with("Failed to deserialize state file (" + home_.file().string() + "): "))
          << warnings[0];
      EXPECT_TRUE(warnings[1].starts_with("Unreadable state file kept as " + home_.file().string() + ".corrupt-"))
          << warnings[1];
      EXPECT_EQ(warnings[2], "No settings could be kept from " + home_.file().string() + " or " +
                                 persistence::last_good_file_path().string() + "; the settings were reset");
      // Keeping the file aside means moving it: after the load its old path is free.
      EXPECT_FALSE(fs::exists(home_.file()));
    }
    // The next save replaces whatever was there with a valid file.
    ASSERT_TRUE(save(state).has_value());
    EXPECT_TRUE(shared::SharedState::from_snapshot_json(read_file(home_.file())).has_value());
  }
}

TEST_F(Persistence, FailedSaveLeavesThePreviousFileAndNoTemporary) {
  ASSERT_TRUE(save(state_with_gain(0.5f)).has_value());
  const std::string before = read_file(home_.file());

  // Root is not bound by permission bits, so the denied save can only be provoked as another user.
  if (::geteuid() != 0) {
    // Without write permission on the folder no file can be created or renamed in it, though the
    // existing one stays readable for the comparison below.
    fs::permissions(home_.folder(), fs::perms::owner_read | fs::perms::owner_exec);
    auto denied = save(state_with_gain(1.5f));
    // Restored before the assertions, because a failing ASSERT leaves the test at once and the
    // folder would stay locked for the cleanup.
    fs::permissions(home_.folder(), fs::perms::owner_all);
    ASSERT_FALSE(denied.has_value());
    EXPECT_NE(denied.error().message.find("(os error 13)"), std::string::npos) << denied.error().message;
    EXPECT_EQ(read_file(home_.file()), before);
  }

  // A folder in the file's place makes the rename fail.
  fs::remove(home_.file());
  fs::create_directories(home_.file() / "occupied");
  auto blocked = save(state_with_gain(1.5f));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(fs::is_directory(home_.file()));
  // The temporary file had already been written when the rename failed, so an empty list shows
  // that the save removed it.
  EXPECT_TRUE(strays().empty());
}

TEST_F(Persistence, OverlappingSavesEachWriteAWholeFile) {
  auto state = state_with_gain(1.0f);
  // The coroutine reaches its captures through the closure object, so the lambda is a named
  // variable that outlives block_on.
  auto run = [&]() -> asio::awaitable<void> {
    std::vector<kestrella_async::JoinHandle<std::expected<void, kestrella_daemon::Error>>> saves;
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 16; ++i) {
      {
        // The inner scope releases the lock before the save is spawned, as the save has to read
        // the same registry. The gain runs from 0.0 to 1.5 in steps of 0.1.
        auto apps = co_await state.apps->lock();
        apps->settings[42].gain = static_cast<float>(i) / 10.0f;
      }
      saves.push_back(kestrella_async::spawn(executor, persistence::save_state(state)));
    }
    for (auto& s : saves) {
      auto result = co_await s.join();
      // Two layers are checked: the outer result says whether the task ran to its end, the inner
      // one whether the save succeeded.
      EXPECT_TRUE(result.has_value() && result->has_value());
    }
  };
  runtime_.block_on(run());
  // Every save finished after the last change, so the file holds it.
  EXPECT_EQ(read_file(home_.file()), text_of(state));
  EXPECT_TRUE(strays().empty());
}

TEST_F(Persistence, RemovingTheStateFile) {
  LogCapture capture({kPersistence});
  // Removing a file that is not there is a success and logs nothing at debug level.
  EXPECT_TRUE(runtime_.block_on(persistence::remove_state_file()).has_value());
  EXPECT_TRUE(capture->lines(spdlog::level::debug).empty());

  // This text would not load, as it has no settings; removal does not depend on the content.
  write_file(home_.file(), "{}");
  EXPECT_TRUE(runtime_.block_on(persistence::remove_state_file()).has_value());
  EXPECT_FALSE(fs::exists(home_.file()));
  EXPECT_EQ(capture->count("State file " + home_.file().string() + " removed"), 1u);
}

// The worker with a shorter quiet period than the daemon's, so the test
// stays quick; the daemon's own period is checked at process level.
class Debounce : public Persistence {
 protected:
  static constexpr auto kQuiet = 300ms;

  // Has to run before request(), which dereferences tx_. The worker is subscribed to the shutdown
  // broadcast here, so a signal sent afterwards reaches it.
  void start(shared::SharedState state, std::chrono::steady_clock::duration quiet = kQuiet) {
    state_ = state;
    tx_.emplace(debounce::spawn_debounce_worker(runtime_.executor(), std::move(state), shutdown_.subscribe(), quiet));
  }
  // try_send does not wait: it fails on a full or closed queue. The ASSERT ends only this helper,
  // not the calling test.
  void request() { ASSERT_TRUE(tx_->try_send(debounce::SaveRequest{}).has_value()); }
  // Counts saves made after a quiet period; a save made at shutdown logs a different line and is
  // not included.
  std::size_t saves() { return capture_->count("Debounced state saved"); }

  kestrella_async::BroadcastChannel<kestrella_daemon::ShutdownSignal>::Sender shutdown_ =
      kestrella_async::BroadcastChannel<kestrella_daemon::ShutdownSignal>::create(1);
  // Optional, so that a test can drop the sender while the worker is still running.
  std::optional<debounce::SaveRequestSender> tx_;
  std::optional<shared::SharedState> state_;
  LogCapture capture_{{kDebounce}};
};

TEST_F(Debounce, ABurstGivesOneSaveAQuietPeriodAfterItsLastRequest) {
  static_assert(debounce::DEBOUNCE_DELAY == 750ms);
  static_assert(debounce::SAVE_CHANNEL_CAPACITY == 64);
  // The requests come a hundredth of the quiet period apart, so that even
  // a machine that stretches each pause many times over keeps them inside
  // one quiet period.
  constexpr auto kBurstQuiet = std::chrono::steady_clock::duration(1s);
  start(state_with_gain(0.5f), kBurstQuiet);
  std::chrono::steady_clock::time_point last;
  for (int i = 0; i < 6; ++i) {
    request();
    last = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(wait_for([&] { return fs::exists(home_.file()); }));
  // The first and last requests are about 50 ms apart. A delay counted from the first would write
  // about 950 ms after the last and fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - last, kBurstQuiet);
  // No second save follows without a new request.
  std::this_thread::sleep_for(2 * kBurstQuiet);
  EXPECT_EQ(saves(), 1u);

  request();
  ASSERT_TRUE(wait_for([&] { return saves() == 2; }));
}

TEST_F(Debounce, ShutdownSavesOnlyWhatIsPending) {
  start(state_with_gain(0.5f));
  (void)shutdown_.send({});
  // Waiting for the stop line first gives the two absence checks below their meaning: by then the
  // worker can write nothing more.
  ASSERT_TRUE(wait_for([&] { return capture_->count("Debounce worker stopped") == 1; }));
  EXPECT_EQ(capture_->count("Saving pending state before shutdown"), 0u);
  EXPECT_FALSE(fs::exists(home_.file()));
  // The worker is gone: requests fail.
  EXPECT_TRUE(wait_for([&] { return tx_->is_closed(); }));
}

TEST_F(Debounce, ShutdownRightAfterARequestSavesAtOnce) {
  // A quiet period no loaded machine reaches before the stop, so that only
  // the stop can write the file.
  constexpr auto kLongQuiet = std::chrono::steady_clock::duration(10min);
  start(state_with_gain(0.5f), kLongQuiet);
  request();
  // Fill the queue; room in it again means the worker took a request, so a
  // save is pending.
  while (tx_->try_send(debounce::SaveRequest{}).has_value()) {
  }
  ASSERT_TRUE(wait_for([&] { return tx_->try_send(debounce::SaveRequest{}).has_value(); }));
  const auto sent = std::chrono::steady_clock::now();
  (void)shutdown_.send({});
  ASSERT_TRUE(wait_for([&] { return capture_->count("Debounce worker stopped") == 1; }));
  EXPECT_EQ(capture_->count("Debounce worker received shutdown signal"), 1u);
  // Many requests were queued, yet the stop writes them as one save.
  EXPECT_EQ(capture_->count("Saving pending state before shutdown"), 1u);
  EXPECT_TRUE(fs::exists(home_.file()));
  EXPECT_EQ(saves(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, kLongQuiet);
}

TEST_F(Debounce, APendingSaveIsWrittenAfterEverySenderIsGone) {
  start(state_with_gain(0.5f));
  request();
  // Drops the only sender while a save is pending; the worker still has to wait out the quiet
  // period and write.
  tx_.reset();
  ASSERT_TRUE(wait_for([&] { return saves() == 1; }));
  (void)shutdown_.send({});
  ASSERT_TRUE(wait_for([&] { return capture_->count("Debounce worker stopped") == 1; }));
}

}  // namespace

/*
 * Runs the watcher on real folders below the temp directory and checks when its callback fires,
 * when it stays quiet and how a watch ends. The fixture builds a small bundle for each test, and
 * start() attaches a watch whose callback records the worker's thread name and a call count. The
 * tests then change the file system and poll, because reports arrive on the watcher's own thread.
 * An expected callback is awaited with a deadline; an absent one is judged after a completed check
 * or a short sleep. The plain tests at the end cover error kinds, folder choice and thread names.
 */
#include "macos_utils/vnode_watcher.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace vw = macos_utils::vnode_watcher;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The predicate is tested before the clock, so a condition that already holds succeeds even with a
// zero limit.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class BundleWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vnode-watcher-XXXXXX").string();
    // mkdtemp() replaces the X's in place, so `pattern` holds the real folder name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    apps_ = root_ / "Applications";
    bundle_ = apps_ / "Kestrella.app";
    fs::create_directories(bundle_ / "Contents");
    std::ofstream(bundle_ / "Contents" / "Info.plist") << "<plist/>";
  }
  void TearDown() override {
    // Must come before the folder is removed, or a live watch would report that removal. The
    // callback also captures this fixture, and cancel() returns only once the worker has finished
    // with it; it returns at once if no watch was started.
    handle_.cancel();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void start() {
    auto handle = vw::watch_app_removal(bundle_.string(), "io.kestrella.daemon.app-watcher", [this] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard lock(mutex_);
        thread_name_ = name;
      }
      // Raised after the name is stored, so a test that has seen the count reach 1 can rely on
      // thread_name_ being set.
      calls_.fetch_add(1);
    });
    ASSERT_TRUE(handle.has_value()) << handle.error().message();
    handle_ = *handle;
  }

  // Makes a change in the folder and waits until the watcher has looked at it.
  void change_and_wait(const std::function<void()>& change) {
    // Read before the change; read afterwards, the count might already include the check being
    // waited for. A watch that ends also stops the wait, since it counts no further checks.
    const auto before = handle_.checks();
    change();
    ASSERT_TRUE(wait_until([&] { return handle_.checks() > before || !handle_.active(); }));
  }

  fs::path root_, apps_, bundle_;
  vw::WatchHandle handle_;
  std::atomic<int> calls_{0};
  std::mutex mutex_;
  std::string thread_name_;
};

TEST_F(BundleWatcherTest, DeletingTheBundleFiresOnceOnTheNamedWorkerThread) {
  start();
  // The folder watch is not recursive: deleting Contents inside the bundle queues nothing, and
  // only the removal of the bundle itself wakes the worker.
  fs::remove_all(bundle_);
  ASSERT_TRUE(wait_until([&] { return calls_.load() == 1; }));
  ASSERT_TRUE(wait_until([&] { return !handle_.active(); }));
  {
    std::lock_guard lock(mutex_);
    // The label's part after its last dot, which fits the kernel's 15-character limit whole.
    EXPECT_EQ(thread_name_, "app-watcher");
  }
  // The watch is over: a new bundle and its deletion report nothing more.
  fs::create_directories(bundle_);
  fs::remove_all(bundle_);
  std::ofstream(apps_ / "other") << "x";
  std::this_thread::sleep_for(50ms);  // nothing is watching; give a wrong report a chance to show
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(BundleWatcherTest, RenamingTheBundleAwayCountsAsDeletion) {
  // A rename in place queues a moved-from and a moved-to event, a move elsewhere only the first.
  // Both count as removal because the worker looks up the original path, not the event's name.
  for (const bool same_folder : {true, false}) {
    SCOPED_TRACE(same_folder ? "renamed in place" : "moved to another folder");
    fs::create_directories(bundle_);
    // Reset before the new watch starts, or the first round's call would satisfy the second
    // round's wait.
    calls_ = 0;
    start();
    const fs::path target = same_folder ? apps_ / "Kestrella-old.app" : root_ / "Trash-Kestrella.app";
    fs::rename(bundle_, target);
    ASSERT_TRUE(wait_until([&] { return calls_.load() == 1; }));
    ASSERT_TRUE(wait_until([&] { return !handle_.active(); }));
    EXPECT_EQ(calls_.load(), 1);
    fs::remove_all(target);
  }
}

TEST_F(BundleWatcherTest, UnrelatedChangesInTheFolderAreCheckedButNotReported) {
  start();
  change_and_wait([&] { std::ofstream(apps_ / "Other.app") << "x"; });
  change_and_wait([&] { fs::rename(apps_ / "Other.app", apps_ / "Renamed.app"); });
  change_and_wait([&] { fs::remove(apps_ / "Renamed.app"); });
  // A lower bound: each wait needs a higher count than before its change, so three waits give at
  // least 3, and the two events of a rename may be checked separately.
  EXPECT_GE(handle_.checks(), 3u);
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_TRUE(handle_.active());
  // Shows that the watch still works after the ignored changes.
  fs::remove_all(bundle_);
  ASSERT_TRUE(wait_until([&] { return calls_.load() == 1; }));
}

// A check that fails for another reason than "no such file" must not be
// taken for a deletion: its callback tears down the virtual device and makes
// the daemon uninstall itself. A link loop makes stat() fail with ELOOP even
// as root (where a permission error cannot be produced).
TEST_F(BundleWatcherTest, AFailedCheckOtherThanNoSuchFileIsNotARemoval) {
  // Done before start(), so that swapping the real bundle for the link is not itself reported.
  fs::remove_all(bundle_);
  fs::create_symlink(bundle_.filename(), bundle_);  // Kestrella.app -> Kestrella.app
  start();
  change_and_wait([&] { std::ofstream(apps_ / "trigger") << "x"; });
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_TRUE(handle_.active());
  // Removes the link itself, so the next lookup fails with ENOENT and now counts as a removal.
  fs::remove(bundle_);
  ASSERT_TRUE(wait_until([&] { return calls_.load() == 1; }));
}

TEST_F(BundleWatcherTest, CancelEndsTheWatchWithoutACallback) {
  start();
  handle_.cancel();
  // No polling is needed: the worker clears the active flag before it signals that it has
  // finished, and cancel() waits for that signal.
  EXPECT_FALSE(handle_.active());
  fs::remove_all(bundle_);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls_.load(), 0);
  handle_.cancel();  // again: harmless
}

TEST_F(BundleWatcherTest, DeletingTheWholeFolderReportsTheBundleGone) {
  start();
  // The bundle goes before its folder, and the worker may find both removals in one batch. It
  // checks the bundle before it acts on the lost folder watch, so the callback still runs.
  fs::remove_all(apps_);
  ASSERT_TRUE(wait_until([&] { return calls_.load() == 1; }));
}

TEST_F(BundleWatcherTest, CallbackMayCancelItsOwnWatch) {
  std::mutex handle_mutex;  // the file system gives no ordering the sanitizer can see
  vw::WatchHandle own;
  std::atomic<bool> done{false};
  auto started = vw::watch_app_removal(bundle_.string(), "io.kestrella.driver.app-watcher", [&] {
    std::lock_guard lock(handle_mutex);
    // On the worker thread cancel() returns without waiting; otherwise the worker would wait for
    // its own end.
    own.cancel();
    done = true;
  });
  ASSERT_TRUE(started.has_value());
  {
    std::lock_guard lock(handle_mutex);
    own = *started;
  }
  fs::remove_all(bundle_);
  ASSERT_TRUE(wait_until([&] { return done.load(); }));
  ASSERT_TRUE(wait_until([&] { return !started->active(); }));
  // The active flag drops before the callback runs, so this call is what waits for the worker to
  // end while the captured locals still exist.
  started->cancel();
}

TEST(BundleWatcher, MissingParentFolderFailsToOpen) {
  // Adding the folder watch fails before a worker is started, so the callback cannot run.
  const auto result = vw::watch_app_removal("/nonexistent-kestrella-folder/Kestrella.app", "io.kestrella.test", [] {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), vw::VnodeWatchError::Kind::OpenFailed);
  EXPECT_EQ(result.error().message(), "failed to open watch directory");
}

TEST(BundleWatcher, ErrorTexts) {
  EXPECT_EQ(vw::VnodeWatchError(vw::VnodeWatchError::Kind::QueueCreateFailed).message(),
            "failed to create dispatch queue");
  EXPECT_EQ(vw::VnodeWatchError(vw::VnodeWatchError::Kind::SourceCreateFailed).message(),
            "failed to create dispatch source");
}

TEST(BundleWatcher, PathWithoutParentWatchesTheMappedApplicationsFolder) {
  const char* old = std::getenv("PLATFORM_ROOT");
  // Copied because setenv() may invalidate the pointer from getenv(); `old` is later only tested
  // for null.
  const std::string saved = old ? old : "";
  ::setenv("PLATFORM_ROOT", "/tmp/kestrella-root", 1);
  // A bare name has an empty parent and takes the mapped default, while a path with a parent keeps
  // it unmapped.
  EXPECT_EQ(vw::watch_directory_for("Kestrella.app"), "/tmp/kestrella-root/Applications");
  EXPECT_EQ(vw::watch_directory_for("/srv/apps/Kestrella.app"), "/srv/apps");
  if (old) {
    ::setenv("PLATFORM_ROOT", saved.c_str(), 1);
  } else {
    ::unsetenv("PLATFORM_ROOT");
  }
}

TEST(BundleWatcher, ThreadNamesFitLinuxLimit) {
  struct Case {
    const char* label;
    const char* name;
  };
  // The cases cover a dotted label, a cut to 15 characters, the fallback for an empty label, and a
  // trailing dot, which is stripped first so that the last part is not empty.
  for (const Case& c :
       {Case{"io.kestrella.daemon.app-watcher", "app-watcher"}, Case{"io.kestrella.driver.app-watcher", "app-watcher"},
        Case{"a-very-long-label-without-dots", "a-very-long-lab"}, Case{"", "app-watcher"},
        Case{"trailing.", "trailing"}}) {
    EXPECT_EQ(vw::thread_name_for(c.label), c.name) << c.label;
  }
}

}  // namespace

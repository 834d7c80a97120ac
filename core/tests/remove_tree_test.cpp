#include "kestrella_core/remove_tree.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace kestrella_core::files;

namespace remove_tree_test {

constexpr uid_t kNobody = 65534;

class Tree {
 public:
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "kestrella-remove-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path operator/(const std::string& name) const { return root_ / name; }
  const fs::path& root() const { return root_; }

  // A folder with two files and a sub-folder with one.
  fs::path filled(const std::string& name) const {
    const fs::path folder = root_ / name;
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "a.txt") << "a";
    std::ofstream(folder / "b.txt") << "b";
    std::ofstream(folder / "sub/c.txt") << "c";
    return folder;
  }

 private:
  fs::path root_;
};

bool whole(const fs::path& folder) {
  return fs::exists(folder / "a.txt") && fs::exists(folder / "b.txt") && fs::exists(folder / "sub/c.txt");
}

bool there(const fs::path& path) { return fs::symlink_status(path).type() != fs::file_type::not_found; }

void chown_tree(const fs::path& path, uid_t uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
    }
  }
}

// What stands at the name, and what the removal leaves of the link's
// target: a link is removed as a link, wherever it sits.
TEST(RemoveTree, RemovesFilesFoldersAndLinksButNeverWhatALinkNames) {
  Tree t;
  const fs::path target = t.filled("target");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::size_t removed;
  };
  const Case cases[] = {
      {"file", [](const fs::path& p) { std::ofstream(p) << "x"; }, 1},
      {"folder", [&](const fs::path& p) { t.filled(p.filename().string()); }, 5},
      {"link-to-folder", [&](const fs::path& p) { fs::create_directory_symlink(target, p); }, 1},
      {"link-to-file", [&](const fs::path& p) { fs::create_symlink(target / "a.txt", p); }, 1},
      {"dangling-link", [](const fs::path& p) { fs::create_symlink("/nonexistent/x", p); }, 1},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 1},
      {"folder-with-links",
       [&](const fs::path& p) {
         fs::create_directories(p / "deep/er");
         fs::create_directory_symlink(target, p / "into-target");
         fs::create_directory_symlink(target / "sub", p / "deep/er/into-sub");
         fs::create_symlink(target / "b.txt", p / "deep/b-link");
       },
       6},
  };
  for (const Case& c : cases) {
    const fs::path at = t / c.name;
    c.make(at);
    const RemovalResult r = remove_path(at);
    EXPECT_TRUE(r.ok()) << c.name << ": " << r.error.message() << " at " << r.failed_path;
    EXPECT_TRUE(r.found) << c.name;
    EXPECT_EQ(r.removed, c.removed) << c.name;
    EXPECT_EQ(r.kept, 0u) << c.name;
    EXPECT_FALSE(there(at)) << c.name;
    EXPECT_TRUE(whole(target)) << c.name;
  }
  const RemovalResult missing = remove_path(t / "missing");
  EXPECT_TRUE(missing.ok());
  EXPECT_FALSE(missing.found);
  const RemovalResult no_parent = remove_path(t / "no/such/parent");
  EXPECT_TRUE(no_parent.ok());
  EXPECT_FALSE(no_parent.found);
  EXPECT_EQ(remove_at(AT_FDCWD, "..").error, std::errc::invalid_argument);
  EXPECT_EQ(remove_at(AT_FDCWD, "a/b").error, std::errc::invalid_argument);
}

TEST(RemoveTree, AKeptFolderIsEmptiedAndStays) {
  Tree t;
  const fs::path shared = t.filled("shared");
  const RemovalResult r = remove_path(shared, {.owner = std::nullopt, .keep_folder = true});
  EXPECT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.removed, 4u);
  EXPECT_TRUE(fs::is_directory(shared));
  EXPECT_TRUE(fs::is_empty(shared));
  // A link at a kept folder's name is still only a link.
  const fs::path target = t.filled("target");
  fs::create_directory_symlink(target, t / "shared-link");
  const RemovalResult link = remove_path(t / "shared-link", {.owner = std::nullopt, .keep_folder = true});
  EXPECT_TRUE(link.ok());
  EXPECT_FALSE(there(t / "shared-link"));
  EXPECT_TRUE(whole(target));
}

// In a shared folder only the user's own entries go: another user's file,
// link and folder (with the user's own files inside it) stay, and so does
// a folder of another user at the name itself.
TEST(RemoveTree, InASharedFolderOnlyTheOwnersEntriesGo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to a second user";
  Tree t;
  const fs::path shared = t / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const fs::path target = t.filled("target");
  std::ofstream(shared / "mine.log") << "m";
  t.filled("shared/my-folder");
  std::ofstream(shared / "theirs.log") << "t";
  chown_tree(shared / "theirs.log", kNobody);
  fs::create_directory_symlink(target, shared / "their-link");
  chown_tree(shared / "their-link", kNobody);
  t.filled("shared/their-folder");
  chown_tree(shared / "their-folder", kNobody);
  // One of the user's own files inside another user's folder: not entered.
  std::ofstream(shared / "their-folder/mine-inside.log") << "m";
  // Another user's file inside the user's own folder stays, and so the
  // folder stays too.
  fs::create_directories(shared / "mixed");
  std::ofstream(shared / "mixed/own.log") << "o";
  std::ofstream(shared / "mixed/theirs.log") << "t";
  chown_tree(shared / "mixed/theirs.log", kNobody);

  const RemovalResult r = remove_path(shared, {.owner = ::geteuid(), .keep_folder = true});
  EXPECT_TRUE(r.ok()) << r.error.message() << " at " << r.failed_path;
  EXPECT_EQ(r.kept, 4u);
  EXPECT_FALSE(there(shared / "mine.log"));
  EXPECT_FALSE(there(shared / "my-folder"));
  EXPECT_FALSE(there(shared / "mixed/own.log"));
  EXPECT_TRUE(there(shared / "mixed/theirs.log"));
  EXPECT_TRUE(there(shared / "theirs.log"));
  EXPECT_TRUE(fs::is_symlink(shared / "their-link"));
  EXPECT_TRUE(whole(shared / "their-folder"));
  EXPECT_TRUE(there(shared / "their-folder/mine-inside.log"));
  EXPECT_TRUE(whole(target));
  EXPECT_TRUE(fs::is_directory(shared));

  // The shared folder itself belonging to another user: entered all the
  // same for the user's own files, and kept.
  chown_tree(shared, kNobody);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  std::ofstream(shared / "mine-again.log") << "m";
  const RemovalResult again = remove_path(shared, {.owner = ::geteuid(), .keep_folder = true});
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(again.removed, 1u);
  EXPECT_TRUE(fs::is_directory(shared));

  // Another user's folder at a name that is not kept: left, counted.
  const RemovalResult other = remove_path(shared / "their-folder", {.owner = ::geteuid(), .keep_folder = false});
  EXPECT_TRUE(other.found);
  EXPECT_EQ(other.kept, 1u);
  EXPECT_EQ(other.removed, 0u);
  EXPECT_TRUE(whole(shared / "their-folder"));
}

// A folder swapped for a link to another folder and back, as fast as the
// machine allows, while the tree is removed over and over: the link's
// target is never touched.
TEST(RemoveTree, AFolderSwappedForALinkDuringTheRemovalNeverLeadsThroughIt) {
  Tree t;
  const fs::path target = t.filled("target");
  for (int i = 0; i < 20; ++i) std::ofstream(target / ("more-" + std::to_string(i))) << i;
  const fs::path shared = t / "shared";
  fs::create_directory(shared);
  std::atomic<bool> stop = false;
  for (int round = 0; round < 40; ++round) {
    // The stage holds the target's names, so that paths through the link
    // would hit its files.
    const fs::path stage = shared / "stage";
    fs::create_directories(stage / "sub");
    std::ofstream(stage / "a.txt") << "a";
    std::ofstream(stage / "sub/c.txt") << "c";
    for (int i = 0; i < 20; ++i) std::ofstream(stage / ("more-" + std::to_string(i))) << i;
    std::error_code ec;
    fs::create_directory_symlink(target, shared / "swap");
    stop = false;
    std::thread swapper([&] {
      while (!stop) {
        ::renameat2(AT_FDCWD, (shared / "stage").c_str(), AT_FDCWD, (shared / "swap").c_str(), RENAME_EXCHANGE);
      }
    });
    (void)remove_path(stage);
    (void)remove_path(shared / "swap");
    stop = true;
    swapper.join();
    ASSERT_TRUE(whole(target)) << "round " << round;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(fs::exists(target / ("more-" + std::to_string(i)))) << round;
    // Whichever name holds the folder now (the swapper may have left it at
    // either), with what the removals left of it: gone; a link goes alone.
    fs::remove_all(shared / "stage", ec);
    fs::remove_all(shared / "swap", ec);
    ASSERT_TRUE(fs::is_empty(shared)) << "round " << round;
  }
}

}  // namespace remove_tree_test

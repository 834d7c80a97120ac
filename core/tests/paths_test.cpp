/*
 * Tests how the program picks its socket path and its log folder, and what it does when that
 * folder belongs to someone else. Each test sets the environment through ScopedEnv where needed,
 * calls the path functions, and compares paths, error codes and file modes on disk. Environment,
 * umask and file ownership are process or system state, so the helpers put variables back and
 * delete temporary trees on scope exit. Cases that need a second user either give files to
 * kNobody, which takes root, or fork a child that drops to that user.
 */
#include "kestrella_core/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace kestrella_core::paths;

namespace {

// Sets (or unsets) one variable and restores the previous value on scope exit.
class ScopedEnv {
 public:
  // The old value is copied into a string before the variable is changed, because the pointer from
  // getenv may stop being valid after setenv or unsetenv.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty optional means the variable was not set before, which differs from set to an empty
    // string, so it is unset again here.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the same variable a second time, possibly after a later change.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kestrella-paths-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so it needs the writable string. The
    // folder starts with mode 0700, which is why some tests widen it before another user has to
    // pass through.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the set-id and
// sticky bits, so 01777 and 0777 compare as different. A path that cannot be read gives 0, which
// fails a comparison with any real mode expected here.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

constexpr uid_t kNobody = 65534;

// Runs `body` in a child process as an unprivileged user; returns its exit
// status (0 = all checks held). Without root the test already is one.
int run_as_other_user(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // The child leaves through _exit, so destructors of objects copied from the parent, such as
  // TempDir, do not run and delete the tree still in use. A failed EXPECT in the child would not
  // reach the parent either, so the body must report through its return value.
  if (pid == 0) {
    // The group is changed first, because after setuid the process no longer has the right to
    // change it. Status 90 marks a failed drop, apart from the 1 that the bodies return for a
    // failed check.
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 99 stands for a child that ended by a signal, so a crash is not mistaken for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

struct SocketCase {
  const char* name;
  // nullopt removes the variable, while an empty string sets it to nothing; the cases expect
  // different results for the two.
  std::optional<std::string> env;
  std::optional<fs::path> explicit_path;
  fs::path expected_path;
  SocketSource expected_source;
};

class ResolveSocketPath : public ::testing::TestWithParam<SocketCase> {};

TEST_P(ResolveSocketPath, ExplicitThenVariableThenDefault) {
  const auto& c = GetParam();
  ScopedEnv env("KESTRELLA_SOCKET_PATH", c.env);
  const auto [path, source] = resolve_socket_path(c.explicit_path);
  EXPECT_EQ(path, c.expected_path);
  EXPECT_EQ(source, c.expected_source);
}

// The order shows in ExplicitWins: the variable holds /x/y.sock, yet the explicit /a/b.sock is
// returned with source Override. The byte 0xff cannot occur in UTF-8, so that value falls through
// to the default. Case names become part of the test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveSocketPath,
    ::testing::Values(
        SocketCase{"Unset", std::nullopt, std::nullopt, "/tmp/kestrella.sock", SocketSource::Default},
        SocketCase{"FromVariable", "/x/y.sock", std::nullopt, "/x/y.sock", SocketSource::EnvVar},
        SocketCase{"ExplicitWins", "/x/y.sock", fs::path("/a/b.sock"), "/a/b.sock", SocketSource::Override},
        SocketCase{"ExplicitWithoutVariable", std::nullopt, fs::path("rel.sock"), "rel.sock", SocketSource::Override},
        SocketCase{"EmptyVariableIsUsed", "", std::nullopt, "", SocketSource::EnvVar},
        SocketCase{"NonUtf8CountsAsUnset", std::string("/tmp/\xff\xfe.sock"), std::nullopt, "/tmp/kestrella.sock",
                   SocketSource::Default},
        SocketCase{"Utf8IsFine", std::string("/tmp/\xc3\xa9t\xc3\xa9.sock"), std::nullopt,
                   std::string("/tmp/\xc3\xa9t\xc3\xa9.sock"), SocketSource::EnvVar}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SocketSourceText, DisplayAndDebugForms) {
  struct Row {
    SocketSource source;
    const char* display_text;
    const char* debug_text;
  };
  for (const Row& row : {Row{SocketSource::Override, "override", "Override"},
                         Row{SocketSource::EnvVar, "environment variable", "EnvVar"},
                         Row{SocketSource::Default, "default", "Default"}}) {
    EXPECT_EQ(display(row.source), row.display_text);
    EXPECT_EQ(debug(row.source), row.debug_text);
    EXPECT_EQ(fmt::format("{}", row.source), row.display_text);
    EXPECT_EQ(fmt::format("{:?}", row.source), row.debug_text);
  }
}

// Every writer and the diagnostics name a day's file by its UTC date, so a
// line written in the evening west of UTC and the reader agree on the file.
TEST(LogPaths, TheDaysFileIsNamedByTheUtcDate) {
  using namespace std::chrono;
  struct Row {
    sys_time<milliseconds> at;
    const char* component;
    const char* name;
  };
  // The rows sit at the edges of a day: 23:59:59.999 on 31 January still gives the 31st, one hour
  // past midnight gives 1 February, and midnight itself belongs to the day it starts.
  for (const Row& row : {
           Row{sys_days{2026y / 2 / 1} + 1h, "ui", "ui.2026-02-01.log"},
           Row{sys_days{2026y / 1 / 31} + 23h + 59min + 59s + 999ms, "daemon", "daemon.2026-01-31.log"},
           Row{sys_days{2024y / 2 / 29}, "driver", "driver.2024-02-29.log"},
       }) {
    EXPECT_EQ(log_day_file_name(row.component, row.at), row.name);
  }
  EXPECT_EQ(log_date(sys_days{2026y / 3 / 7} + 20h), "2026-03-07");
}

TEST(LogPaths, DirectoryAndFileFollowTheVariable) {
  struct Row {
    std::optional<std::string> env;
    fs::path dir;
    const char* component;
    fs::path file;
  };
  // The bytes C0 80 are an overlong form that UTF-8 forbids, so the last row expects the default
  // folder, as if the variable were unset.
  for (const Row& row : {Row{std::nullopt, "/tmp/kestrella", "driver", "/tmp/kestrella/driver.log"},
                         Row{"/var/tmp/k", "/var/tmp/k", "daemon", "/var/tmp/k/daemon.log"},
                         Row{std::string("/bad/\xc0\x80"), "/tmp/kestrella", "daemon", "/tmp/kestrella/daemon.log"}}) {
    ScopedEnv env("KESTRELLA_LOG_DIR", row.env);
    EXPECT_EQ(resolve_log_dir(), row.dir);
    EXPECT_EQ(resolve_log_file(row.component), row.file);
  }
  const std::string uid = std::to_string(::geteuid());
  EXPECT_EQ(private_log_dir("/tmp/kestrella"), fs::path("/tmp/kestrella-" + uid));
  // A trailing slash must be dropped before the uid is added: for uid 1000 both spellings give
  // /tmp/kestrella-1000, not a name inside the folder.
  EXPECT_EQ(private_log_dir("/tmp/kestrella/"), fs::path("/tmp/kestrella-" + uid));
}

TEST(EnsureLogDir, CreatesMissingParentsAndNeverWidensAnExistingFolder) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "b" / "logs";
  ScopedEnv env("KESTRELLA_LOG_DIR", dir.string());
  // Fixes the mask so the expected parent mode holds whatever the caller's umask was: 0777 without
  // 022 is 0755. The mask is process-wide, so the old one is put back at the end.
  const mode_t mask = ::umask(022);

  const auto result = ensure_log_dir();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result, dir);
  EXPECT_TRUE(fs::is_directory(dir));
  // A folder named by the variable is not the shared one: this user's alone.
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir.parent_path()), 0755u);

  // A folder that is there keeps the mode its owner gave it.
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  ASSERT_TRUE(ensure_log_dir().has_value());
  const auto chosen = prepare_log_dir(dir);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->path, dir);
  // An empty note means the requested folder itself is in use; a fallback fills it in.
  EXPECT_EQ(chosen->note, "");
  EXPECT_EQ(mode_of(dir), 0750u);
  ::umask(mask);
}

// A folder that belongs to neither this user nor root could have its files
// deleted or replaced by its owner: the logs go to a private folder beside
// it, and the note says so. Each case runs in a fresh tree.
TEST(EnsureLogDir, AnotherUsersFolderIsPassedOverForAPrivateOneBesideIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  struct Case {
    const char* name;
    // Lays out `at` (and anything else) in `tree`.
    std::function<void(const fs::path& tree, const fs::path& at)> plant;
    bool usable;  // false: the private folder itself is unusable
  };
  // mkdir applies the umask, so chmod sets the exact mode afterwards. The ASSERT macros only
  // return from this lambda, so the loop below checks for a fatal failure before going on.
  auto theirs = [](const fs::path& p, unsigned mode) {
    ASSERT_EQ(::mkdir(p.c_str(), mode), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
  };
  const std::string uid = std::to_string(::geteuid());
  const Case cases[] = {
      {"their shared folder", [&](const fs::path&, const fs::path& at) { theirs(at, 01777); }, true},
      {"their link to their folder",
       [&](const fs::path& tree, const fs::path& at) {
         theirs(tree / "elsewhere", 01777);
         fs::create_directory_symlink(tree / "elsewhere", at);
         // lchown changes the owner of the link itself; chown would follow it to the folder.
         ASSERT_EQ(::lchown(at.c_str(), kNobody, kNobody), 0);
       },
       true},
      {"our link to their folder",
       [&](const fs::path& tree, const fs::path& at) {
         // Here the link stays with the test's user and only its target is foreign, so the owner
         // of the folder behind the link must count too.
         theirs(tree / "elsewhere", 01777);
         fs::create_directory_symlink(tree / "elsewhere", at);
       },
       true},
      {"their file under the name",
       [&](const fs::path&, const fs::path& at) {
         std::ofstream(at) << "x";
         ASSERT_EQ(::chown(at.c_str(), kNobody, kNobody), 0);
       },
       true},
      {"a private folder of ours left too open",
       [&](const fs::path& tree, const fs::path& at) {
         theirs(at, 01777);
         // This folder already has the right owner but mode 0755; the shared checks below expect
         // it to be reused and tightened to 0700.
         ASSERT_EQ(::mkdir((tree / ("logs-" + uid)).c_str(), 0755), 0);
       },
       true},
      {"their folder under the private name too",
       [&](const fs::path& tree, const fs::path& at) {
         theirs(at, 01777);
         // With both names taken by the other user there is no further fallback, so the call must
         // return an error.
         theirs(tree / ("logs-" + uid), 0777);
       },
       false},
      {"their link under the private name",
       [&](const fs::path& tree, const fs::path& at) {
         theirs(at, 01777);
         theirs(tree / "elsewhere", 0777);
         // A link at the private name must not be followed, even though this one belongs to the
         // test's user; the folder it leads to belongs to kNobody.
         fs::create_directory_symlink(tree / "elsewhere", tree / ("logs-" + uid));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // Gives the parent the mode usual for /tmp, where any user may add entries but the sticky bit
    // limits who may remove them.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);
    const fs::path at = tmp.path() / "logs";
    const fs::path instead = tmp.path() / ("logs-" + uid);
    c.plant(tmp.path(), at);
    if (::testing::Test::HasFatalFailure()) return;
    // Taken with lstat, so in the link cases the later comparison covers the link's own mode and
    // owner.
    struct stat before {};
    ASSERT_EQ(::lstat(at.c_str(), &before), 0);

    ScopedEnv env("KESTRELLA_LOG_DIR", at.string());
    const auto chosen = prepare_log_dir(at);
    if (!c.usable) {
      EXPECT_FALSE(chosen.has_value());
      continue;
    }
    ASSERT_TRUE(chosen.has_value()) << chosen.error().message();
    EXPECT_EQ(chosen->path, instead);
    EXPECT_NE(chosen->note.find(at.string() + " belongs to uid 65534"), std::string::npos) << chosen->note;
    EXPECT_NE(chosen->note.find("logging to " + instead.string()), std::string::npos) << chosen->note;
    struct stat made {};
    ASSERT_EQ(::lstat(instead.c_str(), &made), 0);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(made.st_uid, ::geteuid());
    EXPECT_EQ(made.st_mode & 07777, 0700u);
    // Nothing of theirs was changed.
    struct stat after {};
    ASSERT_EQ(::lstat(at.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    // Every way of asking agrees, without making anything.
    EXPECT_EQ(ensure_log_dir_at(at), instead);
    // The folder in use and the log file follow the fallback, while resolve_log_dir still reports
    // the configured path; callers must not treat the two as the same.
    EXPECT_EQ(log_dir_in_use(), instead);
    EXPECT_EQ(resolve_log_file("daemon"), instead / "daemon.log");
    EXPECT_EQ(resolve_log_dir(), at);
  }
}

TEST(EnsureLogDir, AnotherUsersDirectoryIsAcceptedWithoutTouchingItsMode) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "theirs";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // mkdtemp made the parent 0700, so without this the child could not reach the folder after
  // dropping to kNobody.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ScopedEnv env("KESTRELLA_LOG_DIR", dir.string());

  // As root the directory belongs to "another user" once the child drops to
  // nobody; without root, it already belongs to this user, so use /.
  const fs::path target = ::geteuid() == 0 ? dir : fs::path("/");
  const int status = run_as_other_user([&] {
    const auto result = ensure_log_dir_at(target);
    return result.has_value() && *result == target ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(mode_of(dir), 0755u);
}

TEST(EnsureLogDir, FailsWhenTheDirectoryCannotBeMade) {
  TempDir tmp;
  const fs::path file = tmp.path() / "plain-file";
  std::ofstream(file) << "x";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  {
    // A regular file under the name: refused, and its mode left alone.
    ScopedEnv env("KESTRELLA_LOG_DIR", file.string());
    const auto result = ensure_log_dir();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().value(), ENOTDIR);
    EXPECT_EQ(mode_of(file), 0600u);
  }
  {
    // The parent of this path is a regular file, so creating the missing folders must fail with
    // ENOTDIR as well.
    ScopedEnv env("KESTRELLA_LOG_DIR", (file / "sub").string());
    const auto result = ensure_log_dir();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().value(), ENOTDIR);
  }
  {
    // No write permission on the parent and nothing there: the permission
    // error is returned.
    const fs::path locked = tmp.path() / "locked";
    // Mode 0555 allows listing and entering but not creating. The check runs in the child because
    // root would bypass these permission bits.
    ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    // Lets the child pass through the temporary folder, so that EACCES comes from the locked
    // folder and not from its parent.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const int status = run_as_other_user([&] {
      const auto result = ensure_log_dir_at(locked / "logs");
      return !result.has_value() && result.error().value() == EACCES ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(locked / "logs"));
  }
}

TEST(EnsureLogDir, DoesNotChangeTheModeThroughASymbolicLink) {
  TempDir tmp;
  const fs::path victim = tmp.path() / "private";
  ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
  const fs::path link = tmp.path() / "logs";
  fs::create_directory_symlink(victim, link);

  const auto result = ensure_log_dir_at(link);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // chmod follows links, so a mode change made through the link would show up here on the target.
  EXPECT_EQ(mode_of(victim), 0700u);
}

}  // namespace

/*
 * Tests the lookup that leads from a pid to the application behind it, using real processes and
 * bundles built on disk. A test usually writes a bundle, starts a copied system binary from inside
 * it, waits until /proc shows that binary, and then compares the lookup's result. The fixture
 * redirects PLATFORM_ROOT to a temporary tree, so plist reading and icon searches use files the
 * test controls. Child objects end their processes before the fixture removes the folders. Further
 * tests check the path, pid and liveness functions directly.
 */
#include "macos_process_info/process_info.hpp"
#include "kestrella_testing/build_tree.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace macos_process_info;
using namespace std::chrono_literals;

namespace {

// A process started for a test; killed and reaped when the test ends.
class Child {
 public:
  // Starts `program` with `args`; with `capture`, its stdout is readable
  // through read_line().
  Child(const fs::path& program, std::vector<std::string> args, bool capture = false) {
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) {
      // Close-on-exec keeps the two original descriptors out of the child. The dup2 copy on its
      // stdout does not inherit the flag and survives the exec.
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    }
    std::vector<char*> argv;
    const std::string prog = program.string();
    // posix_spawn wants pointers to non-const char. prog and args own the text and outlive the
    // call, so the pointers stay valid.
    argv.push_back(const_cast<char*>(prog.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, prog.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << prog;
    // The parent must give up its write end, or read_line() would never see end of file once the
    // child has exited.
    if (capture) {
      ::close(fds[1]);
      out_ = fds[0];
    }
  }
  // A copy would kill the same pid and close the same descriptor a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // The pid stays reserved until waitpid collects it, so the kill cannot hit an unrelated process
  // even if the child has already exited. The check for a positive pid matters because kill(-1,
  // SIGKILL) would reach every process the test may signal.
  ~Child() {
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

  // Reads byte by byte so that nothing after the newline is consumed. End of file or an error ends
  // the line early, and without capture the descriptor is -1 and the result is empty.
  std::string read_line() {
    std::string line;
    char c = 0;
    while (::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Waits until /proc shows `pid` running `expected` (a fork shows its parent's
// executable until it has called exec).
bool wait_for_exe(std::uint32_t pid, const fs::path& expected) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto path = executable_path_for_pid(pid);
    // The comparison is exact, so callers must pass a path with its symbolic links resolved, as
    // /proc reports it. A failed lookup simply leads to another try until the deadline.
    if (path && fs::path(*path) == expected) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Keys and values are inserted unescaped, so they must not contain XML special characters such as
// & or <.
std::string plist(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [k, v] : entries) out += "  <key>" + k + "</key>\n  <string>" + v + "</string>\n";
  return out + "</dict>\n</plist>\n";
}

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the caller goes on. An existing file is truncated.
  std::ofstream(p, std::ios::binary) << content;
}

// /bin may itself be a symbolic link, and /proc shows the resolved location of a running binary.
fs::path real_binary(const char* path) { return fs::canonical(path); }

// A temporary platform root holding the plist reader, plus a work folder for
// application bundles. PLATFORM_ROOT points at the root for the test's
// duration.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep parallel test processes apart. The temporary folder is made
    // canonical because expected paths are compared with those from /proc.
    base_ =
        fs::canonical(fs::temp_directory_path()) / ("process-info-test-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same pid may have left, since copy_file fails on an
    // existing target.
    fs::remove_all(base_);
    root_ = base_ / "root";
    work_ = base_ / "work";
    fs::create_directories(root_ / "usr/libexec");
    fs::create_directories(work_);
    fs::create_symlink(kestrella_testing::build_tree_path(KESTRELLA_PLIST_TOOL_BINARY),
                       root_ / "usr/libexec/PlistBuddy");
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("PLATFORM_ROOT")) saved_root_ = old;
    ::setenv("PLATFORM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    // An unset variable is kept apart from an empty one, so the environment returns to exactly its
    // earlier state.
    if (saved_root_) {
      ::setenv("PLATFORM_ROOT", saved_root_->c_str(), 1);
    } else {
      ::unsetenv("PLATFORM_ROOT");
    }
    fs::remove_all(base_);
  }

  // <work>/<name>.app with an Info.plist and an icon; returns the bundle.
  fs::path make_app(const std::string& name, const std::vector<std::pair<std::string, std::string>>& info,
                    const char* binary_to_copy, const std::string& icon_file = "") {
    const fs::path bundle = work_ / (name + ".app");
    write_file(bundle / "Contents/Info.plist", plist(info));
    if (!icon_file.empty()) write_file(bundle / "Contents/Resources" / icon_file, "icon");
    fs::create_directories(bundle / "Contents/MacOS");
    // A copy is needed, not a link: /proc resolves links and would show the system binary outside
    // the bundle.
    fs::copy_file(real_binary(binary_to_copy), bundle / "Contents/MacOS" / name);
    return bundle;
  }

  fs::path copy_binary(const fs::path& to, const char* binary) {
    fs::create_directories(to.parent_path());
    fs::copy_file(real_binary(binary), to);
    return to;
  }

  fs::path base_, root_, work_;
  std::optional<std::string> saved_root_;
};

// The fake resolver is a plain function without captures, so a test sets its answer here before
// the lookup.
std::uint32_t g_responsible_pid = 0;
pid_t fake_responsible(pid_t) { return static_cast<pid_t>(g_responsible_pid); }
ResponsibleForPidFn resolver_present() { return &fake_responsible; }
// Stands for a platform that offers no such function.
ResponsibleForPidFn resolver_absent() { return nullptr; }

TEST_F(LookupTest, AnApplicationIsFoundByItsOwnBundle) {
  const fs::path app = make_app("Foo",
                                {{"CFBundleIdentifier", "io.example.foo"},
                                 {"CFBundleName", "Foo"},
                                 {"CFBundleDisplayName", "Foo Deluxe"},
                                 {"CFBundleIconFile", "FooIcon"}},
                                "/bin/sleep", "FooIcon.icns");
  Child foo(app / "Contents/MacOS/Foo", {"30"});
  ASSERT_TRUE(wait_for_exe(foo.pid(), app / "Contents/MacOS/Foo"));

  const ProcessAppInfo info = lookup_app_metadata(foo.pid());
  // The display name wins over CFBundleName, which is only Foo here.
  EXPECT_EQ(info.app_name, "Foo Deluxe");
  EXPECT_EQ(info.bundle_id, "io.example.foo");
  // The plist names FooIcon without an extension, and the lookup adds .icns.
  EXPECT_EQ(info.icon_path, (app / "Contents/Resources/FooIcon.icns").string());
  EXPECT_EQ(info.bundle_path, app.string());
  EXPECT_EQ(info.executable_path, (app / "Contents/MacOS/Foo").string());
  EXPECT_FALSE(info.is_system_process);
}

TEST_F(LookupTest, LookupsMayRunOnSeveralThreadsAtOnce) {
  const fs::path app =
      make_app("Multi", {{"CFBundleIdentifier", "io.example.multi"}, {"CFBundleName", "Multi"}}, "/bin/sleep");
  Child multi(app / "Contents/MacOS/Multi", {"30"});
  ASSERT_TRUE(wait_for_exe(multi.pid(), app / "Contents/MacOS/Multi"));

  // Sized before the threads start and not resized afterwards, so each thread can hold a reference
  // to its own slot.
  std::vector<ProcessAppInfo> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&r, &multi] { r = lookup_app_metadata(multi.pid()); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.bundle_id, "io.example.multi");
    EXPECT_EQ(r.app_name, "Multi");
    EXPECT_EQ(r, results.front());
  }
}

TEST_F(LookupTest, AChildOfAnApplicationIsAttributedToItThroughTheParentWalk) {
  const fs::path app =
      make_app("Term", {{"CFBundleIdentifier", "io.example.term"}, {"CFBundleName", "Term"}}, "/bin/sh");
  // The copied shell starts a plain sleep and stays its parent.
  Child shell(app / "Contents/MacOS/Term", {"-c", "sleep 30 & echo $!; wait"}, true);
  // The shell prints the pid of its background sleep, and its wait keeps it alive as the parent.
  // This sleep is a grandchild of the test, so no Child destructor ends it and the test kills it
  // by hand.
  const std::uint32_t child = static_cast<std::uint32_t>(std::stoul(shell.read_line()));
  const fs::path sleep_binary = real_binary("/bin/sleep");
  ASSERT_TRUE(wait_for_exe(child, sleep_binary));
  EXPECT_EQ(parent_pid(child), shell.pid());

  const ProcessAppInfo info = lookup_app_metadata(child);
  EXPECT_EQ(info.app_name, "Term");
  EXPECT_EQ(info.bundle_id, "io.example.term");
  EXPECT_EQ(info.bundle_path, app.string());
  // The plist has no CFBundleIconFile entry.
  EXPECT_EQ(info.icon_path, std::nullopt);
  // The application comes from the parent, but the executable path remains that of the process
  // asked about.
  EXPECT_EQ(info.executable_path, sleep_binary.string());
  EXPECT_FALSE(info.is_system_process);

  ::kill(static_cast<pid_t>(child), SIGKILL);
}

TEST_F(LookupTest, AToolOutsideAnyBundleGivesTheEmptyResult) {
  const fs::path tool = copy_binary(work_ / "bin/tool", "/bin/sleep");
  Child t(tool, {"30"});
  ASSERT_TRUE(wait_for_exe(t.pid(), tool));

  // Apart from the executable path, every field must keep its default.
  ProcessAppInfo expected;
  expected.executable_path = tool.string();
  EXPECT_EQ(lookup_app_metadata(t.pid()), expected);
  EXPECT_EQ(lookup_app_metadata(t.pid(), &resolver_absent), expected);
}

TEST_F(LookupTest, TheResponsibleProcessDecidesWhenThePlatformNamesOne) {
  const fs::path app = make_app("Host", {{"CFBundleIdentifier", "io.example.host"}}, "/bin/sleep");
  Child host(app / "Contents/MacOS/Host", {"30"});
  const fs::path tool = copy_binary(work_ / "bin/helper", "/bin/sleep");
  Child helper(tool, {"30"});
  ASSERT_TRUE(wait_for_exe(host.pid(), app / "Contents/MacOS/Host"));
  ASSERT_TRUE(wait_for_exe(helper.pid(), tool));

  // The helper's parent is the test process, not the host, so only the resolver's answer can
  // connect the two.
  g_responsible_pid = host.pid();
  ProcessAppInfo info = lookup_app_metadata(helper.pid(), &resolver_present);
  EXPECT_EQ(info.bundle_id, "io.example.host");
  EXPECT_EQ(info.app_name, "Host");  // the bundle's stem without a name in Info.plist
  EXPECT_EQ(info.bundle_path, app.string());
  EXPECT_EQ(info.executable_path, tool.string());

  // A process that is responsible for itself, or an answer of 0, is skipped.
  for (std::uint32_t answer : {helper.pid(), 0u}) {
    g_responsible_pid = answer;
    info = lookup_app_metadata(helper.pid(), &resolver_present);
    EXPECT_EQ(info.bundle_path, std::nullopt);
  }
}

TEST_F(LookupTest, AHelperAppInsideAnotherAppBelongsToTheOuterOne) {
  const fs::path outer = work_ / "Outer.app";
  write_file(outer / "Contents/Info.plist", plist({{"CFBundleIdentifier", "io.example.outer"}}));
  const fs::path helper_app = outer / "Contents/Frameworks/Helper.app";
  write_file(helper_app / "Contents/Info.plist", plist({{"CFBundleIdentifier", "io.example.helper"}}));
  const fs::path exe = copy_binary(helper_app / "Contents/MacOS/Helper", "/bin/sleep");
  Child helper(exe, {"30"});
  ASSERT_TRUE(wait_for_exe(helper.pid(), exe));

  // Without a resolver, the result has to come from the helper's own path.
  const ProcessAppInfo info = lookup_app_metadata(helper.pid(), &resolver_absent);
  EXPECT_EQ(info.bundle_id, "io.example.outer");
  EXPECT_EQ(info.bundle_path, outer.string());
}

TEST_F(LookupTest, FrameworksMapToTheirApplication) {
  // A mapped framework: its bundle identifier starts with a row's prefix.
  const fs::path framework = work_ / "SiriKit.framework";
  // This plist sits under Versions/A/Resources, while the unmapped framework further down keeps
  // its plist directly under Resources. The two cases cover both layouts.
  write_file(framework / "Versions/A/Resources/Info.plist",
             plist({{"CFBundleIdentifier", "com.apple.siri.inference"}}));
  const fs::path exe = copy_binary(framework / "Versions/A/siri-helper", "/bin/sleep");
  // The mapped bundle's icon is looked for under the platform root.
  const fs::path siri = root_ / "System/Library/CoreServices/Siri.app";
  write_file(siri / "Contents/Info.plist", plist({{"CFBundleIconFile", "Siri.icns"}}));
  write_file(siri / "Contents/Resources/Siri.icns", "icon");
  Child helper(exe, {"30"});
  ASSERT_TRUE(wait_for_exe(helper.pid(), exe));

  ProcessAppInfo info = lookup_app_metadata(helper.pid());
  EXPECT_EQ(info.app_name, "Siri");
  // The identifier is the one of the mapped application, not com.apple.siri.inference from the
  // framework's plist.
  EXPECT_EQ(info.bundle_id, "com.apple.siri.launcher");
  // The bundle path is reported without the temporary root, whereas the icon path below names the
  // real file under it.
  EXPECT_EQ(info.bundle_path, "/System/Library/CoreServices/Siri.app");
  EXPECT_EQ(info.icon_path, (siri / "Contents/Resources/Siri.icns").string());
  EXPECT_EQ(info.executable_path, exe.string());
  EXPECT_FALSE(info.is_system_process);

  // An unmapped framework inside an application leaves the application to
  // the later steps.
  const fs::path app = make_app("Bar", {{"CFBundleIdentifier", "io.example.bar"}}, "/bin/sleep");
  const fs::path bar_framework = app / "Contents/Frameworks/BarKit.framework";
  write_file(bar_framework / "Resources/Info.plist", plist({{"CFBundleIdentifier", "io.example.barkit"}}));
  const fs::path bar_exe = copy_binary(bar_framework / "bar-helper", "/bin/sleep");
  Child bar(bar_exe, {"30"});
  ASSERT_TRUE(wait_for_exe(bar.pid(), bar_exe));
  info = lookup_app_metadata(bar.pid());
  // The framework's own identifier, io.example.barkit, must not show up.
  EXPECT_EQ(info.bundle_id, "io.example.bar");
  EXPECT_EQ(info.bundle_path, app.string());
}

TEST_F(LookupTest, WithoutThePlistReaderOnlyTheBundleNameRemains) {
  const fs::path app = make_app(
      "Plain",
      {{"CFBundleIdentifier", "io.example.plain"}, {"CFBundleName", "Named"}, {"CFBundleIconFile", "Plain.icns"}},
      "/bin/sleep", "Plain.icns");
  // Removes only the link in the temporary root; the tool in the build tree stays.
  fs::remove(root_ / "usr/libexec/PlistBuddy");
  Child p(app / "Contents/MacOS/Plain", {"30"});
  ASSERT_TRUE(wait_for_exe(p.pid(), app / "Contents/MacOS/Plain"));

  const ProcessAppInfo info = lookup_app_metadata(p.pid());
  // Named is in the plist but cannot be read, so the name comes from Plain.app. The icon file
  // exists too, yet its name is known only from the plist.
  EXPECT_EQ(info.app_name, "Plain");
  EXPECT_EQ(info.bundle_id, std::nullopt);
  EXPECT_EQ(info.icon_path, std::nullopt);
  EXPECT_EQ(info.bundle_path, app.string());
}

TEST_F(LookupTest, AProcessThatIsGoneGivesAnEmptyResultAfterRetries) {
  pid_t gone = 0;
  {
    // The inner scope runs the destructor, so the process is already reaped when the lookup
    // starts.
    Child c("/bin/true", {});
    gone = static_cast<pid_t>(c.pid());
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(lookup_app_metadata(static_cast<std::uint32_t>(gone)), ProcessAppInfo{});
  // Three attempts with 100 ms and 200 ms between them.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST_F(LookupTest, DisplayNameAndIconFallBackStepByStep) {
  const fs::path a = work_ / "Alpha.app";
  write_file(a / "Contents/Info.plist", plist({{"CFBundleName", "Alpha Name"}, {"CFBundleIconFile", "pic.png"}}));
  write_file(a / "Contents/Resources/pic.png", "icon");
  EXPECT_EQ(app_display_name(a), "Alpha Name");
  // A name that already has an extension is used as it is, so no .icns is added to pic.png.
  EXPECT_EQ(app_icon_path(a), (a / "Contents/Resources/pic.png").string());

  const fs::path b = work_ / "Beta.Tool.app";
  write_file(b / "Contents/Info.plist", plist({{"CFBundleIconFile", "Missing"}}));
  // Only the last extension is dropped, so the dot inside the name survives.
  EXPECT_EQ(app_display_name(b), "Beta.Tool");
  EXPECT_EQ(app_icon_path(b), std::nullopt);  // Missing.icns does not exist

  EXPECT_EQ(read_info_plist_value(work_ / "NoPlist.app", "CFBundleName"), std::nullopt);
}

TEST_F(LookupTest, PlistValuesAreTrimmedAndMadeValidUtf8) {
  const fs::path p = work_ / "Info.plist";
  write_file(p, plist({{"Key", "  spaced value \t"}}));
  EXPECT_EQ(read_plist_value(p, "Key"), "spaced value");
  EXPECT_EQ(read_plist_value(p, "Absent"), std::nullopt);
  EXPECT_EQ(read_plist_value(work_ / "absent.plist", "Key"), std::nullopt);

  // A reader that prints bytes that are not UTF-8.
  const fs::path fake = root_ / "usr/libexec/PlistBuddy";
  // The link has to go first, because writing through it would overwrite the plist tool in the
  // build tree.
  fs::remove(fake);
  write_file(fake, "#!/bin/sh\nprintf '  \\377ok\\n'\n");
  // A file made by ofstream is not executable, and the script must be run as the reader.
  fs::permissions(fake, fs::perms::owner_all);
  // Octal 377 is the byte FF, which never occurs in UTF-8 and becomes U+FFFD. The leading spaces
  // and the newline are trimmed.
  EXPECT_EQ(read_plist_value(p, "Key"), "\xEF\xBF\xBDok");
}

TEST(ProcessInfo, LivenessNeverProbesGroupsOrEveryProcess) {
  EXPECT_TRUE(process_is_alive(static_cast<std::uint32_t>(::getpid())));
  // kill(0, 0) probes our own process group and kill(-1, 0) every process we
  // may signal; both would succeed. A u32 above INT32_MAX becomes such a
  // negative pid.
  const std::uint32_t own_group_negated = static_cast<std::uint32_t>(-::getpgrp());
  // As signed pids these are 0, -1, the negated group of this process, and INT32_MIN.
  for (std::uint32_t pid : {0u, UINT32_MAX, own_group_negated, 0x80000000u}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(process_is_alive(pid));
  }
  pid_t reaped = 0;
  {
    Child c("/bin/true", {});
    reaped = static_cast<pid_t>(c.pid());
  }
  // A zombie would still answer signal 0, so this holds only because the destructor above has
  // collected the child.
  EXPECT_FALSE(process_is_alive(static_cast<std::uint32_t>(reaped)));
}

TEST(ProcessInfo, ExecutablePathOfALiveAndOfAMissingProcess) {
  EXPECT_EQ(executable_path_for_pid(static_cast<std::uint32_t>(::getpid())),
            fs::read_symlink("/proc/self/exe").string());
  auto missing = executable_path_for_pid(UINT32_MAX);
  ASSERT_FALSE(missing.has_value());
  // The pid is printed unsigned, as 4294967295 and not -1.
  EXPECT_EQ(missing.error().to_string(), "proc_pidpath failed for PID 4294967295: No such file or directory (errno=2)");
  EXPECT_EQ((PathError{PathError::Kind::Unterminated, 7, 0}).to_string(), "invalid path for PID 7");
  EXPECT_EQ((PathError{PathError::Kind::NonUtf8, 7, 0}).to_string(), "non-UTF8 path for PID 7");
}

TEST_F(LookupTest, ParentPidReadsPastACommandNameWithSpacesAndParentheses) {
  EXPECT_EQ(parent_pid(static_cast<std::uint32_t>(::getpid())), static_cast<std::uint32_t>(::getppid()));
  // /proc/<pid>/stat puts the command name in parentheses, here as (a) b (c) 9). A parser that
  // stopped at the first closing parenthesis would take b for the state and (c) for the parent.
  const fs::path odd = copy_binary(work_ / "a) b (c) 9", "/bin/sleep");
  Child c(odd, {"30"});
  ASSERT_TRUE(wait_for_exe(c.pid(), odd));
  // Child spawns directly from this process, so the parent is known.
  EXPECT_EQ(parent_pid(c.pid()), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(parent_pid(0), std::nullopt);
  EXPECT_EQ(parent_pid(UINT32_MAX), std::nullopt);
}

TEST(ProcessInfo, OutermostAppBundle) {
  const struct {
    const char* path;
    std::optional<std::string> bundle;
  } cases[] = {
      {"/Applications/A.app/Contents/Frameworks/H.app/Contents/MacOS/H", "/Applications/A.app"},
      {"/Applications/A.app/Contents/MacOS/A", "/Applications/A.app"},
      {"/Applications/A.app", std::nullopt},  // the path itself is not considered
      {"/usr/bin/tool", std::nullopt},
      {"/x/.app/y", std::nullopt},  // a hidden name, not an extension
      {"/x/A.apps/y", std::nullopt},
      {"rel/B.app/c", "rel/B.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = outermost_app_bundle(c.path);
    // Converted to an optional string so that a missing bundle and a path compare in one
    // expectation.
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.bundle);
  }
}

TEST(ProcessInfo, SystemPaths) {
  for (const char* p :
       {"/System/Library/CoreServices/x", "/System/Cryptexes/App/x", "/System/Volumes/Preboot/Cryptexes/OS/x",
        "/usr/libexec/replayd", "/usr/sbin/bluetoothd", "/Library/Apple/x"}) {
    EXPECT_TRUE(is_system_path(p)) << p;
  }
  // The match is case-sensitive, and the bare folder /usr/libexec does not count although paths
  // below it do.
  for (const char* p : {"/system/library/x", "/usr/bin/x", "/Library/Application Support/x", "/usr/libexec",
                        "/Applications/x.app/Contents/MacOS/x"}) {
    EXPECT_FALSE(is_system_path(p)) << p;
  }
}

}  // namespace

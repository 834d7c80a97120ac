// Process-level tests: a private launchd-agent per test (own PLATFORM_ROOT,
// HOME and control socket), driven through the built launchctl, with jobs
// that are small shell scripts.

#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_testing/build_tree.hpp"
#include "kestrella_testing/other_user.hpp"
#include "macos_process_info/child_process.hpp"

// Drives a real launchd-agent process through launchctl and judges it by exit codes, printed text,
// the files its jobs write and whether their pids still exist. The fixture gives each test a fresh
// root and sets PLATFORM_ROOT, HOME and PATH in the test process, from where environ carries them
// into the spawned supervisor. Tests that need a serving supervisor call start_agent first, then
// load jobs from generated property lists. Jobs start and die in other processes, so tests poll
// for those changes, except where a command must have finished its work before it returns.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using macos_process_info::ChildOutput;

namespace {

const std::string BIN = kestrella_testing::build_tree_path(PLATFORM_BIN_DIR);

// Checks every 20 ms until the condition holds or the limit has passed. The condition can run many
// times, and callers use that to store the latest pid in passing. The last check after the loop
// catches a change that came during the final sleep.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// A file that cannot be opened reads as an empty string, so a test may poll for a job's output
// before the job has created it.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts line ends, so a line still being written is not counted yet, and a missing file gives 0.
std::size_t line_count(const fs::path& path) {
  const std::string text = read_file(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Signal 0 delivers nothing and only asks whether the process can be signalled. The test for a
// positive pid comes first because kill takes 0 and negative numbers as process groups, and 0 is
// what pid_in returns for "no process".
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The number after "pid = " in print output, 0 when there is none.
pid_t pid_in(const std::string& print_output) {
  const auto at = print_output.find("pid = ");
  if (at == std::string::npos) return 0;
  // Skips the six characters of "pid = "; atoi then stops at the first character that is no digit,
  // so "pid = 412" followed by a line end gives 412.
  return static_cast<pid_t>(std::atoi(print_output.c_str() + at + 6));
}

class LaunchdAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The process id keeps test programs running side by side apart, the counter the tests within
    // one program: process 812 uses ksvc-812-1, then ksvc-812-2.
    root_ = fs::temp_directory_path() / ("ksvc-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    // A folder left by an earlier process with the same id would bring old property lists and
    // output into this test.
    fs::remove_all(root_);
    home_ = root_ / "home";
    // The supervisor loads this folder when it starts, so it must exist before a test writes jobs
    // into it.
    agents_ = home_ / "Library/LaunchAgents";
    fs::create_directories(agents_);
    ::setenv("PLATFORM_ROOT", root_.c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
    // Static, so PATH is read once, before the first change. Read anew in each SetUp, it would
    // already hold BIN and grow by one entry per test.
    static const std::string original_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (BIN + ":" + original_path).c_str(), 1);
    uid_ = std::to_string(::getuid());
    domain_ = "gui/" + uid_;
  }

  void TearDown() override {
    // Comes before the removal, because the supervisor and its jobs still use files below root_.
    // It does nothing when the test started no supervisor or has stopped it already.
    stop_agent();
    fs::remove_all(root_);
  }

  void start_agent() {
    const std::string program = BIN + "/launchd-agent";
    // posix_spawn takes the list as non-const pointers and finds its end by the null pointer.
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ASSERT_EQ(::posix_spawn(&agent_, program.c_str(), nullptr, nullptr, argv, environ), 0);
    // The spawn returns before the control socket is served, so "list" is repeated until it is
    // answered. Tests can send requests as soon as this method returns.
    ASSERT_TRUE(wait_until([&] { return launchctl({"list"}).exit_code == 0; })) << "supervisor did not come up";
  }

  // Ends the supervisor the way a session ends it; its status.
  int stop_agent() {
    // Without this, a second call would send SIGTERM to pid 0, which is the test program's own
    // process group.
    if (agent_ <= 0) return -1;
    ::kill(agent_, SIGTERM);
    int status = 0;
    ::waitpid(agent_, &status, 0);
    // Once waited for, the pid may be given to another process; clearing it keeps TearDown from
    // signalling that one.
    agent_ = 0;
    return status;
  }

  // Runs a tool of the bin folder; the time limit only catches hangs.
  static ChildOutput run(const std::string& tool, const std::vector<std::string>& args) {
    macos_process_info::ChildOptions options;
    options.timeout = 30s;
    auto out = macos_process_info::run_child(BIN + "/" + tool, args, options);
    if (!out) {
      // Only a tool that gave no result at all fails here. A non-zero exit code is handed back,
      // since many tests expect one.
      ADD_FAILURE() << tool << ": " << out.error().to_string();
      return {};
    }
    return *out;
  }

  ChildOutput launchctl(std::initializer_list<std::string> args) { return run("launchctl", args); }

  std::string target(const std::string& label) const { return domain_ + "/" + label; }

  // Gives 0 while the output shows no pid, so "pid_of(label) > 0" serves as a condition to wait
  // on.
  pid_t pid_of(const std::string& label) { return pid_in(launchctl({"print", target(label)}).out); }

  // A property list for `label` running `script` through /bin/sh, with
  // further keys as XML.
  fs::path write_plist(const std::string& label, const std::string& script, const std::string& keys,
                       const fs::path& dir = {}) {
    // Script and keys go into the XML as they are, so the caller must write '>' as &gt; and '&' as
    // &amp;. Without a folder the file lands in root_, outside the agents folder, and is loaded
    // only when a test asks for it.
    const fs::path path = (dir.empty() ? root_ : dir) / (label + ".plist");
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        << "<plist version=\"1.0\">\n<dict>\n"
                        << "  <key>Label</key><string>" << label << "</string>\n"
                        << "  <key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string>"
                        << "<string>" << script << "</string></array>\n"
                        << keys << "</dict>\n</plist>\n";
    return path;
  }

  // A kept-alive job that notes each start in <root>/<label>.runs.
  fs::path write_sleeper(const std::string& label, const fs::path& dir = {}) {
    // exec puts sleep in the shell's place, so the job's pid is that of sleep itself and a signal
    // to it leaves no child behind. The throttle of 1 keeps restarts quick, where the default
    // would be 10.
    return write_plist(label, "echo started &gt;&gt; '" + (root_ / (label + ".runs")).string() + "'; exec sleep 60",
                       "  <key>KeepAlive</key><true/>\n  <key>ThrottleInterval</key><integer>1</integer>\n", dir);
  }

  fs::path root_, home_, agents_;
  std::string uid_, domain_;
  // Above 0 only from a successful spawn until stop_agent has waited for the process.
  pid_t agent_ = 0;
};

TEST_F(LaunchdAgent, BootstrappedJobRunsWithItsEnvironmentFolderAndOutputFiles) {
  start_agent();
  const fs::path work = root_ / "work";
  fs::create_directories(work);
  const fs::path out = root_ / "job.out", err = root_ / "job.err";
  // The script puts the variable and the working folder on one line, so a single comparison covers
  // both, and writes to the error stream separately to show that the two files are not mixed up.
  const fs::path plist =
      write_plist("io.test.env", "echo \"$GREETING $(pwd)\"; echo oops &gt;&amp;2; exec sleep 60",
                  "  <key>RunAtLoad</key><true/>\n"
                  "  <key>EnvironmentVariables</key><dict><key>GREETING</key><string>hello</string></dict>\n"
                  "  <key>WorkingDirectory</key><string>" +
                      work.string() +
                      "</string>\n"
                      "  <key>StandardOutPath</key><string>" +
                      out.string() +
                      "</string>\n"
                      "  <key>StandardErrorPath</key><string>" +
                      err.string() + "</string>\n");
  const auto boot = launchctl({"bootstrap", domain_, plist.string()});
  ASSERT_EQ(boot.exit_code, 0) << boot.err;

  // Loading returns without waiting for the script, so the output is polled. Comparing the whole
  // text also passes over a file that is still empty.
  ASSERT_TRUE(wait_until([&] { return read_file(out) == "hello " + work.string() + "\n"; })) << read_file(out);
  EXPECT_TRUE(wait_until([&] { return read_file(err) == "oops\n"; }));
  const auto print = launchctl({"print", target("io.test.env")});
  EXPECT_EQ(print.exit_code, 0);
  EXPECT_NE(print.out.find("state = running\n"), std::string::npos) << print.out;
  EXPECT_TRUE(alive(pid_in(print.out))) << print.out;
  EXPECT_NE(print.out.find("path = " + plist.string() + "\n"), std::string::npos) << print.out;
}

TEST_F(LaunchdAgent, KeptAliveJobIsRestartedAfterItDiesButNotFasterThanItsThrottle) {
  start_agent();
  ASSERT_EQ(launchctl({"bootstrap", domain_, write_sleeper("io.test.alive").string()}).exit_code, 0);
  pid_t first = 0;
  ASSERT_TRUE(wait_until([&] { return (first = pid_of("io.test.alive")) > 0; }));
  // The signal comes from outside, not through launchctl, so the supervisor sees a job that died
  // by itself and has to apply KeepAlive.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  pid_t second = 0;
  // Until the supervisor has noticed the death, print may still show the old pid; only a different
  // one proves the restart.
  ASSERT_TRUE(wait_until([&] { return (second = pid_of("io.test.alive")) > 0 && second != first; }));
  EXPECT_TRUE(alive(second));
  const auto print = launchctl({"print", target("io.test.alive")});
  // runs counts starts: the first one and the restart make 2.
  EXPECT_NE(print.out.find("runs = 2\n"), std::string::npos) << print.out;
  EXPECT_NE(print.out.find("last exit code = (signal) SIGKILL: 9\n"), std::string::npos) << print.out;

  // A job that ends at once is started again only once per throttle interval.
  const fs::path runs = root_ / "quick.runs";
  ASSERT_EQ(launchctl({"bootstrap", domain_,
                       write_plist("io.test.quick", "echo run &gt;&gt; '" + runs.string() + "'",
                                   "  <key>KeepAlive</key><true/>\n  <key>ThrottleInterval</key><integer>1</integer>\n")
                           .string()})
                .exit_code,
            0);
  ASSERT_TRUE(wait_until([&] { return line_count(runs) >= 2; }));
  // The time is taken when the poll sees the second line, somewhat after it was written, so the
  // measured gap can fall short of the full second. The limit of 800 ms leaves room for that.
  const auto second_run = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return line_count(runs) >= 3; }));
  EXPECT_GE(std::chrono::steady_clock::now() - second_run, 800ms);
}

TEST_F(LaunchdAgent, BootoutInEveryFormStopsTheJobBeforeReturningAndForgetsIt) {
  start_agent();
  const std::string label = "io.test.out";
  // The forms callers use: the service target, the domain with the label as
  // an argument of its own, and the domain with the property list.
  for (const std::string form : {"target", "label", "path"}) {
    SCOPED_TRACE(form);
    // Each round uses the same label and file again, so the bootstrap below also shows that the
    // round before left nothing loaded.
    const fs::path plist = write_sleeper(label);
    ASSERT_EQ(launchctl({"bootstrap", domain_, plist.string()}).exit_code, 0);
    pid_t pid = 0;
    ASSERT_TRUE(wait_until([&] { return (pid = pid_of(label)) > 0; }));
    const auto out = form == "target"  ? launchctl({"bootout", target(label)})
                     : form == "label" ? launchctl({"bootout", domain_, label})
                                       : launchctl({"bootout", domain_, plist.string()});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    // Checked without waiting: bootout must not return before the process is gone.
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(launchctl({"print", target(label)}).exit_code, 113);
    EXPECT_EQ(launchctl({"list"}).out.find(label), std::string::npos);
  }
  // A job that ignores SIGTERM is killed after its exit time-out.
  ASSERT_EQ(launchctl({"bootstrap", domain_,
                       write_plist("io.test.stubborn", "trap '' TERM; while :; do sleep 0.1; done",
                                   "  <key>RunAtLoad</key><true/>\n  <key>ExitTimeOut</key><integer>1</integer>\n")
                           .string()})
                .exit_code,
            0);
  pid_t pid = 0;
  ASSERT_TRUE(wait_until([&] { return (pid = pid_of("io.test.stubborn")) > 0; }));
  // Taken before the request, so the measured time covers the whole wait between SIGTERM and
  // SIGKILL. A bootout that killed the job straight away would stay below the 900 ms checked
  // below, a little under the time-out of 1 second.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(launchctl({"bootout", target("io.test.stubborn")}).exit_code, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_FALSE(alive(pid));
}

TEST_F(LaunchdAgent, KickstartStartsAnIdleJobAndWithKReplacesARunningOne) {
  start_agent();
  // With neither RunAtLoad nor KeepAlive the job is loaded but stays idle until something starts
  // it.
  const fs::path plist = write_plist("io.test.kick", "exec sleep 60", "");
  ASSERT_EQ(launchctl({"bootstrap", domain_, plist.string()}).exit_code, 0);
  auto idle = launchctl({"print", target("io.test.kick")});
  EXPECT_EQ(idle.exit_code, 0);
  EXPECT_NE(idle.out.find("state = not running\n"), std::string::npos) << idle.out;
  EXPECT_EQ(pid_in(idle.out), 0);

  const auto started = launchctl({"kickstart", "-p", target("io.test.kick")});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  // Read once, without polling, because kickstart has to answer only after the process exists; the
  // pid it printed must be this same one.
  const pid_t first = pid_of("io.test.kick");
  ASSERT_TRUE(alive(first));
  EXPECT_EQ(started.out, "service spawned with pid: " + std::to_string(first) + "\n");

  // Without -k a running job is left as it is.
  EXPECT_EQ(launchctl({"kickstart", target("io.test.kick")}).exit_code, 0);
  EXPECT_EQ(pid_of("io.test.kick"), first);

  const auto restarted = launchctl({"kickstart", "-k", target("io.test.kick")});
  EXPECT_EQ(restarted.exit_code, 0) << restarted.err;
  // Again no polling: with -k the old instance must have ended and the new one be running by the
  // time the command returns.
  const pid_t second = pid_of("io.test.kick");
  EXPECT_NE(second, first);
  EXPECT_TRUE(alive(second));
  EXPECT_FALSE(alive(first));
}

TEST_F(LaunchdAgent, FailuresExitWithTheirStatusAndSayWhy) {
  start_agent();
  const fs::path good = write_sleeper("io.test.once");
  ASSERT_EQ(launchctl({"bootstrap", domain_, good.string()}).exit_code, 0);
  const fs::path broken = root_ / "broken.plist";
  // Cut off in the middle, so it fails as XML. The next file parses but names no program, so it
  // fails only when a job is made of it.
  std::ofstream(broken) << "<plist><dict><key>Label</key>";
  const fs::path no_program = root_ / "no-program.plist";
  std::ofstream(no_program) << "<plist><dict><key>Label</key><string>x</string></dict></plist>";
  // Files that are no property list to read: one that never ends, one no
  // writer ever fills and one far too large (sparse, so it costs no disk).
  const fs::path fifo = root_ / "fifo.plist";
  // Opening a FIFO to read normally blocks until a writer comes, so the supervisor must refuse it
  // by its type instead of waiting for data.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path huge = root_ / "huge.plist";
  std::ofstream(huge).close();
  // 1 shifted left by 30 is 1 GiB, far above the limit of 512 KiB named in the expected message.
  fs::resize_file(huge, std::uintmax_t{1} << 30);
  // For uid 501 this is "gui/502", a domain this supervisor does not serve.
  const std::string other_user = "gui/" + std::to_string(::getuid() + 1);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_part;
  };
  // The status tells the kinds of failure apart: 113 for a service not found, 64 for wrong usage,
  // 2 for a missing file, 1 for another user's domain and 5 for other failed loads. An absent file
  // gives 2 on load but 113 on unload, which looks for a loaded job with that path.
  const std::vector<Case> cases = {
      {{"print", target("io.test.missing")}, 113, "Could not find service \"io.test.missing\""},
      {{"print", other_user + "/io.test.once"}, 113, "Could not find service"},
      {{"kickstart", "-k", target("io.test.missing")}, 113, "Could not find service"},
      {{"kickstart", "-k", "system/com.example.audio"}, 113, "Could not find service"},
      {{"bootout", target("io.test.missing")}, 113, "Could not find specified service"},
      {{"bootstrap", domain_, (root_ / "absent.plist").string()}, 2, "No such file or directory"},
      {{"bootstrap", domain_, broken.string()}, 5, "Bootstrap failed: 5"},
      {{"bootstrap", domain_, good.string()}, 5, "service already loaded"},
      {{"bootstrap", other_user, good.string()}, 1, "Operation not permitted"},
      {{"bootstrap", "nonsense", good.string()}, 64, "Unrecognized target specifier"},
      {{"bootstrap", domain_, fifo.string()}, 5, "not a regular file"},
      {{"bootstrap", domain_, "/dev/zero"}, 5, "not a regular file"},
      {{"bootstrap", domain_, huge.string()}, 5, "larger than 512 KiB"},
      {{"load", (root_ / "absent.plist").string()}, 2, "No such file or directory"},
      {{"unload", (root_ / "absent.plist").string()}, 113, "Could not find specified service"},
      {{"frobnicate"}, 64, "Unrecognized subcommand: frobnicate"},
      {{}, 64, "Usage:"},
  };
  // The cases run one after another against the same supervisor, so one that blocked or ended it
  // would make the following ones fail too.
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const auto out = run("launchctl", c.args);
    EXPECT_EQ(out.exit_code, c.status);
    EXPECT_NE(out.err.find(c.err_part), std::string::npos) << out.err;
  }
  EXPECT_EQ(launchctl({"bootstrap", domain_, no_program.string()}).exit_code, 5);
  // The loaded job was not disturbed by any of it.
  EXPECT_TRUE(alive(pid_of("io.test.once")));
}

TEST_F(LaunchdAgent, LegacyLoadAndUnloadWorkByPathEvenAfterTheFileIsGone) {
  start_agent();
  // Written after the supervisor has read the agents folder, so the job is not loaded until the
  // load command names it.
  const fs::path plist = write_sleeper("io.test.legacy", agents_);
  ASSERT_EQ(launchctl({"load", plist.string()}).exit_code, 0);
  pid_t pid = 0;
  ASSERT_TRUE(wait_until([&] { return (pid = pid_of("io.test.legacy")) > 0; }));
  // Unlike bootstrap, which fails with 5, a repeated load succeeds and only mentions the loaded
  // service on the error stream. The unchanged pid shows that the running job was left alone.
  const auto again = launchctl({"load", "-w", plist.string()});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_NE(again.err.find("service already loaded"), std::string::npos);
  EXPECT_EQ(pid_of("io.test.legacy"), pid);

  EXPECT_EQ(launchctl({"unload", plist.string()}).exit_code, 0);
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(launchctl({"print", target("io.test.legacy")}).exit_code, 113);

  // Removing the property list first, then unloading by its path.
  ASSERT_EQ(launchctl({"load", plist.string()}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return (pid = pid_of("io.test.legacy")) > 0; }));
  // With the file gone, unload can find the job only by the path remembered when it was loaded.
  fs::remove(plist);
  EXPECT_EQ(launchctl({"unload", plist.string()}).exit_code, 0);
  EXPECT_FALSE(alive(pid));
}

TEST_F(LaunchdAgent, AgentsFolderIsLoadedAtStartAndJobsEndWithTheSupervisor) {
  // Without a supervisor launchctl says so and fails.
  const auto none = launchctl({"print", target("io.test.boot")});
  EXPECT_EQ(none.exit_code, 5);
  EXPECT_NE(none.err.find("no service supervisor"), std::string::npos) << none.err;

  // Both files must be there before start_agent, as the folder is read at start. They differ only
  // in RunAtLoad, so one job must run and the other be loaded but idle.
  write_plist("io.test.boot", "exec sleep 60", "  <key>RunAtLoad</key><true/>\n", agents_);
  write_plist("io.test.lazy", "exec sleep 60", "", agents_);
  start_agent();
  pid_t pid = 0;
  ASSERT_TRUE(wait_until([&] { return (pid = pid_of("io.test.boot")) > 0; }));
  const auto lazy = launchctl({"print", target("io.test.lazy")});
  EXPECT_EQ(lazy.exit_code, 0);
  EXPECT_EQ(pid_in(lazy.out), 0);

  // A second supervisor for the same user refuses to start.
  const auto second = run("launchd-agent", {});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("another supervisor"), std::string::npos) << second.err;

  // Stopped here rather than in TearDown to get the status. A normal exit with 0 means the
  // supervisor handled SIGTERM instead of dying from it, and its job must be gone by then.
  const int status = stop_agent();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(alive(pid));
}

// The user's state folder lies in a shared folder, where another user could
// make it first: a folder that is not this user's own, mode 0700, is refused
// loudly, and launchctl asks no supervisor that runs as someone else.
TEST_F(LaunchdAgent, AStateFolderThatIsNotTheUsersOwnIsRefused) {
  const fs::path tmp = root_ / "tmp";
  fs::create_directories(tmp);
  // Writable by everyone with the sticky bit set, the usual mode of a shared temporary folder.
  fs::permissions(tmp, static_cast<fs::perms>(01777));
  const fs::path state = tmp / ("launchd-agent." + uid_);
  const fs::path theirs = tmp / "theirs";
  struct Row {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Row> rows = {
      {"another user's folder",
       [&] {
         fs::create_directories(state);
         fs::permissions(state, static_cast<fs::perms>(0777));
         // Giving a folder to another user takes root rights, so this row and the next depend on
         // the test running as root.
         ASSERT_EQ(::chown(state.c_str(), kestrella_testing::kOtherUser, kestrella_testing::kOtherUser), 0);
       }},
      {"a link to another user's folder",
       [&] {
         fs::create_directories(theirs);
         ASSERT_EQ(::chown(theirs.c_str(), kestrella_testing::kOtherUser, kestrella_testing::kOtherUser), 0);
         fs::create_symlink(theirs, state);
       }},
      {"this user's folder open to all",
       [&] {
         fs::create_directories(state);
         fs::permissions(state, static_cast<fs::perms>(0777));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.make();
    // Uses run, not start_agent, because the supervisor is expected to end by itself with an error
    // instead of serving.
    const auto refused = run("launchd-agent", {});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find(state.string()), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("refusing to serve"), std::string::npos) << refused.err;
    std::error_code ec;
    // For the row with the link this removes the link, not the folder it points to, so that folder
    // is removed on its own below. The error code keeps a path that is already gone from throwing.
    fs::remove_all(state, ec);
    fs::remove(state, ec);
    fs::remove_all(theirs, ec);
  }

  // The other user serves the socket in a folder of theirs: launchctl does
  // not take its answer.
  fs::create_directories(state);
  ASSERT_EQ(::chown(state.c_str(), kestrella_testing::kOtherUser, kestrella_testing::kOtherUser), 0);
  const std::string socket_path = (state / "control.sock").string();
  int ready[2];
  // The child writes to this pipe once it listens, so launchctl is not run before there is a
  // socket to connect to.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t impostor = ::fork();
  if (impostor == 0) {
    // The groups go first and the user id last: after setuid the process no longer has the right
    // to change its groups. The child leaves through _exit, so it does not run the exit handlers
    // copied from the test program.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kestrella_testing::kOtherUser) != 0 ||
        ::setuid(kestrella_testing::kOtherUser) != 0) {
      ::_exit(255);
    }
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The added 1 copies the terminating zero along with the path.
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0) {
      ::_exit(1);
    }
    [[maybe_unused]] auto w = ::write(ready[1], "r", 1);
    // A well-formed reply reporting success. Had launchctl accepted it, the command would have
    // looked successful, so the failure expected below must come from checking who serves the
    // socket.
    const std::string reply = "{\"status\":0,\"out\":\"\",\"err\":\"\"}\n";
    for (;;) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) continue;
      char buffer[4096];
      [[maybe_unused]] auto r = ::read(c, buffer, sizeof buffer);
      [[maybe_unused]] auto s = ::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  char c = 0;
  // Blocks until the child has written its byte, that is, until bind and listen have succeeded.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const auto asked = launchctl({"kickstart", target("io.test.anything")});
  ::kill(impostor, SIGKILL);
  ::waitpid(impostor, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // The same status as with no supervisor running; the message about another user is what tells
  // the two apart.
  EXPECT_EQ(asked.exit_code, 5);
  EXPECT_NE(asked.err.find("another user"), std::string::npos) << asked.err;
}

}  // namespace

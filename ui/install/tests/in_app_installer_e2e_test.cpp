// The in-process installer and uninstaller on the whole stand-in machine:
// the audio host as the system supervisor's job, the user's supervisor, the
// installer helper registered and approved, and the install probe as the
// application of the bundle (the daemon and the plug-in in its resources).
// The administrator prompt's answer is scripted per run; its runs are
// recorded in out/admin.log.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "../../state/tests/support.hpp"
#include "kestrella_e2e/stack.hpp"
#include "kestrella_testing/build_tree.hpp"
#include "kestrella_testing/other_user.hpp"
#include "kestrella_ui/install/first_launch.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"

namespace {

namespace fs = std::filesystem;
using kestrella_e2e::Json;
using kestrella_e2e::Process;
using kestrella_e2e::read_file;
using kestrella_e2e::RunResult;
using kestrella_e2e::Stack;
using kestrella_e2e::StackOptions;
using kestrella_e2e::wait_until;
using namespace std::chrono_literals;
using namespace std::string_literals;

bool inAppContains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One machine: the bundle with the probe as its application.
struct InAppMachine {
  Stack stack;

  explicit InAppMachine(bool plugin) : stack(options(plugin)) {
    stack.install_installer_app();
    const fs::path built = kestrella_testing::build_tree_path(INSTALL_PROBE_BUNDLE);
    const fs::path contents = stack.app_bundle() / "Contents";
    fs::copy_file(built / "Contents/MacOS/Kestrella", contents / "MacOS/Kestrella",
                  fs::copy_options::overwrite_existing);
    fs::copy(built / "Contents/Resources", contents / "Resources",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  static StackOptions options(bool plugin) {
    StackOptions o;
    o.install_plugin = plugin;
    return o;
  }

  fs::path adminLog() const { return stack.root() / "out/admin.log"; }
  fs::path hal() const { return stack.root() / "Library/Audio/Plug-Ins/HAL/KestrellaAudioDevice.driver"; }
  fs::path installedDaemon() const {
    return stack.home() / "Library/Application Support/Kestrella/bin/kestrella-daemon";
  }
  fs::path launchAgent() const { return stack.home() / "Library/LaunchAgents/io.kestrella.daemon.plist"; }
  fs::path probePath() const { return stack.app_bundle() / "Contents/MacOS/Kestrella"; }

  // "NAME=value" entries that replace the stack's own for the probe.
  std::vector<std::string> overrides;

  std::vector<std::string> env(const std::string& answer) const {
    std::vector<std::string> env = stack.env();
    for (const std::string& entry : overrides) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(entry);
    }
    env.push_back("TMPDIR=" + (stack.root() / "tmp").string());
    env.push_back("QT_LOGGING_RULES=kestrella.*.info=true");
    // Qt's own event loop: GLib's keeps allocations the leak checker reports.
    env.push_back("QT_NO_GLIB=1");
    env.push_back("PLATFORM_ADMIN_LOG=" + adminLog().string());
    env.push_back(answer.empty() ? "PLATFORM_ADMIN_ANSWER" : "PLATFORM_ADMIN_ANSWER=" + answer);
    return kestrella_e2e::environment_with(env);
  }
  RunResult probe(const std::vector<std::string>& steps, const std::string& answer = "allow",
                  std::optional<fs::path> program = std::nullopt) {
    std::vector<std::string> argv{(program ? *program : probePath()).string(), "fast"};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return kestrella_e2e::run(argv, env(answer), stack.root() / "out", 90s);
  }
  // The administrator prompts so far, one JSON object each.
  std::vector<Json> adminRuns() const {
    std::vector<Json> runs;
    std::istringstream in(read_file(adminLog()));
    for (std::string line; std::getline(in, line);) runs.push_back(Json::parse(line));
    return runs;
  }
  bool deviceListed() { return inAppContains(stack.hostctl({"list"}).dump(), "io.kestrella.device"); }
  std::optional<int> hostPid() {
    const Json status = stack.hostctl({"status"});
    if (!status.is_object() || !status.contains("pid")) return std::nullopt;
    return status["pid"].get<int>();
  }
  std::string daemonServiceState() {
    return kestrella_e2e::run({(kestrella_e2e::binaries::platform_bin() / "launchctl").string(), "print",
                               "gui/" + std::to_string(::getuid()) + "/io.kestrella.daemon"},
                              stack.env(), stack.root() / "out")
        .out;
  }
  // The machine with the helper registered and approved, and the user's
  // supervisor running.
  void startMachine(bool userSupervisor = true) {
    ASSERT_TRUE(stack.start_system(true));
    if (userSupervisor) {
      ASSERT_TRUE(stack.start_user_supervisor());
    }
  }
};

std::string inAppGolden(const Stack& stack) {
  std::string text = read_file(kestrella_testing::build_tree_path(INSTALL_GOLDEN_PLIST));
  const std::string home = stack.home().string();
  for (std::size_t at; (at = text.find("@HOME@")) != std::string::npos;) text.replace(at, 6, home);
  return text;
}

TEST(InAppInstaller, FreshInstallCopiesStartsAndLoadsEverything) {
  InAppMachine m(false);
  m.startMachine();
  ASSERT_FALSE(m.deviceListed());
  const auto hostBefore = m.hostPid();
  const RunResult r = m.probe({"install"});
  EXPECT_EQ(r.out,
            "progress: Copying files...\n"
            "progress: Starting background service...\n"
            "progress: Installing driver...\n"
            "install: ok\n")
      << r.err;
  // The daemon, executable by everyone, identical to the bundle's.
  struct stat st {};
  ASSERT_EQ(::stat(m.installedDaemon().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(read_file(m.installedDaemon()), read_file(m.stack.app_bundle() / "Contents/Resources/kestrella-daemon"));
  EXPECT_EQ(read_file(m.launchAgent()), inAppGolden(m.stack));
  EXPECT_TRUE(wait_until([&] { return inAppContains(m.daemonServiceState(), "state = running"); }, 20s))
      << m.daemonServiceState();
  // The plug-in in place, a new audio server that lists its device.
  EXPECT_TRUE(fs::exists(m.hal() / "Contents/Info.plist"));
  EXPECT_TRUE(wait_until([&] { return m.deviceListed(); }, 20s));
  EXPECT_NE(m.hostPid(), hostBefore);
  const auto runs = m.adminRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["answer"], "allow");
  EXPECT_EQ(runs[0]["steps"].size(), 4u);
  EXPECT_TRUE(inAppContains(r.err, "Starting Kestrella installation..."));
  EXPECT_TRUE(inAppContains(r.err, "Daemon started successfully"));
  EXPECT_TRUE(inAppContains(r.err, "Installation complete!"));

  // Again, with everything in place: bootstrap refuses a loaded job, the
  // legacy load accepts it, and no password prompt comes up.
  const RunResult again = m.probe({"install"});
  EXPECT_EQ(again.out, "progress: Copying files...\nprogress: Starting background service...\ninstall: ok\n")
      << again.err;
  EXPECT_TRUE(inAppContains(again.err, "Starting Kestrella installation (driver already installed)..."));
  EXPECT_TRUE(inAppContains(again.err, "launchctl bootstrap failed (5): "));
  EXPECT_TRUE(inAppContains(again.err, "Trying legacy launchctl load..."));
  EXPECT_TRUE(inAppContains(again.err, "Daemon started successfully"));
  EXPECT_TRUE(inAppContains(again.err, "Kestrella device already available, skipping coreaudiod restart"));
  EXPECT_EQ(m.adminRuns().size(), 1u);
}

TEST(InAppInstaller, FailuresEndTheInstallationWithTheirText) {
  struct Case {
    const char* name;
    bool userSupervisor;
    bool removeDaemonResource;
    const char* answer;
    std::string expected;  // the line starts with it
  };
  const Case cases[] = {
      {"no supervisor: bootstrap and load fail", false, false, "allow", "install: error: Failed to load LaunchAgent\n"},
      {"no daemon in the bundle", true, true, "allow",
       "install: error: Bundled resource not found: kestrella-daemon at "},
      {"the password prompt cancelled", true, false, "cancel",
       "install: error: Driver installation failed: User canceled. (-128)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InAppMachine m(false);
    m.startMachine(c.userSupervisor);
    const fs::path resource = m.stack.app_bundle() / "Contents/Resources/kestrella-daemon";
    if (c.removeDaemonResource) fs::remove(resource);
    const RunResult r = m.probe({"install"}, c.answer);
    const auto last = r.out.rfind("install: ");
    ASSERT_NE(last, std::string::npos) << r.out << r.err;
    EXPECT_TRUE(r.out.substr(last).starts_with(c.expected)) << r.out;
    if (c.removeDaemonResource) {
      EXPECT_TRUE(inAppContains(r.out, resource.string()));
    }
    if (c.userSupervisor && !c.removeDaemonResource) {
      // Done steps stay done: the daemon runs, the plug-in was not copied.
      EXPECT_TRUE(fs::exists(m.installedDaemon()));
      EXPECT_FALSE(fs::exists(m.hal()));
    }
  }
}

TEST(InAppInstaller, MissingDeviceWithAFailingHelperFallsBackToTheScriptRestart) {
  InAppMachine m(false);
  // A plug-in folder the audio server cannot load: installed, no device.
  fs::create_directories(m.hal());
  m.startMachine();
  // The helper is registered and approved, but both of its ways to restart
  // the audio server fail: kickstart (the rest of launchctl still works)
  // and asking the server to quit.
  const fs::path launchctl = m.stack.root() / "bin/launchctl";
  fs::remove(launchctl);
  std::ofstream(launchctl) << "#!/bin/sh\n[ \"$1\" = kickstart ] && exit 1\nexec "
                           << (kestrella_e2e::binaries::platform_bin() / "launchctl").string() << " \"$@\"\n";
  fs::permissions(launchctl, static_cast<fs::perms>(0755));
  const fs::path hostctl = m.stack.root() / "usr/bin/audiohostctl";
  fs::remove(hostctl);
  std::ofstream(hostctl) << "#!/bin/sh\necho 'no audio server' >&2\nexit 1\n";
  fs::permissions(hostctl, static_cast<fs::perms>(0755));
  const auto hostBefore = m.hostPid();

  const RunResult r = m.probe({"register", "status", "install"}, "cancel");
  EXPECT_EQ(r.out,
            "status: Enabled\n"
            "progress: Copying files...\n"
            "progress: Starting background service...\n"
            "progress: Restarting audio system...\n"
            "install: ok\n")
      << r.err;
  EXPECT_TRUE(inAppContains(r.err, "Installer service restart failed: "));
  EXPECT_TRUE(inAppContains(r.err, "Restarting coreaudiod via AppleScript (admin prompt)"));
  EXPECT_TRUE(inAppContains(r.err, "User cancelled admin prompt"));
  EXPECT_TRUE(inAppContains(r.err, "coreaudiod restart cancelled/failed"));
  EXPECT_TRUE(inAppContains(r.err, "Installation complete!"));
  const auto runs = m.adminRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["answer"], "cancel");
  EXPECT_EQ(runs[0]["steps"], Json::array({Json::array({hostctl.string(), "quit"})}));
  EXPECT_EQ(m.hostPid(), hostBefore);
  EXPECT_TRUE(inAppContains(read_file(m.stack.installer_log()), "launchctl kickstart failed"));

  // Allowed, the script runs its step and reports the step's failure.
  const RunResult allowed = m.probe({"restart"}, "allow");
  EXPECT_EQ(allowed.out, "restart: false\n") << allowed.err;
  EXPECT_TRUE(inAppContains(allowed.err, "AppleScript restart failed: no audio server (1)"));
}

// --- uninstall ---

// A copy of sleep(1) at `path`, started with SIGTERM ignored when asked:
// a process whose executable is that path.
Process startStub(const fs::path& path, const Stack& stack, bool ignoreTerm) {
  fs::create_directories(path.parent_path());
  // Renamed into place: a running executable there cannot be written over.
  const fs::path fresh = path.string() + ".new";
  fs::copy_file("/bin/sleep", fresh, fs::copy_options::overwrite_existing);
  fs::rename(fresh, path);
  std::vector<std::string> argv;
  if (ignoreTerm) {
    // The shell ignores TERM and exec keeps an ignored signal ignored.
    argv = {"/bin/sh", "-c", "trap '' TERM; exec \"$0\" 600", path.string()};
  } else {
    argv = {path.string(), "600"};
  }
  Process p = Process::spawn(argv, stack.env(), stack.root() / "out/stub.out", stack.root() / "out/stub.err");
  wait_until([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(p.pid()) + "/exe", ec) == path;
  });
  return p;
}

bool inAppAlive(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("State:")) return line.find('Z') == std::string::npos;
  }
  return false;
}

TEST(InAppUninstaller, RemovesEverythingAndStopsAStrayDaemonButNotAnotherTreesOne) {
  InAppMachine m(false);
  m.startMachine();
  const RunResult installed = m.probe({"install"});
  ASSERT_TRUE(inAppContains(installed.out, "install: ok")) << installed.out << installed.err;
  ASSERT_TRUE(wait_until([&] { return inAppContains(m.daemonServiceState(), "state = running"); }, 20s));
  // A second process of the installed executable, outside the supervisor.
  Process stray = startStub(m.installedDaemon(), m.stack, false);
  // The same user's daemon of another installation (another path) stays.
  const fs::path other = m.stack.root() / "other-tree/kestrella-daemon";
  Process foreign = startStub(other, m.stack, false);
  // The fixed socket and log paths, and the settings.
  const fs::path tmp = m.stack.root() / "tmp";
  std::ofstream(tmp / "kestrella.sock") << "";
  fs::create_directories(tmp / "kestrella");
  std::ofstream(tmp / "kestrella/ui.log") << "x";
  const fs::path settings = m.stack.home() / ".config/Kestrella/Kestrella.conf";
  fs::create_directories(settings.parent_path());
  std::ofstream(settings) << "[General]\nshowInDock=false\n";
  ASSERT_TRUE(fs::exists(m.hal()));

  const RunResult r = m.probe({"uninstall"});
  EXPECT_EQ(r.out,
            "progress: Stopping background service...\n"
            "progress: Removing files...\n"
            "progress: Removing settings...\n"
            "progress: Removing driver and app...\n"
            "uninstall: done\n")
      << r.err;
  EXPECT_TRUE(
      inAppContains(r.err, "Daemon still running (PIDs: [" + std::to_string(stray.pid()) + "]), sending SIGTERM..."))
      << r.err;
  EXPECT_TRUE(inAppContains(r.err, "Daemon stopped gracefully"));
  EXPECT_TRUE(stray.wait(5s).has_value());
  EXPECT_TRUE(inAppAlive(foreign.pid()));
  for (const char* line :
       {"Removed daemon binary", "Removed LaunchAgent plist", "Removed logs directory", "Removed socket file",
        "Removed settings directory", "Removed app preferences", "Uninstallation complete"}) {
    EXPECT_TRUE(inAppContains(r.err, line)) << line;
  }
  EXPECT_FALSE(inAppContains(r.err, "Driver/app removal warning"));
  for (const fs::path& gone :
       {m.installedDaemon(), m.launchAgent(), tmp / "kestrella.sock", tmp / "kestrella/ui.log",
        m.stack.home() / "Library/Application Support/Kestrella", settings, m.hal(), m.stack.app_bundle()}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  // The log folder is every user's: emptied of this user's files, kept.
  EXPECT_TRUE(fs::is_directory(tmp / "kestrella"));
  EXPECT_TRUE(fs::is_empty(tmp / "kestrella"));
  EXPECT_FALSE(inAppContains(m.daemonServiceState(), "state = running"));
  const auto runs = m.adminRuns();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1]["steps"],
            Json::array({Json::array({"rm", "-rf", m.hal().string()}),
                         Json::array({"rm", "-rf", m.stack.app_bundle().string()}),
                         Json::array({(tmp.parent_path() / "usr/bin/audiohostctl").string(), "quit"})}));
  foreign.stop();
}

TEST(InAppUninstaller, CancelledPromptKeepsPlugInAndBundleAndAStubbornDaemonIsKilled) {
  InAppMachine m(true);
  m.startMachine();
  Process stubborn = startStub(m.installedDaemon(), m.stack, true);
  const RunResult r = m.probe({"uninstall"}, "cancel");
  EXPECT_TRUE(inAppContains(r.out, "uninstall: done")) << r.out << r.err;
  EXPECT_TRUE(inAppContains(r.err, "launchctl bootout returned status 113"));
  EXPECT_TRUE(inAppContains(r.err, "Daemon still running, sending SIGKILL..."));
  EXPECT_TRUE(inAppContains(r.err, "Daemon killed"));
  EXPECT_TRUE(stubborn.wait(5s).has_value());
  // Nothing at the fixed places: not a line about them.
  EXPECT_FALSE(inAppContains(r.err, "socket file"));
  EXPECT_FALSE(inAppContains(r.err, "logs directory"));
  EXPECT_FALSE(inAppContains(r.err, "LaunchAgent plist"));
  EXPECT_TRUE(inAppContains(r.err, "Driver/app removal warning: User canceled. (-128)"));
  EXPECT_TRUE(inAppContains(r.err, "Uninstallation complete"));
  EXPECT_TRUE(fs::exists(m.hal()));
  EXPECT_TRUE(fs::exists(m.probePath()));
}

TEST(InAppUninstaller, AnExecutableOutsideABundleLeavesItsFolderAlone) {
  InAppMachine m(true);
  m.startMachine();
  // The probe from a plain folder, the way a build tree or /usr/bin holds it.
  const fs::path loose = m.stack.root() / "usr/local/bin/kestrella";
  fs::create_directories(loose.parent_path());
  fs::copy_file(m.probePath(), loose);
  std::ofstream(loose.parent_path() / "neighbour") << "keep";
  const RunResult r = m.probe({"uninstall"}, "allow", loose);
  EXPECT_TRUE(inAppContains(r.err, "Driver/app removal warning: not inside an application bundle")) << r.err;
  EXPECT_TRUE(fs::exists(loose.parent_path() / "neighbour"));
  EXPECT_FALSE(fs::exists(m.hal()));
  const auto runs = m.adminRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["steps"].size(), 2u);
}

// --- another user at the shared places ---

// The victim's own files, which nothing of the uninstallation may touch.
const char* const kVictimFiles[] = {"Documents/report.txt", "Documents/notes.txt", "Documents/photos/one.jpg"};

// Another user's attack on the uninstaller's shared places, run as uid
// 65534 while the uninstallation runs:
// - a folder staged in the shared log folder, swapped for a link to the
//   victim's home the moment anything inside it is deleted (the recursion
//   is then inside it and goes on by path);
// - a folder at the socket's name, swapped with a link to the victim's home
//   and back without pause for the whole run.
// Both hold the names of the victim's files. The child is a fork of a
// threaded process: every path is made beforehand and it allocates nothing.
class SharedPlacesAttack {
 public:
  SharedPlacesAttack(const fs::path& tmp, const fs::path& victimHome) {
    victim_ = victimHome.string();
    stage_ = (tmp / "kestrella/stage").string();
    staged_ = (tmp / "kestrella/stage.old").string();
    sock_ = (tmp / "kestrella.sock").string();
    spare_ = (tmp / "attacker-spare").string();
    spareLink_ = (tmp / "attacker-spare/link").string();
    for (int i = 0; i < 100; ++i) folders_.push_back(stage_ + "/d" + std::to_string(1000 + i).substr(1));
    folders_.push_back(stage_ + "/Documents");
    folders_.push_back(stage_ + "/Documents/photos");
    for (const std::string& folder : folders_) {
      for (int i = 0; i < 10; ++i) files_.push_back(folder + "/f" + std::to_string(i));
    }
    for (const char* name : kVictimFiles) {
      files_.push_back(stage_ + "/" + name);
      sockFiles_.push_back(sock_ + "/" + name);
    }
    sockFolders_ = {sock_, sock_ + "/Documents", sock_ + "/Documents/photos"};
    if (::pipe2(ready_, O_CLOEXEC) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) std::abort();
  }
  ~SharedPlacesAttack() {
    finish();
    for (int fd : {ready_[0], ready_[1], stop_[0]}) ::close(fd);
  }

  // Lays out the stage and starts the swapping; true once it runs.
  bool start() {
    thread_ = std::thread([this] { status_ = kestrella_testing::as_other_user([this] { return attack(); }); });
    return readByte(20s) == 'R';
  }
  // Stops the swapping. Whether the staged folder was swapped for the link.
  bool finish() {
    if (stop_[1] < 0) return swapped_;
    ::close(stop_[1]);
    stop_[1] = -1;
    swapped_ = readByte(20s) == 'S';
    thread_.join();
    return swapped_;
  }
  // The child's exit status: 0 when the socket's name was swapped at least
  // once, so the link was there while the uninstallation ran.
  int status() const { return status_; }

 private:
  char readByte(std::chrono::milliseconds limit) {
    pollfd p{ready_[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return 0;
    char c = 0;
    return ::read(ready_[0], &c, 1) == 1 ? c : 0;
  }

  static bool makeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, "decoy", 5) == 5;
    ::close(fd);
    return written;
  }

  int attack() {
    ::close(stop_[1]);
    if (::mkdir(stage_.c_str(), 0755) != 0) return 10;
    for (const std::string& folder : folders_) {
      if (::mkdir(folder.c_str(), 0755) != 0) return 11;
    }
    for (const std::string& file : files_) {
      if (!makeFile(file)) return 12;
    }
    for (const std::string& folder : sockFolders_) {
      if (::mkdir(folder.c_str(), 0755) != 0) return 13;
    }
    for (const std::string& file : sockFiles_) {
      if (!makeFile(file)) return 14;
    }
    if (::mkdir(spare_.c_str(), 0755) != 0 || ::symlink(victim_.c_str(), spareLink_.c_str()) != 0) return 15;
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) return 16;
    for (const std::string& folder : folders_) {
      if (::inotify_add_watch(watch, folder.c_str(), IN_DELETE) < 0) return 17;
    }
    if (::write(ready_[1], "R", 1) != 1) return 18;
    long flips = 0;
    bool swapped = false;
    for (;;) {
      if (::renameat2(AT_FDCWD, sock_.c_str(), AT_FDCWD, spareLink_.c_str(), RENAME_EXCHANGE) == 0) ++flips;
      pollfd events[2] = {{watch, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(events, 2, 0) > 0) {
        if ((events[0].revents & POLLIN) != 0 && !swapped) {
          swapped = ::rename(stage_.c_str(), staged_.c_str()) == 0 && ::symlink(victim_.c_str(), stage_.c_str()) == 0;
        }
        if ((events[1].revents & (POLLIN | POLLHUP)) != 0) break;
      }
    }
    if (::write(ready_[1], swapped ? "S" : "N", 1) != 1) return 19;
    return flips > 0 ? 0 : 3;
  }

  std::string victim_, stage_, staged_, sock_, spare_, spareLink_;
  std::vector<std::string> folders_, files_, sockFolders_, sockFiles_;
  int ready_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  std::thread thread_;
  int status_ = -1;
  bool swapped_ = false;
};

// The victim's own uninstallation while another user swaps links into the
// shared places: the victim's files stay whole, the other user's entries
// stay where they are, and only the victim's own log file goes.
TEST(InAppUninstaller, AnotherUsersLinksInTheSharedPlacesLeaveTheUsersFilesWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  InAppMachine m(true);
  m.startMachine();
  const fs::path tmp = m.stack.root() / "tmp";
  // The shared log folder as the first daemon to log made it.
  fs::create_directories(tmp / "kestrella");
  fs::permissions(tmp / "kestrella", static_cast<fs::perms>(01777));
  std::ofstream(tmp / "kestrella/ui.log") << "mine";
  const fs::path home = m.stack.home();
  for (const char* name : kVictimFiles) {
    fs::create_directories((home / name).parent_path());
    std::ofstream(home / name) << "precious " << name;
  }

  SharedPlacesAttack attack(tmp, home);
  ASSERT_TRUE(attack.start());
  const RunResult r = m.probe({"uninstall"});
  const bool stageSwapped = attack.finish();
  ASSERT_EQ(attack.status(), 0) << "the attack did not run";
  EXPECT_TRUE(inAppContains(r.out, "uninstall: done")) << r.out << r.err;

  for (const char* name : kVictimFiles) {
    EXPECT_TRUE(fs::exists(home / name)) << name << " was deleted\n" << r.err;
  }
  // The staged folder was never entered, so never swapped; the other
  // user's entries are where they were.
  EXPECT_FALSE(stageSwapped);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmp / "kestrella/stage")));
  EXPECT_TRUE(fs::exists(tmp / "kestrella/stage/Documents/report.txt"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(tmp / "kestrella.sock")));
  EXPECT_FALSE(fs::exists(tmp / "kestrella/ui.log"));
  EXPECT_TRUE(fs::is_directory(tmp / "kestrella"));
  EXPECT_TRUE(inAppContains(r.err, "Removed logs directory, kept 1 item(s) of other users")) << r.err;
  EXPECT_TRUE(inAppContains(r.err, "Kept socket file: 1 item(s) belong to other users")) << r.err;
}

// With HOME under a link the uninstaller still finds the daemon (the
// kernel names a running executable by its resolved path) and stops it;
// an administrator script that cannot start is reported, not passed over.
TEST(InAppUninstaller, HomeUnderALinkStillStopsTheDaemonAndAScriptThatCannotStartIsReported) {
  InAppMachine m(true);
  m.startMachine();
  const fs::path linked = m.stack.root() / "home-link";
  fs::create_directory_symlink(m.stack.home(), linked);
  m.overrides.push_back("HOME=" + linked.string());
  Process stray = startStub(m.installedDaemon(), m.stack, false);
  const fs::path runner = m.stack.root() / "usr/libexec/authexec";
  fs::rename(runner, runner.string() + ".gone");

  const RunResult r = m.probe({"uninstall"});
  EXPECT_TRUE(inAppContains(r.out, "uninstall: done")) << r.out << r.err;
  EXPECT_TRUE(
      inAppContains(r.err, "Daemon still running (PIDs: [" + std::to_string(stray.pid()) + "]), sending SIGTERM..."))
      << r.err;
  EXPECT_FALSE(inAppContains(r.err, "Daemon stopped successfully"));
  EXPECT_TRUE(stray.wait(5s).has_value());
  EXPECT_TRUE(inAppContains(r.err, "Removed daemon binary"));
  EXPECT_FALSE(fs::exists(m.installedDaemon()));
  EXPECT_TRUE(inAppContains(r.err, "Driver/app removal warning: the administrator script could not start:")) << r.err;
  EXPECT_TRUE(fs::exists(m.hal()));
  EXPECT_TRUE(fs::exists(m.probePath()));
  EXPECT_TRUE(m.adminRuns().empty());
}

// --- the installer self-test against the real helper ---

// A package made by pkgbuild from a payload folder laid out by `fill`.
fs::path selfTestPackage(const Stack& stack, const std::string& name,
                         const std::function<void(const fs::path&)>& fill) {
  const fs::path payload = stack.root() / "out/payloads" / name;
  fs::create_directories(payload);
  fill(payload);
  const fs::path pkg = stack.root() / "out" / (name + ".pkg");
  const RunResult made = kestrella_e2e::run(
      {(kestrella_e2e::binaries::platform_bin() / "pkgbuild").string(), "--root", payload.string(), pkg.string()},
      stack.env(), stack.root() / "out", 120s);
  EXPECT_EQ(made.status, 0) << made.err;
  return pkg;
}

std::vector<std::string> selfTestScratchFolders(const Stack& stack) {
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(stack.root() / "tmp")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("kestrella-pkg-test-")) left.push_back(name);
  }
  return left;
}

TEST(InstallerSelfTest, PackagesAgainstTheRealHelper) {
  InAppMachine m(false);
  m.startMachine(false);
  const Stack& stack = m.stack;
  const fs::path plugin = kestrella_e2e::binaries::plugin_bundle();
  // The helper copies the daemon as a file; a small executable stands in
  // for the sanitizer build's large one.
  const fs::path daemon = "/bin/true";
  const fs::path both = selfTestPackage(stack, "both", [&](const fs::path& root) {
    fs::create_directories(root / "Library/Audio/Plug-Ins/HAL");
    fs::copy(plugin, root / "Library/Audio/Plug-Ins/HAL/KestrellaAudioDevice.driver", fs::copy_options::recursive);
    fs::create_directories(root / "Applications/Kestrella.app/Contents/Resources");
    fs::copy_file(daemon, root / "Applications/Kestrella.app/Contents/Resources/kestrella-daemon");
  });
  const fs::path daemonOnly = selfTestPackage(stack, "daemon-only", [&](const fs::path& root) {
    fs::create_directories(root / ".hidden/bin");
    fs::copy_file(daemon, root / ".hidden/bin/kestrella-daemon");
  });
  const fs::path folderOnly = selfTestPackage(stack, "folder-only", [&](const fs::path& root) {
    fs::create_directories(root / "opt/kestrella-daemon/bin");
    std::ofstream(root / "opt/kestrella-daemon/bin/readme") << "not a daemon";
  });
  const fs::path notAPackage = stack.root() / "out/not-a-package.pkg";
  std::ofstream(notAPackage) << "just text";

  const std::string enabledStart =
      "log: info Starting installer test...\n"
      "log: success Installer service enabled\n"
      "log: success Installer service responding\n";
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string expected;
  };
  const Case cases[] = {
      {"plug-in and daemon",
       {"register", "selftest=" + both.string()},
       enabledStart + "log: success PKG extracted to temp directory\n"
                      "log: success Found: driver, daemon\n"
                      "log: success Driver installed successfully\n"
                      "log: success Daemon installed successfully\n"
                      "log: success coreaudiod restarted\n"
                      "log: success Installation completed successfully!\n"
                      "running: false\n"},
      {"daemon only, in a hidden folder",
       {"selftest=" + daemonOnly.string()},
       enabledStart + "log: success PKG extracted to temp directory\n"
                      "log: success Found: daemon\n"
                      "log: success Daemon installed successfully\n"
                      "log: success Installation completed successfully!\n"
                      "running: false\n"},
      {"a folder named kestrella-daemon",
       {"selftest=" + folderOnly.string()},
       enabledStart + "log: success PKG extracted to temp directory\n"
                      "log: error No installable components found in PKG\n"
                      "running: false\n"},
      // "Test cancelled" follows the ping line; the ping's answer replaces
      // it, and the run stops at its next look at the flag.
      {"cancelled while the ping is outstanding",
       {"selftest-cancel=Pinging,"s + both.string()},
       "cancelled at: Pinging\n"
       "log: info Starting installer test...\n"
       "log: success Installer service enabled\n"
       "log: inProgress Pinging installer service...\n"
       "log: success Installer service responding\n"
       "running: false\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = m.probe(c.steps);
    EXPECT_EQ(r.out, c.expected) << r.err;
    EXPECT_TRUE(selfTestScratchFolders(stack).empty());
  }
  // What the first run installed: the plug-in for the audio server, the
  // daemon for the calling user (root, whose home the tree's passwd names).
  EXPECT_TRUE(fs::exists(m.hal() / "Contents/Info.plist"));
  EXPECT_TRUE(fs::exists(stack.root() / "var/root/Library/Application Support/Kestrella/bin/kestrella-daemon"));
  EXPECT_TRUE(wait_until([&] { return m.deviceListed(); }, 20s));

  // A file that is not a package: pkgutil's own message.
  const RunResult bad = m.probe({"selftest=" + notAPackage.string()});
  EXPECT_TRUE(inAppContains(bad.out, "log: error PKG extraction failed: Error: ")) << bad.out;
  // pkgutil failing without a word.
  fs::remove(stack.root() / "usr/sbin/pkgutil");
  std::ofstream(stack.root() / "usr/sbin/pkgutil") << "#!/bin/sh\nexit 1\n";
  fs::permissions(stack.root() / "usr/sbin/pkgutil", static_cast<fs::perms>(0755));
  const RunResult silent = m.probe({"selftest=" + both.string()});
  EXPECT_EQ(silent.out, enabledStart + "log: error PKG extraction failed: \nrunning: false\n");
  EXPECT_TRUE(selfTestScratchFolders(stack).empty());
}

// --- the first launch's wait against the real daemon ---

struct FirstLaunchE2EPresenter : kestrella_ui::FirstLaunchPresenter {
  QStringList alerts;
  int runModal(const kestrella_ui::ApprovalAlert& alert) override {
    alerts << alert.messageText;
    return 0;
  }
  void showProgress() override {}
  void setProgressText(const QString&) override {}
  void closeProgress() override {}
};

TEST(FirstLaunchOnTheMachine, ALateDeviceEndsTheWaitAndTheDaemonMakesItTheOutput) {
  Stack stack(kestrella_e2e::one_device_machine("spk"));
  stack.write_saved_state({{"output_device", "spk"}});
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  auto control = kestrella_e2e::LineClient::connect(stack.socket());
  ASSERT_TRUE(control.has_value()) << control.error();
  // The system's output back on the real device, and left alone until asked.
  ASSERT_TRUE(control->request({{"command", "setautomanageoutputdevice"}, {"enabled", false}}));
  ASSERT_TRUE(control->request({{"command", "disablekestrella"}}));
  ASSERT_TRUE(wait_until([&] { return stack.default_device() == "spk"; })) << stack.default_device().value_or("none");

  QTemporaryDir dir;
  auto login = std::make_shared<kestrella_ui::test::CountingLoginItem>(dir.filePath(QStringLiteral("k.desktop")));
  kestrella_ui::PreferencesManager preferences(dir.filePath(QStringLiteral("Kestrella/Kestrella.conf")), login);
  kestrella_ui::ConnectionOptions connection;
  connection.socketPath = QString::fromStdString(stack.socket().string());
  connection.watchPower = false;
  kestrella_ui::KestrellaState state(preferences, connection);
  bool connected = false;
  state.connection().connect([&connected] { connected = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return connected && state.isConnected(); }, 10000));
  ASSERT_FALSE(state.isKestrellaDefault());
  // Managing the output from now on: the flow's request makes the switch.
  ASSERT_TRUE(control->request({{"command", "setautomanageoutputdevice"}, {"enabled", true}}));

  auto presenter = std::make_shared<FirstLaunchE2EPresenter>();
  int looks = 0;
  kestrella_ui::FirstLaunchOptions options;
  options.presenter = presenter;
  options.terminate = [] { ADD_FAILURE() << "terminated"; };
  options.install = [](kestrella_ui::ProgressFunction) -> QCoro::Task<void> { co_return; };
  options.hasDaemonState = [] { return true; };
  // The device shows up at the fourth look.
  options.isDeviceAvailable = [&looks] { return ++looks > 3; };
  options.devicePollInterval = std::chrono::milliseconds(20);
  QSignalSpy waiting(&state, &kestrella_ui::KestrellaState::isWaitingForDeviceChanged);
  QCoro::waitFor(kestrella_ui::performInstallation(
      state, true, [] {}, options));
  EXPECT_TRUE(state.isWaitingForDevice());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !state.isWaitingForDevice(); }, 5000));
  EXPECT_EQ(waiting.count(), 2);
  EXPECT_TRUE(QTest::qWaitFor([&] { return state.isKestrellaDefault(); }, 10000));
  EXPECT_TRUE(wait_until([&] { return stack.default_device() == "io.kestrella.device"; }));
  EXPECT_EQ(presenter->alerts,
            (QStringList{QStringLiteral("Welcome Back!"), QStringLiteral("Installation Complete!")}));
}

}  // namespace

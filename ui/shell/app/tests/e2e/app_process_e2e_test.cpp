// `Kestrella` as a process in a stack tree (audio host with the plug-in,
// the daemon under the service supervisor, "/bin/launchctl" linked to the
// stand-in's), offscreen: the healthy launch, the automatic output device
// and its return at SIGTERM, the quit while disconnected or with a daemon
// that does not answer, and the single-instance socket.
#include <gtest/gtest.h>

#include <QLocalSocket>

#include <signal.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>

#include "app_process_support.hpp"
#include "kestrella_testing/other_user.hpp"

namespace {

using namespace std::chrono_literals;
using app_e2e::AppEnvironment;
using kestrella_e2e::Process;
using kestrella_e2e::Stack;
using kestrella_e2e::wait_until;
namespace fs = std::filesystem;

constexpr const char* kVirtualDevice = "io.kestrella.device";

std::unique_ptr<Stack> startStack() {
  auto stack = std::make_unique<Stack>(kestrella_e2e::one_device_machine("spk"));
  stack->write_saved_state({{"auto_manage_output_device", true}});
  if (!stack->start_host() || !stack->start_supervised_daemon()) return nullptr;
  return stack;
}

std::string launchctl(Stack& stack, const std::vector<std::string>& args) {
  std::vector<std::string> argv{(kestrella_e2e::binaries::platform_bin() / "launchctl").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::to_string(kestrella_e2e::run(argv, stack.env(), stack.root() / "out", 15s).status);
}

std::string target() { return "gui/" + std::to_string(::getuid()) + "/io.kestrella.daemon"; }

TEST(AppProcess, LaunchConnectsShowsPanelAndSigtermGivesTheDeviceBack) {
  auto stack = startStack();
  ASSERT_TRUE(stack);
  AppEnvironment app{*stack};
  app.writePreferences({"startMinimized=false"});

  Process first = app.start();
  ASSERT_TRUE(app.waitForLog("Successfully connected to daemon")) << app.log();
  ASSERT_TRUE(app.waitForLog("Main panel shown")) << app.log();
  // Automatic management on: the virtual device is the system's output.
  ASSERT_TRUE(wait_until([&] { return stack->default_device() == kVirtualDevice; }, 15s));

  first.signal(SIGTERM);
  const auto status = first.wait(15s);
  ASSERT_TRUE(status.has_value()) << app.log();
  EXPECT_EQ(*status, 0) << kestrella_e2e::read_file(first.err_path());
  // The real device is back before the process is gone.
  EXPECT_EQ(stack->default_device(), std::optional<std::string>("spk"));
  EXPECT_EQ(app.count("Auto-disable check failed"), 0u) << app.log();

  // Start-minimised: connected, no panel.
  app.writePreferences({"startMinimized=true"});
  const std::size_t shown = app.count("Main panel shown");
  Process second = app.start({}, {}, "app2");
  ASSERT_TRUE(app.waitForLog("Successfully connected to daemon", 2)) << app.log();
  ASSERT_TRUE(wait_until([&] { return stack->default_device() == kVirtualDevice; }, 15s));
  EXPECT_EQ(app.count("Main panel shown"), shown);

  // Disconnected (the agent removed, so nothing brings the daemon back):
  // SIGTERM quits without asking the daemon anything.
  std::filesystem::remove(stack->launch_agent());
  ASSERT_EQ(launchctl(*stack, {"bootout", target()}), "0");
  ASSERT_TRUE(app.waitForLog("Connection lost to daemon")) << app.log();
  second.signal(SIGTERM);
  const auto quit = second.wait(3s);
  ASSERT_TRUE(quit.has_value()) << "a disconnected interface quits at once";
  EXPECT_EQ(*quit, 0);
  EXPECT_EQ(app.count("Auto-disable"), 0u) << app.log();
}

// Fault: logging into a folder named by KESTRELLA_LOG_DIR made it
// world-writable (1777), whatever mode its owner had given it. A private
// folder stays private after the plug-in, the daemon and the interface have
// all logged into it.
TEST(AppProcess, APrivateLogFolderStaysPrivate) {
  auto stack = std::make_unique<Stack>(kestrella_e2e::one_device_machine("spk"));
  const fs::path logs = stack->log_dir();
  fs::permissions(logs, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_TRUE(stack->start_host());
  ASSERT_TRUE(stack->start_supervised_daemon());
  AppEnvironment app{*stack};
  app.writePreferences({"startMinimized=true"});
  Process ui = app.start();
  ASSERT_TRUE(app.waitForLog("Successfully connected to daemon")) << app.log();

  char today[16] = {};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(today, sizeof today, "%Y-%m-%d", &utc);
  for (const char* component : {"driver", "daemon", "ui"}) {
    EXPECT_TRUE(fs::exists(logs / (std::string(component) + "." + today + ".log"))) << component << " did not log";
  }
  struct stat status {};
  ASSERT_EQ(::lstat(logs.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  ui.signal(SIGTERM);
  EXPECT_TRUE(ui.wait(15s).has_value());
}

// A daemon that accepts but never answers (stopped by SIGSTOP) still lets
// the interface quit: the automatic disabling waits 3 s at most, by the
// interface's own timer, and nothing after it waits on the daemon. The
// daemon stays stopped until the interface is gone, so any such wait would
// keep it from ever exiting. What the exit itself takes after the give-up
// is the interface's own teardown and, in the sanitized build, the leak
// checker's scan: CPU work that a loaded machine stretches (about 0.15 s
// and 0.3 s on a quiet one), so the deadline here is not the product's
// bound; the quit bench measures that.
TEST(AppProcess, SigtermQuitsWithinItsBoundWhenTheDaemonDoesNotAnswer) {
  auto stack = startStack();
  ASSERT_TRUE(stack);
  AppEnvironment app{*stack};
  app.writePreferences({"startMinimized=true"});
  Process ui = app.start();
  ASSERT_TRUE(app.waitForLog("Successfully connected to daemon")) << app.log();
  const auto daemon = stack->supervised_daemon_pid();
  ASSERT_TRUE(daemon.has_value());

  ::kill(*daemon, SIGSTOP);
  ui.signal(SIGTERM);
  const auto status = ui.wait(60s);
  ::kill(*daemon, SIGCONT);
  ASSERT_TRUE(status.has_value()) << "the interface did not quit while the daemon was stopped\n" << app.log();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(app.count("Auto-disable did not finish within 3000 ms; quitting"), 1u) << app.log();
}

// The interface's log folder is shared with the machine's other users.
// Another user's seven old-looking "ui" logs and a link under today's name
// are neither followed, counted nor deleted; the interface logs to a fresh
// 0600 file of its own beside the link, and keeps its own older log.
TEST(AppProcess, AnotherUsersFilesInTheLogFolderAreLeftAlone) {
  auto stack = startStack();
  ASSERT_TRUE(stack);
  AppEnvironment app{*stack};
  app.writePreferences({"startMinimized=true"});
  const fs::path logs = app.logDir();
  fs::create_directories(logs);
  fs::permissions(logs, fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(stack->root(), fs::perms::all | fs::perms::sticky_bit);
  char today[16] = {};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(today, sizeof today, "%Y-%m-%d", &utc);
  const fs::path victim = stack->root() / "victim";
  std::ofstream(victim) << "precious";
  ::chmod(victim.c_str(), 0666);
  std::ofstream(logs / "ui.2000-01-01.log") << "own history\n";
  const std::string link = (logs / ("ui." + std::string(today) + ".log")).string();
  std::vector<std::string> theirs;
  for (int day = 1; day <= 7; ++day)
    theirs.push_back((logs / ("ui.2999-12-0" + std::to_string(day) + ".log")).string());
  ASSERT_EQ(kestrella_testing::as_other_user([&] {
              for (const auto& name : theirs) {
                const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                if (fd < 0) return 1;
                ::close(fd);
              }
              return ::symlink(victim.c_str(), link.c_str()) == 0 ? 0 : 2;
            }),
            0);

  Process ui = app.start();
  ASSERT_TRUE(app.waitForLog("Successfully connected to daemon")) << app.log();
  ui.signal(SIGTERM);
  ASSERT_TRUE(ui.wait(20s).has_value());

  const fs::path fresh = logs / ("ui." + std::string(today) + ".1.log");
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0) << app.log();
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_NE(kestrella_e2e::read_file(fresh).find("Successfully connected to daemon"), std::string::npos);
  EXPECT_EQ(kestrella_e2e::read_file(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(link));
  for (const auto& name : theirs) EXPECT_TRUE(fs::exists(name)) << name;
  EXPECT_TRUE(fs::exists(logs / "ui.2000-01-01.log")) << "our own older log";
}

// One interface per user: a second launch hands over and ends; a stale
// socket is replaced; an unknown message is ignored.
TEST(AppProcess, SecondLaunchReopensTheFirst) {
  auto stack = startStack();
  ASSERT_TRUE(stack);
  AppEnvironment app{*stack};
  app.writePreferences({"startMinimized=true"});
  const std::filesystem::path socket = stack->root() / ("tmp/kestrella-ui." + std::to_string(::getuid()) + ".sock");

  Process first = app.start();
  ASSERT_TRUE(app.waitForLog("Successfully connected to daemon")) << app.log();
  ASSERT_TRUE(std::filesystem::is_socket(socket));
  EXPECT_EQ(std::filesystem::status(socket).permissions() &
                (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);

  // Something else on the socket: ignored, nothing shown.
  {
    QLocalSocket stranger;
    stranger.connectToServer(QString::fromStdString(socket.string()));
    ASSERT_TRUE(stranger.waitForConnected(5000));
    stranger.write("show-everything\n");
    stranger.waitForBytesWritten(5000);
    ASSERT_TRUE(app.waitForLog("Ignoring an unknown instance message")) << app.log();
  }
  EXPECT_EQ(app.count("Main panel shown"), 0u);
  // A client of the same user that connects and says nothing is not kept
  // open for ever.
  {
    QLocalSocket silent;
    silent.connectToServer(QString::fromStdString(socket.string()));
    ASSERT_TRUE(silent.waitForConnected(5000));
    EXPECT_TRUE(kestrella_e2e::wait_until(
        [&] {
          silent.waitForDisconnected(100);
          return silent.state() == QLocalSocket::UnconnectedState;
        },
        30s))
        << app.log();
  }

  Process second = app.start({}, {}, "app2");
  const auto handed = second.wait(15s);
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(*handed, 0);
  ASSERT_TRUE(app.waitForLog("Main panel shown")) << app.log();
  EXPECT_TRUE(first.running());
  // The launch that handed over says so, and does not read as a restart.
  EXPECT_EQ(app.count("Handed over to the running instance"), 1u) << app.log();
  EXPECT_EQ(app.count("Kestrella UI started"), 1u) << app.log();

  // A crashed instance leaves its socket behind: the next one replaces it.
  first.signal(SIGKILL);
  first.wait(5s);
  ASSERT_TRUE(std::filesystem::exists(socket));
  Process third = app.start({}, {}, "app3");
  ASSERT_TRUE(app.waitForLog("Removing stale instance socket")) << app.log();
  ASSERT_TRUE(app.waitForLog("Successfully connected to daemon", 2)) << app.log();
  EXPECT_TRUE(third.running());
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(15s), std::optional<int>(0));
}

// Fault: the Restart of a build mismatch relaunched a process that found
// the old one still on the single-instance socket (it was quitting), handed
// over to it and ended, leaving no interface. The relaunched process waits
// for the old one to go, then runs.
TEST(AppProcess, ARelaunchWaitsForTheOldInstanceInsteadOfHandingOver) {
  auto stack = startStack();
  ASSERT_TRUE(stack);
  AppEnvironment app{*stack};
  app.writePreferences({"startMinimized=true"});

  Process old = app.start();
  ASSERT_TRUE(app.waitForLog("Successfully connected to daemon")) << app.log();
  Process relaunched = app.start({}, {"KESTRELLA_RELAUNCHED=1"}, "relaunched");
  EXPECT_FALSE(relaunched.wait(3s).has_value()) << "the relaunched process ended while the old one ran\n" << app.log();
  EXPECT_EQ(app.count("Main panel shown"), 0u) << "the old instance was asked to show itself";

  old.signal(SIGTERM);
  EXPECT_EQ(old.wait(15s), std::optional<int>(0));
  ASSERT_TRUE(app.waitForLog("Successfully connected to daemon", 2)) << app.log();
  EXPECT_TRUE(relaunched.running());
  // It holds the socket now: a later launch hands over to it.
  Process later = app.start({}, {}, "later");
  EXPECT_EQ(later.wait(15s), std::optional<int>(0));
  ASSERT_TRUE(app.waitForLog("Main panel shown")) << app.log();
  relaunched.signal(SIGTERM);
  EXPECT_EQ(relaunched.wait(15s), std::optional<int>(0));
}

}  // namespace

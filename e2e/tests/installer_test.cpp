// The installer helper on the whole stand-in machine: the system supervisor
// runs the audio host as its system job and starts the helper when the
// application first connects; the application (the client probe in the
// bundle) registers it, an administrator approves it, and it restarts the
// audio server and installs the daemon for the user that asks.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "kestrella_e2e/stack.hpp"
#include "kestrella_testing/other_user.hpp"
#include "platform_service_management/app_service.hpp"

namespace kestrella_e2e {
namespace {

namespace fs = std::filesystem;
using platform_service_management::AppService;
using platform_service_management::Status;

bool plugin_device_listed(Stack& stack) {
  return stack.hostctl({"list"}).dump().find("io.kestrella.device") != std::string::npos;
}

TEST(InstallerOnTheMachine, RegisteredApprovedStartedOnDemandAndRestartsTheAudioServer) {
  Stack stack;
  stack.install_installer_app();
  ::setenv("PLATFORM_ROOT", stack.root().c_str(), 1);
  const AppService service = AppService::daemon("io.kestrella.installer.plist", stack.app_bundle().string());
  EXPECT_EQ(service.status(), Status::unknown);  // no system supervisor yet
  ASSERT_TRUE(stack.start_system());
  ASSERT_TRUE(wait_until([&] { return plugin_device_listed(stack); }, 20s)) << stack.hostctl({"list"}).dump();

  EXPECT_EQ(service.status(), Status::notRegistered);
  ASSERT_TRUE(service.register_service());
  EXPECT_EQ(service.status(), Status::requiresApproval);
  const auto approve =
      run({(binaries::platform_bin() / "launchctl").string(), "approve", "system/io.kestrella.installer"}, stack.env(),
          stack.root() / "out");
  ASSERT_EQ(approve.status, 0) << approve.err;
  EXPECT_EQ(service.status(), Status::enabled);
  EXPECT_FALSE(fs::exists(stack.installer_log()));  // nothing has called it yet

  const auto first_asked = std::chrono::steady_clock::now();
  const auto first = stack.installer_probe({"ping", "restart"});
  EXPECT_EQ(first.out, "ping: true\nrestart: ok\n") << first.err;
  std::istringstream log(read_file(stack.installer_log()));
  const std::regex stamp(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] \[Installer\] (.*)$)");
  std::vector<std::string> messages;
  for (std::string line; std::getline(log, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, stamp)) << line;
    messages.push_back(m[1]);
  }
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], "Installer starting, version 1.1");
  EXPECT_EQ(messages[1], "Running as uid=0, euid=0");
  EXPECT_EQ(messages[2], "XPC listener active on io.kestrella.installer");
  EXPECT_NE(read_file(stack.installer_log()).find("coreaudiod restarted successfully"), std::string::npos);
  // The supervisor started a new host, which loaded the plug-in again.
  EXPECT_TRUE(wait_until([&] { return plugin_device_listed(stack); }, 20s));
  // A second restart within ten seconds, from any connection, is refused:
  // the host that runs now stays.
  auto host_pid_now = [&] {
    const auto status = stack.hostctl({"status"});
    return status.is_object() ? status.value("pid", -1) : -1;
  };
  const int host_pid = host_pid_now();
  const auto second = stack.installer_probe({"restart"});
  // The limit is a time window; on a machine too busy to ask again within
  // it, the second restart may rightly happen.
  if (std::chrono::steady_clock::now() - first_asked < 8s) {
    EXPECT_TRUE(second.out.starts_with("restart: error: ")) << second.out;
    EXPECT_NE(second.out.find("coreaudiod was restarted less than 10 seconds ago"), std::string::npos) << second.out;
    EXPECT_EQ(host_pid_now(), host_pid);
  }

  // The helper killed between two calls: the client sees an interruption,
  // and its next call reaches a helper the supervisor starts anew.
  const fs::path go = stack.root() / "tmp/go";
  std::vector<std::string> env = stack.env();
  env.push_back("QT_LOGGING_RULES=kestrella.*.info=true");
  auto probe = Process::spawn({(stack.app_bundle() / "Contents/MacOS/Kestrella").string(), "ping", "wait-interrupted",
                               "wait-file=" + go.string(), "ping"},
                              env, stack.root() / "out/bg.out", stack.root() / "out/bg.err");
  ASSERT_TRUE(wait_until([&] { return read_file(stack.root() / "out/bg.out") == "ping: true\n"; }, 20s));
  const auto print = run({(binaries::platform_bin() / "launchctl").string(), "print", "system/io.kestrella.installer"},
                         stack.env(), stack.root() / "out");
  const auto at = print.out.find("pid = ");
  ASSERT_NE(at, std::string::npos) << print.out << print.err;
  ::kill(static_cast<pid_t>(std::stol(print.out.substr(at + 6))), SIGKILL);
  ASSERT_TRUE(
      wait_until([&] { return read_file(stack.root() / "out/bg.out").find("interrupted") != std::string::npos; }, 20s));
  std::ofstream(go) << "";
  ASSERT_TRUE(probe.wait(20s).has_value());
  EXPECT_EQ(read_file(stack.root() / "out/bg.out"), "ping: true\ninterrupted\nping: true\n");
  EXPECT_NE(read_file(stack.root() / "out/bg.err").find("Installer XPC connection interrupted"), std::string::npos);
  const std::string helper_log = read_file(stack.installer_log());
  EXPECT_NE(helper_log.find("Installer starting, version 1.1", helper_log.find("Installer starting, version 1.1") + 1),
            std::string::npos);

  ::unsetenv("PLATFORM_ROOT");
}

TEST(InstallerOnTheMachine, AnotherUserGetsTheDaemonInItsOwnHome) {
  // The other user is the one at the console (only the console user or an
  // administrator has the helper work for it).
  StackOptions options;
  options.env.push_back("PLATFORM_CONSOLE_USER=" + std::to_string(kestrella_testing::kOtherUser));
  Stack stack(options);
  stack.install_installer_app();
  ASSERT_TRUE(stack.start_system(true));
  ::setenv("PLATFORM_ROOT", stack.root().c_str(), 1);
  ASSERT_TRUE(AppService::daemon("io.kestrella.installer.plist", stack.app_bundle().string()).register_service());
  ::unsetenv("PLATFORM_ROOT");
  const fs::path source = stack.root() / "tmp/nobody/kestrella-daemon";
  fs::create_directories(source.parent_path());
  fs::copy_file(binaries::daemon(), source);
  ASSERT_EQ(::chown(source.parent_path().c_str(), kestrella_testing::kOtherUser, kestrella_testing::kOtherUser), 0);
  ASSERT_EQ(::chown(source.c_str(), kestrella_testing::kOtherUser, kestrella_testing::kOtherUser), 0);
  const std::string uid = std::to_string(kestrella_testing::kOtherUser);
  const auto result =
      stack.installer_probe({"installDaemon=" + source.string() + ",0", "installDaemon=" + source.string() + "," + uid},
                            kestrella_testing::kOtherUser);
  EXPECT_EQ(result.out,
            "installDaemon: error: installationFailed(\"Target user does not match the calling user\")\n"
            "installDaemon: ok\n")
      << result.err;
  const fs::path dest = stack.root() / "Users/nobody/Library/Application Support/Kestrella/bin/kestrella-daemon";
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, kestrella_testing::kOtherUser);
  ASSERT_EQ(::stat((stack.root() / "Users/nobody/Library/Application Support/Kestrella").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kestrella_testing::kOtherUser);
}

TEST(InstallerOnTheMachine, WithoutTheSystemJobTheRestartFallsBackToQuittingTheHost) {
  Stack stack;
  stack.install_installer_app();
  // The host runs on its own, outside the supervisor; only the helper is a
  // system job.
  ASSERT_TRUE(stack.start_host());
  ::setenv("PLATFORM_ROOT", stack.root().c_str(), 1);
  const fs::path daemons = stack.root() / "System/Library/LaunchDaemons";
  fs::create_directories(daemons);
  auto system = Process::spawn({(binaries::platform_bin() / "launchd-agent").string(), "--system", "--approve-all"},
                               stack.env(), stack.root() / "out/sys.out", stack.root() / "out/sys.err");
  ASSERT_TRUE(wait_until([&] {
    return AppService::daemon("io.kestrella.installer.plist", stack.app_bundle().string()).status() != Status::unknown;
  }));
  ASSERT_TRUE(AppService::daemon("io.kestrella.installer.plist", stack.app_bundle().string()).register_service());
  ::unsetenv("PLATFORM_ROOT");
  const auto result = stack.installer_probe({"restart"});
  EXPECT_EQ(result.out, "restart: ok\n") << read_file(stack.root() / "out/installer.err");
  const std::string log = read_file(stack.installer_log());
  EXPECT_NE(log.find("launchctl kickstart failed: Could not find service \"com.apple.audio.coreaudiod\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Trying fallback: killall coreaudiod"), std::string::npos);
  EXPECT_NE(log.find("coreaudiod killed successfully (fallback)"), std::string::npos);
  EXPECT_TRUE(stack.host().wait(10s).has_value());
  system.stop();
}

}  // namespace
}  // namespace kestrella_e2e

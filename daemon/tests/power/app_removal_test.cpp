// The real daemon binary in a private tree: deleting the application bundle
// makes it remove its executable, socket and launch-agent property list,
// keep everything else, unload itself through launchctl and exit 0.

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"
#include "support/daemon_process.hpp"

namespace {

using namespace power_test;

// The daemon in a private tree of its own (PLATFORM_ROOT), with a launchctl
// stand-in first on its PATH that records its arguments.
class PrivateDaemon : public daemon_test::DaemonProcess {
 public:
  explicit PrivateDaemon(const std::string& tag) : DaemonProcess("removal-" + tag) {
    write_file(root() / "bin" / "launchctl",
               "#!/bin/sh\necho \"$@\" >> '" + (root() / "launchctl.log").string() + "'\nexit 0\n");
    fs::permissions(root() / "bin" / "launchctl", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    add_env("PATH=" + (root() / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    add_env("PLATFORM_ROOT=" + root().string());
  }

  bool accepts() const {
    daemon_test::SocketClient probe;
    return probe.connect(socket());
  }
};

struct RemovalCase {
  const char* name;
  bool system_copy;
  bool user_copy;
};

class AppRemoval : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(AppRemoval, RemovesOwnFilesUnloadsAndExitsZero) {
  const auto& c = GetParam();
  PrivateDaemon daemon(c.name);
  const fs::path system_bundle = daemon.root() / "Applications" / "Kestrella.app";
  const fs::path user_bundle = daemon.home() / "Applications" / "Kestrella.app";
  if (c.system_copy) fs::create_directories(system_bundle / "Contents");
  if (c.user_copy) fs::create_directories(user_bundle / "Contents");
  const fs::path executable = daemon.support_dir() / "bin" / "kestrella-daemon";
  write_file(executable, "binary");
  write_file(daemon.support_dir() / "daemon_state.json.keep", "settings");
  const fs::path plist = daemon.home() / "Library" / "LaunchAgents" / "io.kestrella.daemon.plist";
  // The property list is already gone: its removal fails and is only logged.

  ASSERT_TRUE(daemon.start());
  ASSERT_TRUE(wait_for([&] { return daemon.log_has("App lifecycle monitor started (vnode watching)"); }));

  // Other applications coming and going change nothing, nor does deleting
  // the user's copy while the one in /Applications is the watched one.
  for (const auto& folder : {system_bundle.parent_path(), user_bundle.parent_path()}) {
    fs::create_directories(folder / "Other.app");
    fs::remove_all(folder / "Other.app");
  }
  if (c.system_copy && c.user_copy) fs::remove_all(user_bundle);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(daemon.accepts());

  fs::remove_all(c.system_copy ? system_bundle : user_bundle);
  const auto status = daemon.wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << daemon.log_text();
  EXPECT_EQ(*status, 0);

  EXPECT_FALSE(fs::exists(executable));
  EXPECT_FALSE(fs::exists(fs::symlink_status(daemon.socket())));  // the socket it served, wherever that is
  EXPECT_TRUE(fs::exists(daemon.support_dir() / "daemon_state.json.keep"));
  EXPECT_TRUE(fs::exists(daemon.support_dir() / "bin"));
  EXPECT_TRUE(fs::exists(daemon.root() / "logs"));

  const std::string calls = read_file(daemon.root() / "launchctl.log");
  EXPECT_EQ(calls,
            "bootout gui/" + std::to_string(::getuid()) + " io.kestrella.daemon\nunload " + plist.string() + "\n");

  const std::string log = daemon.log_text();
  const std::vector<std::string> in_order{
      "Kestrella.app has been removed - initiating self-cleanup",
      "Starting daemon self-cleanup...",
      "Removing operational files (preserving user settings and logs)...",
      "Failed to remove LaunchAgent plist: No such file or directory (os error 2)",
      "Cleanup complete - unloading daemon",
  };
  std::size_t at = 0;
  for (const auto& line : in_order) {
    const auto found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found;
  }
  EXPECT_FALSE(log.contains("Failed to remove daemon binary"));
}

INSTANTIATE_TEST_SUITE_P(Copies, AppRemoval,
                         ::testing::Values(RemovalCase{"system", true, false}, RemovalCase{"user", false, true},
                                           RemovalCase{"both", true, true}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(AppRemovalDevelopmentMode, WithoutBundleTheMonitorEndsAndShutdownStaysNormal) {
  PrivateDaemon daemon("devmode");
  ASSERT_TRUE(daemon.start());
  ASSERT_TRUE(wait_for(
      [&] { return daemon.log_has("Kestrella.app not found in standard locations - running in development mode"); }));
  daemon.terminate();
  const auto status = daemon.wait_exit(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  const std::string log = daemon.log_text();
  EXPECT_FALSE(log.contains("App lifecycle monitor received shutdown signal"));
  EXPECT_FALSE(log.contains("Task 'app_lifecycle' did not stop"));
  EXPECT_FALSE(fs::exists(daemon.root() / "launchctl.log"));
}

}  // namespace

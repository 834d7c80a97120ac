// The real daemon binary in a private tree: deleting the application bundle
// makes it remove its executable, socket and launch-agent property list,
// keep everything else, unload itself through launchctl and exit 0.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support.hpp"

extern char** environ;

namespace {

using namespace power_test;

class PrivateDaemon {
 public:
  explicit PrivateDaemon(const std::string& tag) : dir_(tag) {
    shm_ = "/kdpw_" + std::to_string(::getpid()) + "_" + tag;
    fs::create_directories(home());
    fs::create_directories(root() / "logs");
    // launchctl stand-in that records its arguments.
    write_file(root() / "bin" / "launchctl",
               "#!/bin/sh\necho \"$@\" >> '" + (root() / "launchctl.log").string() + "'\nexit 0\n");
    fs::permissions(root() / "bin" / "launchctl", fs::perms::owner_all);
  }
  ~PrivateDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::shm_unlink(shm_.c_str());
  }

  const fs::path& root() const { return dir_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path socket() const { return root() / "d.sock"; }
  fs::path support_dir() const { return home() / "Library" / "Application Support" / "Kestrella"; }

  bool start() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (entry.starts_with("HOME=") || entry.starts_with("KESTRELLA_") || entry.starts_with("AUDIOHOST_") ||
          entry.starts_with("PLATFORM_ROOT=") || entry.starts_with("PATH=") || entry.starts_with("SPDLOG_")) {
        continue;
      }
      env.push_back(entry);
    }
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + (root() / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    env.push_back("PLATFORM_ROOT=" + root().string());
    env.push_back("HOME=" + home().string());
    env.push_back("KESTRELLA_SOCKET_PATH=" + socket().string());
    env.push_back("KESTRELLA_SHM_NAME=" + shm_);
    env.push_back("KESTRELLA_LOG_DIR=" + (root() / "logs").string());
    env.push_back("SPDLOG_LEVEL=debug");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = KESTRELLA_DAEMON_BINARY;
    char* argv[] = {binary.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = (root() / "daemon.out").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    return wait_for([&] { return accepts(); });
  }

  bool accepts() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket().c_str(), sizeof(address.sun_path) - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
  }

  // The exit status once the process ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    std::optional<int> result;
    wait_for(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          pid_ = -1;
          result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        limit);
    return result;
  }
  void terminate() { ::kill(pid_, SIGTERM); }

  std::string log_text() const {
    std::string all;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root() / "logs", ec)) {
      if (entry.path().filename().string().starts_with("daemon")) all += read_file(entry.path());
    }
    return all;
  }
  bool log_has(const std::string& text) const { return log_text().find(text) != std::string::npos; }

 private:
  TempDir dir_;
  std::string shm_;
  pid_t pid_ = -1;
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
  EXPECT_EQ(calls, "bootout gui/" + std::to_string(::getuid()) + " io.kestrella.daemon\nunload " + plist.string() + "\n");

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
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AppRemovalDevelopmentMode, WithoutBundleTheMonitorEndsAndShutdownStaysNormal) {
  PrivateDaemon daemon("devmode");
  ASSERT_TRUE(daemon.start());
  ASSERT_TRUE(
      wait_for([&] { return daemon.log_has("Kestrella.app not found in standard locations - running in development mode"); }));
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

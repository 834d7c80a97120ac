// What the system leaves behind when a process ends without its own clean-up:
// a daemon killed with SIGKILL, a whole tree killed at once, a tour whose
// reader went away (`| head`).
// Nothing may stay: no process of the private tree, no shared memory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "kestrella_e2e/stack.hpp"
#include "kestrella_testing/build_tree.hpp"
#include "platform/paths.h"

extern char** environ;

namespace {

using namespace kestrella_e2e;
namespace fs = std::filesystem;

// The processes whose environment names `root` as their PLATFORM_ROOT.
std::set<pid_t> processes_of(const fs::path& root) {
  const std::string wanted = "PLATFORM_ROOT=" + root.string();
  std::set<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string variable;
    while (std::getline(in, variable, '\0')) {
      if (variable == wanted) {
        found.insert(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return found;
}

// A process that is gone or only waits to be reaped by someone else.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Shared-memory objects whose name contains any of `parts`.
std::vector<std::string> shared_memory_with(const std::vector<std::string>& parts) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/shm", ec)) {
    const std::string name = entry.path().filename().string();
    for (const auto& part : parts) {
      if (name.find(part) != std::string::npos) {
        found.push_back(name);
        break;
      }
    }
  }
  return found;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += n + " ";
  return text;
}

// The name every process of a private tree maps `name` to.
std::string mapped_shm_name(const fs::path& root, const char* name) {
  const char* before = std::getenv("PLATFORM_ROOT");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("PLATFORM_ROOT", root.c_str(), 1);
  std::string mapped = platform::map_shm_name(name);
  if (saved) {
    ::setenv("PLATFORM_ROOT", saved->c_str(), 1);
  } else {
    ::unsetenv("PLATFORM_ROOT");
  }
  return mapped.substr(1);
}

TEST(Leftovers, DaemonKilledWhilePlayingLeavesNoStreamMemory) {
  // Stream memory that a killed stack left before this test (whole trees
  // killed at once leave theirs) may carry a pid that our daemon now reuses:
  // only names that appear from here on are the daemon's.
  const auto before = shared_memory_with({"aq-"});
  auto ours = [&](const std::string& prefix) {
    std::vector<std::string> found;
    for (auto& name : shared_memory_with({prefix}))
      if (std::find(before.begin(), before.end(), name) == before.end()) found.push_back(std::move(name));
    return found;
  };
  Stack stack;
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  stack.start_player({.bundle_id = "org.example.tone",
                      .app_name = {},
                      .frequency = 440,
                      .amplitude = 0.25,
                      .device = "io.kestrella.device",
                      .extra_args = {}});
  // The daemon plays the mix through an audio queue, whose stream memory
  // carries the daemon's pid in its name.
  const std::string queue_memory = "aq-" + std::to_string(stack.daemon().pid()) + "-";
  ASSERT_TRUE(wait_until([&] { return !ours(queue_memory).empty(); }, 20s)) << "the daemon never played";
  stack.kill_daemon();
  // The host removes it once it has seen the connection close; a busy host
  // may take seconds, memory that stays behind stays for good.
  EXPECT_TRUE(wait_until([&] { return ours(queue_memory).empty(); }, 30s))
      << "left behind: " << joined(ours(queue_memory));
}

TEST(Leftovers, TreeKilledAsAWholeLeavesNoSharedMemory) {
  fs::path root;
  std::vector<std::string> memory;
  {
    Stack stack;
    root = stack.root();
    ASSERT_TRUE(stack.start_host());
    ASSERT_TRUE(stack.start_daemon());
    const pid_t player = stack
                             .start_player({.bundle_id = "org.example.tone",
                                            .app_name = {},
                                            .frequency = 440,
                                            .amplitude = 0.25,
                                            .device = "io.kestrella.device",
                                            .extra_args = {}})
                             .pid();
    memory = {mapped_shm_name(root, "/kestrella_audio_ring"), "aq-" + std::to_string(stack.daemon().pid()) + "-"};
    ASSERT_TRUE(wait_until(
        [&] { return !shared_memory_with({memory[0]}).empty() && !shared_memory_with({memory[1]}).empty(); }, 20s))
        << "found only " << joined(shared_memory_with(memory));
    // Everything at once, as a test runner's time-out or `kill -9` of the
    // group does: no process gets to unlink what it created.
    for (pid_t pid : processes_of(root)) ::kill(pid, SIGKILL);
    ::kill(player, SIGKILL);
    for (pid_t pid : processes_of(root)) EXPECT_TRUE(wait_until([&] { return ended(pid); }, 5s));
  }
  EXPECT_TRUE(shared_memory_with(memory).empty()) << "left behind: " << joined(shared_memory_with(memory));
}

TEST(Leftovers, TourWhoseReaderGoesAwayStopsEverythingItStarted) {
  // The tour writes into a pipe that this test reads, as `| head` would.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const fs::path err = fs::temp_directory_path() / ("tour-" + std::to_string(::getpid()) + ".err");
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string program = kestrella_testing::build_tree_path(KESTRELLA_E2E_DEMO);
  char* argv[] = {program.data(), nullptr};
  pid_t tour = -1;
  ASSERT_EQ(::posix_spawn(&tour, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // Read until the first step's table shows: everything is running then.
  FILE* reader = ::fdopen(out[0], "r");
  ASSERT_NE(reader, nullptr);
  fs::path root;
  std::string text;
  char line[4096];
  while (std::fgets(line, sizeof line, reader) != nullptr) {
    text += line;
    const std::string l(line);
    if (l.starts_with("Private tree ")) root = l.substr(13, l.find(' ', 13) - 13);
    if (l.starts_with("   ok: ") || l.starts_with("   NOT AS EXPECTED")) break;
  }
  ASSERT_FALSE(root.empty()) << text;
  ASSERT_NE(text.find("== The daemon chose"), std::string::npos) << text << read_file(err);
  const std::set<pid_t> started = processes_of(root);
  // The audio host, the service supervisor, the daemon and three players.
  EXPECT_GE(started.size(), 6u) << text;
  std::vector<std::string> memory{mapped_shm_name(root, "/kestrella_audio_ring")};
  for (pid_t pid : started) {
    memory.push_back("aq-" + std::to_string(pid) + "-");
    memory.push_back("player-" + std::to_string(pid));
  }
  EXPECT_FALSE(shared_memory_with(memory).empty()) << "nothing of the tour found in /dev/shm";

  // The reader goes away; the tour's next line finds no one to read it.
  std::fclose(reader);
  int status = 0;
  ASSERT_TRUE(wait_until([&] { return ::waitpid(tour, &status, WNOHANG) == tour; }, 90s)) << "the tour did not end";
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGPIPE);
  }

  for (pid_t pid : started) EXPECT_TRUE(wait_until([&] { return ended(pid); }, 5s)) << "process " << pid << " left";
  EXPECT_TRUE(processes_of(root).empty());
  EXPECT_TRUE(shared_memory_with(memory).empty()) << "left behind: " << joined(shared_memory_with(memory));
  EXPECT_FALSE(fs::exists(root));
  std::error_code ignored;
  fs::remove(err, ignored);
}

}  // namespace

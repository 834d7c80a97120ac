/*
 * Gives a test an audio host process of its own, with ways to talk to it and to play sound into
 * it. SetUp() makes a fresh directory and socket path, but the host runs only once the test calls
 * start_host(), which also connects the control client that ask(), capture() and tone_level()
 * need. ctl() and ctl_json() go through the command-line tool instead, over the same socket. Child
 * owns a forked process and stops it when destroyed; TearDown() stops the host and expects exit
 * status 0.
 */
#pragma once
// Starts a private audio host (own socket, PLATFORM_ROOT temp dir, config)
// for one test and stops it afterwards; runs the CLI and players.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrella_testing/build_tree.hpp"
#include "platform_ipc/json_line.hpp"
#include "platform_ipc/wire.hpp"
#include "test_support.hpp"

extern char** environ;

namespace host_test {

using platform::ipc::Json;
using namespace std::chrono_literals;

inline std::atomic<int> g_counter{0};

// A child process with extra environment variables.
class Child {
 public:
  Child() = default;
  // All strings and pointer arrays are built before fork(): in the child of a program with several
  // threads only async-signal-safe calls are allowed until execve(), and allocating memory is not
  // one. argv[0] must be a path, as execve() does not search PATH.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      const auto name = entry.substr(0, entry.find('='));
      if (!env.count(name)) environment.push_back(entry);
    }
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The child ends with this process, even when a test is killed on a
    // time-out (no host or player is left behind).
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Linux sends this signal when the thread that forked ends, so a Child has to be made on a
      // thread that outlives it.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // If the parent died before prctl() took effect, no signal will come; the changed parent pid
      // shows it.
      if (getppid() != parent) _exit(127);
      execve(args[0], args.data(), envp.data());
      // _exit() skips the exit handlers and stdio buffers copied from the parent. A failed
      // execve() shows up only as exit status 127, not in running().
      _exit(127);
    }
  }
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    return *this;
  }
  ~Child() { stop(); }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // True while a pid is held, even if that process has already ended: it takes stop(), wait() or a
  // move to clear it.
  [[nodiscard]] bool running() const { return pid_ > 0; }
  // SIGTERM, then wait (SIGKILL after 5 s). Returns the exit status.
  int stop() {
    // The result is the raw wait status, to be read with WIFEXITED and its kin, or -1 when there
    // is no child; wait() below returns the decoded exit status.
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    // Once reaped, the pid may be given to another process, so it must not be signalled again.
    pid_ = -1;
    return status;
  }
  // Waits for the child to end by itself.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      // The pid is kept on a time-out, so stop() can still end the child.
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

class HostTest : public ::testing::Test {
 protected:
  std::filesystem::path root;
  std::string socket;
  Child host;
  std::unique_ptr<platform::ipc::Client> control;
  std::map<std::string, std::string> host_env;

  void SetUp() override {
    root = std::filesystem::temp_directory_path() /
           ("audio-host-test-" + std::to_string(getpid()) + "-" + std::to_string(++g_counter));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    socket = (root / "host.sock").string();
  }

  void TearDown() override {
    control.reset();
    unsetenv("AUDIOHOST_SOCKET");
    // -1 means no host was started or the test already reaped it with wait(). Otherwise anything
    // but exit 0 fails the test, including a host that crashed unnoticed or needed SIGKILL.
    const int status = host.stop();
    if (status != -1) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "audio-host exit status " << status;
    }
    std::filesystem::remove_all(root);
  }

  // Starts the host; `config` (JSON text) replaces the built-in devices.
  void start_host(const std::string& config = "", std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kestrella_testing::build_tree_path(AUDIO_HOST_BIN), "--socket", socket};
    if (!config.empty()) {
      const auto path = root / "config.json";
      std::ofstream(path) << config;
      argv.push_back("--config");
      argv.push_back(path.string());
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto env = host_env;
    env["PLATFORM_ROOT"] = root.string();
    // The new process starts before the assignment stops the old one, so end a running host first,
    // or both will be given the same socket path.
    host = Child(argv, env);
    ASSERT_TRUE(host.running());
    // The socket appears some time after the fork, so connecting is retried; the first success
    // stays as the control connection.
    ASSERT_TRUE(platform_test::eventually(
        [&] {
          auto client = platform::ipc::Client::connect(socket);
          if (!client) return false;
          control = std::move(*client);
          return true;
        },
        10s))
        << "audio-host did not come up on " << socket;
    setenv("AUDIOHOST_SOCKET", socket.c_str(), 1);
  }

  Json ask(Json request) {
    auto reply = control->request(std::move(request));
    EXPECT_TRUE(reply) << reply.error();
    // The empty object lets callers carry on with their fallback values after the failure is
    // recorded.
    return reply ? *reply : Json::object();
  }

  // Runs audiohostctl with the host's socket; returns (exit status, stdout).
  std::pair<int, std::string> ctl(const std::vector<std::string>& args) {
    std::string command = kestrella_testing::build_tree_path(AUDIOHOSTCTL_BIN) + " --socket '" + socket + "'";
    for (const auto& a : args) command += " '" + a + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
  }

  Json ctl_json(std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    auto [status, output] = ctl(args);
    EXPECT_EQ(status, 0) << output;
    Json reply = Json::parse(output, nullptr, false);
    EXPECT_FALSE(reply.is_discarded()) << output;
    return reply;
  }

  Child player(const std::string& bundle_id, double frequency, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {kestrella_testing::build_tree_path(PLATFORM_PLAYER_BIN),
                                     "--socket",
                                     socket,
                                     "--bundle-id",
                                     bundle_id,
                                     "--frequency",
                                     std::to_string(frequency)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Child(argv, {});
  }

  // The device's capture: interleaved samples and channel count.
  struct Capture {
    std::vector<float> samples;
    std::uint32_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint64_t end_frame = 0;
  };
  Capture capture(const std::string& uid, std::optional<double> seconds = std::nullopt) {
    Json request = {{"op", "capture"}, {"uid", uid}};
    if (seconds) request["seconds"] = *seconds;
    Json reply = ask(request);
    Capture c;
    c.channels = reply.value("channels", 0u);
    c.sample_rate = reply.value("sample_rate", 0u);
    c.end_frame = reply.value("end_frame", std::uint64_t(0));
    if (auto samples = platform::ipc::samples_from_json(reply["samples"])) c.samples = std::move(*samples);
    return c;
  }

  // Level (dBFS, channel 0) of `frequency` in the last half second.
  double tone_level(const std::string& uid, double frequency) {
    Json reply = ask({{"op", "levels"}, {"uid", uid}, {"frequencies", {frequency}}, {"seconds", 0.5}});
    const auto& tones = reply["tones"];
    // A failed request lands here too, since ask() then gives an empty object; it reads as -200,
    // far below any audible tone.
    if (!tones.is_array() || tones.empty()) return -200;
    return tones[0]["dbfs"][0].get<double>();
  }
};

}  // namespace host_test

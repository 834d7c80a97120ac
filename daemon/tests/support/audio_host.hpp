#pragma once
// A private audio host (the platform stand-in's audio server) for process-
// level daemon tests: its own platform root, socket and device set, with or
// without the plug-in bundle in its HAL folder, and the control CLI.
//
//   daemon_test::AudioHost host("mytest", R"({"devices": [...]})");
//   ASSERT_TRUE(host.start());
//   daemon_test::DaemonProcess daemon("mytest", host.daemon_env());

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"

namespace daemon_test {

class AudioHost {
 public:
  // `config` is the host's device set (JSON text); the plug-in bundle is
  // installed when `with_plugin`, and then connects to `daemon_socket`.
  AudioHost(const std::string& tag, std::string config, bool with_plugin = false, fs::path daemon_socket = {})
      : config_(std::move(config)), with_plugin_(with_plugin), daemon_socket_(std::move(daemon_socket)) {
    root_ = fs::temp_directory_path() / ("kdh-" + std::to_string(::getpid()) + "-" + tag);
    fs::remove_all(root_);
    fs::create_directories(root_ / "Library/Audio/Plug-Ins/HAL");
    fs::create_directories(root_ / "logs");
    socket_ = root_ / "host.sock";
  }
  AudioHost(const AudioHost&) = delete;
  AudioHost& operator=(const AudioHost&) = delete;
  ~AudioHost() {
    stop();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  const fs::path& root() const { return root_; }
  // The daemon socket the plug-in connects to; set before start().
  void set_daemon_socket(fs::path path) { daemon_socket_ = std::move(path); }
  const fs::path& socket() const { return socket_; }

  // What a daemon needs to see this host's machine under the same root.
  std::vector<std::string> daemon_env() const {
    return {"AUDIOHOST_SOCKET=" + socket_.string(), "PLATFORM_ROOT=" + root_.string()};
  }

  bool start() {
    std::ofstream(root_ / "config.json") << config_;
    if (with_plugin_) {
      fs::copy(KESTRELLA_DRIVER_BUNDLE_DIR, root_ / "Library/Audio/Plug-Ins/HAL/KestrellaAudioDevice.driver",
               fs::copy_options::recursive);
      fs::create_directories(root_ / "Applications/Kestrella.app/Contents/MacOS");
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (entry.starts_with("KESTRELLA_") || entry.starts_with("AUDIOHOST_") || entry.starts_with("PLATFORM_")) {
        continue;
      }
      env.push_back(entry);
    }
    env.push_back("PLATFORM_ROOT=" + root_.string());
    env.push_back("KESTRELLA_LOG_DIR=" + (root_ / "logs").string());
    if (!daemon_socket_.empty()) env.push_back("KESTRELLA_SOCKET_PATH=" + daemon_socket_.string());
    std::vector<std::string> args{AUDIO_HOST_BIN, "--socket", socket_.string(), "--config",
                                  (root_ / "config.json").string()};
    if (!with_plugin_) args.emplace_back("--no-plugins");
    pid_ = spawn(args, env, root_ / "host.out");
    if (pid_ <= 0) return false;
    return wait_for([&] { return ctl({"status"}).first == 0; });
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
  }

  // audiohostctl --json with this host's socket: (exit status, output).
  std::pair<int, std::string> ctl(const std::vector<std::string>& command) const {
    std::vector<std::string> args{AUDIOHOSTCTL_BIN, "--socket", socket_.string(), "--json"};
    args.insert(args.end(), command.begin(), command.end());
    const fs::path out = root_ / "ctl.out";
    const pid_t pid = spawn(args, {}, out);
    if (pid <= 0) return {-1, {}};
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out)};
  }

  // The host's view of one device ("list" entry), or null.
  nlohmann::json device(const std::string& uid) const {
    const auto [status, text] = ctl({"list"});
    if (status != 0) return nullptr;
    const auto list = nlohmann::json::parse(text, nullptr, false);
    if (list.is_discarded() || !list.contains("devices")) return nullptr;
    for (const auto& entry : list["devices"]) {
      if (entry.value("uid", "") == uid) return entry;
    }
    return nullptr;
  }

 private:
  static pid_t spawn(const std::vector<std::string>& args, std::vector<std::string> env, const fs::path& out) {
    if (env.empty()) {
      for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  std::string config_;
  bool with_plugin_;
  fs::path daemon_socket_;
  fs::path root_;
  fs::path socket_;
  pid_t pid_ = -1;
};

}  // namespace daemon_test

#pragma once
// A private audio host (the platform stand-in's audio server) for process-
// level daemon tests: its own platform root, socket and device set, with or
// without the plug-in bundle in its HAL folder, and the control CLI.
//
//   daemon_test::AudioHost host("mytest", R"({"devices": [...]})");
//   ASSERT_TRUE(host.start());
//   daemon_test::DaemonProcess daemon("mytest", host.daemon_env());

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrella_e2e/process.hpp"
#include "kestrella_testing/build_tree.hpp"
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
      fs::copy(kestrella_testing::build_tree_path(KESTRELLA_DRIVER_BUNDLE_DIR),
               root_ / "Library/Audio/Plug-Ins/HAL/KestrellaAudioDevice.driver", fs::copy_options::recursive);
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
    std::vector<std::string> args{kestrella_testing::build_tree_path(AUDIO_HOST_BIN), "--socket", socket_.string(),
                                  "--config", (root_ / "config.json").string()};
    if (!with_plugin_) args.emplace_back("--no-plugins");
    host_ = kestrella_e2e::Process::spawn(args, env, root_ / "host.out", root_ / "host.out");
    return wait_for([&] { return ctl({"status"}).first == 0; });
  }

  // SIGTERM, then SIGKILL after 5 s.
  void stop() { host_.stop(5s); }

  // audiohostctl --json with this host's socket: (exit status, output).
  std::pair<int, std::string> ctl(const std::vector<std::string>& command) const {
    std::vector<std::string> args{kestrella_testing::build_tree_path(AUDIOHOSTCTL_BIN), "--socket", socket_.string(),
                                  "--json"};
    args.insert(args.end(), command.begin(), command.end());
    const auto result = kestrella_e2e::run(args, kestrella_e2e::environment_with({}), root_);
    return {result.status, result.out + result.err};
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
  std::string config_;
  bool with_plugin_;
  fs::path daemon_socket_;
  fs::path root_;
  fs::path socket_;
  kestrella_e2e::Process host_;
};

}  // namespace daemon_test

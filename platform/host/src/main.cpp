// audio-host: the platform's audio server stand-in.
//
//   audio-host [--socket PATH] [--config FILE] [--plugins DIR | --no-plugins] [--record DIR]
//              [--console-user UID|NAME] [--settings FILE]
//
// Defaults: the socket from AUDIOHOST_SOCKET (else /tmp/audio-host.sock),
// the built-in device configuration, and plug-ins from the HAL plug-in folder
// under PLATFORM_ROOT ("/Library/Audio/Plug-Ins/HAL"). In a private tree
// (PLATFORM_ROOT set) the default output device and the devices' volume and
// mute outlive the host, as the system's audio server keeps them, in
// "/Library/Preferences/Audio/audio-host.json" of the tree.

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "platform/paths.h"
#include "platform/session.h"
#include "platform_host/audio_host.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Audio host of the platform stand-in: simulated devices, plug-ins, audio queues, power events"};
  const char* env_socket = std::getenv("AUDIOHOST_SOCKET");
  std::string socket = env_socket && *env_socket ? env_socket : "/tmp/audio-host.sock";
  std::string config_path;
  std::string plugin_dir = platform::map_path("/Library/Audio/Plug-Ins/HAL");
  std::string record_dir;
  bool no_plugins = false;
  bool print_config = false;
  std::string console_user;
  std::string settings_file;
  if (!platform::root().empty()) settings_file = platform::map_path("/Library/Preferences/Audio/audio-host.json");
  app.add_option("--socket", socket, "Unix socket to serve (default: $AUDIOHOST_SOCKET or /tmp/audio-host.sock)");
  app.add_option("--config", config_path, "JSON file with the simulated devices (default: built-in devices)");
  app.add_option("--plugins", plugin_dir, "Folder of *.driver plug-in bundles (default: the mapped HAL folder)");
  app.add_flag("--no-plugins", no_plugins, "Load no plug-ins");
  app.add_option("--record", record_dir, "Write what every simulated device plays to <dir>/<uid>.wav");
  app.add_flag("--print-config", print_config, "Print the configuration in use and exit");
  app.add_option("--console-user", console_user,
                 "The user whose session the host serves, uid or name (default: $PLATFORM_CONSOLE_USER, else the "
                 "host's own user); plug-ins accept only that user's daemon");
  app.add_option("--settings", settings_file,
                 "File keeping the default output device and the volumes across restarts (default: "
                 "/Library/Preferences/Audio/audio-host.json in the private tree when PLATFORM_ROOT is set, else "
                 "none)");
  CLI11_PARSE(app, argc, argv);

  // Plug-ins run in this process and learn the console user from it.
  if (!console_user.empty()) {
    std::string uid = console_user;
    if (console_user.find_first_not_of("0123456789") != std::string::npos) {
      const passwd* entry = ::getpwnam(console_user.c_str());
      if (entry == nullptr) {
        std::fprintf(stderr, "audio-host: unknown console user %s\n", console_user.c_str());
        return 1;
      }
      uid = std::to_string(entry->pw_uid);
    }
    ::setenv(platform::kConsoleUserEnv, uid.c_str(), 1);
  }

  platform::host::HostOptions options;
  options.socket_path = socket;
  if (!config_path.empty()) {
    auto config = platform::hal::load_system_config(config_path);
    if (!config) {
      std::fprintf(stderr, "audio-host: %s\n", config.error().c_str());
      return 1;
    }
    options.config = std::move(*config);
  }
  if (print_config) {
    nlohmann::json devices = nlohmann::json::array();
    for (const auto& d : options.config.devices) devices.push_back(platform::hal::device_to_json(d));
    std::cout << nlohmann::json{{"devices", devices},
                                {"default_output", options.config.default_output_uid},
                                {"capture_seconds", options.config.capture_seconds},
                                {"power_ack_timeout_ms", options.config.power_ack_timeout_ms}}
                     .dump(2)
              << "\n";
    return 0;
  }
  if (!no_plugins) options.plugin_dir = plugin_dir;
  if (!record_dir.empty()) options.record_dir = record_dir;
  if (!settings_file.empty()) options.settings_file = settings_file;

  // SIGINT / SIGTERM end the host in order (streams detached, socket removed).
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto host = platform::host::AudioHost::start(std::move(options));
  if (!host) {
    std::fprintf(stderr, "audio-host: %s\n", host.error().c_str());
    return 1;
  }
  std::thread([&host, signals] {
    int signal_number = 0;
    sigwait(&signals, &signal_number);
    (*host)->stop();
  }).detach();
  std::fprintf(stderr, "audio-host: serving %s\n", socket.c_str());
  (*host)->wait();
  host->reset();
  return 0;
}

#pragma once
// The audio host: the platform process that plays the system audio server's
// role. It holds the simulated machine (devices from a configuration), loads
// audio-server plug-ins from its HAL plug-in folder and publishes their
// devices, plays the streams of audio queues and players on the devices, and
// serves everything over a Unix socket (see protocol in the README section of
// the platform stand-in).

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform_hal/config.hpp"

namespace platform::host {

struct HostOptions {
  std::string socket_path;
  hal::SystemConfig config = hal::default_system_config();
  // Where *.driver bundles are loaded from; empty: no plug-ins.
  std::optional<std::filesystem::path> plugin_dir;
  // Each simulated device appends what it plays to <dir>/<uid>.wav.
  std::optional<std::filesystem::path> record_dir;
  // Where the default output device and the devices' volume and mute are
  // kept across restarts of the host; none: every start is a fresh machine.
  std::optional<std::filesystem::path> settings_file;
};

class AudioHost {
 public:
  static std::expected<std::unique_ptr<AudioHost>, std::string> start(HostOptions options);
  ~AudioHost();
  AudioHost(const AudioHost&) = delete;
  AudioHost& operator=(const AudioHost&) = delete;

  // Blocks until a client asks the host to quit (or stop() is called).
  void wait();
  void stop();

  struct Impl;

 private:
  explicit AudioHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::host

#pragma once
// What the plug-in state needs of the daemon connection: the messages that
// the device's own changes send to the daemon. The connection object that
// implements it is created by `connect_ipc` through the factory installed
// with `set_daemon_link_factory`; until one is installed the plug-in runs
// without a daemon and these messages are dropped.
//
// Every method is called from the host's threads (some of them real-time
// paths that must not wait): implementations hand the message over only when
// their write stream is free at once and drop it otherwise.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kestrella_driver/ipc/cache.hpp"
#include "kestrella_driver_protocol/audio_format.hpp"
#include "kestrella_driver_protocol/messages.hpp"

namespace kestrella_driver::plugin::state {

class DaemonLink {
 public:
  virtual ~DaemonLink() = default;
  virtual void audio_stream_started(std::uint32_t pid, std::uint32_t stream_id) = 0;
  virtual void audio_stream_stopped(std::uint32_t pid, std::uint32_t stream_id) = 0;
  virtual void volume_changed(float volume) = 0;
  virtual void mute_changed(bool mute) = 0;
  // Asks the daemon for an audio output without naming a device.
  virtual void request_audio_output() = 0;
  // The format the host's change just applied, and what the host changed.
  virtual void host_format_change(const kestrella_driver_protocol::AudioFormat& format,
                                  kestrella_driver_protocol::FormatChangeTrigger trigger) = 0;
};

// Builds the connection for a socket path. It shares the plug-in's settings
// cache and calls `on_connected` with the daemon's pid after every
// registration (the plug-in then attaches the daemon's ring). It must not
// block: connecting happens in the background.
using DaemonLinkFactory = std::function<std::unique_ptr<DaemonLink>(
    const std::string& socket_path, ipc::cache::SettingsCache cache, std::function<void(std::uint32_t)> on_connected)>;

void set_daemon_link_factory(DaemonLinkFactory factory);

}  // namespace kestrella_driver::plugin::state

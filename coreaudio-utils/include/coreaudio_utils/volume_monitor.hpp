#pragma once
// Follows the volume and mute of one watched device (the daemon's real
// output device). Repeats of the same value less than 50 ms after the last
// event of its kind are dropped (volume: within 0.001), and every change is
// dropped while a suppression window is open, which the daemon opens just
// before it changes the device itself.

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrella_async/channel.hpp"
#include "platform/audio_object.h"

namespace coreaudio_utils::volume_monitor {

struct VolumeEvent {
  struct Volume {
    AudioObjectID device_id = 0;
    float volume = 0;  // scalar 0.0-1.0
    bool operator==(const Volume&) const = default;
  };
  struct Mute {
    AudioObjectID device_id = 0;
    bool muted = false;
    bool operator==(const Mute&) const = default;
  };

  VolumeEvent(Volume v) : event(v) {}  // NOLINT: implicit, as a variant's alternatives
  VolumeEvent(Mute m) : event(m) {}    // NOLINT
  bool operator==(const VolumeEvent&) const = default;

  std::variant<Volume, Mute> event;
};

using VolumeEventReceiver = kestrella_async::UnboundedChannel<VolumeEvent>::Receiver;

class VolumeMonitor {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Nothing is watched until switch_device.
  static std::pair<std::shared_ptr<VolumeMonitor>, VolumeEventReceiver> start_monitoring();

  // Release: stops watching. The channel closes once the monitor is gone.
  ~VolumeMonitor();
  VolumeMonitor(const VolumeMonitor&) = delete;
  VolumeMonitor& operator=(const VolumeMonitor&) = delete;

  // Moves the listeners to `device` (none: stop watching): volume on the
  // master element (else channel 1), the virtual main volume too when
  // `is_bluetooth`, and mute. Never fails; the error text is there for
  // callers that forward it.
  std::expected<void, std::string> switch_device(std::optional<AudioObjectID> device, bool is_bluetooth);
  // Drops every volume and mute notification for the next `ms`
  // milliseconds, replacing any earlier window (also a longer one).
  void suppress_next_change(std::uint64_t ms);
  // Removes this monitor's registrations on `device`.
  void remove_listeners(AudioObjectID device);

  [[nodiscard]] std::optional<AudioObjectID> current_device() const;
  [[nodiscard]] bool current_is_bluetooth() const;

  struct ListenerContext;
  struct Suppression {
    std::mutex mutex;
    std::optional<Instant> until;
  };

 private:
  explicit VolumeMonitor(kestrella_async::UnboundedChannel<VolumeEvent>::Sender event_tx);
  void add_listeners(AudioObjectID device, bool is_bluetooth, ListenerContext* context);

  std::shared_ptr<Suppression> suppress_until_;
  mutable std::mutex current_device_mutex_;
  std::optional<AudioObjectID> current_device_;
  mutable std::mutex bluetooth_mutex_;
  bool current_is_bluetooth_ = false;
  std::mutex contexts_mutex_;
  // Every context ever created, kept while the monitor exists.
  std::vector<std::unique_ptr<ListenerContext>> listener_contexts_;
  kestrella_async::UnboundedChannel<VolumeEvent>::Sender event_tx_;
};

OSStatus volume_change_listener(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses,
                                void* client_data);
OSStatus mute_change_listener(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses,
                              void* client_data);

}  // namespace coreaudio_utils::volume_monitor

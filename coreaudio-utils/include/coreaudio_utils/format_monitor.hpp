#pragma once
// Follows the nominal sample rate of one watched device (the daemon's real
// output device): each change yields (device id, rate in Hz), with repeats
// of the same rate (within 1 Hz) less than 100 ms after the last event
// dropped.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrella_async/channel.hpp"
#include "platform/audio_object.h"

namespace coreaudio_utils::format_monitor {

using FormatEvent = std::pair<AudioObjectID, double>;
using FormatEventReceiver = kestrella_async::UnboundedChannel<FormatEvent>::Receiver;

class FormatMonitor {
 public:
  // Nothing is watched until switch_device.
  static std::pair<std::shared_ptr<FormatMonitor>, FormatEventReceiver> start_monitoring();

  // Release: stops watching. The channel closes once the monitor is gone.
  ~FormatMonitor();
  FormatMonitor(const FormatMonitor&) = delete;
  FormatMonitor& operator=(const FormatMonitor&) = delete;

  // Moves the listener to `device` (none: stop watching). Switching to the
  // device already watched registers anew with fresh de-duplication state.
  // Never fails; the error text is there for callers that forward it.
  std::expected<void, std::string> switch_device(std::optional<AudioObjectID> device);
  // Removes this monitor's registrations on `device`.
  void remove_listeners(AudioObjectID device);

  [[nodiscard]] std::optional<AudioObjectID> current_device() const;

  struct ListenerContext;

 private:
  explicit FormatMonitor(kestrella_async::UnboundedChannel<FormatEvent>::Sender event_tx);
  void add_listeners(AudioObjectID device, ListenerContext* context);

  mutable std::mutex current_device_mutex_;
  std::optional<AudioObjectID> current_device_;
  std::mutex contexts_mutex_;
  // Every context ever created, kept while the monitor exists: the platform
  // may still hold one while a notification is being delivered.
  std::vector<std::unique_ptr<ListenerContext>> listener_contexts_;
  kestrella_async::UnboundedChannel<FormatEvent>::Sender event_tx_;
};

OSStatus sample_rate_change_listener(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses,
                                     void* client_data);

}  // namespace coreaudio_utils::format_monitor

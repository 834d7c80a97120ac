#pragma once
// Monitors of the system object: the default output device and the device
// list. Their listeners run on the audio notification thread, read the
// property, and send into unbounded channels whose receivers the caller
// awaits; they never wait for the caller. Both stay registered for the life
// of the process once started.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "kestrella_async/channel.hpp"
#include "platform/audio_object.h"

namespace coreaudio_utils::device_monitor {

using DeviceIdReceiver = kestrella_async::UnboundedChannel<AudioObjectID>::Receiver;

// The system's default output device changed: each notification whose
// 'dOut' can be read yields the new default device id (no de-duplication).
class DeviceMonitor {
 public:
  using Callback = std::function<void(AudioObjectID)>;

  // Only builds the record; nothing is registered yet.
  explicit DeviceMonitor(Callback callback);
  // Release: removes the registration, if one was made.
  ~DeviceMonitor();
  DeviceMonitor(const DeviceMonitor&) = delete;
  DeviceMonitor& operator=(const DeviceMonitor&) = delete;

  // Registers the listener on the system object; the platform status.
  OSStatus register_listener();
  [[nodiscard]] const AudioObjectPropertyAddress& address() const { return address_; }

  // Builds a monitor that logs and sends each new default device id,
  // registers it (a failure is logged; the receiver then never yields) and
  // keeps it for the rest of the process.
  static DeviceIdReceiver start_monitoring();

 private:
  std::shared_ptr<Callback> callback_;
  AudioObjectPropertyAddress address_;
  bool registered_ = false;
};

// Devices appeared in or disappeared from the system's device list. The
// listener compares each new list with the known set; a list that cannot be
// read changes nothing and reports nothing (it is no evidence that devices
// went away).
class DeviceListMonitor {
 public:
  // Added device ids only; a device that disappears is just forgotten.
  static DeviceIdReceiver start_monitoring();
  // (added ids, removed ids).
  static std::pair<DeviceIdReceiver, DeviceIdReceiver> start_monitoring_with_removals();

 private:
  struct Started {
    DeviceIdReceiver added;
    std::optional<DeviceIdReceiver> removed;
  };
  static Started start_monitoring_internal(bool include_removals);
};

// The listener procedures, with the platform's listener signature; they
// ignore the address array, do nothing for null client data and return 0.
OSStatus device_change_listener(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses,
                                void* client_data);
OSStatus device_list_change_listener(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses,
                                     void* client_data);

}  // namespace coreaudio_utils::device_monitor

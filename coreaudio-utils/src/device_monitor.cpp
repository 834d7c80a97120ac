/*
 * Turns platform notifications about the default output device and the device list into device ids
 * on channels. Each start function builds the listener's client data on the heap, registers the
 * listener with it, then stores it in a registry that lives as long as the process. The
 * default-device listener reads the current id and passes it to the callback. The list listener
 * compares a fresh list with the ids remembered in its context, sends the differences and
 * remembers the new list, all under the context's mutex.
 */
#include "coreaudio_utils/device_monitor.hpp"

#include <mutex>
#include <set>
#include <vector>

#include "coreaudio_utils/audio_object.hpp"
#include "coreaudio_utils/devices/properties.hpp"
#include "kestrella_logging/logger.hpp"

namespace coreaudio_utils::device_monitor {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = kestrella_logging::logger("coreaudio_utils::device_monitor");
  return logger;
}

using Sender = kestrella_async::UnboundedChannel<AudioObjectID>::Sender;

// One per DeviceListMonitor start; the platform holds a pointer to it.
struct DeviceListContext {
  DeviceListContext(Sender added, std::optional<Sender> removed)
      : added_tx(std::move(added)), removed_tx(std::move(removed)) {}

  Sender added_tx;
  std::optional<Sender> removed_tx;
  // Guards known and stays held while ids are sent, so overlapping notifications cannot report the
  // same change twice.
  std::mutex mutex;
  std::set<AudioObjectID> known;
};

// Registrations that stay for the life of the process. Kept reachable (and
// never destroyed, since listeners may fire until exit).
struct Forever {
  // Guards both vectors. The listeners do not take it, so a notification never waits for a start
  // function.
  std::mutex mutex;
  std::vector<std::unique_ptr<DeviceMonitor>> device_monitors;
  std::vector<std::unique_ptr<DeviceListContext>> list_contexts;
};
Forever& forever() {
  static auto* registry = new Forever;
  return *registry;
}

}  // namespace

// The callback gets its own heap allocation because the platform is given its raw address. Adding
// and removing the listener must pass this same pointer, since the platform matches registrations
// by it.
DeviceMonitor::DeviceMonitor(Callback callback)
    : callback_(std::make_shared<Callback>(std::move(callback))),
      address_(audio_object::address(kAudioHardwarePropertyDefaultOutputDevice)) {}

DeviceMonitor::~DeviceMonitor() {
  if (!registered_) return;
  const OSStatus status =
      AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &address_, device_change_listener, callback_.get());
  if (status != 0) {
    log()->error("Failed to remove property listener: OSStatus {}", status);
  } else {
    log()->debug("Stopped monitoring default output device changes");
  }
}

OSStatus DeviceMonitor::register_listener() {
  const OSStatus status =
      AudioObjectAddPropertyListener(kAudioObjectSystemObject, &address_, device_change_listener, callback_.get());
  // Set only on success, so that the destructor does not try to remove a listener that was never
  // added.
  if (status == 0) registered_ = true;
  return status;
}

DeviceIdReceiver DeviceMonitor::start_monitoring() {
  auto [tx, rx] = kestrella_async::UnboundedChannel<AudioObjectID>::create();
  auto monitor = std::make_unique<DeviceMonitor>([tx = std::move(tx)](AudioObjectID device) {
    log()->debug("Default output device changed to: {}", device);
    (void)tx.send(device);  // a receiver that has gone away just drops it
  });
  // A failed registration is logged and the monitor is kept all the same. Its callback owns the
  // sender, so the caller gets an open channel on which no ids arrive, not a closed one.
  if (const OSStatus status = monitor->register_listener(); status != 0) {
    log()->error("Failed to add property listener for default device changes: OSStatus {}", status);
  } else {
    log()->debug("Started monitoring default output device changes");
  }
  std::lock_guard lock(forever().mutex);
  forever().device_monitors.push_back(std::move(monitor));
  return std::move(rx);
}

// The notification names the property that changed but not its new value, so the id is read here.
// When that read fails the callback is not called, and the platform still gets 0.
OSStatus device_change_listener(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* client_data) {
  if (client_data == nullptr) return 0;
  const auto& callback = *static_cast<const DeviceMonitor::Callback*>(client_data);
  const auto device = audio_object::get_property<AudioObjectID>(
      kAudioObjectSystemObject, audio_object::address(kAudioHardwarePropertyDefaultOutputDevice));
  if (device) callback(*device);
  return 0;
}

DeviceIdReceiver DeviceListMonitor::start_monitoring() { return std::move(start_monitoring_internal(false).added); }

std::pair<DeviceIdReceiver, DeviceIdReceiver> DeviceListMonitor::start_monitoring_with_removals() {
  Started started = start_monitoring_internal(true);
  // Passing true above is what fills removed, so the optional can be dereferenced without a test.
  return {std::move(started.added), std::move(*started.removed)};
}

DeviceListMonitor::Started DeviceListMonitor::start_monitoring_internal(bool include_removals) {
  auto [added_tx, added_rx] = kestrella_async::UnboundedChannel<AudioObjectID>::create();
  Started started{std::move(added_rx), std::nullopt};
  std::optional<Sender> removed_sender;
  if (include_removals) {
    auto [removed_tx, removed_rx] = kestrella_async::UnboundedChannel<AudioObjectID>::create();
    removed_sender.emplace(std::move(removed_tx));
    started.removed.emplace(std::move(removed_rx));
  }
  auto context = std::make_unique<DeviceListContext>(std::move(added_tx), std::move(removed_sender));
  // The starting point; without a list every device will be reported as
  // added by the first notification that can read one.
  if (auto ids = devices::properties::get_all_device_ids()) {
    // Filled before the listener is registered: nothing else can reach the context yet, so no lock
    // is taken, and devices already present are not reported as added.
    context->known.insert(ids->begin(), ids->end());
  } else {
    log()->warn("Failed to read the initial device list: {}", ids.error());
  }
  log()->debug("DeviceListMonitor: initial device count = {}", context->known.size());

  const auto where = audio_object::address(kAudioHardwarePropertyDevices);
  // The raw pointer stays valid when the context later moves into the registry, because moving a
  // unique_ptr leaves its object in place. A notification that arrives before that move already
  // finds a complete context.
  const OSStatus status =
      AudioObjectAddPropertyListener(kAudioObjectSystemObject, &where, device_list_change_listener, context.get());
  if (status != 0) {
    log()->error("Failed to add property listener for device list changes: OSStatus {}", status);
  } else {
    log()->debug("Started monitoring device list changes");
  }
  std::lock_guard lock(forever().mutex);
  forever().list_contexts.push_back(std::move(context));
  return started;
}

OSStatus device_list_change_listener(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* client_data) {
  if (client_data == nullptr) return 0;
  auto& context = *static_cast<DeviceListContext*>(client_data);
  const auto ids = devices::properties::get_all_device_ids();
  if (!ids) {
    // Not an empty list: reporting every known device as removed (and
    // later as added again) would drive needless fallbacks.
    log()->warn("Failed to read the device list after a change: {}", ids.error());
    return 0;
  }
  const std::set<AudioObjectID> current(ids->begin(), ids->end());
  std::lock_guard lock(context.mutex);
  // With known {40, 41} and current {41, 52}, this loop sends 52 as added and the next one sends
  // 40 as removed. Both compare against the old known, so it must not be replaced before they
  // finish.
  for (const AudioObjectID id : current) {
    if (context.known.contains(id)) continue;
    log()->info("New device added: {}", id);
    (void)context.added_tx.send(id);
  }
  if (context.removed_tx) {
    for (const AudioObjectID id : context.known) {
      if (current.contains(id)) continue;
      log()->info("Device removed: {}", id);
      (void)context.removed_tx->send(id);
    }
  }
  // Updated even when removals are not reported, so that a device which disappears and returns
  // under the same id is sent as added again.
  context.known = current;
  return 0;
}

}  // namespace coreaudio_utils::device_monitor

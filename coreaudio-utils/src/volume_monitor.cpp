/*
 * Watches the volume and mute state of one audio device at a time and reports changes as
 * VolumeEvents through an unbounded channel. switch_device detaches the listeners of the previous
 * device, makes a ListenerContext for the new one and registers two C callbacks with that context
 * as their client data. Each callback checks the suppression window shared with the monitor, reads
 * the present value from the device, drops a repeat of the last reported value, and sends the
 * event. CoreAudio holds only raw context pointers, so listeners have to be removed before their
 * contexts are destroyed.
 */
#include "coreaudio_utils/volume_monitor.hpp"

#include <cmath>

#include "coreaudio_utils/audio_object.hpp"
#include "coreaudio_utils/devices/control.hpp"
#include "kestrella_logging/logger.hpp"
#include "timing.hpp"

namespace coreaudio_utils::volume_monitor {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = kestrella_logging::logger("coreaudio_utils::volume_monitor");
  return logger;
}

constexpr AudioObjectPropertyAddress output(AudioObjectPropertySelector selector, UInt32 element = 0) {
  return audio_object::address(selector, kAudioObjectPropertyScopeOutput, element);
}
// Element 0 addresses the device as a whole, element 1 its first channel. Some devices offer
// volume only per channel.
constexpr auto kMasterVolume = output(kAudioDevicePropertyVolumeScalar, 0);
constexpr auto kChannelVolume = output(kAudioDevicePropertyVolumeScalar, 1);
constexpr auto kVirtualMainVolume = output(kAudioHardwareServiceDeviceProperty_VirtualMainVolume, 0);
constexpr auto kMute = output(kAudioDevicePropertyMute, 0);

// The end is exclusive: an equal value 49 ms after the last reported one is dropped, one 50 ms
// after it is reported.
constexpr auto kWindow = std::chrono::milliseconds(50);
// Volumes closer than this count as equal: 0.5000 and 0.5005 are the same, 0.500 and 0.502 are
// not.
constexpr float kSameVolume = 0.001f;

bool within_window(timing::Instant now, timing::Instant at) {
  // An instant in the past of the last event counts as no time at all.
  return now < at || now - at < kWindow;
}

}  // namespace

struct VolumeMonitor::ListenerContext {
  ListenerContext(kestrella_async::UnboundedChannel<VolumeEvent>::Sender tx, std::shared_ptr<Suppression> suppress,
                  AudioObjectID device)
      : event_tx(std::move(tx)), suppress_until(std::move(suppress)), device_id(device) {}

  kestrella_async::UnboundedChannel<VolumeEvent>::Sender event_tx;
  // Shared with the monitor and its other contexts, so one call of suppress_next_change silences
  // them all.
  std::shared_ptr<Suppression> suppress_until;
  std::mutex volume_mutex;
  // Time and value of the last reported volume. Empty until the first report, so the first change
  // is never debounced.
  std::optional<std::pair<timing::Instant, float>> last_volume;
  std::mutex mute_mutex;
  std::optional<std::pair<timing::Instant, bool>> last_mute;
  AudioObjectID device_id = 0;
};

namespace {

// True (and logged) while the suppression window is open.
bool suppressed(VolumeMonitor::ListenerContext& context, const char* what) {
  std::lock_guard lock(context.suppress_until->mutex);
  // A window that has run out is not cleared; the comparison simply fails from its end instant on.
  if (context.suppress_until->until && timing::now() < *context.suppress_until->until) {
    log()->trace("{} change suppressed (within suppression window)", what);
    return true;
  }
  return false;
}

}  // namespace

// The suppression state is made here, so the contexts and suppress_next_change can use the pointer
// without a null check.
VolumeMonitor::VolumeMonitor(kestrella_async::UnboundedChannel<VolumeEvent>::Sender event_tx)
    : suppress_until_(std::make_shared<Suppression>()), event_tx_(std::move(event_tx)) {}

// No listener exists yet after this call. Events begin only once switch_device has been given a
// device.
std::pair<std::shared_ptr<VolumeMonitor>, VolumeEventReceiver> VolumeMonitor::start_monitoring() {
  auto [tx, rx] = kestrella_async::UnboundedChannel<VolumeEvent>::create();
  std::shared_ptr<VolumeMonitor> monitor(new VolumeMonitor(std::move(tx)));
  log()->debug("VolumeMonitor started (no device selected yet)");
  return {std::move(monitor), std::move(rx)};
}

VolumeMonitor::~VolumeMonitor() {
  {
    // Listeners go first, while the contexts they point to still exist.
    std::lock_guard lock(current_device_mutex_);
    if (current_device_) remove_listeners(*current_device_);
  }
  log()->debug("VolumeMonitor dropped");
}

// Reports success even when no listener could be added; add_listeners only logs that. Without a
// device it just stops watching. Choosing the current device again registers it with a new
// context, whose debounce state starts empty.
std::expected<void, std::string> VolumeMonitor::switch_device(std::optional<AudioObjectID> device, bool is_bluetooth) {
  {
    // remove_listeners takes contexts_mutex_ while this lock is held, so code that needs both must
    // take them in this order.
    std::lock_guard lock(current_device_mutex_);
    if (current_device_) remove_listeners(*current_device_);
    current_device_ = device;
  }
  {
    std::lock_guard lock(bluetooth_mutex_);
    current_is_bluetooth_ = is_bluetooth;
  }
  if (!device) {
    log()->debug("VolumeMonitor stopped watching devices");
    return {};
  }
  ListenerContext* context = nullptr;
  {
    std::lock_guard lock(contexts_mutex_);
    // Held through unique_ptr so that the address given to CoreAudio stays the same when the
    // vector grows.
    listener_contexts_.push_back(std::make_unique<ListenerContext>(event_tx_, suppress_until_, *device));
    context = listener_contexts_.back().get();
  }
  add_listeners(*device, is_bluetooth, context);
  log()->info("VolumeMonitor now watching device {} (bluetooth: {})", *device, is_bluetooth);
  return {};
}

// Channel 1 is tried only when the device refuses the master volume. A Bluetooth device gets the
// virtual main volume in addition, so one change can call the volume callback twice; the debounce
// there absorbs the second call.
void VolumeMonitor::add_listeners(AudioObjectID device, bool is_bluetooth, ListenerContext* context) {
  const OSStatus master = AudioObjectAddPropertyListener(device, &kMasterVolume, volume_change_listener, context);
  if (master == 0) {
    log()->debug("Added master volume listener to device {}", device);
  } else {
    const OSStatus channel = AudioObjectAddPropertyListener(device, &kChannelVolume, volume_change_listener, context);
    if (channel == 0) {
      log()->debug("Added channel 1 volume listener to device {}", device);
    } else {
      log()->debug("Could not add volume listener to device {} (status: {}, channel_status: {})", device, master,
                   channel);
    }
  }
  if (is_bluetooth) {
    const OSStatus status =
        AudioObjectAddPropertyListener(device, &kVirtualMainVolume, volume_change_listener, context);
    if (status == 0) {
      log()->debug("Added VirtualMainVolume listener to Bluetooth device {}", device);
    } else {
      log()->debug("Could not add VirtualMainVolume listener to Bluetooth device {} (status: {})", device, status);
    }
  }
  const OSStatus mute = AudioObjectAddPropertyListener(device, &kMute, mute_change_listener, context);
  if (mute == 0) {
    log()->debug("Added mute listener to device {}", device);
  } else {
    log()->debug("Could not add mute listener to device {} (status: {})", device, mute);
  }
}

// Silences every volume and mute event in the window, not just one. A later call replaces the end
// even if it is earlier: 500 ms followed at once by 100 ms leaves 100 ms. Zero ends the window.
void VolumeMonitor::suppress_next_change(std::uint64_t ms) {
  // The cap of 10^12 ms is 10^18 ns, which still fits a 64-bit nanosecond clock when added to the
  // current time.
  const auto window = std::chrono::milliseconds(std::min<std::uint64_t>(ms, 1'000'000'000'000ULL));
  {
    std::lock_guard lock(suppress_until_->mutex);
    suppress_until_->until = timing::now() + window;
  }
  log()->trace("Suppressing volume events for {}ms", ms);
}

void VolumeMonitor::remove_listeners(AudioObjectID device) {
  std::vector<ListenerContext*> contexts;
  {
    // Pointers are copied out so the lock is not held during the CoreAudio calls. Contexts left
    // from earlier selections of the same device match as well.
    std::lock_guard lock(contexts_mutex_);
    for (const auto& context : listener_contexts_) {
      if (context->device_id == device) contexts.push_back(context.get());
    }
  }
  // Registrations that were never made (or are already gone) are no error.
  for (ListenerContext* context : contexts) {
    (void)AudioObjectRemovePropertyListener(device, &kMasterVolume, volume_change_listener, context);
    (void)AudioObjectRemovePropertyListener(device, &kChannelVolume, volume_change_listener, context);
    (void)AudioObjectRemovePropertyListener(device, &kVirtualMainVolume, volume_change_listener, context);
    (void)AudioObjectRemovePropertyListener(device, &kMute, mute_change_listener, context);
  }
  log()->debug("Removed all listeners from device {}", device);
}

std::optional<AudioObjectID> VolumeMonitor::current_device() const {
  std::lock_guard lock(current_device_mutex_);
  return current_device_;
}

bool VolumeMonitor::current_is_bluetooth() const {
  std::lock_guard lock(bluetooth_mutex_);
  return current_is_bluetooth_;
}

OSStatus volume_change_listener(AudioObjectID object, UInt32, const AudioObjectPropertyAddress*, void* client_data) {
  if (client_data == nullptr) return 0;
  auto& context = *static_cast<VolumeMonitor::ListenerContext*>(client_data);
  // Tested before the read, so a suppressed change does not become last_volume.
  if (suppressed(context, "Volume")) return 0;
  const auto volume = devices::control::get_device_volume(object);
  if (!volume) {
    log()->warn("Failed to read volume in callback: {}", volume.error());
    return 0;
  }
  // Taken before the lock, so another callback may already have stored a later instant;
  // within_window accepts that.
  const auto now = timing::now();
  {
    std::lock_guard lock(context.volume_mutex);
    // A dropped repeat does not renew the stored time. With 0.5 reported at 0 ms, the same value
    // is dropped at 20 ms but reported again at 60 ms.
    if (context.last_volume && within_window(now, context.last_volume->first) &&
        std::fabs(context.last_volume->second - *volume) < kSameVolume) {
      log()->trace("Volume change debounced (same value)");
      return 0;
    }
    context.last_volume = std::pair{now, *volume};
  }
  log()->debug("Physical device {} volume changed to {:.0f}%", context.device_id, *volume * 100.0f);
  (void)context.event_tx.send(VolumeEvent::Volume{context.device_id, *volume});
  return 0;
}

// Follows the same steps as the volume callback with its own lock and history. Mute values are
// compared exactly, so a quick on and off within the window gives two events.
OSStatus mute_change_listener(AudioObjectID object, UInt32, const AudioObjectPropertyAddress*, void* client_data) {
  if (client_data == nullptr) return 0;
  auto& context = *static_cast<VolumeMonitor::ListenerContext*>(client_data);
  if (suppressed(context, "Mute")) return 0;
  const auto muted = devices::control::get_device_mute(object);
  if (!muted) {
    log()->warn("Failed to read mute in callback: {}", muted.error());
    return 0;
  }
  const auto now = timing::now();
  {
    std::lock_guard lock(context.mute_mutex);
    if (context.last_mute && within_window(now, context.last_mute->first) && context.last_mute->second == *muted) {
      log()->trace("Mute change debounced (same value)");
      return 0;
    }
    context.last_mute = std::pair{now, *muted};
  }
  log()->debug("Physical device {} mute changed to {}", context.device_id, *muted);
  (void)context.event_tx.send(VolumeEvent::Mute{context.device_id, *muted});
  return 0;
}

}  // namespace coreaudio_utils::volume_monitor

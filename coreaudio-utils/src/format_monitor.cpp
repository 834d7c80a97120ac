/*
 * Watches the sample rate of one device at a time and sends a FormatEvent into an unbounded
 * channel when it changes. A monitor starts without a device; switch_device moves the CoreAudio
 * listener from the old device to the new one, and the destructor removes it. Notifications arrive
 * in a free callback function, which reaches the channel through a context object registered along
 * with it. The current device, the list of contexts and each context's last event have separate
 * mutexes.
 */
#include "coreaudio_utils/format_monitor.hpp"

#include <cmath>

#include "coreaudio_utils/audio_object.hpp"
#include "coreaudio_utils/devices/status.hpp"
#include "kestrella_logging/logger.hpp"
#include "timing.hpp"

namespace coreaudio_utils::format_monitor {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = kestrella_logging::logger("coreaudio_utils::format_monitor");
  return logger;
}

constexpr auto kRateAddress =
    audio_object::address(kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeOutput);
constexpr auto kWindow = std::chrono::milliseconds(100);
constexpr double kSameRateHz = 1.0;

}  // namespace

// CoreAudio holds a raw pointer to this as the listener's client data. It therefore lives behind a
// unique_ptr, so its address stays put when the vector of contexts grows.
struct FormatMonitor::ListenerContext {
  ListenerContext(kestrella_async::UnboundedChannel<FormatEvent>::Sender tx, AudioObjectID device)
      : event_tx(std::move(tx)), device_id(device) {}

  kestrella_async::UnboundedChannel<FormatEvent>::Sender event_tx;
  // Guards last, which notifications for the same context may reach from different threads.
  std::mutex mutex;
  std::optional<std::pair<timing::Instant, double>> last;  // the last event sent
  AudioObjectID device_id = 0;
};

FormatMonitor::FormatMonitor(kestrella_async::UnboundedChannel<FormatEvent>::Sender event_tx)
    : event_tx_(std::move(event_tx)) {}

std::pair<std::shared_ptr<FormatMonitor>, FormatEventReceiver> FormatMonitor::start_monitoring() {
  auto [tx, rx] = kestrella_async::UnboundedChannel<FormatEvent>::create();
  std::shared_ptr<FormatMonitor> monitor(new FormatMonitor(std::move(tx)));
  log()->debug("FormatMonitor started (no device selected yet)");
  return {std::move(monitor), std::move(rx)};
}

FormatMonitor::~FormatMonitor() {
  {
    std::lock_guard lock(current_device_mutex_);
    if (current_device_) remove_listeners(*current_device_);
  }
  log()->debug("FormatMonitor dropped");
}

std::expected<void, std::string> FormatMonitor::switch_device(std::optional<AudioObjectID> device) {
  {
    std::lock_guard lock(current_device_mutex_);
    // The old listener goes before the new device is recorded, because current_device_ is what
    // tells later calls and the destructor which listeners to remove.
    if (current_device_) remove_listeners(*current_device_);
    current_device_ = device;
  }
  if (!device) {
    log()->debug("FormatMonitor stopped watching devices");
    return {};
  }
  ListenerContext* context = nullptr;
  {
    std::lock_guard lock(contexts_mutex_);
    // Earlier contexts stay in the list after a switch, so a callback still running for the old
    // device finds its context alive.
    listener_contexts_.push_back(std::make_unique<ListenerContext>(event_tx_, *device));
    context = listener_contexts_.back().get();
  }
  // A failed registration is logged inside and doesn't turn into an error result.
  add_listeners(*device, context);
  log()->info("FormatMonitor now watching device {}", *device);
  return {};
}

void FormatMonitor::add_listeners(AudioObjectID device, ListenerContext* context) {
  const OSStatus status = AudioObjectAddPropertyListener(device, &kRateAddress, sample_rate_change_listener, context);
  if (status != 0) {
    log()->warn("Could not add sample rate listener to device {} (status: {})", device, status);
  } else {
    log()->debug("Added sample rate listener to device {}", device);
  }
}

void FormatMonitor::remove_listeners(AudioObjectID device) {
  // Pointers are collected under the lock and used after it is released, so contexts_mutex_ isn't
  // held during calls into CoreAudio.
  std::vector<ListenerContext*> contexts;
  {
    std::lock_guard lock(contexts_mutex_);
    for (const auto& context : listener_contexts_) {
      // Every context of the device is taken, including those of earlier selections: choosing
      // device 7, then 9, then 7 again leaves two contexts for 7.
      if (context->device_id == device) contexts.push_back(context.get());
    }
  }
  // A registration that was never made (or already removed) is no error.
  for (ListenerContext* context : contexts) {
    (void)AudioObjectRemovePropertyListener(device, &kRateAddress, sample_rate_change_listener, context);
  }
  log()->debug("Removed format listener from device {}", device);
}

std::optional<AudioObjectID> FormatMonitor::current_device() const {
  std::lock_guard lock(current_device_mutex_);
  return current_device_;
}

OSStatus sample_rate_change_listener(AudioObjectID object, UInt32, const AudioObjectPropertyAddress*,
                                     void* client_data) {
  if (client_data == nullptr) return 0;
  auto& context = *static_cast<FormatMonitor::ListenerContext*>(client_data);
  // The notification carries no value, so the current rate has to be read back from the device.
  const auto rate = devices::status::get_device_sample_rate_by_id(object);
  if (!rate) {
    log()->warn("Failed to read sample rate in callback for device {}", object);
    return 0;
  }
  const auto now = timing::now();
  {
    std::lock_guard lock(context.mutex);
    if (context.last) {
      const auto [at, last_rate] = *context.last;
      // An instant in the past of the last event counts as no time at all.
      const bool recent = now < at || now - at < kWindow;
      // Only a repeat of the same rate within the window is dropped. After 48000 Hz was sent at 0
      // ms, another 48000 at 60 ms is suppressed, but 44100 at 60 ms or 48000 at 120 ms goes out.
      if (recent && std::fabs(*rate - last_rate) < kSameRateHz) {
        log()->trace("Sample rate change debounced (same value)");
        return 0;
      }
    }
    // Updated only when an event will be sent, so suppressed repeats don't prolong the window. The
    // lock ends before logging and sending.
    context.last = std::pair{now, *rate};
  }
  log()->info("Physical device {} sample rate changed to {} Hz", context.device_id, *rate);
  (void)context.event_tx.send(FormatEvent{context.device_id, *rate});
  return 0;
}

}  // namespace coreaudio_utils::format_monitor

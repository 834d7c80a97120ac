// The plug-in's events about streams, activity, the virtual device's volume
// and mute, and its client list.

#include <cmath>
#include <unordered_set>

#include "coreaudio_utils/devices/control.hpp"
#include "coreaudio_utils/devices/properties.hpp"
#include "coreaudio_utils/devices/status.hpp"
#include "coreaudio_utils/volume_monitor.hpp"
#include "kestrella_daemon/network/driver_handler.hpp"
#include "kestrella_daemon/network/driver_handler/events.hpp"
#include "kestrella_daemon/network/handlers/app_events.hpp"
#include "kestrella_daemon/network/notifications.hpp"
#include "kestrella_daemon/state/shared/registry_ops.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::network::driver_handler {

namespace {

// Takes the driver's events, sends each to its handler by the type it holds, and acknowledges it.
// Stream, activity and client list events go to the shared app event handlers, while volume and
// mute are dealt with here: the change is applied to the configured output device and then
// announced to the clients. Both paths quiet the volume monitor before they touch the device, so
// that order must be kept.
auto events_log() { return kestrella_logging::logger("kestrella_daemon::network::handlers::events"); }

using kestrella_driver_protocol::DriverNotification;
using notifications::ClientNotification;

DriverResponse event_acknowledged() { return DriverResponse{DriverResponse::Notify{true}}; }

// Returns a copy, so the configuration lock is released before the caller makes its device calls.
asio::awaitable<std::optional<std::string>> output_device_of(const ServerContext& context) {
  auto config = co_await context.state.device_config->lock();
  co_return config->output_device;
}

// Clients are told the new volume even if no device is configured or the device refuses it,
// because the virtual device has already changed. Only a non-finite value stops the whole path.
asio::awaitable<void> volume_changed(float volume, const ServerContext& context) {
  // The value comes from another process: a NaN or infinity must not reach
  // the device or the clients, and anything else is kept to 0..1.
  if (!std::isfinite(volume)) {
    events_log()->warn("Ignoring non-finite master volume from driver");
    co_return;
  }
  // For example, 1.3 becomes 1.0 and -0.2 becomes 0.0. The finite check has to come first, since
  // clamp passes a NaN through unchanged.
  volume = std::clamp(volume, 0.0f, 1.0f);
  events_log()->info("Master volume changed via system controls: {:.2f}", volume);
  // Called before the device is set, so that the change made below is not taken for a new one
  // coming from the device. The monitor is optional and may be null.
  if (context.notify.volume_monitor) context.notify.volume_monitor->suppress_next_change(100);
  auto device = co_await output_device_of(context);
  if (device) {
    if (auto set = coreaudio_utils::devices::control::set_device_volume_by_uid(*device, volume)) {
      events_log()->debug("Applied volume {:.2f} to physical device {}", volume, *device);
    } else {
      events_log()->warn("Failed to set physical device volume: {}", set.error().message());
    }
    // Bluetooth devices also get their volume remembered, as registration falls back on it when
    // such a device reports 0.5. This happens whether or not the set above succeeded.
    const auto id = coreaudio_utils::devices::properties::get_device_id_by_uid(*device);
    if (id && coreaudio_utils::devices::status::is_bluetooth_by_id(*id)) {
      {
        auto config = co_await context.state.device_config->lock();
        // Updates an existing entry only; a device that is not in the list is not added here.
        if (auto it = config->known_devices.find(*device); it != config->known_devices.end()) {
          it->second.last_known_volume = volume;
        }
      }
      (void)co_await context.notify.save_tx.send(state::debounce::SaveRequest{});
      events_log()->debug("Persisted volume {:.2f} for Bluetooth device {}", volume, *device);
    }
  } else {
    events_log()->warn("Cannot set volume: no output device configured");
  }
  notifications::notify_clients(context.notify.client_tx, ClientNotification::MasterVolumeChanged{volume});
}

// Follows the same path as a volume change, but nothing is saved to the configuration for mute.
asio::awaitable<void> mute_changed(bool mute, const ServerContext& context) {
  events_log()->info("Master mute changed via system controls: {}", mute);
  if (context.notify.volume_monitor) context.notify.volume_monitor->suppress_next_change(100);
  auto device = co_await output_device_of(context);
  if (device) {
    if (auto set = coreaudio_utils::devices::control::set_device_mute_by_uid(*device, mute)) {
      events_log()->debug("Applied mute {} to physical device {}", mute, *device);
    } else {
      events_log()->warn("Failed to set physical device mute: {}", set.error().message());
    }
  } else {
    events_log()->warn("Cannot set mute: no output device configured");
  }
  notifications::notify_clients(context.notify.client_tx, ClientNotification::MasterMuteChanged{mute});
}

}  // namespace

// Handlers are awaited one after the other with the reply, so the driver gets its acknowledgement
// after the event has been handled.
asio::awaitable<DriverResponse> handle_driver_event(const DriverEvent& event, const ServerContext& context) {
  const auto& value = event.value;
  if (auto* started = std::get_if<DriverEvent::AudioStreamStarted>(&value)) {
    co_await handlers::events::handle_stream_started(*started, context);
  } else if (auto* stopped = std::get_if<DriverEvent::AudioStreamStopped>(&value)) {
    co_await handlers::events::handle_stream_stopped(*stopped, context);
  } else if (auto* activity = std::get_if<DriverEvent::AudioActivity>(&value)) {
    co_await handlers::events::handle_audio_activity(activity->active_pids, context);
  } else if (auto* volume = std::get_if<DriverEvent::VolumeChanged>(&value)) {
    co_await volume_changed(volume->volume, context);
  } else if (auto* mute = std::get_if<DriverEvent::MuteChanged>(&value)) {
    co_await mute_changed(mute->mute, context);
  } else if (auto* list = std::get_if<DriverEvent::ClientList>(&value)) {
    co_await handlers::events::handle_client_list(*list, context);
  }
  // Reached for every event, including one whose volume was ignored or could not be applied: the
  // reply confirms receipt, not success.
  co_return event_acknowledged();
}

}  // namespace kestrella_daemon::network::driver_handler

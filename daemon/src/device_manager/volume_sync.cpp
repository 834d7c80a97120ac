/*
 * Keeps volume and mute in step between the physical output device, the driver, the clients and
 * the stored config, in two directions. When an output is taken into use, sync_volume_from_device
 * reads the device, lets resolve_bluetooth_volume weigh a Bluetooth reading against the remembered
 * level, and sends the result out. When the device changes on its own, handle_volume_event
 * forwards the new value and remembers it for a Bluetooth output. The two paths meet in
 * known_devices inside the locked device config: what the second stores, the first restores.
 */
#include "kestrella_daemon/device_manager/volume_sync.hpp"

#include <cmath>

#include "coreaudio_utils/devices/control.hpp"
#include "coreaudio_utils/devices/properties.hpp"
#include "coreaudio_utils/devices/status.hpp"
#include "coreaudio_utils/volume_monitor.hpp"
#include "kestrella_daemon/network/notifications.hpp"
#include "kestrella_daemon/state/shared/audio_output.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::device_manager::volume_sync {

namespace {

auto volume_sync_log() { return kestrella_logging::logger("kestrella_daemon::device_manager::volume_sync"); }

double percent(float volume) { return static_cast<double>(volume) * 100.0; }

}  // namespace

float resolve_bluetooth_volume(const std::string& device_uid, bool has_persisted,
                               coreaudio_utils::volume_monitor::VolumeMonitor* volume_monitor, float device_volume,
                               float persisted_volume) {
  if (!has_persisted) {
    volume_sync_log()->info("New Bluetooth device {}, using device volume: {:.0f}%", device_uid,
                            percent(device_volume));
    return device_volume;
  }
  // The bound is inclusive, so a gap of exactly the tolerance still counts as a match and causes
  // no write.
  if (std::fabs(device_volume - persisted_volume) <= VOLUME_TOLERANCE) {
    volume_sync_log()->debug("Bluetooth device {} volume matches persisted: {:.0f}%", device_uid,
                             percent(persisted_volume));
    return persisted_volume;
  }
  volume_sync_log()->info(
      "Bluetooth device {} has persisted volume {:.0f}%, device reports {:.0f}%, restoring persisted", device_uid,
      percent(persisted_volume), percent(device_volume));
  // The write below can raise a change event of its own, so the monitor is told first; told
  // afterwards, it might already have reported that event as an external change. A null monitor
  // skips this step but not the write.
  if (volume_monitor != nullptr) volume_monitor->suppress_next_change(100);
  if (auto written = coreaudio_utils::devices::control::set_device_volume_by_uid(device_uid, persisted_volume);
      !written) {
    volume_sync_log()->warn("Failed to restore volume to Bluetooth device: {}", written.error().message());
  } else {
    volume_sync_log()->debug("Restored volume {:.0f}% to Bluetooth device {}", percent(persisted_volume), device_uid);
  }
  // The stored level is returned even if the write failed, so the caller announces the remembered
  // value, not the device's reading.
  return persisted_volume;
}

// Volume and mute are read independently, so a failure of one does not hold back the other. The
// arguments are taken by value, which keeps them alive in the coroutine frame across the
// suspension on the config lock.
asio::awaitable<void> sync_volume_from_device(std::string device_uid, state::shared::SharedState state,
                                              std::optional<device_switch::SwitchDeps> deps) {
  namespace control = coreaudio_utils::devices::control;
  // Stays empty when the device volume cannot be read, and then no volume is announced below.
  std::optional<float> volume;
  const auto read = control::get_device_volume_by_uid(device_uid);
  if (!read) {
    volume_sync_log()->warn("Could not read volume from device {}: {}", device_uid, read.error().message());
  } else {
    const auto id = coreaudio_utils::devices::properties::get_device_id_by_uid(device_uid);
    if (id && coreaudio_utils::devices::status::is_bluetooth_by_id(*id)) {
      std::optional<float> persisted;
      {
        // The lock is held just for this lookup and released before the slower device calls in
        // resolve_bluetooth_volume.
        auto config = co_await state.device_config->lock();
        if (auto it = config->known_devices.find(device_uid); it != config->known_devices.end()) {
          persisted = it->second.last_known_volume;
        }
      }
      auto* monitor = deps ? deps->volume_monitor.get() : nullptr;
      // The 0.0 is a mere filler for an empty optional: has_value() is then false and the function
      // never looks at it.
      volume = resolve_bluetooth_volume(device_uid, persisted.has_value(), monitor, *read, persisted.value_or(0.0f));
    } else {
      volume_sync_log()->info("Syncing volume from device {}: {:.0f}%", device_uid, percent(*read));
      volume = *read;
    }
  }

  std::optional<bool> mute;
  if (auto muted = control::get_device_mute_by_uid(device_uid)) {
    volume_sync_log()->debug("Syncing mute from device {}: {}", device_uid, *muted);
    mute = *muted;
  } else {
    volume_sync_log()->debug("Could not read mute from device {}: {}", device_uid, muted.error().message());
  }

  // Without deps there is nobody to notify, but a Bluetooth level may already have been restored
  // on the device above.
  if (!deps) co_return;
  using kestrella_driver_protocol::DriverNotification;
  using network::notifications::ClientNotification;
  if (volume) {
    if (deps->driver_tx) {
      (void)network::notifications::notify_driver(*deps->driver_tx,
                                                  DriverNotification{DriverNotification::VolumeSync{*volume}});
    }
    if (deps->client_tx) {
      network::notifications::notify_clients(*deps->client_tx, ClientNotification::MasterVolumeChanged{*volume});
    }
  }
  if (mute) {
    if (deps->driver_tx) {
      (void)network::notifications::notify_driver(*deps->driver_tx,
                                                  DriverNotification{DriverNotification::MuteSync{*mute}});
    }
    if (deps->client_tx) {
      network::notifications::notify_clients(*deps->client_tx, ClientNotification::MasterMuteChanged{*mute});
    }
  }
}

// Passes a change made outside the daemon to the driver and the clients, then remembers a volume
// for a Bluetooth output. Mute changes are forwarded but not stored. The reference arguments must
// outlive the coroutine, since it suspends on the lock and on the save channel.
asio::awaitable<void> handle_volume_event(const state::shared::SharedState& state,
                                          const network::NotificationContext& notify,
                                          const monitor_traits::VolumeEvent& event) {
  using network::notifications::ClientNotification;
  using network::notifications::DriverNotification;
  if (const auto* mute = std::get_if<monitor_traits::VolumeEvent::Mute>(&event.event)) {
    volume_sync_log()->info("Physical device mute changed externally: {}", mute->muted);
    (void)network::notifications::notify_driver(notify.driver_tx,
                                                DriverNotification{DriverNotification::MuteSync{mute->muted}});
    network::notifications::notify_clients(notify.client_tx, ClientNotification::MasterMuteChanged{mute->muted});
    co_return;
  }
  // Mute has returned by now; std::get would throw on an alternative other than Volume.
  const float volume = std::get<monitor_traits::VolumeEvent::Volume>(event.event).volume;
  volume_sync_log()->info("Physical device volume changed externally: {:.0f}%", volume * 100.0);
  (void)network::notifications::notify_driver(notify.driver_tx,
                                              DriverNotification{DriverNotification::VolumeSync{volume}});
  network::notifications::notify_clients(notify.client_tx, ClientNotification::MasterVolumeChanged{volume});

  std::optional<std::string> output;
  {
    auto config = co_await state.device_config->lock();
    output = config->output_device;
  }
  if (!output) co_return;
  const auto id = coreaudio_utils::devices::properties::get_device_id_by_uid(*output);
  if (!id || !coreaudio_utils::devices::status::is_bluetooth_by_id(*id)) co_return;
  {
    // The lock was released during the Bluetooth query, so the entry is looked up afresh instead
    // of keeping an iterator. An existing entry is updated, but a missing one is not created here.
    auto config = co_await state.device_config->lock();
    if (auto it = config->known_devices.find(*output); it != config->known_devices.end()) {
      it->second.last_known_volume = volume;
    }
  }
  (void)co_await notify.save_tx.send(state::debounce::SaveRequest{});
  volume_sync_log()->debug("Persisted externally-changed volume {:.0f}% for Bluetooth device {}", volume * 100.0,
                           *output);
}

}  // namespace kestrella_daemon::device_manager::volume_sync

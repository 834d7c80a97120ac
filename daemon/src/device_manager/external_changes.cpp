/*
 * Carries changes made on the physical device itself over to the rest of the program. Volume and
 * mute go to the driver and the clients, and a volume on a Bluetooth output is also remembered and
 * saved. A sample rate change rebuilds the audio output first, then tells the driver and the
 * clients. The device configuration is read in short locked blocks, so its lock is not held across
 * the CoreAudio queries, the rebuild or the save request.
 */
#include "kestrella_daemon/device_manager/external_changes.hpp"

#include <cmath>
#include <limits>

#include "coreaudio_utils/devices/properties.hpp"
#include "coreaudio_utils/devices/status.hpp"
#include "kestrella_daemon/network/notifications.hpp"
#include "kestrella_daemon/state/shared/audio_output.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::device_manager::volume_sync {

namespace {
auto log() { return kestrella_logging::logger("kestrella_daemon::device_manager::volume_sync"); }
}  // namespace

// A mute ends after the two notices; a volume goes on to be stored. The references must stay valid
// until the coroutine ends, as it can suspend at each lock.
asio::awaitable<void> handle_volume_event(const state::shared::SharedState& state,
                                          const network::NotificationContext& notify,
                                          const monitor_traits::VolumeEvent& event) {
  using network::notifications::ClientNotification;
  using network::notifications::DriverNotification;
  if (const auto* mute = std::get_if<monitor_traits::VolumeEvent::Mute>(&event.event)) {
    log()->info("Physical device mute changed externally: {}", mute->muted);
    (void)network::notifications::notify_driver(notify.driver_tx,
                                                DriverNotification{DriverNotification::MuteSync{mute->muted}});
    network::notifications::notify_clients(notify.client_tx, ClientNotification::MasterMuteChanged{mute->muted});
    co_return;
  }
  // Whatever is not a mute is taken as a volume; `std::get` throws if the event holds anything
  // else.
  const float volume = std::get<monitor_traits::VolumeEvent::Volume>(event.event).volume;
  log()->info("Physical device volume changed externally: {:.0f}%", volume * 100.0);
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
  // For other outputs the volume is passed on but not stored here.
  if (!id || !coreaudio_utils::devices::status::is_bluetooth_by_id(*id)) co_return;
  {
    // The lock was given up in between, so the entry is looked up afresh; if it is gone, nothing
    // is stored but a save is still requested.
    auto config = co_await state.device_config->lock();
    if (auto it = config->known_devices.find(*output); it != config->known_devices.end()) {
      it->second.last_known_volume = volume;
    }
  }
  (void)co_await notify.save_tx.send(state::debounce::SaveRequest{});
  log()->debug("Persisted externally-changed volume {:.0f}% for Bluetooth device {}", volume * 100.0, *output);
}

}  // namespace kestrella_daemon::device_manager::volume_sync

namespace kestrella_daemon::device_manager::format_sync {

namespace {
auto log() { return kestrella_logging::logger("kestrella_daemon::device_manager::format_sync"); }
}  // namespace

// Drops the fraction, 44100.9 giving 44100, and limits the range first because converting a double
// outside it is undefined.
std::uint32_t whole_hertz(double rate) noexcept {
  if (!(rate > 0.0)) return 0;  // also NaN
  constexpr double top = std::numeric_limits<std::uint32_t>::max();
  return rate >= top ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(rate);
}

asio::awaitable<void> handle_format_event(const state::shared::SharedState& state,
                                          const network::NotificationContext& notify, std::uint32_t device_id,
                                          double sample_rate) {
  bool native = false;
  {
    auto config = co_await state.device_config->lock();
    native = config->native_sample_rate;
  }
  if (!native) {
    log()->debug("Ignoring sample rate change on device {} (native sample rate disabled)", device_id);
    co_return;
  }
  bool has_output = false;
  {
    auto config = co_await state.device_config->lock();
    has_output = config->output_device.has_value();
  }
  if (!has_output) {
    log()->debug("Ignoring format change - no output device configured");
    co_return;
  }
  const auto rate = whole_hertz(sample_rate);
  log()->info("Physical device sample rate changed to {} Hz, recreating AudioOutput", rate);
  // The new rate is not passed in; here it serves the log line and the clients.
  auto created = co_await state::shared::create_audio_output(state, "external_sample_rate_change", notify.driver_tx,
                                                             true, false);
  // The driver is asked to reinit apps only when the rebuild gave a new output.
  if (created) {
    log()->info("Requesting driver to force reinit apps after sample rate change");
    (void)network::notifications::notify_driver(
        notify.driver_tx, network::notifications::DriverNotification{
                              network::notifications::DriverNotification::RequestForceReinitApps{}});
  } else {
    log()->warn("Failed to recreate AudioOutput after sample rate change: {}", created.error().message());
  }
  // Sent after a failed rebuild too: the event reports the device's rate, not the state of the
  // output.
  network::notifications::notify_clients(notify.client_tx,
                                         network::notifications::ClientNotification::SampleRateChanged{rate});
}

}  // namespace kestrella_daemon::device_manager::format_sync

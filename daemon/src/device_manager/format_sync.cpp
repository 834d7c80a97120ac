/*
 * Follows a sample rate change of the physical device. Two settings are checked first, each under
 * its own short lock: native sample rate must be on and an output device chosen, or the event ends
 * there. Then the audio output is rebuilt, the driver is asked to reinit apps if that worked, and
 * clients get the rate in whole hertz.
 */
#include "kestrella_daemon/device_manager/format_sync.hpp"

#include <cmath>
#include <limits>

#include "coreaudio_utils/devices/properties.hpp"
#include "coreaudio_utils/devices/status.hpp"
#include "kestrella_daemon/network/notifications.hpp"
#include "kestrella_daemon/state/shared/audio_output.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::device_manager::format_sync {

namespace {
auto format_sync_log() { return kestrella_logging::logger("kestrella_daemon::device_manager::format_sync"); }
}  // namespace

// Zero and negative rates give 0, and 48000.7 gives 48000; anything from 4294967295 up, infinity
// included, gives 4294967295.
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
    // The flag is copied so that the lock is gone before the rebuild, which receives the same
    // `state`.
    auto config = co_await state.device_config->lock();
    native = config->native_sample_rate;
  }
  if (!native) {
    format_sync_log()->debug("Ignoring sample rate change on device {} (native sample rate disabled)", device_id);
    co_return;
  }
  bool has_output = false;
  {
    auto config = co_await state.device_config->lock();
    has_output = config->output_device.has_value();
  }
  if (!has_output) {
    format_sync_log()->debug("Ignoring format change - no output device configured");
    co_return;
  }
  const auto rate = whole_hertz(sample_rate);
  format_sync_log()->info("Physical device sample rate changed to {} Hz, recreating AudioOutput", rate);
  // Awaited before any notice goes out, so the request to the driver comes after the new output
  // exists.
  auto created =
      co_await state::shared::create_audio_output(state, "external_sample_rate_change", notify.driver_tx, true, false);
  if (created) {
    format_sync_log()->info("Requesting driver to force reinit apps after sample rate change");
    (void)network::notifications::notify_driver(
        notify.driver_tx, network::notifications::DriverNotification{
                              network::notifications::DriverNotification::RequestForceReinitApps{}});
  } else {
    format_sync_log()->warn("Failed to recreate AudioOutput after sample rate change: {}", created.error().message());
  }
  // Clients hear of the rate even if the rebuild failed.
  network::notifications::notify_clients(notify.client_tx,
                                         network::notifications::ClientNotification::SampleRateChanged{rate});
}

}  // namespace kestrella_daemon::device_manager::format_sync

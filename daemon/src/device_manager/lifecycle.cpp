/*
 * Makes the virtual Kestrella device the system default while a physical device keeps playing the
 * sound, and hands the default back at shutdown. The launch path syncs the volume of the
 * configured output, then runs the switch if auto-management is on. The switch records the device
 * it plays on as `previous_output_device`, and the shutdown path later reads that same field.
 * Everything meets in the shared device config, which is locked for short blocks and released
 * before audio output creation, volume sync or sending.
 */
#include "kestrella_daemon/device_manager/lifecycle.hpp"

#include "coreaudio_utils/devices/control.hpp"
#include "kestrella_daemon/device_manager/volume_sync.hpp"
#include "kestrella_daemon/network/driver_handler.hpp"
#include "kestrella_daemon/network/notifications.hpp"
#include "kestrella_daemon/state/shared/audio_output.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::device_manager::lifecycle {

namespace {

auto lifecycle_log() { return kestrella_logging::logger("kestrella_daemon::device_manager::lifecycle"); }

using network::notifications::ClientNotification;

// Returns a copy, and the config lock ends with this coroutine. Callers can therefore await other
// work that takes the same lock while they hold the result.
asio::awaitable<std::optional<std::string>> configured_output(const state::shared::SharedState& state) {
  auto config = co_await state.device_config->lock();
  co_return config->output_device;
}

// The virtual device is the system default by the daemon's own doing: that
// is what `enabled` stands for, whatever turned it off before (the report
// of this change is the daemon's own and changes nothing by itself).
asio::awaitable<void> mark_enabled(const state::shared::SharedState& state,
                                   const network::NotificationContext& notify) {
  {
    auto config = co_await state.device_config->lock();
    // Already enabled means nothing changed, so neither the log line nor the save request below is
    // produced.
    if (config->enabled) co_return;
    config->enabled = true;
  }
  // The lock was released by the block above, so waiting for room in the save channel cannot hold
  // up other users of the config.
  lifecycle_log()->info("Kestrella is the default output device, enabling");
  (void)co_await notify.save_tx.send(state::debounce::SaveRequest{});
}

}  // namespace

std::string SwitchToKestrellaError::message() const {
  switch (kind) {
    case Kind::NoDefaultDevice:
      return "no default output device";
    case Kind::AudioOutput:
      return detail;
    case Kind::SetDefaultFailed:
      return "failed to set default device: " + detail;
  }
  return detail;
}

// Works in steps: pick the physical device, build the audio output if needed, sync the volume,
// then change the system default. The default comes last, so a failed output creation leaves it
// untouched. `reason` is only passed on to clients in the final notification.
asio::awaitable<std::expected<void, SwitchToKestrellaError>> switch_to_kestrella(
    const state::shared::SharedState& state, const network::NotificationContext& notify, std::string reason) {
  using Error = SwitchToKestrellaError;
  const auto deps = network::driver_handler::switch_deps(notify);
  const auto current_default = coreaudio_utils::devices::control::get_default_output_device_uid();
  if (!current_default) {
    lifecycle_log()->warn("Could not get current default output device");
    co_return std::unexpected(Error{Error::Kind::NoDefaultDevice, {}});
  }
  // Without this case Kestrella's own uid could be saved below as the physical output, and it
  // would then be its own target.
  if (*current_default == KESTRELLA_DEVICE_UID) {
    lifecycle_log()->debug("Kestrella is already the default output device");
    if (auto output = co_await configured_output(state)) {
      co_await volume_sync::sync_volume_from_device(*output, state, deps);
    }
    co_await mark_enabled(state, notify);
    // Told in any case: the one who asked hears that it is so.
    (void)state.audio_server->announce_default(std::string(KESTRELLA_DEVICE_UID));
    network::notifications::notify_clients(
        notify.client_tx, ClientNotification::SystemDefaultDeviceChanged{std::string(KESTRELLA_DEVICE_UID), true});
    co_return std::expected<void, Error>{};
  }

  // Two separate reads: a switch running in between makes the device count
  // as changed below, which only costs a redundant output creation.
  const auto before = co_await configured_output(state);
  // A configured device wins over the current system default. With "A" configured and "B" as
  // default, `chosen` is "A"; with nothing configured it is "B".
  const auto existing = co_await configured_output(state);
  std::string chosen;
  if (!existing) {
    lifecycle_log()->info("Saving current default device: {}", *current_default);
    chosen = *current_default;
  } else {
    lifecycle_log()->info("Using existing output device: {} (system default: {})", *existing, *current_default);
    chosen = *existing;
  }
  {
    // Stored before anything that can fail, so the shutdown restore has a target even when a later
    // step returns an error.
    auto config = co_await state.device_config->lock();
    config->previous_output_device = chosen;
  }

  // Skipped only when a device was configured and both reads agree. Reads of "A" and "A" keep the
  // running output; "A" then "B", or nothing at all, lead to a new one.
  if (!(existing && existing == before)) {
    lifecycle_log()->info("Setting Kestrella's output device to: {}", chosen);
    {
      auto config = co_await state.device_config->lock();
      config->output_device = chosen;
    }
    // The call receives the state but no uid, so `output_device` has to be stored first.
    auto created =
        co_await state::shared::create_audio_output(state, "switch_to_kestrella", notify.driver_tx, false, false);
    if (!created) {
      const auto message = created.error().message();
      lifecycle_log()->warn("Failed to recreate AudioOutput: {}", message);
      // An earlier uid goes back into the config, so it does not keep naming the device whose
      // output could not be created.
      if (before) {
        auto config = co_await state.device_config->lock();
        config->output_device = before;
      }
      co_return std::unexpected(Error{Error::Kind::AudioOutput, message});
    }
    (void)network::notifications::notify_driver(
        notify.driver_tx, network::notifications::DriverNotification{
                              network::notifications::DriverNotification::OutputDeviceChanged{chosen}});
    lifecycle_log()->debug("Notified driver of output device change: {}", chosen);
    (void)co_await notify.save_tx.send(state::debounce::SaveRequest{});
  }

  co_await volume_sync::sync_volume_from_device(chosen, state, deps);

  // On failure the function leaves before `mark_enabled` and before clients hear of a switch; the
  // output set up above stays in place.
  if (auto set = state::shared::set_own_default(*state.own_default_changes, KESTRELLA_DEVICE_UID); !set) {
    const auto message = set.error().message();
    lifecycle_log()->error("Failed to set Kestrella as default device: {}", message);
    co_return std::unexpected(Error{Error::Kind::SetDefaultFailed, message});
  }
  lifecycle_log()->info("Successfully set Kestrella as default output device");
  co_await mark_enabled(state, notify);
  network::notifications::notify_clients(
      notify.client_tx, ClientNotification::DeviceAutoSwitched{std::string(KESTRELLA_DEVICE_UID), chosen, reason});
  co_return std::expected<void, Error>{};
}

// Takes its arguments by value: the coroutine frame owns them, so they stay valid across every
// suspension even if the caller's objects are gone.
asio::awaitable<void> on_launch(state::shared::SharedState state, network::NotificationContext context) {
  const auto output_device = co_await configured_output(state);
  if (!output_device) {
    lifecycle_log()->info("Fresh install: skipping on_launch, device_manager will handle selection");
    co_return;
  }
  lifecycle_log()->info("Syncing initial volume from output device: {}", *output_device);
  // Runs before the auto-manage check, so the volume is synced even when the default device is
  // left alone.
  co_await volume_sync::sync_volume_from_device(*output_device, state, network::driver_handler::switch_deps(context));
  bool auto_manage = false;
  {
    auto config = co_await state.device_config->lock();
    auto_manage = config->auto_manage_output_device;
  }
  if (!auto_manage) {
    lifecycle_log()->info("Auto-manage is disabled, not switching to Kestrella on launch");
    co_return;
  }
  lifecycle_log()->info("Auto-manage enabled, switching to Kestrella on launch");
  // A failed switch is logged and goes no further; the caller of `on_launch` cannot tell it from
  // success.
  if (auto switched = co_await switch_to_kestrella(state, context, "daemon_launch"); !switched) {
    lifecycle_log()->error("Failed to switch to Kestrella on launch: {}", switched.error().message());
  }
}

// Acts only under auto-management, since otherwise the default device is the user's choice and
// must not be moved at exit.
asio::awaitable<void> restore_previous_device_on_shutdown(state::shared::SharedState state) {
  {
    auto config = co_await state.device_config->lock();
    if (!config->auto_manage_output_device) {
      lifecycle_log()->debug("Auto-manage is disabled, skipping device restore on shutdown");
      co_return;
    }
  }
  std::optional<std::string> previous;
  {
    auto config = co_await state.device_config->lock();
    previous = config->previous_output_device;
  }
  if (!previous) {
    lifecycle_log()->debug("No previous device to restore on shutdown");
    co_return;
  }
  lifecycle_log()->info("Restoring previous device on shutdown: {}", *previous);
  // Changes the system default only. `previous_output_device` and `enabled` keep their values in
  // the config, and an error is logged without being passed on.
  auto restored = state::shared::set_own_default(*state.own_default_changes, *previous);
  if (restored) {
    lifecycle_log()->info("Successfully restored previous output device");
  } else {
    lifecycle_log()->error("Failed to restore previous device on shutdown: {}", restored.error());
  }
}

}  // namespace kestrella_daemon::device_manager::lifecycle

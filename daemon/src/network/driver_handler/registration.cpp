// Registration of the plug-in, its Bluetooth follow-up, and the three
// queries.

#include <unistd.h>

#include <cmath>

#include <fmt/format.h>

#include "coreaudio_utils/devices/control.hpp"
#include "coreaudio_utils/devices/properties.hpp"
#include "coreaudio_utils/devices/status.hpp"
#include "kestrella_async/time.hpp"
#include "kestrella_daemon/device_manager/selection.hpp"
#include "kestrella_daemon/network/driver_handler.hpp"
#include "kestrella_daemon/network/driver_handler/registration.hpp"
#include "kestrella_daemon/network/notifications.hpp"
#include "kestrella_daemon/state/shared/audio_output.hpp"
#include "kestrella_daemon/state/shared/known_devices.hpp"
#include "kestrella_daemon/state/shared/registry_ops.hpp"
#include "kestrella_daemon/state/shared/ring_buffer.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::network::driver_handler {

namespace {

// Registers the driver and answers its queries for app settings and the output device.
// Registration checks that the configured device is still valid and moves to another if not, then
// works out the volume, mute and format to report. A known Bluetooth device gets its validity
// check in a separate task after a wait, so the reply does not depend on the device having come
// back. Both routes end in the same reconnection step, which switches device and drops the stored
// output.
auto registration_log() { return kestrella_logging::logger("kestrella_daemon::network::handlers::registration"); }
auto query_log() { return kestrella_logging::logger("kestrella_daemon::network::handlers::queries"); }

std::string debug_optional(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

template <class T>
std::string debug_optional_value(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

// Pids with no settings, and those marked as ignored, are left out of the reply rather than
// reported as errors. Each pid is looked up separately, so the reply is not one snapshot of the
// registry.
asio::awaitable<DriverResponse> handle_query(const DriverMessage::DriverQuery& message, const ServerContext& context) {
  DriverResponse::Query reply;
  for (const auto pid : message.pids) {
    auto settings = co_await state::shared::get_settings(context.state, pid);
    if (settings && !settings->ignored) reply.settings.emplace(pid, *settings);
  }
  co_return DriverResponse{std::move(reply)};
}

asio::awaitable<DriverResponse> handle_query_all(const ServerContext& context) {
  std::vector<std::pair<std::uint32_t, kestrella_core::AppSettings>> pairs;
  {
    // The settings are copied under the lock and filtered after it is released, which keeps the
    // time it is held short.
    auto apps = co_await context.state.apps->lock();
    pairs.assign(apps->settings.begin(), apps->settings.end());
  }
  DriverResponse::Query reply;
  for (auto& [pid, settings] : pairs) {
    if (!settings.ignored) reply.settings.emplace(pid, settings);
  }
  co_return DriverResponse{std::move(reply)};
}

asio::awaitable<DriverResponse> handle_query_output_device(const ServerContext& context) {
  std::optional<std::string> device;
  {
    auto config = co_await context.state.device_config->lock();
    device = config->output_device;
  }
  query_log()->debug("Driver queried output device: {}", debug_optional(device));
  co_return DriverResponse{DriverResponse::QueryOutputDevice{std::move(device)}};
}

// Moves to the chosen device, if there is one, and then removes the stored output in either case.
// A failed switch is logged and does not stop the removal, because callers come here when the
// earlier device is no longer the valid choice.
asio::awaitable<void> handle_driver_reconnection(const ServerContext& context, std::optional<std::string> chosen,
                                                 std::optional<std::string> previous) {
  if (!chosen) {
    registration_log()->warn("Driver reconnection: no valid output device available");
  } else {
    auto outcome = co_await device_switch::switch_output_device(
        context.state, *chosen, device_switch::SwitchContext::DriverReconnection, switch_deps(context.notify));
    if (!outcome.is_success()) {
      registration_log()->warn("Driver reconnection: failed to switch to {}: {}", *chosen, outcome.debug_name());
    }
  }
  bool stored = false;
  {
    auto record = co_await context.state.audio_output->lock();
    stored = record->output != nullptr;
  }
  if (stored) {
    registration_log()->info("Driver reconnection: clearing stale AudioOutput (device changed from {})",
                             debug_optional(previous));
    // The flag is lowered before the output is taken away, so the ring is not marked as having a
    // ready consumer while that consumer is being destroyed.
    state::shared::ring_buffer::set_consumer_ready(context.state.ring_slot(), false);
    std::unique_ptr<state::shared::AudioOutput> stale;
    {
      auto record = co_await context.state.audio_output->lock();
      // Moving the pointer out leaves the record empty, so a later audio output request will
      // create a new one. Destruction happens under the record lock, so no other holder of the
      // lock sees it half done. If the output went away since the check above, the pointer is null
      // and the reset does nothing.
      stale = std::move(record->output);
      stale.reset();
    }
  }
}

// Takes its arguments by value because it is spawned and outlives the registration call;
// references to that caller's locals would dangle after the sleep.
asio::awaitable<void> run_bluetooth_reconnect(ServerContext context, std::optional<std::string> configured) {
  registration_log()->info("Bluetooth stabilization: waiting {}s for device to reconnect...",
                           BLUETOOTH_STABILIZATION_WAIT.count());
  co_await kestrella_async::sleep(BLUETOOTH_STABILIZATION_WAIT);
  bool allow_virtual = false;
  {
    auto config = co_await context.state.device_config->lock();
    allow_virtual = config->allow_virtual_devices;
  }
  auto chosen = device_manager::selection::select_valid_output_device(configured, allow_virtual);
  // If A was configured and A is selected again, the device came back and the current output is
  // left alone. Another device, or none at all, goes through the reconnection step.
  if (chosen == configured) {
    registration_log()->info("Bluetooth stabilization: device {} is available", debug_optional(configured));
    co_return;
  }
  registration_log()->info("Bluetooth stabilization: device changed from {} to {}", debug_optional(configured),
                           debug_optional(chosen));
  co_await handle_driver_reconnection(context, std::move(chosen), std::move(configured));
}

// Volume and mute are settled in order of preference: the physical device's own value where it can
// be read, otherwise what the driver sent, otherwise a fixed default. Problems with the device are
// logged, and the reply still reports success.
asio::awaitable<DriverResponse> handle_register(const DriverMessage::DriverRegister& message,
                                                const ServerContext& context) {
  const auto& state = context.state;
  registration_log()->info("Driver registered: {} version {}, driver_volume: {}", message.driver_name,
                           message.driver_version, debug_optional_value(message.master_volume));

  std::optional<std::string> configured;
  {
    auto config = co_await state.device_config->lock();
    configured = config->output_device;
  }
  // Decided from the stored device list and not from the system, since a Bluetooth device that is
  // still reconnecting may not be visible there yet.
  bool known_bluetooth = false;
  if (configured) {
    auto config = co_await state.device_config->lock();
    auto it = config->known_devices.find(*configured);
    known_bluetooth = it != config->known_devices.end() && it->second.is_bluetooth;
  }
  if (known_bluetooth) {
    // Not awaited, so the driver gets its reply without sitting through the stabilization wait.
    spawn_named(co_await asio::this_coro::executor, "bluetooth_reconnect",
                run_bluetooth_reconnect(context, configured));
  } else {
    bool allow_virtual = false;
    {
      auto config = co_await state.device_config->lock();
      allow_virtual = config->allow_virtual_devices;
    }
    auto chosen = device_manager::selection::select_valid_output_device(configured, allow_virtual);
    // Two empty values compare equal and cause no work. A configured device with no valid
    // replacement does differ, and the call then just clears the stored output.
    if (chosen != configured) co_await handle_driver_reconnection(context, chosen, configured);
  }

  namespace control = coreaudio_utils::devices::control;
  // Kept when no device is configured or its volume cannot be read; 0.5 applies if the driver sent
  // no value either.
  float volume = message.master_volume.value_or(0.5f);
  std::string_view source = "driver/fallback";
  if (!configured) {
    registration_log()->warn("No output device configured during driver registration");
  } else if (auto read = control::get_device_volume_by_uid(*configured); !read) {
    registration_log()->warn("Failed to get volume from physical device {}: {}", *configured, read.error().message());
  } else {
    const auto id = coreaudio_utils::devices::properties::get_device_id_by_uid(*configured);
    const bool bluetooth = id && coreaudio_utils::devices::status::is_bluetooth_by_id(*id);
    // A Bluetooth reading of 0.5 is treated as a default and not as the user's setting. The margin
    // allows for rounding: 0.5004 counts as the default, while 0.502 is taken as a real volume.
    // Other devices keep their reading even at exactly 0.5.
    if (bluetooth && std::fabs(*read - 0.5f) < 0.001f) {
      // Prefers the volume saved by earlier volume events; without one the device is treated as
      // new and stays at 0.5.
      if (auto remembered = co_await state::shared::known_device_volume(state, *configured)) {
        volume = *remembered;
        source = "persisted/bt";
        registration_log()->info("Bluetooth device {} returned default 0.5, using persisted volume: {:.0f}%",
                                 *configured, static_cast<double>(volume) * 100.0);
      } else {
        volume = 0.5f;
        source = "default/bt_new";
        registration_log()->info("New Bluetooth device {}, using default volume: 50%", *configured);
      }
    } else {
      volume = *read;
      source = "physical_device";
    }
  }

  // The driver's value, or unmuted if it sent none, stands unless the device can be read. There is
  // no Bluetooth exception as there is for volume.
  bool mute = message.master_mute.value_or(false);
  if (configured) {
    if (auto read = control::get_device_mute_by_uid(*configured)) {
      mute = *read;
    } else {
      registration_log()->warn("Failed to get mute from physical device {}: {}", *configured, read.error().message());
    }
  }

  const bool sleeping = state.system_sleeping->load();
  bool native = false;
  {
    auto config = co_await state.device_config->lock();
    native = config->native_sample_rate;
  }
  registration_log()->info("Driver registered, volume: {:.0f}%, mute: {}, sleeping: {}, native_sr: {} (source: {})",
                           static_cast<double>(volume) * 100.0, mute, sleeping, native, source);

  // Without a configured device no format is sent at this point; the driver receives one once an
  // audio output has been created.
  if (configured) {
    const auto format = co_await state::shared::current_output_format(state);
    registration_log()->info("Sending initial AudioFormatSync to driver: {} Hz / {} frames / {} ch (native: {})",
                             format.sample_rate, format.buffer_size, format.channels, native);
    (void)notifications::notify_driver(context.notify.driver_tx,
                                       kestrella_driver_protocol::DriverNotification{
                                           kestrella_driver_protocol::DriverNotification::AudioFormatSync{format}});
  }

  // The process id lets the driver know which daemon answered; the same id is compared with the
  // ring's creator when an output is created.
  co_return DriverResponse{DriverResponse::Register{true, message.driver_name, static_cast<std::uint32_t>(::getpid()),
                                                    volume, mute, sleeping, native}};
}

}  // namespace kestrella_daemon::network::driver_handler

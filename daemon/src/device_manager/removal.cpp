// Device removal and the removal fallback.

#include "kestrella_daemon/device_manager/removal.hpp"

#include <unordered_set>
#include <vector>

#include "coreaudio_utils/devices/enumeration.hpp"
#include "coreaudio_utils/devices/properties.hpp"
#include "coreaudio_utils/devices/status.hpp"
#include "kestrella_daemon/device_manager/device_info.hpp"
#include "kestrella_daemon/device_state.hpp"
#include "kestrella_daemon/network/device_handlers.hpp"
#include "kestrella_daemon/network/driver_handler.hpp"
#include "kestrella_daemon/state/shared/known_devices.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::device_manager {

namespace {

auto removal_log() { return kestrella_logging::logger("kestrella_daemon::device_manager::removal"); }

namespace status = coreaudio_utils::devices::status;
using network::notifications::ClientNotification;
using state::shared::DeviceSwitchingStrategy;
using Clock = std::chrono::steady_clock;

// The return after the switch covers a value outside the three enumerators and gives the same text
// as FollowSystem.
std::string_view strategy_name(DeviceSwitchingStrategy strategy) {
  switch (strategy) {
    case DeviceSwitchingStrategy::FollowSystem:
      return "FollowSystem";
    case DeviceSwitchingStrategy::Auto:
      return "Auto";
    case DeviceSwitchingStrategy::Manual:
      return "Manual";
  }
  return "FollowSystem";
}

// Both checks must hold: a device can be alive and still not ready to play, and such a device is
// no use as a fallback. The readiness check is skipped for a dead device.
bool usable(std::string_view uid) { return status::is_device_alive(uid) && status::is_device_ready_for_output(uid); }

// The physical output devices (virtual transports only when allowed),
// without the virtual device itself.
std::expected<std::vector<coreaudio_utils::devices::AudioDevice>, coreaudio_utils::error::DeviceError>
enumerate_candidates(bool allow_virtual) {
  // Kestrella must stay out of the list, or a fallback could pick the virtual device as its own
  // physical output.
  const std::vector<std::string> exclude{std::string(network::device_handlers::KESTRELLA_DEVICE_UID)};
  return coreaudio_utils::devices::enumeration::enumerate_output_devices(
      {.exclude_uids = exclude, .include_virtual = allow_virtual});
}

// The device a successful fallback switch actually plays on: the chain
// inside the switch may have moved on from the candidate to another device.
asio::awaitable<std::pair<std::string, std::string>> selected_device(const state::shared::SharedState& state,
                                                                     const device_switch::DeviceSwitchOutcome& outcome,
                                                                     std::string uid, std::string name) {
  // Example: the switch was asked for "A" but recovered to "B", so "B" and its looked-up name are
  // returned. If it recovered to "A" itself, or succeeded directly, the caller's uid and name are
  // handed back unchanged.
  if (const auto* recovered = std::get_if<device_switch::outcome::RecoveredToFallback>(&outcome.value);
      recovered != nullptr && recovered->actual_device != uid) {
    auto info = co_await device_info_for_uid(state, recovered->actual_device);
    co_return std::pair{recovered->actual_device, std::move(info.name)};
  }
  co_return std::pair{std::move(uid), std::move(name)};
}

}  // namespace

namespace removal {

// A case-sensitive substring test where either match is enough. A uid of "BuiltInSpeakerDevice"
// matches whatever the name is; a name of "built-in output" does not match by itself because of
// its small b.
bool is_builtin_device(std::string_view uid, std::string_view name) {
  return uid.find("BuiltIn") != std::string_view::npos || name.find("Built-in") != std::string_view::npos;
}

// Reacts to the state of the configured output, not to `device_id`, which is used only for
// logging. A dead output either enters the grace period or goes straight to
// `handle_device_removal`. Clients get the list change and a fresh snapshot on all paths.
asio::awaitable<void> handle_device_removed(task::DeviceManagerContext& context, std::uint32_t device_id) {
  std::optional<std::string> output;
  {
    auto config = co_await context.state.device_config->lock();
    output = config->output_device;
  }
  // Unplugging an unrelated device ends here: the configured output is still alive, so no fallback
  // is started.
  if (!output) {
    removal_log()->debug("No output device configured, ignoring device removal");
  } else if (status::is_device_alive(*output)) {
    removal_log()->debug("Current output device {} is still alive, ignoring removal of device {}", *output, device_id);
  } else {
    removal_log()->info("Output device {} was removed", *output);
    // The name and the Bluetooth flag are fetched once, up front, because the notifications and
    // the choice between waiting and falling back all depend on them.
    const auto info = co_await device_info_for_uid(context.state, *output);
    std::uint64_t grace_secs = 0;
    std::chrono::seconds grace{0};
    auto strategy = DeviceSwitchingStrategy::FollowSystem;
    {
      auto config = co_await context.state.device_config->lock();
      // Period and strategy are copied under one lock, so the decision below uses settings that
      // belong together.
      grace_secs = config->bluetooth_grace_period_secs;
      // Saturated, so that a huge setting can never wrap into a negative
      // (already expired) duration.
      grace = std::chrono::duration_cast<std::chrono::seconds>(config->bluetooth_grace_period());
      strategy = config->device_switching_strategy;
    }
    bool waiting = false;
    // Zero turns waiting off. A Bluetooth output with a 15 s period waits in Auto mode; with 0 s,
    // or in another mode, it is handled as removed at once.
    if (info.is_bluetooth && grace_secs != 0) {
      if (strategy == DeviceSwitchingStrategy::Auto) {
        removal_log()->info("Bluetooth device disconnected, starting {}s grace period (Auto mode)", grace_secs);
        // The table is keyed by uid, so there is at most one entry per device. A repeated removal
        // replaces the entry and its start time, which restarts the period.
        context.grace_periods->insert_or_assign(*output,
                                                task::GracePeriodEntry{*output, info.name, Clock::now(), grace});
        network::notifications::notify_clients(context.notify.client_tx,
                                               ClientNotification::DeviceUnavailable{*output, info.name, true, true});
        // Suppresses the fallback below. From here the entry in the table carries the matter on,
        // and the loop polls it for as long as the table is not empty.
        waiting = true;
      } else {
        removal_log()->info("Bluetooth device disconnected, skipping grace period (strategy={})",
                            strategy_name(strategy));
      }
    }
    // The last flag of the notification is false here and true in the waiting case, which is how
    // clients can tell a final loss from a pending one.
    if (!waiting) {
      network::notifications::notify_clients(
          context.notify.client_tx,
          ClientNotification::DeviceUnavailable{*output, info.name, info.is_bluetooth, false});
      // Awaited to its end, so the record and snapshot below are built after the fallback attempt,
      // not during it.
      co_await handle_device_removal(context.state, *output, info.name,
                                     network::driver_handler::switch_deps(context.notify), "device_disconnected");
    }
  }
  network::notifications::notify_clients(context.notify.client_tx,
                                         ClientNotification::DeviceListChanged{"device_removed"});
  // Must come before the snapshot, which is built from `device_state`; in the other order clients
  // would receive the fields from before the removal.
  co_await refresh_device_record(context);
  auto snapshot = co_await device_state::build_device_state_snapshot(context.device_state, "device_removed");
  network::notifications::notify_clients(context.notify.client_tx,
                                         ClientNotification::DeviceStateSnapshot{std::move(snapshot)});
}

namespace {

// Auto: the remembered devices by priority and recency, then any usable
// device. Returns once a device was selected; false when none was.
asio::awaitable<bool> auto_fallback(const state::shared::SharedState& state, const std::string& removed_uid,
                                    const device_switch::SwitchDeps& deps, std::string_view reason) {
  const auto candidates = co_await state::shared::known_devices_by_priority(state, removed_uid);
  // Walks the list in the order given and moves on after a failed switch, telling clients about
  // each failure. Devices that are not usable are passed over without a notification.
  for (const auto& candidate : candidates) {
    if (!usable(candidate.device_uid)) continue;
    removal_log()->info("Fallback: attempting switch to {} ({})", candidate.device_name, candidate.device_uid);
    const auto outcome = co_await device_switch::switch_output_device(state, candidate.device_uid,
                                                                      device_switch::SwitchContext::Fallback, deps);
    if (outcome.is_success()) {
      // Clients must hear the device that really plays, so the outcome is consulted instead of
      // reporting the candidate directly.
      auto [uid, name] = co_await selected_device(state, outcome, candidate.device_uid, candidate.device_name);
      // The client channel is optional in `deps`. Without one the switch still counts, only the
      // notification is left out.
      if (deps.client_tx) {
        network::notifications::notify_clients(
            *deps.client_tx, ClientNotification::FallbackDeviceSelected{std::move(uid), std::move(name), removed_uid,
                                                                        std::string(reason)});
      }
      co_return true;
    }
    const auto debug = outcome.debug_name();
    removal_log()->error("Failed to switch to fallback device {}: {}", candidate.device_name, debug);
    if (deps.client_tx) {
      network::notifications::notify_clients(*deps.client_tx,
                                             ClientNotification::FallbackFailed{candidate.device_uid, debug});
    }
  }

  removal_log()->info("No history-based fallback available, searching all available devices...");
  bool allow_virtual = false;
  {
    auto config = co_await state.device_config->lock();
    allow_virtual = config->allow_virtual_devices;
  }
  auto devices = enumerate_candidates(allow_virtual);
  if (!devices) {
    removal_log()->error("Failed to enumerate output devices: {}", devices.error().message());
    co_return false;
  }
  // The excluded uids are copied out so that the config lock is free again before the loop awaits
  // a device switch.
  std::unordered_set<std::string> excluded;
  {
    auto config = co_await state.device_config->lock();
    for (const auto& [uid, known] : config->known_devices) {
      if (known.excluded) excluded.insert(uid);
    }
  }
  for (const auto& device : *devices) {
    // Passes over the removed device, which may still be enumerated for a moment, those marked
    // excluded in the config, and those not usable right now.
    if (device.uid == removed_uid || excluded.contains(device.uid) || !usable(device.uid)) continue;
    removal_log()->info("Last resort fallback: switching to {} ({})", device.name, device.uid);
    const auto outcome =
        co_await device_switch::switch_output_device(state, device.uid, device_switch::SwitchContext::Fallback, deps);
    if (outcome.is_success()) {
      auto [uid, name] = co_await selected_device(state, outcome, device.uid, device.name);
      if (deps.client_tx) {
        // Sends a fixed reason in place of the caller's, so clients can tell this choice from one
        // made out of the remembered devices.
        network::notifications::notify_clients(
            *deps.client_tx, ClientNotification::FallbackDeviceSelected{std::move(uid), std::move(name), removed_uid,
                                                                        "last_resort_fallback"});
      }
      co_return true;
    }
    const auto debug = outcome.debug_name();
    removal_log()->error("Last resort fallback failed: {}", debug);
    if (deps.client_tx) {
      network::notifications::notify_clients(*deps.client_tx, ClientNotification::FallbackFailed{device.uid, debug});
    }
    // One real attempt ends the search: unlike the loop over remembered devices, a failed switch
    // here does not go on to the next device.
    co_return false;
  }
  co_return false;
}

// Picks a single device, built-in if there is one and otherwise the first enumerated, and tries it
// once. Remembered priorities play no part here, and failure is only logged.
asio::awaitable<void> follow_system_fallback(const state::shared::SharedState& state, const std::string& removed_uid,
                                             const device_switch::SwitchDeps& deps) {
  removal_log()->info("FollowSystem mode - finding macOS fallback device [built-in preferred]");
  bool allow_virtual = false;
  {
    auto config = co_await state.device_config->lock();
    allow_virtual = config->allow_virtual_devices;
  }
  auto devices = enumerate_candidates(allow_virtual);
  if (!devices) {
    removal_log()->error("Failed to enumerate devices for fallback: {}", devices.error().message());
    co_return;
  }
  // Has to run before `chosen` is taken, because erasing from the vector would invalidate an
  // iterator into it.
  std::erase_if(*devices, [&](const auto& device) { return device.uid == removed_uid; });
  if (devices->empty()) {
    removal_log()->warn("No fallback device found, audio will be silent until a device is available");
    co_return;
  }
  // `chosen` points into `devices`, which must stay unchanged until the switch and its error log
  // below are done with it.
  auto chosen = std::ranges::find_if(*devices, [](const auto& d) { return is_builtin_device(d.uid, d.name); });
  const bool builtin = chosen != devices->end();
  // Valid because the empty list has already returned above.
  if (!builtin) chosen = devices->begin();
  removal_log()->info("FollowSystem fallback: switching to {} ({}){}", chosen->name, chosen->uid,
                      builtin ? " [built-in preferred]" : "");
  const auto outcome =
      co_await device_switch::switch_output_device(state, chosen->uid, device_switch::SwitchContext::Fallback, deps);
  if (!outcome.is_success()) {
    removal_log()->error("Failed to switch to fallback device {}: {}", chosen->name, outcome.debug_name());
  }
}

}  // namespace

// Dispatches on the strategy read at this moment, so a setting changed since the device went away
// takes effect. `reason` reaches clients only through the Auto branch.
asio::awaitable<void> handle_device_removal(const state::shared::SharedState& state, const std::string& removed_uid,
                                            const std::string& removed_name, const device_switch::SwitchDeps& deps,
                                            std::string_view reason) {
  auto strategy = DeviceSwitchingStrategy::FollowSystem;
  {
    auto config = co_await state.device_config->lock();
    strategy = config->device_switching_strategy;
  }
  switch (strategy) {
    case DeviceSwitchingStrategy::Manual:
      removal_log()->info("Manual switching mode - not auto-switching after device disconnect");
      co_return;
    case DeviceSwitchingStrategy::FollowSystem:
      co_await follow_system_fallback(state, removed_uid, deps);
      co_return;
    case DeviceSwitchingStrategy::Auto:
      // False means that no switch succeeded, either because nothing was eligible or because the
      // attempts failed. The output is then left as it is.
      if (!co_await auto_fallback(state, removed_uid, deps, reason)) {
        removal_log()->warn(
            "No viable fallback device found after {} disconnected (all devices excluded or unavailable)",
            removed_name);
      }
      co_return;
  }
}

// Copies the config and the live device status into `device_state`, the source of the snapshots.
// All lookups are finished before the write lock is taken, so readers are not blocked while a
// device is queried.
asio::awaitable<void> refresh_device_record(task::DeviceManagerContext& context) {
  std::optional<std::string> output;
  bool allow_virtual = false;
  {
    auto config = co_await context.state.device_config->lock();
    output = config->output_device;
    allow_virtual = config->allow_virtual_devices;
  }
  if (output) {
    const bool alive = status::is_device_alive(*output);
    std::optional<std::string> name;
    if (alive) {
      // If the lookup fails the name stays empty, and the empty value replaces the old one below,
      // so a former device's name is not shown for this uid.
      if (auto found = coreaudio_utils::devices::properties::get_device_name_by_uid(*output)) name = std::move(*found);
    } else {
      name = (co_await device_info_for_uid(context.state, *output)).name;
    }
    // The table pointer may be null, in which case no device counts as awaited.
    const bool awaited = context.grace_periods != nullptr && context.grace_periods->contains(*output);
    auto fields = co_await context.device_state->fields.write();
    fields->output_device_uid = output;
    fields->output_device_name = std::move(name);
    fields->output_device_unavailable = !alive;
    // During a grace period for "A" the record shows "A" as unavailable and as awaited. Once its
    // entry has left the table, the next refresh clears the awaited device.
    fields->awaiting_reconnect_device = awaited ? output : std::nullopt;
  }
  // A second lock, taken after the first guard ended with its block. It stands outside the
  // condition so that the virtual-device setting is recorded even when no output is configured.
  auto fields = co_await context.device_state->fields.write();
  fields->allow_virtual_devices = allow_virtual;
}

}  // namespace removal

}  // namespace kestrella_daemon::device_manager

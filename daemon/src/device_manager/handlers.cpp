/*
 * Reacts to two audio events, a device being added and the system default changing, and decides
 * whether the output device must follow. Both handlers branch on the configured switching strategy
 * and hand the actual change to device_switch. They share the context's tables: an addition stamps
 * recently_added, which the default-change handler later reads to tell an automatic switch from a
 * user's pick, and waiting grace_periods entries hold switches back. A Bluetooth device that is
 * not ready yet goes to a separate task that waits and then applies the strategy. Config values
 * are copied out under a short lock and the lock is released before slow work.
 */
#include "kestrella_daemon/device_manager/handlers.hpp"

#include <unistd.h>

#include <iterator>
#include <optional>
#include <utility>

#include <asio/this_coro.hpp>

#include "coreaudio_utils/devices/control.hpp"
#include "coreaudio_utils/devices/properties.hpp"
#include "coreaudio_utils/devices/status.hpp"
#include "kestrella_async/runtime.hpp"
#include "kestrella_core/virtual_device.hpp"
#include "kestrella_daemon/device_manager/volume_sync.hpp"
#include "kestrella_daemon/network/driver_handler.hpp"
#include "kestrella_daemon/state/shared/audio_output.hpp"
#include "kestrella_daemon/state/shared/known_devices.hpp"
#include "kestrella_daemon/state/shared/ring_buffer.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::device_manager::handlers {

namespace {

auto handlers_log() { return kestrella_logging::logger("kestrella_daemon::device_manager::handlers"); }

namespace properties = coreaudio_utils::devices::properties;
namespace status = coreaudio_utils::devices::status;
using network::notifications::ClientNotification;
using network::notifications::ClientNotificationSender;
using network::notifications::DriverNotification;
using state::shared::DeviceSwitchingStrategy;
using Clock = std::chrono::steady_clock;

using kestrella_core::VIRTUAL_DEVICE_UID;
constexpr std::string_view DEVICE_ADDED = "device_added";

// Drops the fraction, so a "<=" test against a limit of N holds until just under N + 1 seconds:
// 2.9 s counts as 2 and passes a limit of 2. A ">=" test turns true exactly at N.
std::int64_t whole_seconds(Clock::duration elapsed) {
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

// A UID that no longer resolves to a device ID counts as not Bluetooth.
bool is_bluetooth_uid(const std::string& uid) {
  const auto id = properties::get_device_id_by_uid(uid);
  return id && status::is_bluetooth_by_id(*id);
}

// Falls back to the UID when the name cannot be read, so logs and notifications still have
// something to show.
std::string display_name(const std::string& uid) {
  auto name = properties::get_device_name_by_uid(uid);
  return name ? *name : uid;
}

// Returns a copy, so the caller holds no lock while it acts. The setting may change after the
// read, which is why callers read it right before they branch on it.
asio::awaitable<DeviceSwitchingStrategy> read_strategy(const state::shared::SharedState& state) {
  auto config = co_await state.device_config->lock();
  co_return config->device_switching_strategy;
}

asio::awaitable<std::optional<std::string>> read_output_device(const state::shared::SharedState& state) {
  auto config = co_await state.device_config->lock();
  co_return config->output_device;
}

// A known device's priority as the Auto strategy may use it: an excluded
// device is never switched to, whatever priority it still carries.
asio::awaitable<std::optional<std::uint32_t>> candidate_priority(const state::shared::SharedState& state,
                                                                 const std::string& uid) {
  auto config = co_await state.device_config->lock();
  const auto found = config->known_devices.find(uid);
  if (found == config->known_devices.end() || found->second.excluded) co_return std::nullopt;
  co_return found->second.priority;
}

// The Auto strategy for a device that became usable: switch to it when it
// ranks above the current output device.
asio::awaitable<void> auto_priority_check(const state::shared::SharedState& state, const std::string& uid,
                                          const device_switch::SwitchDeps& deps,
                                          const ClientNotificationSender& client_tx) {
  // Without a configured output there is nothing to outrank, and a device cannot outrank itself.
  const auto current = co_await read_output_device(state);
  if (!current || *current == uid) co_return;
  // The exclusion test applies to the newcomer: an excluded or unknown device yields no priority
  // here, and ranks_higher then refuses it.
  const auto added_priority = co_await candidate_priority(state, uid);
  const auto current_priority = co_await state::shared::known_device_priority(state, *current);
  if (!ranks_higher(added_priority, current_priority)) co_return;

  // Read again because the awaits above may have let another task change the output; clients are
  // told this value as the device that was left.
  const auto previous = co_await read_output_device(state);
  handlers_log()->info("Auto-switching to {} (higher priority than current device)", display_name(uid));
  const auto outcome =
      co_await device_switch::switch_output_device(state, uid, device_switch::SwitchContext::PriorityChange, deps);
  // A failed switch is logged and ends here, so clients hear of an automatic switch after a
  // success and not otherwise.
  if (!outcome.is_success()) {
    handlers_log()->error("Failed to auto-switch to higher-priority device {}: {}", uid, outcome.debug_name());
    co_return;
  }
  network::notifications::notify_clients(
      client_tx, ClientNotification::DeviceAutoSwitched{uid, previous, "higher_priority_available"});
}

// The output device came back under a new ID while the output still plays
// on the old one: a fresh output, the plug-in re-attached, the volume read.
asio::awaitable<void> restore_returned_output(task::DeviceManagerContext& context, const std::string& uid,
                                              std::uint32_t device_id, const device_switch::SwitchDeps& deps) {
  // An empty optional differs from any UID, so having no configured output also ends here.
  if (co_await read_output_device(context.state) != uid) co_return;
  // Asked without the output's lock held: a hung audio server must not keep
  // the readers of the output's record waiting.
  std::optional<std::pair<AudioObjectID, std::string>> opened_on;
  {
    // The ID and UID are copied under the lock, and the inner scope releases it before the
    // validity check below asks the audio system.
    auto record = co_await context.state.audio_output->lock();
    if (record->output) opened_on.emplace(record->output->device_id(), record->output->device_uid());
  }
  // Nothing is rebuilt when no output is open, or when the opened ID still belongs to the opened
  // UID. Only a stale pair, such as one left from before a reconnect, goes on to the recreation.
  if (!opened_on || audio_output::AudioOutput::is_device_valid(opened_on->first, opened_on->second)) co_return;
  handlers_log()->info("Output device {} returned with new ID {}, recreating AudioOutput", uid, device_id);
  auto created =
      co_await state::shared::recreate_audio_output(context.state, "device_returned", context.notify.driver_tx);
  if (!created) {
    handlers_log()->warn("Failed to recreate AudioOutput after device returned: {}", created.error().message());
    co_return;
  }
  handlers_log()->info("AudioOutput recreated successfully after device returned");
  // The plug-in is asked after the recreation has succeeded, never on the failure path above.
  // should_request_reattach decides from the shared time of the last request whether to ask at
  // all, and the process ID tells the driver side which process the request concerns.
  if (state::shared::ring_buffer::should_request_reattach(*context.state.last_reattach_request_ms)) {
    (void)network::notifications::notify_driver(
        context.notify.driver_tx,
        DriverNotification{DriverNotification::RequestReattachRingBuffer{static_cast<std::uint32_t>(::getpid())}});
  }
  // Comes last so that the volume is read for the output that now plays.
  co_await volume_sync::sync_volume_from_device(uid, context.state, deps);
}

}  // namespace

// A smaller number ranks higher. Added 1 against current 3 gives true, and 3 against 3 gives
// false, so a tie keeps the current device. An added device without a priority never wins; one
// with a priority beats a current device that has none.
bool ranks_higher(std::optional<std::uint32_t> added, std::optional<std::uint32_t> current) noexcept {
  return added.has_value() && (!current.has_value() || *added < *current);
}

// Order matters here: the readiness gate comes first, then the time stamp, the grace period, the
// strategy, the repair of a returned output, and last the news to clients. A device whose UID
// cannot be read skips the UID-based steps but is still stamped and announced.
asio::awaitable<void> handle_device_added(task::DeviceManagerContext& context, std::uint32_t device_id) {
  handlers_log()->debug("Device added: {}", device_id);
  const auto uid = properties::get_device_uid_from_id(device_id);
  const auto deps = network::driver_handler::switch_deps(context.notify);

  // The early return below leaves recently_added and the grace-period table untouched. A Bluetooth
  // device's waiting entry thus stays for the poll to settle, and an input-only device never
  // reaches the strategies.
  if (uid && !status::is_device_ready_for_output(*uid)) {
    if (is_bluetooth_uid(*uid)) {
      handlers_log()->debug("Bluetooth device {} not ready yet, deferring handling", *uid);
      const auto executor = co_await asio::this_coro::executor;
      // Spawned and not awaited, because the wait for readiness can be long and would hold up this
      // handler. The task receives copies of what it needs instead of a reference to the context.
      network::driver_handler::spawn_named(
          executor, "deferred_bluetooth_addition",
          handle_deferred_bluetooth_addition(*uid, context.state, deps, context.notify.client_tx,
                                             context.device_state));
    } else {
      handlers_log()->debug("Ignoring input-only device: {}", *uid);
    }
    co_return;
  }

  const auto now = Clock::now();
  auto& recently_added = *context.recently_added;
  // insert_or_assign restarts the time when the same ID is added again; a plain insert would keep
  // the older stamp and could make a fresh addition look old. The erase_if after it keeps the
  // table from growing with each device that comes and goes.
  recently_added.insert_or_assign(device_id, now);
  std::erase_if(recently_added,
                [&](const auto& entry) { return whole_seconds(now - entry.second) >= RECENTLY_ADDED_PRUNE_SECS; });

  if (uid) {
    // extract takes the entry out of the table even when its period has run out, in which case no
    // reconnect is announced. The node keeps the stored device name alive for the notification.
    // With the entry gone, the poll can no longer trigger a fallback for this device.
    if (auto entry = context.grace_periods->extract(*uid)) {
      const auto& grace = entry.mapped();
      if (Clock::now() - grace.started_at < grace.duration) {
        handlers_log()->info("Bluetooth device {} reconnected within grace period", *uid);
        network::notifications::notify_clients(context.notify.client_tx,
                                               ClientNotification::DeviceReconnected{*uid, grace.device_name});
      }
    }

    switch (co_await read_strategy(context.state)) {
      case DeviceSwitchingStrategy::Auto:
        // This device's own entry was extracted above, so whatever is left belongs to another
        // device. Switching now would pre-empt the device still being waited for.
        if (!context.grace_periods->empty()) {
          handlers_log()->debug("Skipping priority check for {} - grace period active for another device", *uid);
        } else {
          co_await auto_priority_check(context.state, *uid, deps, context.notify.client_tx);
        }
        break;
      case DeviceSwitchingStrategy::FollowSystem:
        // Other kinds of device get no switch here; under this strategy they are followed when the
        // system default changes to them.
        if (status::is_bluetooth_by_id(device_id)) {
          const auto name = display_name(*uid);
          handlers_log()->info("FollowSystem mode: Bluetooth device {} connected, switching to it (emulating macOS)",
                               name);
          const auto outcome = co_await device_switch::switch_output_device(
              context.state, *uid, device_switch::SwitchContext::FollowSystemDefault, deps);
          if (!outcome.is_success()) {
            handlers_log()->error("Failed to switch to Bluetooth device {}: {}", *uid, outcome.debug_name());
          } else {
            // Reported after a successful switch, even if the device had no grace period running.
            network::notifications::notify_clients(context.notify.client_tx,
                                                   ClientNotification::DeviceReconnected{*uid, name});
          }
        }
        break;
      case DeviceSwitchingStrategy::Manual:
        break;
    }

    // Runs under all three strategies, Manual included, since it repairs the output already
    // configured and does not choose a new one. It comes after the switch so that it compares
    // against the output as the strategy left it.
    co_await restore_returned_output(context, *uid, device_id, deps);
  }

  network::notifications::notify_clients(context.notify.client_tx,
                                         ClientNotification::DeviceListChanged{std::string(DEVICE_ADDED)});
  co_await device_state::publish_device_state(context.state, context.device_state, context.notify.client_tx,
                                              std::string(DEVICE_ADDED));
}

// A change to the virtual device can turn Kestrella on and syncs the volume. A change to a real
// device must pass the startup window, the grace periods and the strategy before it moves the
// output, and then it may either take the default back or turn Kestrella off.
asio::awaitable<void> handle_default_device_changed(task::DeviceManagerContext& context, std::uint32_t device_id) {
  const auto uid = properties::get_device_uid_from_id(device_id);
  if (!uid) {
    handlers_log()->warn("Could not get UID for device ID: {}", device_id);
    co_return;
  }
  handlers_log()->debug("Default device changed to: {}", *uid);
  const bool is_virtual = *uid == VIRTUAL_DEVICE_UID;
  // A change the daemon made itself (the launch switch, a wake, Disable,
  // the shutdown's give-back) is no choice of the user's: it neither turns
  // Kestrella on nor off.
  const bool own = context.state.own_default_changes->is_own(*uid);
  if (own) handlers_log()->debug("Default device change to {} was made by the daemon itself", *uid);
  // Sits ahead of the filters below, so clients can hear of a default change that the daemon
  // itself then ignores.
  if (context.state.audio_server->announce_default(*uid)) {
    network::notifications::notify_clients(context.notify.client_tx,
                                           ClientNotification::SystemDefaultDeviceChanged{*uid, is_virtual});
  }
  const auto deps = network::driver_handler::switch_deps(context.notify);

  if (is_virtual) {
    bool enabled_now = false;
    std::optional<std::string> output;
    {
      auto config = co_await context.state.device_config->lock();
      // The test and the write share one lock, so no other task can change the flag between them.
      // The daemon's own change leaves a disabled Kestrella disabled.
      if (!config->enabled && !own) {
        handlers_log()->info("User selected Kestrella as output, auto-enabling");
        config->enabled = true;
        enabled_now = true;
      }
      output = config->output_device;
    }
    // Sent once the lock is released, and only when the flag really changed.
    if (enabled_now) (void)co_await context.notify.save_tx.send(state::debounce::SaveRequest{});
    // The volume is synced for the daemon's own changes too, as the virtual device has become the
    // default either way.
    if (output) {
      handlers_log()->info("Kestrella became system default, syncing volume from output device: {}", *output);
      co_await volume_sync::sync_volume_from_device(*output, context.state, deps);
    }
    co_return;
  }

  // Ignores a move away from the launch device for a short time after the start. A change back to
  // the launch device passes, and the window does not apply when no launch device is known or when
  // it was the virtual device. The seconds are truncated, so it lasts until just under one second
  // past the limit.
  const auto now = Clock::now();
  if (whole_seconds(now - context.started_at) <= STARTUP_GRACE_WHOLE_SECS && context.launch_device_uid &&
      *context.launch_device_uid != *uid && *context.launch_device_uid != VIRTUAL_DEVICE_UID) {
    handlers_log()->info("Ignoring device change to {} during startup grace period", *uid);
    co_return;
  }

  if (!context.grace_periods->empty()) {
    // The entry is only looked up, not removed: ending the grace period is left to
    // handle_device_added or the poll.
    if (context.grace_periods->contains(*uid)) {
      handlers_log()->info("Device {} reconnected during grace period (via default change)", *uid);
    } else {
      handlers_log()->info("Ignoring device change to {} while waiting for Bluetooth reconnect", *uid);
      co_return;
    }
  }

  // FollowSystem alone goes past this switch. In the other two modes a changed system default
  // leaves both the output device and the enabled flag as they are.
  switch (co_await read_strategy(context.state)) {
    case DeviceSwitchingStrategy::Auto:
      handlers_log()->debug("Ignoring system default change to {} in Auto mode (priority-based switching)", *uid);
      co_return;
    case DeviceSwitchingStrategy::Manual:
      handlers_log()->info("Ignoring system default change to {} in Manual mode", *uid);
      co_return;
    case DeviceSwitchingStrategy::FollowSystem:
      break;
  }

  bool auto_manage = false;
  {
    auto config = co_await context.state.device_config->lock();
    auto_manage = config->auto_manage_output_device;
  }
  bool automatic = false;
  // The ID's stamp from handle_device_added is the evidence: a default that moves to a device
  // which has just appeared is taken as the system's doing, and one that moves to a device present
  // for longer as the user's. An ID without a stamp counts as the user's.
  if (const auto added = context.recently_added->find(device_id); added != context.recently_added->end()) {
    automatic = whole_seconds(now - added->second) <= RECENTLY_ADDED_WHOLE_SECS;
    if (automatic) handlers_log()->debug("Device {} was recently added - this is an automatic switch", *uid);
  }

  handlers_log()->info("System default changed to {}, updating output device", *uid);
  const auto outcome = co_await device_switch::switch_output_device(
      context.state, *uid, device_switch::SwitchContext::FollowSystemDefault, deps);
  // After a failed switch Kestrella is neither re-established nor disabled.
  if (!outcome.is_success()) {
    handlers_log()->error("Failed to switch to new device {}: {}", *uid, outcome.debug_name());
    co_return;
  }

  // Read after the switch, not before it, so that a change made while the switch was awaited is
  // honoured.
  bool enabled = false;
  {
    auto config = co_await context.state.device_config->lock();
    enabled = config->enabled;
  }
  // The output has followed the change by now; what is skipped is the reading of it as a choice
  // about Kestrella.
  if (own) co_return;
  // An automatic switch with auto_manage off matches neither branch: the output follows, Kestrella
  // stays enabled, and the default stays where the system put it.
  if (automatic && enabled && auto_manage) {
    handlers_log()->info("Automatic switch to {}, re-establishing Kestrella as default", *uid);
    // The retries sleep between attempts: off the runtime's workers.
    auto set_virtual_default = [own_changes = context.state.own_default_changes] {
      return state::shared::set_own_default_with_retry(*own_changes, VIRTUAL_DEVICE_UID, REESTABLISH_DEFAULT_ATTEMPTS,
                                                       REESTABLISH_DEFAULT_DELAY_MS);
    };
    // The result has two layers: the outer error means that the blocking call itself failed, the
    // inner one that setting the default did. Both end up in one failure text for the log and the
    // clients.
    auto reset = co_await kestrella_async::spawn_blocking(set_virtual_default);
    std::optional<std::string> failure;
    if (!reset) {
      failure = reset.error().message;
    } else if (!*reset) {
      failure = reset->error().message();
    }
    if (failure) {
      handlers_log()->error("Failed to re-set Kestrella as default after retries: {}", *failure);
      network::notifications::notify_clients(
          context.notify.client_tx, ClientNotification::DeviceSwitchFailed{std::string(VIRTUAL_DEVICE_UID), *failure});
    }
  } else if (!automatic && enabled) {
    handlers_log()->info("User manually switched to {}, disabling Kestrella", *uid);
    {
      auto config = co_await context.state.device_config->lock();
      config->enabled = false;
      // The user took the default: there is nothing left to give back, and
      // the shutdown must not take the user's device away again.
      config->previous_output_device.reset();
    }
    (void)co_await context.notify.save_tx.send(state::debounce::SaveRequest{});
  }
}

// The parameters are taken by value because this coroutine runs as its own task and outlives the
// call that spawned it; references could dangle at the first suspension.
asio::awaitable<void> handle_deferred_bluetooth_addition(std::string uid, state::shared::SharedState state,
                                                         device_switch::SwitchDeps deps,
                                                         network::notifications::ClientNotificationSender client_tx,
                                                         device_state::DeviceStateRef device_state,
                                                         std::chrono::milliseconds ready_timeout) {
  // wait_for_device_ready sleeps between its looks; on the blocking pool it
  // keeps the daemon's workers free while the device connects.
  const auto timeout_ms = static_cast<std::uint64_t>(ready_timeout.count());
  const auto poll_ms = static_cast<std::uint64_t>(DEFERRED_READY_POLL.count());
  // A named callable: g++ 12 mishandles a capturing lambda built inside the
  // co_await expression itself.
  auto wait_ready = [uid, timeout_ms, poll_ms] { return status::wait_for_device_ready(uid, timeout_ms, poll_ms); };
  const auto ready = co_await kestrella_async::spawn_blocking(wait_ready);
  // Covers a failed blocking call as well as a device that never became ready. Nothing is
  // announced in either case.
  if (!ready || !*ready) {
    handlers_log()->debug("Bluetooth device {} did not become ready within timeout, skipping", uid);
    co_return;
  }
  handlers_log()->info("Bluetooth device {} became ready, processing deferred addition", uid);

  // The strategy is read after the wait, so a setting changed while the device was connecting
  // applies.
  switch (co_await read_strategy(state)) {
    case DeviceSwitchingStrategy::FollowSystem: {
      const auto name = display_name(uid);
      handlers_log()->info("FollowSystem mode: Bluetooth device {} connected, switching to it", name);
      const auto outcome = co_await device_switch::switch_output_device(
          state, uid, device_switch::SwitchContext::FollowSystemDefault, deps);
      if (outcome.is_success()) {
        network::notifications::notify_clients(client_tx, ClientNotification::DeviceReconnected{uid, name});
      } else {
        handlers_log()->error("Failed to switch to Bluetooth device {}: {}", uid, outcome.debug_name());
      }
      break;
    }
    case DeviceSwitchingStrategy::Auto:
      co_await auto_priority_check(state, uid, deps, client_tx);
      break;
    case DeviceSwitchingStrategy::Manual:
      break;
  }

  // Reached whatever the strategy did, and even if the switch failed, since the device itself is
  // now usable.
  network::notifications::notify_clients(client_tx, ClientNotification::DeviceListChanged{std::string(DEVICE_ADDED)});
  co_await device_state::publish_device_state(state, device_state, client_tx, "deferred_bt_add");
}

}  // namespace kestrella_daemon::device_manager::handlers

// The output-device and known-device commands, and the audio format of a
// real output device.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "coreaudio_utils/audio_object.hpp"
#include "coreaudio_utils/devices/control.hpp"
#include "coreaudio_utils/devices/enumeration.hpp"
#include "coreaudio_utils/devices/properties.hpp"
#include "coreaudio_utils/devices/status.hpp"
#include "kestrella_daemon/device_manager/lifecycle.hpp"
#include "kestrella_daemon/device_switch.hpp"
#include "kestrella_daemon/network/client_handler.hpp"
#include "kestrella_daemon/network/device_handlers.hpp"
#include "kestrella_daemon/state/shared/audio_output.hpp"
#include "kestrella_daemon/state/shared/known_devices.hpp"
#include "kestrella_daemon/state/shared/registry_ops.hpp"
#include "kestrella_logging/logger.hpp"
#include "kestrella_logging/untrusted.hpp"

namespace kestrella_daemon::network::device_handlers {

using client_handler::change_and_announce;
using client_handler::ClientReply;
using client_handler::CommandError;
using client_handler::request_save;
using client_handler::success_reply;
namespace json = kestrella_core::json;

namespace {

namespace shared = state::shared;
namespace control = coreaudio_utils::devices::control;
using notifications::ClientNotification;

auto device_handlers_log() { return kestrella_logging::logger("kestrella_daemon::network::device_handlers"); }

// Counterpart of success_reply for answers that carry data: one key, one value, with the value
// moved in.
ClientReply reply_with(const char* key, json::Generic value) {
  json::Generic data = json::Generic::object();
  data[key] = std::move(value);
  return ClientReply{std::move(data)};
}

// Converts in two steps, first to the JSON library's typed value and then to the generic tree,
// because only the latter can be placed in the hand-built objects and arrays of these replies.
template <typename T>
json::Generic generic(const T& value) {
  return json::to_generic(json::to_value(value));
}

// An empty optional becomes JSON null instead of a missing key, so clients can tell "none
// configured" from a malformed reply.
json::Generic optional_text(const std::optional<std::string>& text) {
  return text ? json::Generic(*text) : json::Generic(nullptr);
}

// Runs the callback while the configuration is locked and releases the lock when the coroutine
// ends. The callbacks passed in this code return copies. One that returned a reference would hand
// out configuration data no longer guarded by the lock.
template <typename F>
asio::awaitable<std::invoke_result_t<F&, const shared::DeviceConfig&>> read_config(const ServerContext& context,
                                                                                   F read) {
  auto config = co_await context.state.device_config->lock();
  co_return read(*config);
}

// Collects the channels and monitors a device switch needs from the caller's context. The user's
// choice and the priority switch both go through here, so they hand over the same set.
device_switch::SwitchDeps switch_deps(const ServerContext& context) {
  device_switch::SwitchDeps deps;
  deps.driver_tx = context.notify.driver_tx;
  deps.client_tx = context.notify.client_tx;
  deps.save_tx = context.notify.save_tx;
  deps.volume_monitor = context.notify.volume_monitor;
  deps.format_monitor = context.notify.format_monitor;
  return deps;
}

// The virtual device's volume and mute go to the real device before the
// system output moves there, so that the level does not jump.
void copy_master_controls_to(const std::string& uid) {
  // Volume and mute are copied independently. A control that cannot be read is skipped, and one
  // that cannot be written is only logged, so neither keeps the system output from moving. The log
  // shows a percentage, rounded to the nearest whole number: 0.426 appears as 43%.
  if (const auto volume = control::get_device_volume_by_uid(KESTRELLA_DEVICE_UID)) {
    device_handlers_log()->info("Syncing volume {}% from Kestrella to {}",
                                static_cast<long>(std::lround(*volume * 100.0f)), uid);
    if (auto set = control::set_device_volume_by_uid(uid, *volume); !set) {
      device_handlers_log()->warn("Failed to sync volume to target device: {}", set.error());
    }
  }
  // Only a mute state that was actually read is written. An unreadable one leaves the target's own
  // state alone, since treating it as "not muted" could unmute the device.
  if (const auto mute = control::get_device_mute_by_uid(KESTRELLA_DEVICE_UID)) {
    device_handlers_log()->debug("Syncing mute state {} from Kestrella to {}", *mute, uid);
    if (auto set = control::set_device_mute_by_uid(uid, *mute); !set) {
      device_handlers_log()->warn("Failed to sync mute to target device: {}", set.error());
    }
  }
}

}  // namespace

// A failed enumeration is logged and answered with an empty list, not with an error, so the reply
// keeps the same shape.
asio::awaitable<HandlerResult> list_devices(const Request::ListDevices&, const ServerContext& context) {
  // The flag is copied out first, so the configuration is not locked while the system is asked for
  // its devices.
  const bool allow_virtual = co_await read_config(context, [](const auto& c) { return c.allow_virtual_devices; });
  // The daemon's own virtual device stays out of the list even when virtual devices are allowed,
  // because set_output_device refuses it as a target.
  const std::vector<std::string> exclude{std::string(KESTRELLA_DEVICE_UID)};
  auto devices = coreaudio_utils::devices::enumeration::enumerate_output_devices(
      {.exclude_uids = exclude, .include_virtual = allow_virtual});
  json::Generic list = json::Generic::array();
  if (!devices) {
    device_handlers_log()->warn("Failed to enumerate audio devices: {}", devices.error());
  } else {
    for (const auto& device : *devices) list.push_back(generic(device));
  }
  co_return reply_with("devices", std::move(list));
}

// Why `uid` cannot be chosen as the output device as things stand, or
// nothing when it is a present output device.
std::optional<coreaudio_utils::error::DeviceError> absent_output_device(const std::string& uid) {
  // Tested first because a dead UID and a live device without output deserve different messages:
  // "not found" here, "not ready" below.
  if (!coreaudio_utils::devices::status::is_device_alive(uid))
    return coreaudio_utils::error::DeviceError::not_found(uid);
  const auto outputs = coreaudio_utils::devices::enumeration::get_all_output_devices();
  // Only a list that was really obtained can rule a device out. If the enumeration itself failed,
  // the device passes on the strength of being alive, so a passing query error does not block the
  // user's choice. A microphone is a typical device that is alive and yet missing from the
  // outputs.
  if (outputs && std::none_of(outputs->begin(), outputs->end(), [&](const auto& d) { return d.uid == uid; })) {
    return coreaudio_utils::error::DeviceError::not_ready(fmt::format("{} has no output streams", uid));
  }
  return std::nullopt;
}

// Runs in a fixed order: refuse circular targets, check that the device is present, check that the
// client still waits, count the choice, switch, and turn the outcome into a reply. Nothing is
// changed before the count, so each early return leaves the state as it was.
asio::awaitable<HandlerResult> set_output_device(const Request::SetOutputDevice& request,
                                                 const ServerContext& context) {
  // The virtual device itself would route the mix back into itself, as
  // "default" would.
  if (request.device_uid == "default" || request.device_uid == KESTRELLA_DEVICE_UID) {
    device_handlers_log()->warn("Rejecting '{}' as output device (would cause circular routing)", request.device_uid);
    co_return std::unexpected(CommandError{
        fmt::format("Cannot set output device to '{}' - must specify a physical device UID to prevent circular routing",
                    request.device_uid)});
  }
  // A UID that names no present output device (a typo, a device name, a
  // device unplugged meanwhile) is the user's mistake: say so and change
  // nothing, instead of switching to some other device and calling that
  // success. A present device that fails during the switch still falls back.
  if (auto absent = absent_output_device(request.device_uid)) {
    // The UID comes from the client and is passed through untrusted() before it reaches the log,
    // as is the error text, which can contain it.
    device_handlers_log()->warn("Device validation failed for {}: {} (context: {})",
                                kestrella_logging::untrusted(request.device_uid),
                                kestrella_logging::untrusted(absent->message()),
                                device_switch::as_str(device_switch::SwitchContext::UserSelected));
    co_return std::unexpected(CommandError{absent->message()});
  }
  // The look for the device held by a server that stopped answering: its
  // client was told so, and nothing is switched now.
  if (client_handler::caller_gave_up(context)) {
    // Must stay ahead of the count and the switch: a client that was told its request failed must
    // not find the device changed afterwards.
    co_return client_handler::not_applied(
        fmt::format("Output device {}", kestrella_logging::untrusted(request.device_uid)));
  }
  // Counted before the switch: a fresh install's selection that looks at
  // the count afterwards leaves this choice alone.
  context.state.user_output_choices->fetch_add(1);
  auto switching = device_switch::switch_output_device(
      context.state, request.device_uid, device_switch::SwitchContext::UserSelected, switch_deps(context));
  const auto outcome = co_await std::move(switching);
  if (outcome.is_success()) {
    // The user's pick is a choice, not a first launch's stand-in: it is saved.
    auto config = co_await context.state.device_config->lock();
    // The lock lives only inside this block. It is released before the outcome is examined below,
    // where an output may be created again.
    config->output_device_is_stand_in = false;
  }
  namespace o = device_switch::outcome;
  // Starts as the requested device and is replaced only when the switch ended on a fallback, so
  // the reply names the device really in use.
  std::string in_use = request.device_uid;
  // The outcome holds exactly one alternative. The three failures return their own error text, a
  // recovery continues with the other device, and AlreadyCurrent may rebuild the output. An
  // alternative not named here goes straight to the success reply.
  if (const auto* recovered = std::get_if<o::RecoveredToFallback>(&outcome.value)) {
    device_handlers_log()->info("Device switch recovered to fallback device: {}", recovered->actual_device);
    in_use = recovered->actual_device;
  } else if (const auto* invalid = std::get_if<o::ValidationFailed>(&outcome.value)) {
    co_return std::unexpected(CommandError{invalid->error});
  } else if (const auto* no_output = std::get_if<o::AudioOutputFailed>(&outcome.value)) {
    co_return std::unexpected(CommandError{no_output->error});
  } else if (const auto* failed = std::get_if<o::Failed>(&outcome.value)) {
    co_return std::unexpected(CommandError{failed->error});
  } else if (std::holds_alternative<o::AlreadyCurrent>(outcome.value)) {
    // Choosing the device that should already play is what a user does when
    // nothing is heard: make the output again if there is none, or if it
    // plays only silence.
    bool silent = true;
    {
      // The inner block drops the lock on the output record before the output is created again.
      auto record = co_await context.state.audio_output->lock();
      // A missing output counts as silent. The test for it comes first, because the silence flag
      // is reached through the output.
      silent = !record->output || record->output->silence_detected()->load();
    }
    if (silent) {
      device_handlers_log()->info("Output device {} chosen again while silent, recreating AudioOutput",
                                  request.device_uid);
      auto created =
          co_await shared::create_audio_output(context.state, "user_selected", context.notify.driver_tx, false, true);
      // A failed rebuild is reported as an error even though the device was already current, since
      // the user would otherwise be told that a silent device works.
      if (!created) co_return std::unexpected(CommandError{created.error().message()});
    }
  }
  // After a recovery, device_uid differs from the requested one while success is still true. A
  // client should take the device from the reply and not from its own request.
  json::Generic data = json::Generic::object();
  data["device_uid"] = in_use;
  data["success"] = true;
  co_return ClientReply{std::move(data)};
}

// The new value is used three times, in the configuration, in the announcement to clients and in
// the reply, so they agree without reading the setting back. The lambda holds the request by
// reference, so the request must outlive the await.
asio::awaitable<HandlerResult> set_auto_manage(const Request::SetAutoManageOutputDevice& request,
                                               const ServerContext& context) {
  auto changing = change_and_announce(
      context, *context.state.device_config,
      [&](shared::DeviceConfig& config) { config.auto_manage_output_device = request.enabled; },
      ClientNotification::AutoManageOutputDeviceChanged{request.enabled});
  co_await std::move(changing);
  json::Generic data = json::Generic::object();
  data["enabled"] = request.enabled;
  data["success"] = true;
  co_return ClientReply{std::move(data)};
}

asio::awaitable<HandlerResult> set_kestrella_as_default(const Request::SetKestrellaAsSystemDefault&,
                                                        const ServerContext& context) {
  {
    // The flag is set before the launch selection runs, and the block releases the lock first, so
    // the selection starts with the daemon marked as enabled and the configuration unlocked.
    auto config = co_await context.state.device_config->lock();
    config->enabled = true;
  }
  // The same selection as at start-up; its failures are only logged.
  auto launch = device_manager::lifecycle::on_launch(context.state, context.notify);
  co_await std::move(launch);
  co_await request_save(context);
  // The answer is true whatever the selection achieved. It confirms that the request was taken,
  // not that the system output has moved.
  co_return success_reply(true);
}

// Turning the daemon off and moving the system output are separate steps. The flag stays cleared
// even if the move fails, and the success value in the reply speaks only of the move.
asio::awaitable<HandlerResult> disable_kestrella(const Request::DisableKestrella&, const ServerContext& context) {
  std::optional<std::string> output_device;
  {
    auto config = co_await context.state.device_config->lock();
    config->enabled = false;
  }
  // Copied out under a short lock, so the device calls below run without holding the
  // configuration.
  output_device = co_await read_config(context, [](const auto& c) { return c.output_device; });

  bool success = false;
  // With no device to hand over to, the system output stays where it is and the reply says false.
  // The clean-up and the save below still happen.
  if (!output_device) {
    device_handlers_log()->warn("No output device configured, cannot disable Kestrella");
  } else {
    const std::string uid = *output_device;
    // Has to come before set_own_default: once the system output has moved, the real device plays
    // at its own level until this copy arrives.
    copy_master_controls_to(uid);
    if (auto set = shared::set_own_default(*context.state.own_default_changes, uid); set) {
      device_handlers_log()->info("Disabled Kestrella, set system output to: {}", uid);
      {
        auto config = co_await context.state.device_config->lock();
        // Cleared only after the move succeeded; on failure the remembered device is kept.
        config->previous_output_device.reset();
      }
      // The new device comes first, the virtual device second and the reason last. Swapping the
      // two UIDs would still compile and tell clients the reverse.
      notifications::notify_clients(
          context.notify.client_tx,
          ClientNotification::DeviceAutoSwitched{uid, std::string(KESTRELLA_DEVICE_UID), "user_disabled"});
      success = true;
    } else {
      device_handlers_log()->error("Failed to set system output device: {}", set.error());
    }
  }
  {
    auto apps = co_await context.state.apps->lock();
    // Runs on success and failure alike, because the daemon is marked as disabled in both cases.
    apps->activity.clear();
  }
  // Requested even after a failed move, since the enabled flag has changed anyway.
  co_await request_save(context);
  co_return success_reply(success);
}

// Stores what the client sent about one device, announces it, requests a save and, under the Auto
// strategy, may then switch the output to the best-ranked usable device. The device queries run
// first and without a lock.
asio::awaitable<HandlerResult> update_known_device(const Request::UpdateKnownDevice& request,
                                                   const ServerContext& context) {
  // A present device tells its transport (the interface records every listed
  // device this way, Bluetooth headphones included, and the grace period
  // depends on the flag); an absent one cannot and keeps what is stored.
  std::optional<bool> bluetooth;
  if (coreaudio_utils::devices::status::is_device_alive(request.device_uid)) {
    bluetooth = coreaudio_utils::devices::status::is_bluetooth_device(request.device_uid);
  }
  // Asked after the device queries, which can take time, and before the first write, so a request
  // already given up changes nothing.
  if (client_handler::caller_gave_up(context)) {
    co_return client_handler::not_applied(
        fmt::format("Known device {}", kestrella_logging::untrusted(request.device_uid)));
  }
  {
    auto config = co_await context.state.device_config->lock();
    auto& known = config->known_devices;
    // A known device is updated in place, which keeps first_seen and last_known_volume. Building a
    // new entry would lose both.
    if (auto it = known.find(request.device_uid); it != known.end()) {
      // Three states matter here: true and false were measured on a present device, while empty
      // means the device is absent and the stored flag stays.
      if (bluetooth) it->second.is_bluetooth = *bluetooth;
      it->second.priority = request.priority;
      it->second.excluded = request.excluded;
      if (it->second.device_name != request.device_name) it->second.device_name = request.device_name;
    } else {
      shared::KnownDevice device;
      device.device_uid = request.device_uid;
      device.device_name = request.device_name;
      // A device first recorded while absent has no measured transport and starts as not
      // Bluetooth. A later update made while it is present corrects the flag.
      device.is_bluetooth = bluetooth.value_or(false);
      device.first_seen = shared::unix_time_secs();
      device.priority = request.priority;
      device.excluded = request.excluded;
      known.emplace(request.device_uid, std::move(device));
    }
  }
  // The entry is read back under a second lock. If another request removed it in between, the copy
  // stays empty and clients receive the same message that remove_known_device sends, which matches
  // the state at that moment.
  std::optional<shared::KnownDevice> copy;
  {
    auto config = co_await context.state.device_config->lock();
    if (auto it = config->known_devices.find(request.device_uid); it != config->known_devices.end()) {
      copy = it->second;
    }
  }
  notifications::notify_clients(context.notify.client_tx,
                                ClientNotification::KnownDeviceChanged{request.device_uid, std::move(copy)});
  co_await request_save(context);

  const auto strategy = co_await read_config(context, [](const auto& c) { return c.device_switching_strategy; });
  if (strategy == shared::DeviceSwitchingStrategy::Auto) {
    std::vector<shared::KnownDevice> candidates;
    {
      // Entries are copied so that the lock can be dropped before the switch is awaited. Only
      // devices that have a priority and are not excluded qualify, which is also what allows the
      // sort below to dereference the priority unchecked.
      auto config = co_await context.state.device_config->lock();
      for (const auto& [uid, device] : config->known_devices) {
        if (!device.excluded && device.priority) candidates.push_back(device);
      }
    }
    // The smallest number ranks first. A stable sort keeps equal priorities in the map's iteration
    // order: A=2, B=1, C=1, met in that order, become B, C, A.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return *a.priority < *b.priority; });
    namespace status = coreaudio_utils::devices::status;
    for (const auto& candidate : candidates) {
      // Being alive is not enough; the device must also be ready for output. An unplugged
      // favourite is passed over in favour of the next one.
      if (!status::is_device_alive(candidate.device_uid) || !status::is_device_ready_for_output(candidate.device_uid)) {
        continue;
      }
      auto switching = device_switch::switch_output_device(
          context.state, candidate.device_uid, device_switch::SwitchContext::PriorityChange, switch_deps(context));
      const auto outcome = co_await std::move(switching);
      if (outcome.is_success())
        device_handlers_log()->info("Auto-switched to {} (highest priority available)", candidate.device_uid);
      // Ends the search at the first usable device, even when switching to it failed. With
      // priority 1 unplugged and 2 and 3 present, only 2 is tried.
      break;
    }
  }
  // Reports that the device's settings were stored. The outcome of a priority switch does not
  // change it.
  co_return success_reply(true);
}

asio::awaitable<HandlerResult> remove_known_device(const Request::RemoveKnownDevice& request,
                                                   const ServerContext& context) {
  // Erasing an unknown UID does nothing, so repeating the request is harmless: it is announced and
  // answered like the first. The empty optional tells clients that the entry is gone.
  auto changing = change_and_announce(
      context, *context.state.device_config,
      [&](shared::DeviceConfig& config) { config.known_devices.erase(request.device_uid); },
      ClientNotification::KnownDeviceChanged{request.device_uid, std::nullopt});
  co_await std::move(changing);
  co_return success_reply(true);
}

// Stores and announces the strategy without starting a switch here. Choosing Auto shows its effect
// on the output the next time update_known_device runs.
asio::awaitable<HandlerResult> set_switching_strategy(const Request::SetDeviceSwitchingStrategy& request,
                                                      const ServerContext& context) {
  auto changing = change_and_announce(
      context, *context.state.device_config,
      [&](shared::DeviceConfig& config) { config.device_switching_strategy = request.strategy; },
      ClientNotification::DeviceSwitchingStrategyChanged{request.strategy});
  co_await std::move(changing);
  co_return success_reply(true);
}

asio::awaitable<HandlerResult> set_grace_period(const Request::SetBluetoothGracePeriod& request,
                                                const ServerContext& context) {
  // Changes the period in the configuration and announces the same number, so clients need not ask
  // for it again.
  auto changing = change_and_announce(
      context, *context.state.device_config,
      [&](shared::DeviceConfig& config) { config.bluetooth_grace_period_secs = request.seconds; },
      ClientNotification::BluetoothGracePeriodChanged{request.seconds});
  co_await std::move(changing);
  co_return success_reply(true);
}

// Resets the preferences but keeps the list itself: names, UIDs, first_seen and the Bluetooth flag
// survive. clear_known_devices is the one that drops the entries.
asio::awaitable<HandlerResult> reset_device_settings(const Request::ResetDeviceSettings&,
                                                     const ServerContext& context) {
  auto changing = change_and_announce(
      context, *context.state.device_config,
      [](shared::DeviceConfig& config) {
        // Leaving Auto also stops update_known_device from switching by priority, in step with the
        // priorities being removed below.
        config.device_switching_strategy = shared::DeviceSwitchingStrategy::FollowSystem;
        for (auto& [uid, device] : config.known_devices) {
          device.priority.reset();
          device.excluded = false;
          device.last_known_volume.reset();
        }
      },
      ClientNotification::AllSettingsReset{});
  co_await std::move(changing);
  co_return success_reply(true);
}

// Empties the list and leaves the switching strategy alone. Clients get one AllSettingsReset, the
// same message as for a settings reset, and not one message for each removed device.
asio::awaitable<HandlerResult> clear_known_devices(const Request::ClearKnownDevices&, const ServerContext& context) {
  auto changing = change_and_announce(
      context, *context.state.device_config, [](shared::DeviceConfig& config) { config.known_devices.clear(); },
      ClientNotification::AllSettingsReset{});
  co_await std::move(changing);
  co_return success_reply(true);
}

// Answers with the configured device, or null. This is the stored choice, not a question put to
// the system.
asio::awaitable<HandlerResult> get_output_device(const Request::GetOutputDevice&, const ServerContext& context) {
  const auto uid = co_await read_config(context, [](const auto& c) { return c.output_device; });
  co_return reply_with("device_uid", optional_text(uid));
}

// Reads the flag that set_auto_manage writes, under the same key it uses in its own reply.
asio::awaitable<HandlerResult> get_auto_manage(const Request::GetAutoManageOutputDevice&,
                                               const ServerContext& context) {
  const bool enabled = co_await read_config(context, [](const auto& c) { return c.auto_manage_output_device; });
  co_return reply_with("enabled", enabled);
}

asio::awaitable<HandlerResult> is_kestrella_default(const Request::IsKestrellaSystemDefault&, const ServerContext&) {
  // Asks the system itself, because the user can change the default output outside the daemon. If
  // the default cannot be read, the answer is false.
  const auto current = control::get_default_output_device_uid();
  co_return reply_with("is_default", current.has_value() && *current == KESTRELLA_DEVICE_UID);
}

asio::awaitable<HandlerResult> get_known_devices(const Request::GetKnownDevices&, const ServerContext& context) {
  // Works on a list returned by the shared state, so the conversion to JSON below takes no
  // configuration lock in this handler.
  const auto devices = co_await shared::all_known_devices(context.state);
  json::Generic list = json::Generic::array();
  for (const auto& device : devices) list.push_back(generic(device));
  co_return reply_with("devices", std::move(list));
}

asio::awaitable<HandlerResult> get_switching_strategy(const Request::GetDeviceSwitchingStrategy&,
                                                      const ServerContext& context) {
  const auto strategy = co_await read_config(context, [](const auto& c) { return c.device_switching_strategy; });
  // Sends the strategy's wire name as text and not the enum's number, so reordering the enum does
  // not change what clients see.
  co_return reply_with("strategy", std::string(json::enum_wire(strategy)));
}

asio::awaitable<HandlerResult> get_grace_period(const Request::GetBluetoothGracePeriod&, const ServerContext& context) {
  // The unit is part of the key: clients receive whole configured seconds as stored, without
  // conversion.
  const auto seconds = co_await read_config(context, [](const auto& c) { return c.bluetooth_grace_period_secs; });
  co_return reply_with("seconds", seconds);
}

}  // namespace kestrella_daemon::network::device_handlers

// --- The audio format of a real output device ---

namespace kestrella_daemon::network::device_handlers {

namespace {

namespace status = coreaudio_utils::devices::status;
using kestrella_core::audio::BitDepth;

// Returns 0 for NaN, zero and negative rates and the 32-bit maximum for anything at or above it,
// so the final cast only sees values it can represent. 48000.0 passes through as 48000.
std::uint32_t clamp_rate(double rate) {
  if (std::isnan(rate) || rate <= 0.0) return 0;
  if (rate >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(rate);
}

// Looks the device up by UID on each call, because a device's numeric id does not survive
// replugging while its UID can.
std::optional<std::uint32_t> read_buffer_size(std::string_view uid) {
  const auto id = coreaudio_utils::devices::properties::get_device_id_by_uid(uid);
  if (!id) return std::nullopt;
  const auto frames = coreaudio_utils::audio_object::get_property<std::uint32_t>(
      *id, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain);
  if (!frames) return std::nullopt;
  // A successful read can still give 0. It is turned into "no value" here so that the caller logs
  // a failure and takes its default.
  if (*frames == 0) {
    device_handlers_log()->debug("Device {} has invalid buffer size: 0", uid);
    return std::nullopt;
  }
  device_handlers_log()->debug("Device {} buffer size: {} frames", uid, *frames);
  return *frames;
}

}  // namespace

// Order matters: the 32-bit line settles both kinds first, then the float line rejects the
// remaining float widths, so the lines for 24 and 16 see integers only.
std::optional<BitDepth> bit_depth_for_stream(std::uint32_t bits, bool is_float) {
  if (bits == 32) return is_float ? BitDepth::Float32 : BitDepth::Int24;
  if (is_float) return std::nullopt;
  if (bits == 24) return BitDepth::Int24;
  if (bits == 16) return BitDepth::Int16;
  return std::nullopt;
}

// Falls back field by field: a device that reports 48000 Hz but no channel count gives 48000 with
// the default channels. Only a device that is not alive, at the start or at the end, loses all its
// values to the defaults.
AudioFormat query_device_format(std::string_view uid) {
  const AudioFormat defaults{};
  if (!status::is_device_alive(uid)) {
    device_handlers_log()->warn("Device {} not alive, using default audio format", uid);
    return defaults;
  }
  AudioFormat format;

  if (const auto rate = status::get_device_sample_rate(uid)) {
    format.sample_rate = clamp_rate(*rate);
  } else {
    device_handlers_log()->warn("Failed to get sample rate for {}, using default", uid);
    format.sample_rate = defaults.sample_rate;
  }

  if (const auto frames = read_buffer_size(uid)) {
    format.buffer_size = *frames;
    // An accepted size lies between the two limits, both included. The reported size is written
    // first and then overwritten, so an out-of-range value never leaves this function.
    if (*frames < AudioFormat::MIN_BUFFER_SIZE || *frames > AudioFormat::MAX_BUFFER_SIZE) {
      device_handlers_log()->warn(
          "Output device {} reported out-of-range buffer size {} (valid: {}-{}), using default {}", uid, *frames,
          AudioFormat::MIN_BUFFER_SIZE, AudioFormat::MAX_BUFFER_SIZE, defaults.buffer_size);
      format.buffer_size = defaults.buffer_size;
    }
  } else {
    device_handlers_log()->warn("Failed to get buffer size for {}, using default", uid);
    format.buffer_size = defaults.buffer_size;
  }

  const auto id = coreaudio_utils::devices::properties::get_device_id_by_uid(uid);
  // The stream format is read by numeric id, so a failed lookup and a failed read merge into one
  // empty optional and one warning.
  const auto stream = id ? status::get_stream_format_by_id(*id) : std::nullopt;
  if (stream) {
    const std::uint32_t bits = stream->mBitsPerChannel;
    const bool is_float = (stream->mFormatFlags & kAudioFormatFlagIsFloat) != 0;
    device_handlers_log()->debug("Device {} stream format: {} bits (float={})", uid, bits, is_float);
    // A readable stream can still have a width without a matching BitDepth, such as 64-bit float.
    // That case logs the raw numbers, unlike a failed read.
    if (const auto depth = bit_depth_for_stream(bits, is_float)) {
      format.bit_depth = *depth;
    } else {
      device_handlers_log()->warn("Unsupported bit depth for {}: bits={}, is_float={}, using default", uid, bits,
                                  is_float);
      format.bit_depth = defaults.bit_depth;
    }
  } else {
    device_handlers_log()->warn("Failed to get bit depth for {}, using default", uid);
    format.bit_depth = defaults.bit_depth;
  }

  if (const auto channels = status::get_device_channel_count(uid)) {
    format.channels = *channels;
  } else {
    device_handlers_log()->warn("Failed to get channel count for {}, using default", uid);
    format.channels = defaults.channels;
  }

  // Repeats the first check because each property was a separate query. If the device left in
  // between, the fields no longer describe one moment and are discarded together.
  if (!status::is_device_alive(uid)) {
    device_handlers_log()->warn("Device {} disconnected during format query, using default audio format", uid);
    return defaults;
  }
  return format;
}

}  // namespace kestrella_daemon::network::device_handlers

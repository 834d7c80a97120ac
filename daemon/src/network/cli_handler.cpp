/*
 * Answers one client request and returns its JSON reply or a command error. The request is first
 * sorted by kind: device, audio and maintenance requests go on to handlers of their own, while
 * those about applications, plus ping and version, are answered here. The handlers that change
 * something share one order: update the per-process registry, announce the change, request a save,
 * then build the reply. The registry is reached through the shared operations or directly under
 * its lock, which is released before any announcement goes out.
 */
#include "kestrella_daemon/network/cli_handler.hpp"

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrella_daemon/state/shared/registry_ops.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::network::cli_handler {

namespace {

namespace shared = state::shared;
using kestrella_core::AppSettings;
using notifications::ClientNotification;
using request::Request;

auto log() { return kestrella_logging::logger("kestrella_daemon::network::cli_handler"); }

// The settings a process gets when the dispatcher creates its entry.
constexpr AppSettings DEFAULT_SETTINGS{};

json::Generic generic_of(const json::Value& value) { return json::to_generic(value); }

json::Generic settings_value(const AppSettings& settings) { return generic_of(settings.to_value()); }

// One process in "get" and "list" replies.
json::Generic app_info_value(const AppSettings& settings, const std::optional<shared::AppMetadata>& metadata,
                             shared::AudioState audio_state) {
  json::Generic info = json::Generic::object();
  info["settings"] = settings_value(settings);
  // The key is left out, not set to null, while the metadata is unknown.
  if (metadata) info["metadata"] = generic_of(json::to_value(*metadata));
  info["audio_state"] = std::string(json::enum_wire(audio_state));
  return info;
}

ClientReply reply(json::Generic data) { return ClientReply{std::move(data)}; }

// Applies the given settings to one pid and to the other pids with the same bundle id, then
// replies with the settings that pid ends up with. An invalid gain ends the request before
// anything is changed.
asio::awaitable<HandlerResult> handle_set(const Request::Set& set, const ServerContext& context) {
  const auto& state = context.state;
  // A copy, since the request is const: the clamped value is what the pid and its siblings
  // receive. An absent gain is passed on as absent.
  std::optional<float> gain = set.gain;
  if (gain) {
    // This has to come before the clamp, which cannot bring a NaN into range. Infinities are
    // refused too instead of being turned into the nearest limit.
    if (!std::isfinite(*gain)) {
      co_return std::unexpected(
          CommandError{fmt::format("Invalid gain value: {} (must be finite)", json::format_f32(*gain))});
    }
    gain = std::clamp(*gain, kestrella_core::GAIN_MIN, kestrella_core::GAIN_MAX);
  }
  const std::uint32_t pid = set.pid;
  co_await shared::update_settings(state, pid, DEFAULT_SETTINGS, gain, set.mute, set.pinned, set.ignored);

  // The outcome only selects the log line; the request goes on the same way in each case.
  switch (co_await shared::try_mark_added(state, pid)) {
    case shared::MarkAddedOutcome::Marked:
      log()->debug("Marked PID {} as added (user interaction)", pid);
      break;
    case shared::MarkAddedOutcome::Deferred:
      log()->debug("Deferred auto-add for PID {} (user set settings before metadata ready)", pid);
      break;
    default:
      break;
  }

  std::vector<std::uint32_t> affected{pid};
  const auto metadata = co_await shared::get_metadata(state, pid);
  // Without metadata or a bundle id the change stays with this one pid.
  if (metadata && metadata->bundle_id) {
    const std::string& bundle_id = *metadata->bundle_id;
    std::vector<std::uint32_t> same_bundle;
    {
      // The pids are collected first and the lock ends with this block, so no iterator into the
      // registry is held across the updates below, which can suspend.
      auto apps = co_await state.apps->lock();
      for (const auto& [other, other_metadata] : apps->metadata) {
        // An entry without a bundle id holds an empty optional, which does not equal any string,
        // so it is not matched.
        if (other_metadata.bundle_id == bundle_id) same_bundle.push_back(other);
      }
    }
    for (auto other : same_bundle) {
      // The pid itself is in the list as well, and was updated above; skipping it avoids a second
      // update and a second notification. With pids 10, 11 and 12 in one bundle and a request for
      // 10, `affected` ends as 10, 11, 12.
      if (other == pid) continue;
      co_await shared::update_settings(state, other, DEFAULT_SETTINGS, gain, set.mute, set.pinned, set.ignored);
      affected.push_back(other);
    }
    if (affected.size() >= 2) {
      log()->debug("Propagated settings to {} PIDs with bundle_id {}", affected.size(), bundle_id);
    }
  }

  for (auto target : affected) {
    // Read back from the registry, because the request may carry only some fields while the
    // notifications carry the whole settings. The defaults stand in if the entry has gone since
    // the update.
    const AppSettings settings = (co_await shared::get_settings(state, target)).value_or(DEFAULT_SETTINGS);
    notifications::notify_clients(context.notify.client_tx, ClientNotification::SettingsUpdated{target, settings});
    (void)notifications::notify_driver(context.notify.driver_tx,
                                       notifications::driver_settings_updated(target, settings));
  }

  const AppSettings final_settings = (co_await shared::get_settings(state, pid)).value_or(DEFAULT_SETTINGS);
  co_await request_save(context);
  json::Generic data = settings_value(final_settings);
  data["pid"] = pid;
  co_return reply(std::move(data));
}

// An unknown pid is not an error: the reply echoes the pid with a null "info".
asio::awaitable<HandlerResult> handle_get(const Request::Get& get, const ServerContext& context) {
  const auto& state = context.state;
  json::Generic data = json::Generic::object();
  data["pid"] = get.pid;
  const auto settings = co_await shared::get_settings(state, get.pid);
  if (!settings) {
    data["info"] = nullptr;
    co_return reply(std::move(data));
  }
  // Metadata and audio state are fetched in separate awaits after the settings, so the three can
  // stem from slightly different moments.
  const auto metadata = co_await shared::get_metadata(state, get.pid);
  const auto audio_state = co_await shared::audio_state(state, get.pid);
  data["info"] = app_info_value(*settings, metadata, audio_state);
  co_return reply(std::move(data));
}

// Works in two passes over one snapshot: the first picks the index to show for each bundle, the
// second writes the entries, keyed by pid as text.
asio::awaitable<HandlerResult> handle_list(const ServerContext& context) {
  const auto entries = co_await shared::all_settings(context.state);

  // Of the remembered entries of one bundle only the most recently seen is
  // shown; on a tie the first met wins.
  std::map<std::string, std::size_t> newest_by_bundle;
  // Dereferences the metadata, so it may only be called on entries that pass `deduplicated`. A
  // missing time counts as 0, older than any positive one.
  auto last_seen = [](const shared::AppSnapshotEntry& entry) { return entry.metadata->last_seen.value_or(0); };
  // Entries that are not added, or have no bundle id, skip the merging and are all listed.
  auto deduplicated = [](const shared::AppSnapshotEntry& entry) {
    return entry.settings.added && entry.metadata && entry.metadata->bundle_id;
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!deduplicated(entries[i])) continue;
    auto [it, inserted] = newest_by_bundle.try_emplace(*entries[i].metadata->bundle_id, i);
    // The strict comparison keeps the first on a tie. For one bundle with times 5, 9, 9 at indexes
    // 0, 1, 2, index 0 is inserted, 1 replaces it and 2 does not.
    if (!inserted && last_seen(entries[i]) > last_seen(entries[it->second])) it->second = i;
  }

  json::Generic data = json::Generic::object();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    // `at` finds its key here: the first pass stored one for each entry that passes the same test.
    if (deduplicated(entry) && newest_by_bundle.at(*entry.metadata->bundle_id) != i) continue;
    data[std::to_string(entry.pid)] = app_info_value(entry.settings, entry.metadata, entry.audio_state);
  }
  co_return reply(std::move(data));
}

// Removing an unknown pid succeeds with "removed" false. Nobody is notified then, though a save is
// still requested.
asio::awaitable<HandlerResult> handle_remove(const Request::Remove& remove, const ServerContext& context) {
  const bool removed = (co_await shared::remove_app(context.state, remove.pid)).has_value();
  if (removed) {
    (void)notifications::notify_driver(context.notify.driver_tx, notifications::driver_settings_removed(remove.pid));
    notifications::notify_clients(context.notify.client_tx, ClientNotification::SettingsRemoved{remove.pid});
  }
  co_await request_save(context);
  json::Generic data = json::Generic::object();
  data["pid"] = remove.pid;
  data["removed"] = removed;
  co_return reply(std::move(data));
}

// Puts gain and mute back to neutral for the tracked pids; the pinned, ignored and added flags
// stay. One reset message replaces an update per pid.
asio::awaitable<HandlerResult> handle_reset_kestrellas(const ServerContext& context) {
  {
    auto apps = co_await context.state.apps->lock();
    for (auto& [pid, settings] : apps->settings) {
      settings.gain = 1.0f;
      settings.mute = false;
    }
  }
  (void)notifications::notify_driver(context.notify.driver_tx, notifications::driver_all_settings_reset());
  notifications::notify_clients(context.notify.client_tx, ClientNotification::AllSettingsReset{});
  co_await request_save(context);
  co_return success_reply(true);
}

// Clears only the added flag: the entries stay, with their gain and mute, and no driver message is
// sent. Entries without the flag are no longer merged by bundle in `handle_list`.
asio::awaitable<HandlerResult> handle_clear_app_history(const ServerContext& context) {
  {
    auto apps = co_await context.state.apps->lock();
    for (auto& [pid, settings] : apps->settings) settings.added = false;
  }
  notifications::notify_clients(context.notify.client_tx, ClientNotification::AllSettingsReset{});
  co_await request_save(context);
  co_return success_reply(true);
}

// Selects which handler answers a request in `handle_client_request`.
enum class Group { Applications, Devices, Audio, Maintenance };

// The choice is made at compile time for each request type. A type not named here lands in
// Applications, so a new one needs an entry here or its own branch in `handle_client_request`.
Group group_of(const Request& request) {
  return std::visit(
      []<class Kind>(const Kind&) {
        if constexpr (std::is_same_v<Kind, Request::ListDevices> || std::is_same_v<Kind, Request::SetOutputDevice> ||
                      std::is_same_v<Kind, Request::GetOutputDevice> ||
                      std::is_same_v<Kind, Request::GetAutoManageOutputDevice> ||
                      std::is_same_v<Kind, Request::SetAutoManageOutputDevice> ||
                      std::is_same_v<Kind, Request::SetKestrellaAsSystemDefault> ||
                      std::is_same_v<Kind, Request::DisableKestrella> ||
                      std::is_same_v<Kind, Request::IsKestrellaSystemDefault> ||
                      std::is_same_v<Kind, Request::GetKnownDevices> ||
                      std::is_same_v<Kind, Request::UpdateKnownDevice> ||
                      std::is_same_v<Kind, Request::RemoveKnownDevice> ||
                      std::is_same_v<Kind, Request::GetDeviceSwitchingStrategy> ||
                      std::is_same_v<Kind, Request::SetDeviceSwitchingStrategy> ||
                      std::is_same_v<Kind, Request::GetBluetoothGracePeriod> ||
                      std::is_same_v<Kind, Request::SetBluetoothGracePeriod> ||
                      std::is_same_v<Kind, Request::ResetDeviceSettings> ||
                      std::is_same_v<Kind, Request::ClearKnownDevices>) {
          return Group::Devices;
        } else if constexpr (std::is_same_v<Kind, Request::GetMasterVolume> ||
                             std::is_same_v<Kind, Request::SetMasterVolume> ||
                             std::is_same_v<Kind, Request::SetMasterMute> ||
                             std::is_same_v<Kind, Request::GetAllowVirtualDevices> ||
                             std::is_same_v<Kind, Request::SetAllowVirtualDevices> ||
                             std::is_same_v<Kind, Request::GetNativeSampleRate> ||
                             std::is_same_v<Kind, Request::SetNativeSampleRate> ||
                             std::is_same_v<Kind, Request::GetSampleRate> ||
                             std::is_same_v<Kind, Request::SetSampleRate>) {
          return Group::Audio;
        } else if constexpr (std::is_same_v<Kind, Request::Save> || std::is_same_v<Kind, Request::Reload> ||
                             std::is_same_v<Kind, Request::Reset> || std::is_same_v<Kind, Request::Diagnostics> ||
                             std::is_same_v<Kind, Request::InjectSleep> ||
                             std::is_same_v<Kind, Request::InjectWake>) {
          return Group::Maintenance;
        } else {
          return Group::Applications;
        }
      },
      request.value);
}

}  // namespace

ClientReply success_reply(bool value) {
  json::Generic data = json::Generic::object();
  data["success"] = value;
  return ClientReply{std::move(data)};
}

// Waits for the send alone, and drops its result: a failed send does not turn the caller's reply
// into an error.
asio::awaitable<void> request_save(const ServerContext& context) {
  (void)co_await context.notify.save_tx.send(state::debounce::SaveRequest{});
}

// The request is taken by value, so the coroutine owns it and the pointers from `get_if` stay
// valid across suspensions. The context is a reference, and the caller must keep it alive until
// the reply is ready.
asio::awaitable<HandlerResult> handle_client_request(Request request, const ServerContext& context) {
  switch (group_of(request)) {
    case Group::Devices:
      co_return co_await handle_device_command(request, context);
    case Group::Audio:
      co_return co_await handle_audio_command(request, context);
    case Group::Maintenance:
      co_return co_await handle_maintenance_command(request, context);
    case Group::Applications:
      break;
  }
  if (std::holds_alternative<Request::Ping>(request.value)) {
    json::Generic data = json::Generic::object();
    data["pong"] = true;
    co_return reply(std::move(data));
  }
  if (std::holds_alternative<Request::Version>(request.value)) {
    json::Generic data = json::Generic::object();
    data["version"] = DAEMON_VERSION;
    co_return reply(std::move(data));
  }
  if (auto* set = std::get_if<Request::Set>(&request.value)) co_return co_await handle_set(*set, context);
  if (auto* get = std::get_if<Request::Get>(&request.value)) co_return co_await handle_get(*get, context);
  if (auto* remove = std::get_if<Request::Remove>(&request.value)) co_return co_await handle_remove(*remove, context);
  if (std::holds_alternative<Request::List>(request.value)) co_return co_await handle_list(context);
  if (std::holds_alternative<Request::ResetKestrellas>(request.value)) {
    co_return co_await handle_reset_kestrellas(context);
  }
  // Reached by whatever is left in the Applications group, so a new request of that group must be
  // handled above this line or it would clear the history.
  co_return co_await handle_clear_app_history(context);
}

}  // namespace kestrella_daemon::network::cli_handler

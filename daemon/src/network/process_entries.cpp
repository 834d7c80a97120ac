/*
 * Creates and updates the settings and metadata kept for a process, and passes the changes on to
 * the clients, the save queue and, on request, the plug-in. Registry changes happen under a lock
 * that is released before anything is queued or announced, so a wait for room in the save queue
 * does not block the registry. Where a save is requested, it is queued before the clients are
 * told.
 */
#include "kestrella_daemon/network/process_entries.hpp"

#include <utility>

#include "kestrella_daemon/network/metadata.hpp"
#include "kestrella_daemon/network/notifications.hpp"
#include "kestrella_daemon/state/shared/known_devices.hpp"
#include "kestrella_daemon/state/shared/registry_ops.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::network::server {

namespace {

using kestrella_core::AppSettings;
using notifications::ClientNotification;
using state::shared::AppMetadata;

auto process_entries_log() { return kestrella_logging::logger("kestrella_daemon::network::server"); }

// Waits for room in the save queue; a worker that is gone is ignored.
asio::awaitable<void> request_save(const ServerContext& context) {
  (void)co_await context.notify.save_tx.send(state::debounce::SaveRequest{});
}

}  // namespace

// Clients hear only of an entry created here, while the plug-in, when asked for, is told in both
// cases. No save is requested: a caller that needs the new entry on disk must ask for one itself.
asio::awaitable<AppSettings> get_or_create_settings(const ServerContext& context, std::uint32_t pid, bool tell_plugin) {
  if (auto existing = co_await state::shared::get_settings(context.state, pid)) {
    if (tell_plugin) {
      (void)notifications::notify_driver(context.notify.driver_tx,
                                         notifications::driver_settings_updated(pid, *existing));
    }
    co_return *existing;
  }
  // Inserted only when still absent, in one lock hold: a "set" that
  // created the entry meanwhile is never overwritten.
  auto [settings, inserted] = co_await state::shared::insert_settings_if_absent(context.state, pid, AppSettings{});
  if (inserted) {
    process_entries_log()->info("Creating default settings for PID {}", pid);
    notifications::notify_clients(context.notify.client_tx, ClientNotification::SettingsUpdated{pid, settings});
  }
  if (tell_plugin) {
    (void)notifications::notify_driver(context.notify.driver_tx, notifications::driver_settings_updated(pid, settings));
  }
  co_return settings;
}

asio::awaitable<AppMetadata> ensure_metadata_entry(const ServerContext& context, std::uint32_t pid) {
  const auto now = state::shared::unix_time_secs();
  AppMetadata copy;
  {
    auto apps = co_await context.state.apps->lock();
    // Unlike store_metadata, this creates an empty entry for an unknown pid without checking that
    // it has settings. The reference is good only under the lock, hence the copy.
    AppMetadata& entry = apps->metadata[pid];
    entry.last_seen = now;
    copy = entry;
  }
  co_await request_save(context);
  // A newly created entry has no name yet, so it is saved without a push.
  if (copy.app_name)
    notifications::notify_clients(context.notify.client_tx, ClientNotification::MetadataUpdated{pid, copy});
  co_return copy;
}

asio::awaitable<std::optional<AppMetadata>> store_metadata(const ServerContext& context, std::uint32_t pid,
                                                           AppMetadata metadata) {
  AppMetadata merged;
  {
    auto apps = co_await context.state.apps->lock();
    // A pid without settings gets no metadata, so a result that arrives after their removal does
    // not bring an entry back.
    if (!apps->settings.contains(pid)) co_return std::nullopt;
    auto [entry, inserted] = apps->metadata.try_emplace(pid, metadata);
    // Also run on a fresh entry, where it clears pending_refresh. On an existing one, fields
    // missing from the newer data stay: a stored bundle_id survives an update that carries only
    // app_name.
    metadata::merge_metadata(entry->second, metadata);
    merged = entry->second;
  }
  co_await request_save(context);
  notifications::notify_clients(context.notify.client_tx, ClientNotification::MetadataUpdated{pid, merged});
  co_return merged;
}

asio::awaitable<void> apply_auto_add(const ServerContext& context, std::uint32_t pid,
                                     state::shared::MarkAddedOutcome outcome) {
  using state::shared::MarkAddedOutcome;
  switch (outcome) {
    case MarkAddedOutcome::Marked: {
      co_await request_save(context);
      process_entries_log()->debug("Auto-saved app PID {} to Previously Played", pid);
      // Read after the wait for the save queue, so the push carries the settings as they are now,
      // and none is sent if they were removed meanwhile.
      if (auto settings = co_await state::shared::get_settings(context.state, pid)) {
        notifications::notify_clients(context.notify.client_tx, ClientNotification::SettingsUpdated{pid, *settings});
      }
      break;
    }
    // No save or push here: complete_pending_auto_add does both later, once it is given metadata
    // that settles the pid.
    case MarkAddedOutcome::Deferred:
      // Silently, and without replacing an entry that exists.
      (void)co_await state::shared::insert_settings_if_absent(context.state, pid, AppSettings{});
      break;
    case MarkAddedOutcome::AlreadyAdded:
    case MarkAddedOutcome::NoSettings:
      break;
  }
}

asio::awaitable<void> complete_pending_auto_add(const ServerContext& context, std::uint32_t pid,
                                                const state::shared::AppMetadata& metadata) {
  // The qualified name calls the state layer's function, not this one again; when it returns
  // false, nothing is saved or announced.
  if (!co_await state::shared::complete_pending_auto_add(context.state, pid, metadata)) co_return;
  (void)co_await context.notify.save_tx.send(state::debounce::SaveRequest{});
  kestrella_logging::logger("kestrella_daemon::network::server")
      ->info("Completed deferred auto-add for PID {} ({})", pid, metadata.app_name.value_or("unknown"));
  if (auto settings = co_await state::shared::get_settings(context.state, pid)) {
    notifications::notify_clients(context.notify.client_tx,
                                  notifications::ClientNotification::SettingsUpdated{pid, *settings});
  }
}

}  // namespace kestrella_daemon::network::server

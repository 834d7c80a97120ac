#include "kestrella_daemon/network/handlers/app_events.hpp"

#include <chrono>
#include <mutex>
#include <span>
#include <unordered_set>
#include <vector>

#include <fmt/ranges.h>
#include <asio/this_coro.hpp>

#include "kestrella_daemon/device_manager/lifecycle.hpp"
#include "kestrella_daemon/network/driver_handler.hpp"
#include "kestrella_daemon/network/metadata.hpp"
#include "kestrella_daemon/network/notifications.hpp"
#include "kestrella_daemon/network/process_entries.hpp"
#include "kestrella_daemon/network/system_process.hpp"
#include "kestrella_daemon/state/shared/registry_ops.hpp"
#include "kestrella_logging/logger.hpp"
#include "kestrella_logging/untrusted.hpp"

namespace kestrella_daemon::network::handlers::events {

namespace {

auto app_events_log() { return kestrella_logging::logger("kestrella_daemon::network::handlers::events"); }

using notifications::ClientNotification;
using state::shared::InheritOutcome;
namespace ops = state::shared;

// Ends the pid's metadata lookup however the task ends (also when the task
// is dropped unfinished).
class LookupGuard {
 public:
  explicit LookupGuard(std::uint32_t pid) : pid_(pid) {}
  LookupGuard(const LookupGuard&) = delete;
  LookupGuard& operator=(const LookupGuard&) = delete;
  ~LookupGuard() {
    if (held_) metadata::end_lookup(pid_);
  }
  // The lookup goes on in a task that ends it itself.
  void hand_over() { held_ = false; }

 private:
  std::uint32_t pid_;
  bool held_ = true;
};

// The pids whose late discovery is in its synchronous part.
class InProgress {
 public:
  bool try_insert(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    return pids_.insert(pid).second;
  }
  void erase(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    pids_.erase(pid);
  }

 private:
  std::mutex mutex_;
  std::unordered_set<std::uint32_t> pids_;
};

InProgress& late_discovery_in_progress() {
  static InProgress set;
  return set;
}

class InProgressEntry {
 public:
  explicit InProgressEntry(std::uint32_t pid) : pid_(pid) {}
  InProgressEntry(const InProgressEntry&) = delete;
  InProgressEntry& operator=(const InProgressEntry&) = delete;
  ~InProgressEntry() { late_discovery_in_progress().erase(pid_); }

 private:
  std::uint32_t pid_;
};

std::int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

asio::awaitable<bool> auto_manage_enabled(const ServerContext& context) {
  auto config = co_await context.state.device_config->lock();
  co_return config->auto_manage_output_device;
}

// Drops the pid from playback: its streams, currently_playing and its tracker.
asio::awaitable<void> forget_playback(const ServerContext& context, std::uint32_t pid) {
  {
    auto apps = co_await context.state.apps->lock();
    apps->currently_playing.erase(pid);
    apps->streams.erase(pid);
    apps->stopped_at.insert_or_assign(pid, context.state.clock->now());
  }
  {
    auto apps = co_await context.state.apps->lock();
    apps->activity.erase(pid);
  }
}

// One activity report for a pid. A paused process that is heard again is
// playing again, however long the pause was: it is announced as resumed.
asio::awaitable<void> record_activity(const ServerContext& context, std::uint32_t pid) {
  auto apps = co_await context.state.apps->lock();
  const auto& clock = *context.state.clock;
  const auto now = clock.now();
  auto [it, created] = apps->activity.try_emplace(pid);
  auto& tracker = it->second;
  if (created) tracker.last_audio = now;
  tracker.last_audio = now;
  if (tracker.idle) {
    if (tracker.shown_as_playing) tracker.resume_pending = true;
    tracker.idle = false;
  }
  if (!tracker.active_since) tracker.active_since = now;
}

// How long activity of a process whose last stream stopped is taken for the
// tail of that stream, when no new stream of it has started. Only a start
// lost on the way could make it real sound: it is then heard after this long
// at most, as soon as it would have been called silent before.
constexpr std::chrono::seconds STOPPED_TAIL{10};

// The reported processes without those whose sound ended with their last
// stream; forgets stops older than the tail.
asio::awaitable<std::vector<std::uint32_t>> without_stopped_tails(const ServerContext& context,
                                                                  std::span<const std::uint32_t> pids) {
  auto apps = co_await context.state.apps->lock();
  const auto& clock = *context.state.clock;
  std::erase_if(apps->stopped_at, [&](const auto& entry) { return clock.elapsed(entry.second) >= STOPPED_TAIL; });
  std::vector<std::uint32_t> heard;
  heard.reserve(pids.size());
  for (const auto pid : pids) {
    if (apps->stopped_at.contains(pid)) {
      app_events_log()->debug("Ignoring activity of PID {}: its last stream stopped", pid);
      continue;
    }
    heard.push_back(pid);
  }
  co_return heard;
}

asio::awaitable<void> refresh_last_seen(const ServerContext& context, std::span<const std::uint32_t> pids) {
  const std::int64_t now = unix_now();
  bool save_due = false;
  for (const auto pid : pids) {
    auto apps = co_await context.state.apps->lock();
    auto [it, inserted] = apps->metadata.try_emplace(pid);
    if (inserted) it->second.last_seen = now;
    auto& last_seen = it->second.last_seen;
    if (!last_seen || now - *last_seen >= 60) last_seen = now;
    if (*last_seen == now) save_due = true;
  }
  if (save_due) (void)co_await context.notify.save_tx.send(state::debounce::SaveRequest{});
}

// Whether the pid's last stream was reported stopped after `since`: a
// report that waited (on a process lookup) for longer than that is older
// than the stop, and must not bring the pid back as playing. The plug-in's
// reconnection leaves such a report running while its new connection goes
// on with newer ones.
bool stopped_since(const state::shared::AppRegistry& apps, std::uint32_t pid, state::shared::Instant since) {
  const auto stop = apps.stopped_at.find(pid);
  return stop != apps.stopped_at.end() && stop->second > since;
}

asio::awaitable<bool> is_ignored(const ServerContext& context, std::uint32_t pid) {
  const auto settings = co_await ops::get_settings(context.state, pid);
  co_return settings && settings->ignored;
}

asio::awaitable<state::shared::AppMetadata> mark_added_and_describe(const ServerContext& context, std::uint32_t pid) {
  const auto outcome = co_await ops::try_mark_added(context.state, pid);
  co_await server::apply_auto_add(context, pid, outcome);
  co_return co_await server::ensure_metadata_entry(context, pid);
}

// How a process came by its settings.
struct Settled {
  InheritOutcome inherited;  // from another process of its application
  bool created = false;      // the defaults: an application nobody configured
  kestrella_core::AppSettings settings;
};

// The settings of a process whose application a lookup found: those the
// user gave the application under another process (copied while that
// process runs, taken over when it is gone), else the defaults. Settings
// belong to the application, not to one process: whichever of its processes
// the daemon meets first, after a restart too, takes them. With `keep_own`
// settings the pid already has stay (a process set up meanwhile by another
// route); otherwise the application's replace them. One registry hold.
asio::awaitable<Settled> settle_settings(const ServerContext& context, std::uint32_t pid,
                                         const state::shared::AppMetadata& found, bool keep_own) {
  Settled settled;
  auto apps = co_await context.state.apps->lock();
  if (keep_own) {
    if (const auto own = apps->settings.find(pid); own != apps->settings.end()) {
      settled.settings = own->second;
      co_return settled;
    }
  }
  if (found.bundle_id) {
    settled.inherited = state::shared::inherit_settings(*apps, *context.state.process_lookup, pid, *found.bundle_id);
  }
  if (settled.inherited.kind != InheritOutcome::Kind::None) {
    settled.settings = settled.inherited.settings;
    co_return settled;
  }
  const auto [entry, inserted] = apps->settings.try_emplace(pid, kestrella_core::AppSettings{});
  settled.created = inserted;
  settled.settings = entry->second;
  co_return settled;
}

// Logs how the pid came by its settings and announces them: to the clients
// (a hand-over as "settings_migrated", after which the old pid leaves
// playback and the plug-in) and to the plug-in, which applies them to the
// process's audio. An ignored application is announced to no one: false.
asio::awaitable<bool> announce_settled(const ServerContext& context, std::uint32_t pid,
                                       const state::shared::AppMetadata& found, const Settled& settled) {
  const std::string name = found.app_name.value_or("unknown");
  const auto& inherited = settled.inherited;
  if (settled.created) {
    app_events_log()->info("Creating default settings for PID {}: {}", pid, settled.settings.debug_name());
  } else if (inherited.kind == InheritOutcome::Kind::Copied) {
    app_events_log()->info(
        "Copied settings for {} (bundle_id={}) to new instance PID {} (original PID {} still running)", name,
        found.bundle_id.value_or("unknown"), pid, inherited.old_pid);
  } else if (inherited.kind == InheritOutcome::Kind::Migrated) {
    app_events_log()->info("Restored saved settings for {} (bundle_id={}) from PID {} to PID {}", name,
                           found.bundle_id.value_or("unknown"), inherited.old_pid, pid);
  }

  const auto retire_old_pid = [&]() -> asio::awaitable<void> {
    co_await forget_playback(context, inherited.old_pid);
    (void)notifications::notify_driver(context.notify.driver_tx,
                                       notifications::driver_settings_removed(inherited.old_pid));
  };

  if (settled.settings.ignored) {
    app_events_log()->debug("Skipping UI notifications for ignored app PID {} (bundle_id={})", pid,
                            found.bundle_id.value_or("unknown"));
    if (inherited.kind == InheritOutcome::Kind::Migrated) co_await retire_old_pid();
    co_return false;
  }
  if (inherited.kind == InheritOutcome::Kind::Migrated) {
    notifications::notify_clients(context.notify.client_tx, ClientNotification::SettingsMigrated{
                                                                inherited.old_pid, pid, settled.settings, found});
    co_await retire_old_pid();
  } else {
    notifications::notify_clients(context.notify.client_tx, ClientNotification::SettingsUpdated{pid, settled.settings});
  }
  (void)notifications::notify_driver(context.notify.driver_tx,
                                     notifications::driver_settings_updated(pid, settled.settings));
  co_return true;
}

}  // namespace

bool is_valid_stream_id(std::string_view id) {
  return !id.empty() && id.size() <= MAX_STREAM_ID_LENGTH &&
         id.find_first_not_of("0123456789") == std::string_view::npos;
}

asio::awaitable<void> handle_stream_started(const DriverEvent::AudioStreamStarted& event,
                                            const ServerContext& context) {
  const auto pid = event.pid;
  // The plug-in's stream ids are short decimal numbers; anything else is
  // not its message, and would only grow the table.
  if (!is_valid_stream_id(event.stream_id)) {
    app_events_log()->warn("Ignoring audio stream start of PID {} with an invalid stream id: {}", pid,
                           kestrella_logging::untrusted(event.stream_id));
    co_return;
  }
  app_events_log()->info("Audio stream started: PID={}, stream_id={}", pid, event.stream_id);
  if (co_await system_process::is_system_process(context.state, pid)) {
    app_events_log()->debug("Filtering system process PID={} (not showing in UI)", pid);
    co_return;
  }
  {
    auto apps = co_await context.state.apps->lock();
    apps->stopped_at.erase(pid);
    // A pid that is not playing has no open streams, whatever was left over.
    if (apps->currently_playing.insert(pid).second) apps->streams.erase(pid);
    auto& open = apps->streams[pid];
    if (open.size() < MAX_STREAMS_PER_PID || open.contains(event.stream_id)) {
      open.insert(event.stream_id);
    } else {
      app_events_log()->warn("PID {} already has {} open streams; not tracking stream {}", pid, open.size(),
                             event.stream_id);
    }
  }
  // A process without settings is looked up before it gets any, so that it
  // takes its application's (also when an activity report left a bare
  // metadata entry for it); while a lookup of it runs, that lookup settles
  // them, and defaults made here would only be heard until it does.
  const bool has_settings = (co_await ops::get_settings(context.state, pid)).has_value();
  const bool has_metadata = (co_await ops::get_metadata(context.state, pid)).has_value();
  bool settled_elsewhere = false;
  if (!has_settings || !has_metadata) {
    if (metadata::try_begin_lookup(pid)) {
      driver_handler::spawn_named(co_await asio::this_coro::executor, "metadata_lookup",
                                  run_metadata_lookup(pid, context));
      settled_elsewhere = true;
    } else if (!has_settings) {
      app_events_log()->debug("PID {} gets its settings from the lookup under way", pid);
      settled_elsewhere = true;
    }
  }
  if (!settled_elsewhere) (void)co_await server::get_or_create_settings(context, pid, true);

  if (!co_await auto_manage_enabled(context)) co_return;
  if ((co_await ops::playing_pids(context.state)).size() != 1) co_return;
  app_events_log()->info("First audio started, switching to Kestrella");
  if (auto switched =
          co_await device_manager::lifecycle::switch_to_kestrella(context.state, context.notify, "audio_started");
      !switched) {
    app_events_log()->error("Failed to switch to Kestrella: {}", switched.error().message());
  }
}

asio::awaitable<void> handle_stream_stopped(const DriverEvent::AudioStreamStopped& event,
                                            const ServerContext& context) {
  const auto pid = event.pid;
  app_events_log()->info("Audio stream stopped: PID={}, stream_id={}", pid,
                         kestrella_logging::untrusted(event.stream_id));
  std::size_t still_open = 0;
  {
    auto apps = co_await context.state.apps->lock();
    if (auto it = apps->streams.find(pid); it != apps->streams.end()) {
      it->second.erase(event.stream_id);
      still_open = it->second.size();
      if (still_open == 0) apps->streams.erase(it);
    }
  }
  if (still_open > 0) {
    app_events_log()->debug("PID {} still has {} open stream(s), keeping it as playing", pid, still_open);
    co_return;
  }
  co_await forget_playback(context, pid);
  co_await ops::cancel_pending_auto_add(context.state, pid);
  (void)notifications::notify_driver(context.notify.driver_tx, notifications::driver_settings_removed(pid));
  notifications::notify_clients(context.notify.client_tx, ClientNotification::AudioStopped{pid});

  // The virtual device stays the system default through a quiet moment:
  // handed back now, every application started next would play past
  // Kestrella, unseen and without its settings. The real device comes back
  // when the daemon stops, on Disable, or when the user picks another one.
  if (!co_await auto_manage_enabled(context)) co_return;
  if (!(co_await ops::playing_pids(context.state)).empty()) co_return;
  app_events_log()->info("All audio stopped, leaving the default output device as it is");
}

asio::awaitable<void> handle_audio_activity(std::span<const std::uint32_t> reported, const ServerContext& context) {
  if (!reported.empty()) app_events_log()->debug("Received AudioActivity from driver: [{}]", fmt::join(reported, ", "));
  const auto heard = co_await without_stopped_tails(context, reported);
  const std::span<const std::uint32_t> active_pids(heard);
  for (const auto pid : active_pids) co_await record_activity(context, pid);
  for (const auto pid : active_pids) {
    if (!co_await ops::get_settings(context.state, pid)) co_await handle_late_discovery(context, pid);
  }
  co_await refresh_last_seen(context, active_pids);

  for (const auto pid : co_await ops::promote_active_trackers(context.state)) {
    if (co_await is_ignored(context, pid)) {
      app_events_log()->debug("Skipping AudioStarted for ignored app PID {}", pid);
      continue;
    }
    app_events_log()->info("PID {} reached activity threshold, showing as playing", pid);
    const auto metadata = co_await mark_added_and_describe(context, pid);
    if (!metadata.app_name) {
      app_events_log()->info("PID {} reached activity threshold with no metadata - triggering lookup", pid);
      (void)metadata::spawn_metadata_refresh(co_await asio::this_coro::executor, context, pid, true);
    } else {
      notifications::notify_clients(context.notify.client_tx, ClientNotification::AudioStarted{pid});
    }
  }

  for (const auto pid : co_await ops::take_resumed(context.state)) {
    if (co_await is_ignored(context, pid)) {
      app_events_log()->debug("Skipping AudioStarted for ignored app PID {} (resumed)", pid);
      continue;
    }
    app_events_log()->debug("PID {} resumed from paused state", pid);
    const auto metadata = co_await mark_added_and_describe(context, pid);
    if (metadata.app_name) {
      notifications::notify_clients(context.notify.client_tx, ClientNotification::AudioStarted{pid});
    } else {
      app_events_log()->debug("Deferring AudioStarted for resumed PID {} - metadata incomplete", pid);
    }
  }

  for (const auto pid : co_await ops::mark_idle_trackers(context.state)) {
    app_events_log()->debug("PID {} paused (no audio for 1+ second)", pid);
    (void)co_await server::ensure_metadata_entry(context, pid);
    notifications::notify_clients(context.notify.client_tx, ClientNotification::AudioIdle{pid});
  }

  for (const auto pid : co_await ops::expire_silent_trackers(context.state)) {
    app_events_log()->info("PID {} exceeded silence threshold, hiding from playing", pid);
    notifications::notify_clients(context.notify.client_tx, ClientNotification::AudioStopped{pid});
  }
}

asio::awaitable<void> handle_client_list(const DriverEvent::ClientList& event, const ServerContext& context) {
  app_events_log()->info("Received ClientList from driver on reconnection: {} clients", event.clients.size());
  const auto began = context.state.clock->now();
  std::unordered_set<std::uint32_t> listed;
  for (const auto& [pid, id] : event.clients) listed.insert(pid);
  const auto playing = co_await ops::playing_pids(context.state);

  // The clients the daemon does not know come first: one of them may be a
  // process of the application whose saved pid turns out below to run
  // another application now; it takes the application's settings before
  // that pid's entry is cleared.
  std::unordered_set<std::uint32_t> discovered;
  for (const auto& [pid, id] : event.clients) {
    if (co_await ops::get_settings(context.state, pid)) continue;
    app_events_log()->info("ClientList reconciliation: discovered new client PID={} stream_id={}", pid, id);
    discovered.insert(pid);
    co_await handle_late_discovery(context, pid);
  }
  for (const auto& [pid, id] : event.clients) {
    if (discovered.contains(pid)) continue;
    if (!co_await ops::get_settings(context.state, pid)) continue;
    const auto stored = co_await ops::get_metadata(context.state, pid);
    if (!stored || !stored->bundle_id) continue;
    const auto fresh = co_await metadata::fetch_metadata(context.state, pid);
    if (!fresh || !fresh->bundle_id || *fresh->bundle_id == *stored->bundle_id) continue;
    app_events_log()->warn(
        "ClientList reconciliation: PID {} reused! Old bundle_id={}, new bundle_id={}. Clearing stale settings.", pid,
        *stored->bundle_id, *fresh->bundle_id);
    (void)co_await ops::remove_app(context.state, pid);
    {
      auto apps = co_await context.state.apps->lock();
      apps->streams.erase(pid);
    }
    notifications::notify_clients(context.notify.client_tx, ClientNotification::SettingsRemoved{pid});
    (void)notifications::notify_driver(context.notify.driver_tx, notifications::driver_settings_removed(pid));
    co_await handle_late_discovery(context, pid);
  }

  // Every listed client has an open stream, whether the daemon knew the
  // process before or set it up just now: the plug-in lists exactly the
  // clients whose starts a restarted daemon never heard. Registered as
  // streams, they count as playing for everything that follows (the wake,
  // the health monitor, the all-stopped handling), as a heard start would.
  for (const auto& [pid, id] : event.clients) {
    if (co_await system_process::is_system_process(context.state, pid)) continue;
    auto apps = co_await context.state.apps->lock();
    if (stopped_since(*apps, pid, began)) {
      app_events_log()->info("ClientList reconciliation: PID {} stopped since the list was sent, not marking it", pid);
      continue;
    }
    apps->stopped_at.erase(pid);
    if (apps->currently_playing.insert(pid).second) apps->streams.erase(pid);
    apps->streams[pid].insert(id);
  }

  for (const auto pid : playing) {
    if (listed.contains(pid)) continue;
    app_events_log()->info("ClientList reconciliation: PID {} no longer in driver, marking as stopped", pid);
    co_await forget_playback(context, pid);
    notifications::notify_clients(context.notify.client_tx, ClientNotification::AudioStopped{pid});
  }
  app_events_log()->debug("ClientList reconciliation complete");
}

asio::awaitable<void> handle_late_discovery(const ServerContext& context, std::uint32_t pid) {
  if (!late_discovery_in_progress().try_insert(pid)) {
    app_events_log()->debug("Late discovery: already in progress for PID {}, skipping", pid);
    co_return;
  }
  InProgressEntry entry(pid);
  const auto began = context.state.clock->now();
  if (co_await system_process::is_system_process(context.state, pid)) {
    app_events_log()->debug("Late discovery: filtering system process PID={}", pid);
    co_return;
  }
  {
    auto apps = co_await context.state.apps->lock();
    if (stopped_since(*apps, pid, began)) {
      app_events_log()->info("Late discovery: PID {} stopped while it was checked, not marking it", pid);
      co_return;
    }
    apps->currently_playing.insert(pid);
  }
  app_events_log()->info("Late discovery: PID {} in AudioActivity without AudioStreamStarted", pid);
  if (co_await ops::get_settings(context.state, pid)) {
    const auto settings = co_await server::get_or_create_settings(context, pid, true);
    if (settings.ignored) {
      app_events_log()->debug("Late discovery: PID {} is ignored, skipping metadata lookup", pid);
      co_return;
    }
    if (metadata::try_begin_lookup(pid)) {
      driver_handler::spawn_named(co_await asio::this_coro::executor, "late_discovery_metadata",
                                  run_late_discovery_metadata(context, pid));
    } else {
      app_events_log()->debug("Late discovery: metadata lookup already pending for PID {}", pid);
    }
    co_return;
  }

  // A process met late is often one of an application the user set up under
  // another process (a restarted daemon meets the processes that play in any
  // order): its application is looked up before it gets settings, so that
  // it never plays with defaults in place of the application's. A lookup
  // already under way settles them itself.
  if (!metadata::try_begin_lookup(pid)) {
    app_events_log()->debug("Late discovery: metadata lookup already pending for PID {}", pid);
    co_return;
  }
  LookupGuard lookup(pid);
  state::shared::AppMetadata found;
  if (auto fetched = co_await metadata::fetch_metadata(context.state, pid)) found = std::move(*fetched);
  const auto settled = co_await settle_settings(context, pid, found, true);
  if (!co_await announce_settled(context, pid, found, settled)) {
    app_events_log()->debug("Late discovery: PID {} is ignored, skipping metadata lookup", pid);
    co_return;
  }
  if (found.app_name) {
    app_events_log()->info("Late discovery metadata for PID {}: {}", pid, *found.app_name);
    if (co_await server::store_metadata(context, pid, found)) {
      co_await server::complete_pending_auto_add(context, pid, found);
      if (co_await ops::is_playing(context.state, pid)) {
        app_events_log()->debug("Late discovery: sending deferred AudioStarted for PID {}", pid);
        notifications::notify_clients(context.notify.client_tx, ClientNotification::AudioStarted{pid});
      }
    }
    app_events_log()->debug("Late discovery: completed setup for PID {}", pid);
    co_return;
  }
  // Not named yet (a process just started): the task asks again, and takes
  // the application's settings once it is found.
  lookup.hand_over();
  driver_handler::spawn_named(co_await asio::this_coro::executor, "late_discovery_metadata",
                              run_late_discovery_metadata(context, pid, !found.bundle_id));
}

asio::awaitable<void> run_late_discovery_metadata(ServerContext context, std::uint32_t pid, bool settle) {
  LookupGuard guard(pid);
  const auto found = co_await metadata::lookup_with_retry(context.state, pid);
  app_events_log()->info("Late discovery metadata for PID {}: {}", pid, found.app_name.value_or("unknown"));
  if (settle && found.bundle_id) {
    const auto settled = co_await settle_settings(context, pid, found, false);
    if (settled.inherited.kind != InheritOutcome::Kind::None) {
      const bool announced = co_await announce_settled(context, pid, found, settled);
      if (!announced) co_return;
    }
  }
  if (co_await server::store_metadata(context, pid, found)) {
    co_await server::complete_pending_auto_add(context, pid, found);
    if (co_await ops::is_playing(context.state, pid)) {
      app_events_log()->debug("Late discovery: sending deferred AudioStarted for PID {}", pid);
      notifications::notify_clients(context.notify.client_tx, ClientNotification::AudioStarted{pid});
    }
  }
  app_events_log()->debug("Late discovery: completed setup for PID {}", pid);
}

asio::awaitable<void> run_metadata_lookup(std::uint32_t pid, ServerContext context) {
  LookupGuard guard(pid);
  const auto found = co_await metadata::lookup_with_retry(context.state, pid);
  const std::string name = found.app_name.value_or("unknown");
  app_events_log()->info("Discovered app metadata for PID {}: {}", pid, name);

  const auto settled = co_await settle_settings(context, pid, found, false);
  if (!co_await announce_settled(context, pid, found, settled)) co_return;

  if (!co_await server::store_metadata(context, pid, found)) {
    app_events_log()->debug("Skipping metadata update for PID {} - settings were removed during lookup", pid);
    co_return;
  }
  co_await server::complete_pending_auto_add(context, pid, found);
  if (co_await ops::is_playing(context.state, pid)) {
    // It was shown as playing while this lookup ran, before it had settings
    // to mark: the auto-add that waited for them.
    const auto outcome = co_await ops::try_mark_added(context.state, pid);
    co_await server::apply_auto_add(context, pid, outcome);
    app_events_log()->debug("Sending deferred AudioStarted for PID {} after metadata lookup", pid);
    notifications::notify_clients(context.notify.client_tx, ClientNotification::AudioStarted{pid});
  }
  if (settled.created) {
    app_events_log()->debug("Completed setup for new app PID {}", pid);
  } else {
    app_events_log()->debug("Completed setup for migrated/existing app PID {}", pid);
  }
}

}  // namespace kestrella_daemon::network::handlers::events

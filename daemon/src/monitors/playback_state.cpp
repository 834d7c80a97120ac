/*
 * Ages playback trackers on a timer and tells clients when an application goes idle or stops. A
 * tick first deals with the trackers that have gone quiet; at every HOUSEKEEPING_EVERY_TICKS-th
 * tick it also drops what dead processes left behind, repairs containers that no longer agree, and
 * compares the driver's clients with the daemon's playing set. These containers sit behind the one
 * apps lock, which is released between steps, so each step works from the state it finds and not
 * from what an earlier one saw.
 */
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrella_async/select.hpp"
#include "kestrella_async/time.hpp"
#include "kestrella_daemon/monitors/playback_state.hpp"
#include "kestrella_daemon/state/shared/audio_output.hpp"
#include "kestrella_daemon/state/shared/registry_ops.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::network::monitors {

namespace {

auto playback_state_log() { return kestrella_logging::logger("kestrella_daemon::network::monitors"); }

std::string pid_list(const std::vector<std::uint32_t>& pids) { return fmt::format("[{}]", fmt::join(pids, ", ")); }

}  // namespace

// Scans and erases under one hold of the apps lock, so no entry can gain a flag or a name between
// being judged and being erased.
asio::awaitable<std::size_t> cleanup_orphaned_settings(const state::shared::SharedState& state) {
  static const auto settings_log = kestrella_logging::logger("kestrella_daemon::state::shared::settings");
  std::size_t removed = 0;
  auto apps = co_await state.apps->lock();
  // Collected first and erased afterwards, because erasing inside the loop would invalidate the
  // iterator that walks settings.
  std::vector<std::uint32_t> orphans;
  for (const auto& [pid, settings] : apps->settings) {
    // Worth keeping for a process that is gone: a flag the user set on an
    // application that can be named (only those reach the state file). A
    // flag on a pid that never had a name (a client may name any pid) is not.
    const bool flagged = settings.added || settings.pinned || settings.ignored;
    const auto metadata = apps->metadata.find(pid);
    const bool named = metadata != apps->metadata.end() && metadata->second.app_name.has_value();
    // A dead pid that is pinned and named stays; one that is pinned without a name goes, and so
    // does a named one without flags. A live pid stays in each case. The lookup comes last, so
    // entries worth keeping cost no process query.
    if ((!flagged || !named) && !state.process_lookup->is_alive(pid)) orphans.push_back(pid);
  }
  for (const auto pid : orphans) {
    // Entries for this pid in activity or currently_playing are not touched here;
    // repair_invariants removes them, since the pid then has no settings.
    apps->settings.erase(pid);
    apps->metadata.erase(pid);
    // A set for a process without a name defers its "added" mark; the
    // deferral goes with the entry (else every clean-up of a flood left tens
    // of thousands of them to the invariant repair and its warning).
    apps->pending_auto_add.erase(pid);
    settings_log->debug("Cleaned up orphaned settings for dead PID {}", pid);
    ++removed;
  }
  co_return removed;
}

// Takes settings as the reference: an entry in the other four containers whose pid has no settings
// is erased. Nothing is added and settings itself is not changed, so a second run straight after
// finds nothing to do.
asio::awaitable<std::size_t> repair_invariants(const state::shared::SharedState& state) {
  static const auto shared_log = kestrella_logging::logger("kestrella_daemon::state::shared");
  auto apps = co_await state.apps->lock();
  auto orphan = [&](std::uint32_t pid) { return !apps->settings.contains(pid); };
  const std::size_t metadata = std::erase_if(apps->metadata, [&](const auto& entry) { return orphan(entry.first); });
  const std::size_t trackers = std::erase_if(apps->activity, [&](const auto& entry) { return orphan(entry.first); });
  // These two hold bare pids, so the predicate fits as it is; the two maps above need their key
  // taken out first.
  const std::size_t pending = std::erase_if(apps->pending_auto_add, orphan);
  const std::size_t playing = std::erase_if(apps->currently_playing, orphan);
  const std::size_t total = metadata + trackers + pending + playing;
  if (total != 0) {
    shared_log->warn("Repaired {} orphaned state entries ({} metadata, {} trackers, {} pending, {} playing)", total,
                     metadata, trackers, pending, playing);
  }
  co_return total;
}

// Expects to be called with a rising tick number and one call at a time, as playback_state_monitor
// does. The quiet-tracker steps run at each call, the rest only when the number is a multiple of
// HOUSEKEEPING_EVERY_TICKS.
asio::awaitable<void> playback_state_tick(const state::shared::SharedState& state,
                                          const notifications::ClientNotificationSender& client_tx,
                                          std::uint32_t tick) {
  // 1. Quiet for a second: idle, once per quiet spell.
  for (const auto pid : co_await state::shared::mark_idle_trackers(state)) {
    playback_state_log()->debug("Playback state monitor: PID {} idle (no audio for 1+ second)", pid);
    notifications::notify_clients(client_tx, notifications::client_notification::AudioIdle{pid});
  }

  // 2. Quiet for ten seconds: stopped, and the tracker goes.
  for (const auto pid : co_await state::shared::expire_silent_trackers(state)) {
    playback_state_log()->info("Playback state monitor: PID {} exceeded silence threshold, hiding from playing", pid);
    notifications::notify_clients(client_tx, notifications::client_notification::AudioStopped{pid});
    // Taken per pid, after the notification has gone out, and released at the end of each round so
    // that others can get at the state between two pids.
    auto apps = co_await state.apps->lock();
    apps->activity.erase(pid);
  }

  if (tick % HOUSEKEEPING_EVERY_TICKS != 0) co_return;

  // 3. Housekeeping.
  if (const auto dead = co_await state::shared::remove_dead_trackers(state); dead != 0) {
    playback_state_log()->debug("Playback state monitor: cleaned up {} stale trackers for dead processes", dead);
  }
  if (const auto stale = co_await state::shared::remove_stale_trackers(state, STALE_TRACKER_AGE); stale != 0) {
    playback_state_log()->debug("Playback state monitor: cleaned up {} stale trackers (no activity for 1+ hour)",
                                stale);
  }
  if (const auto orphans = co_await cleanup_orphaned_settings(state); orphans != 0) {
    playback_state_log()->debug("Playback state monitor: cleaned up {} orphaned settings for dead processes", orphans);
  }
  // Runs after the other clean-ups because they can leave such leftovers: a pid that
  // cleanup_orphaned_settings has just dropped may still be in currently_playing, and goes here in
  // the same tick.
  if (const auto repaired = co_await repair_invariants(state); repaired != 0) {
    playback_state_log()->info("Playback state monitor: repaired {} state invariant violations", repaired);
  }

  const auto report = co_await state::shared::driver_diagnostics(state);
  // Without a report there is nothing to compare with. Going on with an empty driver set would
  // make each playing pid look stale and empty currently_playing.
  if (!report) co_return;
  // Ordered sets, because set_difference needs sorted input; they also fold a pid with several
  // driver clients into one.
  std::set<std::uint32_t> driver_pids;
  for (const auto& client : report->active_clients) driver_pids.insert(client.second);
  std::set<std::uint32_t> playing;
  {
    // Copied in a short scope, so the lock is free again for the comparison and for the erase loop
    // below, which takes it itself.
    auto apps = co_await state.apps->lock();
    playing.insert(apps->currently_playing.begin(), apps->currently_playing.end());
  }
  std::vector<std::uint32_t> untracked;
  // With driver pids {10, 20} and playing pids {20, 30}, untracked becomes {10} and stale becomes
  // {30}.
  std::ranges::set_difference(driver_pids, playing, std::back_inserter(untracked));
  std::vector<std::uint32_t> stale;
  std::ranges::set_difference(playing, driver_pids, std::back_inserter(stale));
  // Only logged: the daemon does not start tracking a pid on the driver's word alone.
  if (!untracked.empty()) {
    playback_state_log()->warn("Playback state monitor: driver has {} PIDs not tracked by daemon ({})",
                               untracked.size(), pid_list(untracked));
  }
  if (!stale.empty()) {
    playback_state_log()->warn("Playback state monitor: cleaning up {} stale currently_playing entries ({})",
                               stale.size(), pid_list(stale));
    for (const auto pid : stale) {
      auto apps = co_await state.apps->lock();
      // Erasing by key does nothing if the pid has left the set since the copy was made.
      apps->currently_playing.erase(pid);
    }
  }
}

asio::awaitable<void> playback_state_monitor(state::shared::SharedState state,
                                             notifications::ClientNotificationSender client_tx,
                                             ShutdownReceiver shutdown) {
  playback_state_log()->info("Playback state monitor started");
  kestrella_async::Interval interval(co_await asio::this_coro::executor, PLAYBACK_TICK);
  std::uint32_t tick = 0;
  for (;;) {
    auto selected = co_await kestrella_async::select(interval.tick_or_cancelled(), shutdown.recv_or_cancelled());
    // Looked at before the tick, so a shutdown wins when both are set. A tick already under way is
    // finished first, as the next select comes only after it.
    if (selected.second) {
      playback_state_log()->info("Playback state monitor received shutdown signal");
      co_return;
    }
    // Counted up before use, so the first tick is 1 and housekeeping waits for a full round
    // instead of running at start, unless the period is a single tick.
    ++tick;
    co_await playback_state_tick(state, client_tx, tick);
  }
}

}  // namespace kestrella_daemon::network::monitors

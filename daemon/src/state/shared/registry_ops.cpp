/*
 * Holds the operations on the shared registry of applications, keyed by PID: their settings,
 * metadata, started streams, pending auto-adds and activity trackers. Most are coroutines that
 * take the registry lock, do one step and return copies, so callers hold nothing that points into
 * the maps. A tracker is fed by `record_audio_activity` and then moved on by the sweeps: promoted
 * to shown, marked idle, hidden after long silence, or removed. Auto-adding waits until an
 * application's name is known, and `inherit_settings` carries settings over when an application
 * comes back under a new PID.
 */
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "kestrella_daemon/state/shared/registry_ops.hpp"
#include "kestrella_daemon/state/shared/ring_buffer.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::state::shared {

namespace {

auto registry_ops_log() { return kestrella_logging::logger("kestrella_daemon::state::shared"); }

using std::chrono::duration_cast;
using std::chrono::seconds;

// Whole seconds elapsed since `since` on the state's clock.
seconds whole_seconds_since(const Clock& clock, Instant since) { return duration_cast<seconds>(clock.elapsed(since)); }

bool has_app_name(const AppMetadata* metadata) { return metadata != nullptr && metadata->app_name.has_value(); }

// Returns a pointer into the map, or null when the PID is absent. It is valid only while the
// registry lock is held and the entry is not erased.
template <class Map>
const typename Map::mapped_type* find_in(const Map& map, std::uint32_t pid) {
  auto it = map.find(pid);
  return it == map.end() ? nullptr : &it->second;
}

template <class Map>
typename Map::mapped_type* find_in(Map& map, std::uint32_t pid) {
  auto it = map.find(pid);
  return it == map.end() ? nullptr : &it->second;
}

// Gatekeeper step on a locked registry.
MarkAddedOutcome try_mark_added_locked(AppRegistry& apps, std::uint32_t pid) {
  auto* settings = find_in(apps.settings, pid);
  if (settings == nullptr) return MarkAddedOutcome::NoSettings;
  // Checked before the name, so of repeated attempts only one gets `Marked`; the later ones see
  // `AlreadyAdded`.
  if (settings->added) return MarkAddedOutcome::AlreadyAdded;
  if (has_app_name(find_in(apps.metadata, pid))) {
    settings->added = true;
    registry_ops_log()->debug("Marked PID {} as added (metadata ready)", pid);
    return MarkAddedOutcome::Marked;
  }
  // The insert succeeds only for a PID not yet waiting, which keeps repeated attempts from logging
  // the deferral again. `complete_pending_auto_add` picks the PID up later.
  if (apps.pending_auto_add.insert(pid).second) {
    registry_ops_log()->debug("Deferred auto-add for PID {} until metadata is ready", pid);
  }
  return MarkAddedOutcome::Deferred;
}

// Finds a PID in the collection that has no settings entry. Works on maps, whose entries have a
// `first`, and on plain sets of PIDs; the choice is made at compile time.
template <class Collection>
std::optional<std::uint32_t> first_orphan(const AppRegistry& apps, const Collection& collection) {
  for (const auto& entry : collection) {
    std::uint32_t pid = 0;
    if constexpr (requires { entry.first; }) {
      pid = entry.first;
    } else {
      pid = entry;
    }
    if (!apps.settings.contains(pid)) return pid;
  }
  return std::nullopt;
}

}  // namespace

AudioState tracker_audio_state(const ActivityTracker* tracker, const Clock& clock) {
  if (tracker == nullptr || !tracker->shown_as_playing) return AudioState::Inactive;
  // Elapsed time is cut to whole seconds: 999 ms counts as 0 and gives `Playing`, 1000 ms counts
  // as 1 and gives `Idle`.
  return whole_seconds_since(clock, tracker->last_audio) < seconds(1) ? AudioState::Playing : AudioState::Idle;
}

asio::awaitable<std::optional<AppSettings>> get_settings(const SharedState& state, std::uint32_t pid) {
  auto apps = co_await state.apps->lock();
  const auto* settings = find_in(apps->settings, pid);
  co_return settings ? std::optional<AppSettings>(*settings) : std::nullopt;
}

// Changes only the values that are given and returns the resulting entry. `defaults` matters only
// when the PID has no settings yet; an existing entry keeps its other values.
asio::awaitable<AppSettings> update_settings(const SharedState& state, std::uint32_t pid, AppSettings defaults,
                                             std::optional<float> gain, std::optional<bool> mute,
                                             std::optional<bool> pinned, std::optional<bool> ignored) {
  auto apps = co_await state.apps->lock();
  auto& entry = apps->settings.try_emplace(pid, defaults).first->second;
  if (gain) entry.gain = *gain;
  if (mute) entry.mute = *mute;
  if (pinned) entry.pinned = *pinned;
  if (ignored) {
    entry.ignored = *ignored;
    // Ignoring an application unpins it. This comes after the pin is applied, so a call asking for
    // both ends up ignored and not pinned.
    if (*ignored) entry.pinned = false;
  }
  co_return entry;
}

// The flag tells whether `defaults` was stored. When it is false, the returned settings are those
// that were already there, unchanged.
asio::awaitable<std::pair<AppSettings, bool>> insert_settings_if_absent(const SharedState& state, std::uint32_t pid,
                                                                        AppSettings defaults) {
  auto apps = co_await state.apps->lock();
  auto [it, inserted] = apps->settings.try_emplace(pid, defaults);
  co_return std::pair<AppSettings, bool>{it->second, inserted};
}

// Clears the PID from every collection under one lock, so no orphan is left behind by this call.
// The other collections are cleared even if there were no settings, in which case the result is
// empty.
asio::awaitable<std::optional<AppSettings>> remove_app(const SharedState& state, std::uint32_t pid) {
  auto apps = co_await state.apps->lock();
  apps->metadata.erase(pid);
  apps->activity.erase(pid);
  apps->currently_playing.erase(pid);
  apps->pending_auto_add.erase(pid);
  auto node = apps->settings.extract(pid);
  co_return node.empty() ? std::nullopt : std::optional<AppSettings>(node.mapped());
}

asio::awaitable<std::optional<AppMetadata>> get_metadata(const SharedState& state, std::uint32_t pid) {
  auto apps = co_await state.apps->lock();
  const auto* metadata = find_in(apps->metadata, pid);
  co_return metadata ? std::optional<AppMetadata>(*metadata) : std::nullopt;
}

// Settings, metadata and audio state are all read under a single lock, so the entries of one
// result belong to the same moment. An application without stored metadata is still listed.
asio::awaitable<std::vector<AppSnapshotEntry>> all_settings(const SharedState& state) {
  auto apps = co_await state.apps->lock();
  std::vector<AppSnapshotEntry> entries;
  entries.reserve(apps->settings.size());
  for (const auto& [pid, settings] : apps->settings) {
    AppSnapshotEntry entry;
    entry.pid = pid;
    entry.settings = settings;
    if (const auto* metadata = find_in(apps->metadata, pid)) entry.metadata = *metadata;
    entry.audio_state = tracker_audio_state(find_in(apps->activity, pid), *state.clock);
    entries.push_back(std::move(entry));
  }
  co_return entries;
}

asio::awaitable<void> mark_stream_started(const SharedState& state, std::uint32_t pid) {
  auto apps = co_await state.apps->lock();
  apps->currently_playing.insert(pid);
}

asio::awaitable<void> mark_stream_stopped(const SharedState& state, std::uint32_t pid) {
  auto apps = co_await state.apps->lock();
  apps->currently_playing.erase(pid);
  // Dropping the tracker also drops its progress towards being shown: a stream that starts again
  // has to pass `ACTIVITY_THRESHOLD` afresh.
  apps->activity.erase(pid);
}

// Lists the PIDs whose stream was started and not stopped, whether or not sound was heard.
// `is_playing` asks something else: whether the tracker has been promoted to shown.
asio::awaitable<std::vector<std::uint32_t>> playing_pids(const SharedState& state) {
  auto apps = co_await state.apps->lock();
  co_return std::vector<std::uint32_t>(apps->currently_playing.begin(), apps->currently_playing.end());
}

asio::awaitable<bool> is_playing(const SharedState& state, std::uint32_t pid) {
  auto apps = co_await state.apps->lock();
  const auto* tracker = find_in(apps->activity, pid);
  co_return tracker != nullptr && tracker->shown_as_playing;
}

asio::awaitable<AudioState> audio_state(const SharedState& state, std::uint32_t pid) {
  auto apps = co_await state.apps->lock();
  co_return tracker_audio_state(find_in(apps->activity, pid), *state.clock);
}

asio::awaitable<void> record_audio_activity(const SharedState& state, std::uint32_t pid) {
  auto apps = co_await state.apps->lock();
  const Instant now = state.clock->now();
  auto [it, created] = apps->activity.try_emplace(pid);
  ActivityTracker& tracker = it->second;
  // A new tracker starts at the present moment, so the gap computed next is 0 and not measured
  // from a default time.
  if (created) tracker.last_audio = now;
  // The gap has to be taken before `last_audio` is overwritten, as it decides below whether this
  // is a resume.
  const auto since_last = whole_seconds_since(*state.clock, tracker.last_audio);
  tracker.last_audio = now;
  if (tracker.idle) {
    // Sound after a short idle spell is flagged for `take_resumed`. After a gap of `RESUME_WINDOW`
    // or more the tracker merely stops being idle.
    if (since_last < RESUME_WINDOW) tracker.resume_pending = true;
    tracker.idle = false;
  }
  // Keeps the earliest start: later sound does not move it, so `promote_active_trackers` measures
  // from the first sound since the tracker was created or last hidden.
  if (!tracker.active_since) tracker.active_since = now;
}

asio::awaitable<std::vector<std::uint32_t>> promote_active_trackers(const SharedState& state) {
  auto apps = co_await state.apps->lock();
  std::vector<std::uint32_t> promoted;
  for (auto& [pid, tracker] : apps->activity) {
    // Trackers already shown are skipped, so a PID is returned once per showing and not on every
    // sweep.
    if (tracker.shown_as_playing || !tracker.active_since) continue;
    if (whole_seconds_since(*state.clock, *tracker.active_since) >= ACTIVITY_THRESHOLD) {
      tracker.shown_as_playing = true;
      promoted.push_back(pid);
    }
  }
  co_return promoted;
}

asio::awaitable<std::vector<std::uint32_t>> take_resumed(const SharedState& state) {
  auto apps = co_await state.apps->lock();
  std::vector<std::uint32_t> resumed;
  for (auto& [pid, tracker] : apps->activity) {
    if (!tracker.resume_pending) continue;
    // Cleared before the age check, so one resume is returned at most once and is discarded if the
    // sound has stopped again for too long.
    tracker.resume_pending = false;
    if (whole_seconds_since(*state.clock, tracker.last_audio) < RESUME_WINDOW) resumed.push_back(pid);
  }
  co_return resumed;
}

asio::awaitable<std::vector<std::uint32_t>> mark_idle_trackers(const SharedState& state) {
  auto apps = co_await state.apps->lock();
  std::vector<std::uint32_t> idled;
  for (auto& [pid, tracker] : apps->activity) {
    if (!tracker.shown_as_playing || tracker.idle) continue;
    if (whole_seconds_since(*state.clock, tracker.last_audio) >= IDLE_THRESHOLD) {
      // The tracker stays shown; only the flag changes. It keeps the next sweep from returning the
      // PID again until new sound clears it.
      tracker.idle = true;
      idled.push_back(pid);
    }
  }
  co_return idled;
}

asio::awaitable<std::vector<std::uint32_t>> expire_silent_trackers(const SharedState& state) {
  // While the audio server does not answer, no application's sound reaches
  // the daemon, whatever the application does: that silence is the
  // server's. An application shown as playing stays shown (idle), and its
  // silence counts again from when the server answers.
  const bool server_answers = state.audio_server == nullptr || state.audio_server->responding();
  auto apps = co_await state.apps->lock();
  std::vector<std::uint32_t> hidden;
  const Instant now = state.clock->now();
  for (auto& [pid, tracker] : apps->activity) {
    if (!tracker.shown_as_playing) continue;
    if (!server_answers) {
      // Caps the counted silence at `IDLE_THRESHOLD` while the server is silent. A last sound
      // three thresholds old is moved to one threshold ago; a more recent one is left alone,
      // because `max` never moves it back.
      tracker.last_audio = std::max(tracker.last_audio, now - IDLE_THRESHOLD);
      continue;
    }
    if (whole_seconds_since(*state.clock, tracker.last_audio) >= SILENCE_THRESHOLD) {
      tracker.shown_as_playing = false;
      // Without this the old start time would let the next promotion sweep show the application
      // again at once.
      tracker.active_since.reset();
      hidden.push_back(pid);
    }
  }
  co_return hidden;
}

asio::awaitable<std::size_t> remove_stale_trackers(const SharedState& state,
                                                   std::chrono::steady_clock::duration max_age) {
  auto apps = co_await state.apps->lock();
  // Compares the full duration, not whole seconds, and a tracker exactly `max_age` old stays.
  // Settings and metadata are not touched.
  co_return std::erase_if(apps->activity,
                          [&](const auto& entry) { return state.clock->elapsed(entry.second.last_audio) > max_age; });
}

asio::awaitable<std::size_t> remove_dead_trackers(const SharedState& state) {
  auto apps = co_await state.apps->lock();
  // PIDs are collected first and erased afterwards, since erasing inside the range-for would
  // invalidate its iterator.
  std::vector<std::uint32_t> dead;
  for (const auto& [pid, tracker] : apps->activity) {
    if (!state.process_lookup->is_alive(pid)) dead.push_back(pid);
  }
  for (auto pid : dead) apps->activity.erase(pid);
  co_return dead.size();
}

asio::awaitable<MarkAddedOutcome> try_mark_added(const SharedState& state, std::uint32_t pid) {
  auto apps = co_await state.apps->lock();
  co_return try_mark_added_locked(*apps, pid);
}

// Returns true if either path below marked the application. The metadata argument is not read: the
// name is looked up in the registry, so it has to be stored there before this call.
asio::awaitable<bool> complete_pending_auto_add(const SharedState& state, std::uint32_t pid,
                                                const AppMetadata& /*metadata*/) {
  // Three separate holds: another task may change the entry in between, so
  // every step reads it again.
  bool was_pending = false;
  {
    auto apps = co_await state.apps->lock();
    was_pending = apps->pending_auto_add.erase(pid) > 0;
  }
  bool marked = false;
  if (was_pending) {
    auto apps = co_await state.apps->lock();
    // If the name is still missing, this puts the PID back into the pending set, and a later call
    // can finish the job.
    marked = try_mark_added_locked(*apps, pid) == MarkAddedOutcome::Marked;
  }
  {
    auto apps = co_await state.apps->lock();
    auto* settings = find_in(apps->settings, pid);
    // A pinned or ignored application is added as soon as it has a name, even if no auto-add was
    // pending for it.
    if (settings != nullptr && !settings->added && (settings->pinned || settings->ignored) &&
        has_app_name(find_in(apps->metadata, pid))) {
      settings->added = true;
      registry_ops_log()->debug("Force-marked PID {} as added (pinned/ignored with metadata ready)", pid);
      marked = true;
    }
  }
  co_return marked;
}

asio::awaitable<void> cancel_pending_auto_add(const SharedState& state, std::uint32_t pid) {
  auto apps = co_await state.apps->lock();
  if (apps->pending_auto_add.erase(pid) > 0) {
    registry_ops_log()->debug("Cancelled pending auto-add for PID {} (stream stopped)", pid);
  }
}

// Clears the playback state and the output but keeps settings, metadata and device configuration.
// The locks are taken one after another, never nested.
asio::awaitable<void> reset_audio_state(const SharedState& state) {
  {
    auto apps = co_await state.apps->lock();
    apps->activity.clear();
    apps->currently_playing.clear();
    apps->pending_auto_add.clear();
  }
  // Readiness is withdrawn before the output is torn down, so the ring does not advertise a
  // consumer that is going away.
  ring_buffer::set_consumer_ready(state.ring_slot(), false);
  std::unique_ptr<AudioOutput> output;
  {
    auto audio = co_await state.audio_output->lock();
    // Only the ownership moves under the lock; the slot is empty from here on, and other tasks
    // need not wait for the output to stop.
    output = std::move(audio->output);
  }
  output.reset();  // stops and disposes it, outside the lock
  {
    auto audio = co_await state.audio_output->lock();
    audio->last_created.reset();
    audio->last_created_for.reset();
    audio->driver_diagnostics.reset();
  }
  state.last_reattach_request_ms->store(0);
  state.last_driver_message_ms->store(0);
  state.health_check_suspended_at_ms->store(0);
  state.system_sleeping->store(false);
}

// This and the three lookups after it return one PID that has an entry but no settings, or nothing
// when the collection is consistent.
asio::awaitable<std::optional<std::uint32_t>> first_orphan_metadata(const SharedState& state) {
  auto apps = co_await state.apps->lock();
  co_return first_orphan(*apps, apps->metadata);
}

asio::awaitable<std::optional<std::uint32_t>> first_orphan_playing(const SharedState& state) {
  auto apps = co_await state.apps->lock();
  co_return first_orphan(*apps, apps->currently_playing);
}

asio::awaitable<std::optional<std::uint32_t>> first_orphan_pending(const SharedState& state) {
  auto apps = co_await state.apps->lock();
  co_return first_orphan(*apps, apps->pending_auto_add);
}

asio::awaitable<std::optional<std::uint32_t>> first_orphan_activity(const SharedState& state) {
  auto apps = co_await state.apps->lock();
  co_return first_orphan(*apps, apps->activity);
}

// The reverse check: settings whose metadata is absent or has no application name.
asio::awaitable<std::optional<std::uint32_t>> first_pid_missing_metadata(const SharedState& state) {
  auto apps = co_await state.apps->lock();
  for (const auto& [pid, settings] : apps->settings) {
    if (!has_app_name(find_in(apps->metadata, pid))) co_return pid;
  }
  co_return std::nullopt;
}

// Applies the same test as `remove_dead_trackers` but leaves the trackers in place.
asio::awaitable<std::vector<std::uint32_t>> dead_tracker_pids(const SharedState& state) {
  auto apps = co_await state.apps->lock();
  std::vector<std::uint32_t> dead;
  for (const auto& [pid, tracker] : apps->activity) {
    if (!state.process_lookup->is_alive(pid)) dead.push_back(pid);
  }
  co_return dead;
}

// Works on a registry the caller has already locked. Finds another PID with the same bundle
// identifier and copies its settings if that process lives, or moves them if it is gone. Without a
// source it returns a default outcome and changes nothing.
InheritOutcome inherit_settings(AppRegistry& apps, const ProcessLookup& lookup, std::uint32_t new_pid,
                                const std::string& bundle_id) {
  // An entry whose metadata waits for its refresh (taken over from a process
  // that was gone, and not looked up again yet) is the application's all the
  // same: its bundle identifier is the one its new process was found with.
  // A settled entry is preferred; one waiting is taken when there is no
  // other, rather than leave the new process with defaults (two processes
  // of an application met one after the other by a restarted daemon: the
  // second must not miss what the first just took over).
  std::optional<std::uint32_t> source;
  std::optional<std::uint32_t> waiting;
  for (const auto& [pid, metadata] : apps.metadata) {
    if (pid == new_pid || metadata.bundle_id != bundle_id) continue;
    const auto settings = apps.settings.find(pid);
    if (settings == apps.settings.end()) continue;
    if (!settings->second.added && !settings->second.pinned && !settings->second.ignored) continue;
    if (!metadata.pending_refresh) {
      source = pid;
      break;
    }
    // Only the first waiting entry is remembered, while the search goes on for a settled one. If
    // PID 300 waits and PID 410 is settled, 410 is used whichever is met first.
    if (!waiting) waiting = pid;
  }
  if (!source) source = waiting;
  if (!source) return {};
  const std::uint32_t old_pid = *source;
  if (lookup.is_alive(old_pid)) {
    registry_ops_log()->debug("PID reuse check: old process {} still alive, copying settings to new PID {}", old_pid,
                              new_pid);
    const auto settings = apps.settings.at(old_pid);
    // Both processes now have their own settings, and later changes to one do not reach the other.
    // Metadata is not copied here.
    apps.settings.insert_or_assign(new_pid, settings);
    return {InheritOutcome::Kind::Copied, old_pid, settings};
  }
  registry_ops_log()->debug("PID reuse detected: old process {} is dead, migrating settings to new PID {}", old_pid,
                            new_pid);
  auto settings_node = apps.settings.extract(old_pid);
  const auto settings = settings_node.mapped();
  apps.settings.insert_or_assign(new_pid, settings);
  if (auto metadata_node = apps.metadata.extract(old_pid)) {
    auto metadata = std::move(metadata_node.mapped());
    // The moved metadata describes the old process, so it is marked to be looked up again for the
    // new one.
    metadata.pending_refresh = true;
    apps.metadata.insert_or_assign(new_pid, std::move(metadata));
  }
  return {InheritOutcome::Kind::Migrated, old_pid, settings};
}

}  // namespace kestrella_daemon::state::shared

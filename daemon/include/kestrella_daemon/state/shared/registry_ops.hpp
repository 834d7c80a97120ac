#pragma once
// Operations on the application registry of a SharedState. Each one takes
// the `apps` lock for its own short steps and releases it before it returns;
// none holds it across a wait for another task.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrella_core/app_settings.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::state::shared {

using kestrella_core::AppSettings;

// Activity thresholds, compared in whole seconds.
inline constexpr std::chrono::seconds ACTIVITY_THRESHOLD{1};
inline constexpr std::chrono::seconds IDLE_THRESHOLD{1};
inline constexpr std::chrono::seconds RESUME_WINDOW{10};
inline constexpr std::chrono::seconds SILENCE_THRESHOLD{10};

// --- Settings and metadata ---

asio::awaitable<std::optional<AppSettings>> get_settings(const SharedState& state, std::uint32_t pid);

// Takes the pid's entry, inserting `defaults` when there is none, then applies
// gain, mute, pinned, ignored in this order (ignored = true clears pinned).
// `added` is never changed. One lock hold; returns the resulting settings.
asio::awaitable<AppSettings> update_settings(const SharedState& state, std::uint32_t pid, AppSettings defaults,
                                             std::optional<float> gain, std::optional<bool> mute,
                                             std::optional<bool> pinned, std::optional<bool> ignored);

// Stores `defaults` for the pid only when it has no entry, in one lock hold,
// so that a concurrent update is never overwritten. Returns the entry as it
// stands afterwards and whether it was inserted.
asio::awaitable<std::pair<AppSettings, bool>> insert_settings_if_absent(const SharedState& state, std::uint32_t pid,
                                                                        AppSettings defaults);

// Removes the pid from metadata, activity, currently_playing,
// pending_auto_add and settings; the removed settings, if any.
asio::awaitable<std::optional<AppSettings>> remove_app(const SharedState& state, std::uint32_t pid);

asio::awaitable<std::optional<AppMetadata>> get_metadata(const SharedState& state, std::uint32_t pid);

// One entry per settings entry, in map order, under one lock.
asio::awaitable<std::vector<AppSnapshotEntry>> all_settings(const SharedState& state);

// --- Playback and activity ---

asio::awaitable<void> mark_stream_started(const SharedState& state, std::uint32_t pid);
// Removes the pid from currently_playing and drops its tracker.
asio::awaitable<void> mark_stream_stopped(const SharedState& state, std::uint32_t pid);
asio::awaitable<std::vector<std::uint32_t>> playing_pids(const SharedState& state);
asio::awaitable<bool> is_playing(const SharedState& state, std::uint32_t pid);
asio::awaitable<AudioState> audio_state(const SharedState& state, std::uint32_t pid);
asio::awaitable<void> record_audio_activity(const SharedState& state, std::uint32_t pid);
// Pids that just became shown as playing.
asio::awaitable<std::vector<std::uint32_t>> promote_active_trackers(const SharedState& state);
// Pids whose audio came back after an idle spell (and is under 10 s old).
asio::awaitable<std::vector<std::uint32_t>> take_resumed(const SharedState& state);
// Pids that just went idle.
asio::awaitable<std::vector<std::uint32_t>> mark_idle_trackers(const SharedState& state);
// Pids hidden after the silence threshold; none while the audio server does
// not answer (the silence is its own), counted again once it does.
asio::awaitable<std::vector<std::uint32_t>> expire_silent_trackers(const SharedState& state);
asio::awaitable<std::size_t> remove_stale_trackers(const SharedState& state,
                                                   std::chrono::steady_clock::duration max_age);
asio::awaitable<std::size_t> remove_dead_trackers(const SharedState& state);

// --- The added-flag gatekeeper ---

asio::awaitable<MarkAddedOutcome> try_mark_added(const SharedState& state, std::uint32_t pid);
// After the pid's metadata was stored; true when the pid got marked.
asio::awaitable<bool> complete_pending_auto_add(const SharedState& state, std::uint32_t pid,
                                                const AppMetadata& metadata);
asio::awaitable<void> cancel_pending_auto_add(const SharedState& state, std::uint32_t pid);

// --- Reset of the audio half ---

// Empties activity, currently_playing and pending_auto_add, clears the ring's
// consumer-ready flag, drops the audio output and its bookkeeping and zeroes
// the four markers. Settings, metadata and configuration stay.
asio::awaitable<void> reset_audio_state(const SharedState& state);

// --- Read-only queries (one lock each) ---

// First pid present in the collection but absent from settings.
asio::awaitable<std::optional<std::uint32_t>> first_orphan_metadata(const SharedState& state);
asio::awaitable<std::optional<std::uint32_t>> first_orphan_playing(const SharedState& state);
asio::awaitable<std::optional<std::uint32_t>> first_orphan_pending(const SharedState& state);
asio::awaitable<std::optional<std::uint32_t>> first_orphan_activity(const SharedState& state);
// First pid of settings without metadata or without an application name.
asio::awaitable<std::optional<std::uint32_t>> first_pid_missing_metadata(const SharedState& state);
// Pids of activity whose process is no longer alive.
asio::awaitable<std::vector<std::uint32_t>> dead_tracker_pids(const SharedState& state);

// The audio state of a tracker at `now` (not consulting its idle flag).
AudioState tracker_audio_state(const ActivityTracker* tracker, const Clock& clock);

// --- Settings handed over when a pid is reused ---

struct InheritOutcome {
  enum class Kind { None, Copied, Migrated };
  Kind kind = Kind::None;
  std::uint32_t old_pid = 0;
  kestrella_core::AppSettings settings;
};

// With the registry held by the caller: the first other pid of the same
// bundle identifier whose settings the user touched (added, pinned or
// ignored), one whose metadata is settled before one that waits for its
// refresh, gives its settings to `new_pid`; copied when that process still
// runs, moved (with its metadata, marked for refresh) when it is gone.
InheritOutcome inherit_settings(AppRegistry& apps, const ProcessLookup& lookup, std::uint32_t new_pid,
                                const std::string& bundle_id);

}  // namespace kestrella_daemon::state::shared

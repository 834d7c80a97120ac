/*
 * Gathers the daemon's view of itself for a diagnostics dump: uptime, apps, devices, audio output
 * and ring buffer. The collector takes a copy of the app settings first, then reads the shared
 * records under short locks, one at a time, and joins the copies into one row per PID. No lock
 * taken here is held while another is awaited, so the figures come from slightly different moments
 * and may disagree by a little. The issue analysis later reads the result, including the state
 * names as text.
 */
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "kestrella_daemon/app.hpp"
#include "kestrella_daemon/diagnostics.hpp"
#include "kestrella_daemon/diagnostics/daemon.hpp"
#include "kestrella_daemon/network/lag.hpp"
#include "kestrella_daemon/state/shared/registry_ops.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::diagnostics::daemon {

namespace {

auto daemon_log() { return kestrella_logging::logger("kestrella_daemon::diagnostics::daemon"); }

using state::shared::AppSnapshotEntry;
using state::shared::AudioState;

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// The issue analysis compares these texts with "Playing" and "Idle", so a changed spelling here
// must be changed there too. A value outside the enum also ends as "Inactive".
const char* state_name(AudioState state) {
  switch (state) {
    case AudioState::Playing:
      return "Playing";
    case AudioState::Idle:
      return "Idle";
    case AudioState::Inactive:
      break;
  }
  return "Inactive";
}

}  // namespace

// An empty slot gives nullopt, so a section that is present means a ring is attached.
std::optional<RingBufferDiagnostics> ring_buffer_diagnostics(const std::optional<state::shared::RingBuffer>& ring) {
  if (!ring) return std::nullopt;
  RingBufferDiagnostics out;
  out.attached = true;
  out.session_id = ring->get_session_id();
  // The upper 32 bits of the session id hold the creator's PID: an id of 0x000004D200000001 gives
  // 0x4D2, which is 1234. The session is valid when that is this process.
  out.creator_pid = static_cast<std::uint32_t>(out.session_id >> 32);
  out.expected_daemon_pid = own_pid();
  out.session_valid = out.creator_pid == out.expected_daemon_pid;
  out.consumer_ready = ring->is_consumer_ready();
  const auto stats = ring->stats();
  out.write_pos = stats.write_pos;
  out.read_pos = stats.read_pos;
  // The positions wrap at kCapacity. With write_pos 10 and read_pos kCapacity - 6 the second
  // branch gives 16 waiting samples; equal positions give 0.
  out.available_samples = stats.write_pos >= stats.read_pos
                              ? stats.write_pos - stats.read_pos
                              : stats.write_pos + audio_ring::buffer::kCapacity - stats.read_pos;
  out.total_written = stats.total_written;
  out.total_read = stats.total_read;
  out.overruns = stats.overruns;
  out.underruns = stats.underruns;
  return out;
}

asio::awaitable<DaemonDiagnostics> collect_daemon_diagnostics(state::shared::SharedState state) {
  DaemonDiagnostics out;
  out.running = true;
  out.uptime_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(state.clock->elapsed(state.started_at)).count());

  const std::vector<AppSnapshotEntry> entries = co_await state::shared::all_settings(state);
  // Copied out so that the loop below can search it without holding the apps lock.
  std::vector<std::uint32_t> playing;
  {
    auto apps = co_await state.apps->lock();
    playing.assign(apps->currently_playing.begin(), apps->currently_playing.end());
  }
  {
    auto apps = co_await state.apps->lock();
    out.actively_playing = static_cast<std::uint64_t>(std::count_if(
        apps->activity.begin(), apps->activity.end(), [](const auto& entry) { return entry.second.shown_as_playing; }));
  }
  {
    auto apps = co_await state.apps->lock();
    out.activity_tracker_count = apps->activity.size();
  }
  {
    auto apps = co_await state.apps->lock();
    out.pending_auto_add_count = apps->pending_auto_add.size();
  }
  out.app_count = entries.size();
  out.streams_registered = playing.size();

  for (const auto& entry : entries) {
    // The signal-0 probe: a process of another user counts as not alive.
    const bool alive = state.process_lookup->is_alive(entry.pid);
    // A dead process with a stream is only logged here; its row still goes into the snapshot with
    // process_alive false, from which the analysis makes a STALE_PID issue.
    if (!alive && std::find(playing.begin(), playing.end(), entry.pid) != playing.end()) {
      daemon_log()->debug("Found stale PID {} (has stream but process dead)", entry.pid);
    }
    kestrella_core::diagnostics::AppSettingsDiagnostics app;
    app.pid = entry.pid;
    app.gain = entry.settings.gain;
    app.mute = entry.settings.mute;
    app.added = entry.settings.added;
    if (entry.metadata) {
      app.app_name = entry.metadata->app_name;
      app.bundle_id = entry.metadata->bundle_id;
    }
    app.audio_state = state_name(entry.audio_state);
    app.process_alive = alive;
    out.settings_snapshot[entry.pid] = std::move(app);
  }

  out.invariant_violations = co_await state.check_invariants();

  out.pid = own_pid();
  out.version = VERSION;
  {
    auto audio = co_await state.audio_output->lock();
    // True once a report is stored; collect_diagnostics replaces this value with whether a plug-in
    // connection listens now.
    out.driver_connected = audio->driver_diagnostics.has_value();
  }
  {
    auto config = co_await state.device_config->lock();
    out.output_device = config->output_device;
  }
  {
    auto config = co_await state.device_config->lock();
    out.previous_output_device = config->previous_output_device;
  }
  {
    auto config = co_await state.device_config->lock();
    out.auto_manage_output_device = config->auto_manage_output_device;
  }
  {
    auto audio = co_await state.audio_output->lock();
    out.audio_output_active = audio->output != nullptr;
  }
  // Tries the lock instead of waiting for it: a failed try means another task holds it. The result
  // is a temporary, so nothing is kept past this statement.
  out.recreation_in_progress = !state.creation_lock->try_lock().has_value();
  {
    const auto slot = state.ring_slot();
    if (slot) out.ring_buffer = ring_buffer_diagnostics(slot->ring);
  }
  out.broadcast_lag_events = network::lag::total_lag_events();
  co_return out;
}

}  // namespace kestrella_daemon::diagnostics::daemon

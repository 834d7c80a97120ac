/*
 * Watches the daemon's audio path while it runs and tries to repair it. audio_health_monitor waits
 * out a start delay, then awaits tick() at each interval until shutdown; tick() picks the checks
 * that are due by its tick count and runs them one after another, so two checks never work on the
 * monitor's counters and flags at once. A check compares shared state with what a working path
 * would show, then logs, asks the driver to reattach its ring, or has the AudioOutput recreated.
 * Locks are held in short scopes and released before device queries and recreation.
 */
#include <unistd.h>

#include "coreaudio_utils/devices/control.hpp"
#include "coreaudio_utils/devices/status.hpp"
#include "kestrella_async/runtime.hpp"
#include "kestrella_async/select.hpp"
#include "kestrella_async/time.hpp"
#include "kestrella_core/virtual_device.hpp"
#include "kestrella_daemon/monitors/audio_health.hpp"
#include "kestrella_daemon/state/shared/audio_output.hpp"
#include "kestrella_daemon/state/shared/registry_ops.hpp"
#include "kestrella_daemon/state/shared/ring_buffer.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::network::monitors {

namespace {

auto audio_health_log() { return kestrella_logging::logger("kestrella_daemon::network::monitors"); }

using kestrella_core::VIRTUAL_DEVICE_UID;
constexpr auto START_DELAY = std::chrono::seconds(3);
// The checks count in ticks, so this sets their pace too: 10 ticks are 5 s and 120 ticks are one
// minute. Changing it shifts every modulus in tick(), and the log texts that multiply by 500.
constexpr auto TICK = std::chrono::milliseconds(500);
constexpr auto CREATION_GRACE = std::chrono::seconds(2);
constexpr std::uint64_t SUSPENSION_MS = 5000;
constexpr std::uint64_t DRIVER_SILENCE_MS = 60000;
// Compared with the monotonic microsecond clock, unlike the two _MS limits above, which go with
// unix_time_ms(). The value is 5 s.
constexpr std::uint64_t CALLBACK_STALL_US = 5'000'000;
// An activity report this recent shows the plug-in running IO.
constexpr auto IO_EVIDENCE_AGE = std::chrono::seconds(2);
constexpr std::uint32_t IO_WITHOUT_OUTPUT_RETRY_TICKS = 10;

using kestrella_driver_protocol::DriverNotification;
using notifications::ClientNotification;
using state::shared::ring_buffer::unix_time_ms;

// A time stamp ahead of now gives 0. Plain unsigned subtraction would wrap: now 100 and then 105
// would become a huge age that exceeds every limit.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Folds "no slot" and "slot without a ring" into one null result, so callers need a single test.
// The returned pointer keeps the slot alive while it is read.
std::shared_ptr<state::shared::RingSlot> held_ring(const state::shared::SharedState& state) {
  auto slot = state.ring_slot();
  return slot && slot->ring ? slot : nullptr;
}

}  // namespace

// Sends our process id, the value check_ring_session expects in the ring's session id. The send
// result is dropped, and the callers consult should_request_reattach first to limit the requests.
void AudioHealthMonitor::request_reattach() {
  (void)notifications::notify_driver(
      driver_tx_,
      DriverNotification{DriverNotification::RequestReattachRingBuffer{static_cast<std::uint32_t>(::getpid())}});
}

// Only logs. The flag turns a long silence into one warning and one later notice of recovery
// instead of a line at each check.
asio::awaitable<void> AudioHealthMonitor::check_driver_communication() {
  const std::uint64_t last = state_.last_driver_message_ms->load();
  // Zero stands for no message so far; without this test the age would be the whole Unix time and
  // the warning would come at once.
  if (last == 0) co_return;
  const std::uint64_t elapsed = since(unix_time_ms(), last);
  if (elapsed >= DRIVER_SILENCE_MS && !driver_silence_warned_) {
    audio_health_log()->warn(
        "Audio health monitor: No driver communication for {} seconds - driver may be disconnected", elapsed / 1000);
    driver_silence_warned_ = true;
  } else if (elapsed < DRIVER_SILENCE_MS && driver_silence_warned_) {
    audio_health_log()->info("Audio health monitor: Driver communication restored (last message {} seconds ago)",
                             elapsed / 1000);
    driver_silence_warned_ = false;
  }
}

// A stall leads to one recreation. If that fails the flag stays set, and no further attempt is
// made here until a callback less than 5 s old has cleared it.
asio::awaitable<void> AudioHealthMonitor::check_callback_stall() {
  std::uint64_t last = 0;
  {
    auto output = co_await state_.audio_output->lock();
    if (!output->output) co_return;
    last = output->output->context()->last_callback_micros.load();
  }
  // Zero means that no callback time is recorded, so there is nothing to measure a stall from.
  if (last == 0) co_return;
  const std::uint64_t elapsed = since(audio_output::monotonic_micros(), last);
  if (elapsed >= CALLBACK_STALL_US && !callback_stall_warned_) {
    audio_health_log()->warn(
        "Audio health monitor: AudioQueue callback not called for {} seconds - audio pipeline may be stalled",
        elapsed / 1'000'000);
    callback_stall_warned_ = true;
    auto created = co_await state::shared::create_audio_output(state_, "callback_stalled", driver_tx_, true, true);
    if (created) {
      audio_health_log()->info("Audio health monitor: AudioOutput recreated after callback stall");
      // Cleared so that a later stall of the new output is handled as well.
      callback_stall_warned_ = false;
    } else {
      audio_health_log()->warn("Audio health monitor: Failed to recreate AudioOutput for stalled callback: {}",
                               created.error().message());
    }
  } else if (elapsed < CALLBACK_STALL_US && callback_stall_warned_) {
    audio_health_log()->info("Audio health monitor: AudioQueue callbacks restored (last callback {} seconds ago)",
                             elapsed / 1'000'000);
    callback_stall_warned_ = false;
  }
}

asio::awaitable<void> AudioHealthMonitor::check_ring_session() {
  {
    auto output = co_await state_.audio_output->lock();
    if (!output->output) co_return;
  }
  const auto ring = held_ring(state_);
  // The upper 32 bits of the session id are expected to hold our process id: for process 500 the
  // id shifted right by 32 must be 500. A ring attached for an earlier daemon process shows
  // another number, and a missing ring counts as a mismatch too.
  const bool mismatch = !ring || (ring->ring->get_session_id() >> 32) != static_cast<std::uint64_t>(::getpid());
  // The limiter is consulted only on a mismatch. Its time stamp is shared with the other checks
  // that ask for a reattach.
  if (mismatch && state::shared::ring_buffer::should_request_reattach(*state_.last_reattach_request_ms)) {
    audio_health_log()->warn(
        "Audio health monitor: Ring buffer not properly attached (session mismatch), requesting reattach");
    request_reattach();
  }
}

// Escalates in two steps while applications play but the ring's write total stands still. The
// first reading is only a baseline; the fourth unchanged one (2 s) requests a reattach, and the
// sixth (3 s) resets the ring and recreates the output. If the limiter holds the request back,
// counting goes on: a request made at the eighth tick is followed by full recovery at the ninth,
// should the total still not move.
asio::awaitable<void> AudioHealthMonitor::check_ring_stagnation() {
  bool has_output = false;
  {
    auto output = co_await state_.audio_output->lock();
    has_output = output->output != nullptr;
  }
  bool anyone_playing = false;
  if (has_output) {
    auto apps = co_await state_.apps->lock();
    anyone_playing = !apps->currently_playing.empty();
  }
  // Without an output or a playing application a still total is normal. The old total is dropped
  // as well, so that the idle time does not count as stagnation once playback starts.
  if (!has_output || !anyone_playing) {
    stagnant_ticks_ = 0;
    reattach_requested_ = false;
    last_total_written_.reset();
    co_return;
  }
  const auto ring = held_ring(state_);
  if (!ring) co_return;
  const std::uint64_t current = ring->ring->stats().total_written;
  if (last_total_written_ && *last_total_written_ == current) {
    ++stagnant_ticks_;
    if (stagnant_ticks_ >= 4 && !reattach_requested_) {
      if (state::shared::ring_buffer::should_request_reattach(*state_.last_reattach_request_ms)) {
        const auto playing = co_await state::shared::playing_pids(state_);
        audio_health_log()->warn(
            "Audio health monitor: Ring buffer writes stagnant for {}ms while {} apps have active streams, requesting "
            "reattach",
            stagnant_ticks_ * 500, playing.size());
        request_reattach();
        reattach_requested_ = true;
      }
    } else if (reattach_requested_ && stagnant_ticks_ >= 6) {
      audio_health_log()->warn(
          "Audio health monitor: Ring buffer writes still stagnant after reattach ({}ms), triggering full recovery",
          stagnant_ticks_ * 500);
      // The ring is reset before the output is built, and the applications are woken only after
      // the build has succeeded.
      if (auto slot = held_ring(state_)) slot->ring->reset();
      auto created = co_await state::shared::recreate_audio_output(state_, "stagnant_data_flow", driver_tx_);
      if (created) {
        audio_health_log()->info("Audio health monitor: AudioOutput recreated for data flow recovery");
        (void)notifications::notify_driver(driver_tx_, DriverNotification{DriverNotification::RequestWakeApps{}});
      } else {
        audio_health_log()->warn("Audio health monitor: Failed to recreate AudioOutput for data flow recovery: {}",
                                 created.error().message());
      }
      // Cleared after a failure too, so that the next attempt goes through the milder reattach
      // step again.
      stagnant_ticks_ = 0;
      reattach_requested_ = false;
    }
  } else {
    if (stagnant_ticks_ != 0 && reattach_requested_) {
      audio_health_log()->info("Audio health monitor: Data flow restored after reattach (total_written={})", current);
    }
    stagnant_ticks_ = 0;
    reattach_requested_ = false;
  }
  last_total_written_ = current;
}

// Returns true once a recreation was attempted, whether it succeeded or not; tick() then ends the
// round, so the later checks do not judge an output that was just replaced.
asio::awaitable<bool> AudioHealthMonitor::check_stale_device() {
  // The output's lock is not held while the audio server is asked: a server
  // that hangs would keep everyone who reads the output's record waiting.
  AudioObjectID device_id = 0;
  std::string device_uid;
  {
    auto output = co_await state_.audio_output->lock();
    if (!output->output) co_return false;
    device_id = output->output->device_id();
    device_uid = output->output->device_uid();
  }
  // The lambda captures copies because it runs outside the lock and must not touch the output,
  // which may be replaced meanwhile.
  auto valid = [device_id, device_uid] { return audio_output::AudioOutput::is_device_valid(device_id, device_uid); };
  // A query that could not be completed counts as valid: only a definite "not valid" may lead to a
  // recreation.
  if (auto checked = co_await kestrella_async::spawn_blocking(valid); !checked || *checked) co_return false;
  {
    // Replaced meanwhile: the new output is checked at the next tick.
    auto output = co_await state_.audio_output->lock();
    if (!output->output || output->output->device_id() != device_id || output->output->device_uid() != device_uid) {
      co_return false;
    }
  }
  audio_health_log()->info(
      "Audio health monitor: AudioOutput device ID is stale (device ID changed), triggering recreation");
  auto created = co_await state::shared::create_audio_output(state_, "stale_device_id", driver_tx_, true, true);
  if (created) {
    audio_health_log()->info("Audio health monitor: AudioOutput recreated successfully after stale device detection");
    if (state::shared::ring_buffer::should_request_reattach(*state_.last_reattach_request_ms)) request_reattach();
  } else {
    audio_health_log()->warn("Audio health monitor: Failed to recreate AudioOutput for stale device: {}",
                             created.error().message());
  }
  co_return true;
}

// Only logs, once for each mismatch, and only while the configuration is enabled with an output
// device. Telling the clients is left to follow_system_default.
asio::awaitable<void> AudioHealthMonitor::check_default_device() {
  {
    auto config = co_await state_.device_config->lock();
    if (!config->enabled || !config->output_device) co_return;
  }
  auto read_default = [] { return coreaudio_utils::devices::control::get_default_output_device_uid(); };
  auto current = co_await kestrella_async::spawn_blocking(read_default);
  // Two layers can be empty: the blocking call may have failed, or there may be no default UID.
  // Neither proves a mismatch, so the warning flag stays as it is.
  if (!current || !*current) co_return;
  const std::string system_default = **current;
  if (system_default != VIRTUAL_DEVICE_UID && !default_mismatch_warned_) {
    audio_health_log()->warn("Audio health monitor: Device state mismatch - Kestrella enabled but system default is {}",
                             system_default);
    default_mismatch_warned_ = true;
  } else if (system_default == VIRTUAL_DEVICE_UID && default_mismatch_warned_) {
    audio_health_log()->info("Audio health monitor: Device state restored - Kestrella is system default");
    default_mismatch_warned_ = false;
  }
}

// The interface shows whether Kestrella is the system output from the
// default-device pushes. A change whose event never reached the device
// manager (a listener lost with a restarted audio server, say) would leave
// it saying Kestrella is on while the sound bypasses it; so the default is
// read every second and a change of whether it is Kestrella is pushed, whoever
// made it. Nothing is switched here: one press in the interface restores it.
asio::awaitable<void> AudioHealthMonitor::follow_system_default() {
  auto read_default = [] { return coreaudio_utils::devices::control::get_default_output_device_uid(); };
  auto current = co_await kestrella_async::spawn_blocking(read_default);
  if (!current || !*current) co_return;
  const std::string uid = **current;
  const bool is_kestrella = uid == VIRTUAL_DEVICE_UID;
  // The first successful reading only sets the baseline. Afterwards only a crossing counts: a move
  // from one ordinary device to another leaves is_kestrella false and is not a change.
  const bool changed = last_default_is_kestrella_ && *last_default_is_kestrella_ != is_kestrella;
  last_default_is_kestrella_ = is_kestrella;
  // The device manager usually told them already, from the change's event.
  if (changed && state_.audio_server->announce_default(uid)) {
    audio_health_log()->info("Audio health monitor: System default is now {}, telling the clients", uid);
    // tick() calls this method only when client_tx_ is set, which makes the dereference valid.
    notifications::notify_clients(*client_tx_, ClientNotification::SystemDefaultDeviceChanged{uid, is_kestrella});
  }
}

// Sends the current format unasked, every 60 ticks (30 s) from tick(), so a driver that missed an
// earlier message receives it with the next sync. Nothing is sent without an output.
asio::awaitable<void> AudioHealthMonitor::periodic_format_sync() {
  {
    auto output = co_await state_.audio_output->lock();
    if (!output->output) co_return;
  }
  const auto format = co_await state::shared::current_output_format(state_);
  (void)notifications::notify_driver(driver_tx_, DriverNotification{DriverNotification::AudioFormatSync{format}});
  audio_health_log()->debug("Audio health monitor: Periodic format sync - {} Hz / {} ch", format.sample_rate,
                            format.channels);
}

asio::awaitable<void> AudioHealthMonitor::check_bluetooth_phantom() {
  std::string uid;
  {
    auto config = co_await state_.device_config->lock();
    if (!config->enabled || !config->output_device) co_return;
    // Copied so that the configuration lock is released before the blocking device query.
    uid = *config->output_device;
  }
  auto phantom = [uid] { return coreaudio_utils::devices::status::is_bluetooth_phantom_available(uid); };
  auto is_phantom = co_await kestrella_async::spawn_blocking(phantom);
  // A failed query counts as "no phantom", so the output is not rebuilt on a guess.
  if (!is_phantom || !*is_phantom) co_return;
  audio_health_log()->warn("Audio health monitor: Bluetooth phantom availability detected for {}", uid);
  auto created = co_await state::shared::create_audio_output(state_, "bluetooth_phantom", driver_tx_, true, true);
  if (created) {
    audio_health_log()->info("Audio health monitor: AudioOutput recreated for Bluetooth phantom recovery");
    if (state::shared::ring_buffer::should_request_reattach(*state_.last_reattach_request_ms)) request_reattach();
  } else {
    audio_health_log()->warn("Audio health monitor: Bluetooth phantom recovery failed: {}", created.error().message());
  }
}

// Recreates the output when it reports silence although applications have active streams, with a
// limited number of attempts. recreation_attempts_ carries the state between rounds: 0 after a
// recovery, up to the maximum while trying, and one above it once giving up has been logged.
asio::awaitable<void> AudioHealthMonitor::check_silence() {
  bool silent = false;
  bool flowing = false;
  {
    auto output = co_await state_.audio_output->lock();
    if (output->output) {
      silent = output->output->silence_detected()->load();
      flowing = output->output->context()->first_audio_logged.load();
    }
  }
  std::size_t playing = 0;
  {
    auto apps = co_await state_.apps->lock();
    playing = apps->currently_playing.size();
  }
  if (!silent) {
    // A cleared silence flag is not enough, since this method clears it itself after a recreation.
    // The counter returns to 0 only when audio has really flowed; otherwise the limit would never
    // be reached.
    if (flowing && recreation_attempts_ != 0) {
      audio_health_log()->info("Audio health monitor: Audio recovered, resetting recreation counter");
      recreation_attempts_ = 0;
    }
    co_return;
  }
  // Silence is expected when nothing plays, so it must not use up attempts.
  if (playing == 0) {
    audio_health_log()->debug("Audio health monitor: Silence detected but no apps have active streams, skipping");
    co_return;
  }
  if (recreation_attempts_ < MAX_RECREATION_ATTEMPTS) {
    // Counted before the attempt, so that failed creations also move towards the limit.
    ++recreation_attempts_;
    audio_health_log()->info(
        "Audio health monitor: Sustained silence detected with {} apps with active streams, triggering AudioOutput "
        "recreation (attempt {}/{})",
        playing, recreation_attempts_, MAX_RECREATION_ATTEMPTS);
    auto created = co_await state::shared::create_audio_output(state_, "silence_detected", driver_tx_, true, true);
    if (!created) {
      audio_health_log()->warn("Audio health monitor: Failed to recreate AudioOutput: {}", created.error().message());
      co_return;
    }
    audio_health_log()->info("Audio health monitor: AudioOutput recreated successfully");
    {
      auto output = co_await state_.audio_output->lock();
      // Cleared so that the next round judges the recreated output afresh and not by the silence
      // that led here.
      if (output->output) output->output->silence_detected()->store(false);
    }
    (void)notifications::notify_driver(driver_tx_, DriverNotification{DriverNotification::RequestWakeApps{}});
    // Gives the woken applications time to deliver audio. No lock is held, but the checks that
    // follow wait as well, since tick() awaits each in turn. The output is looked up again
    // afterwards because it may have changed during the pause.
    co_await kestrella_async::sleep(std::chrono::seconds(1));
    bool now_flowing = false;
    {
      auto output = co_await state_.audio_output->lock();
      now_flowing = output->output && output->output->context()->first_audio_logged.load();
    }
    if (now_flowing) {
      audio_health_log()->info("Audio health monitor: Real audio is now flowing!");
      recreation_attempts_ = 0;
    }
  } else if (recreation_attempts_ == MAX_RECREATION_ATTEMPTS) {
    audio_health_log()->warn("Audio health monitor: Reached max recreation attempts ({}), stopping retries",
                             MAX_RECREATION_ATTEMPTS);
    // One above the maximum matches neither branch, so the warning appears once and retries stay
    // off until audio flows again.
    recreation_attempts_ = MAX_RECREATION_ATTEMPTS + 1;
  }
}

// Applications play into the plug-in while the daemon has no output (a wake
// or a restart that found no stream, an output released and never made
// again): the sound is gone although everything looks alive. Made right
// within one round, retried every 5 s while creation fails.
asio::awaitable<void> AudioHealthMonitor::check_io_without_output() {
  bool has_output = false;
  {
    auto output = co_await state_.audio_output->lock();
    has_output = output->output != nullptr;
  }
  // During system sleep a missing output is expected. Clearing the flag lets a later gap be
  // reported and handled without the retry delay.
  if (has_output || state_.system_sleeping->load()) {
    io_without_output_warned_ = false;
    co_return;
  }
  std::string uid;
  {
    auto config = co_await state_.device_config->lock();
    if (!config->enabled || !config->output_device) co_return;
    uid = *config->output_device;
  }
  std::size_t streams = 0;
  bool heard = false;
  {
    auto apps = co_await state_.apps->lock();
    streams = apps->currently_playing.size();
    for (const auto& [pid, tracker] : apps->activity) {
      // Recent activity is a second sign beside the stream list: one application heard within the
      // last 2 s is enough, even if currently_playing is empty.
      heard = heard || state_.clock->elapsed(tracker.last_audio) < IO_EVIDENCE_AGE;
    }
  }
  if (streams == 0 && !heard) {
    io_without_output_warned_ = false;
    co_return;
  }
  // Holds back retries after a failure: an attempt at tick 40 allows the next at tick 50. It
  // stands before the device query so that waiting rounds do not bother the audio server.
  if (io_without_output_warned_ && tick_ - io_without_output_attempt_tick_ < IO_WITHOUT_OUTPUT_RETRY_TICKS) co_return;
  // A device that is away (unplugged, headphones within their grace period)
  // is the device manager's to wait for or replace.
  auto alive = [uid] { return coreaudio_utils::devices::status::is_device_alive(uid); };
  // Leaving here does not touch the flag or the attempt tick, so time spent waiting for an absent
  // device is not counted as a failed attempt.
  if (auto is_alive = co_await kestrella_async::spawn_blocking(alive); !is_alive || !*is_alive) co_return;
  if (!io_without_output_warned_) {
    audio_health_log()->warn(
        "Audio health monitor: Driver I/O is running ({} apps with active streams) but no AudioOutput "
        "exists, creating one",
        streams);
  }
  io_without_output_warned_ = true;
  // Recorded before the creation, so the delay runs from the start of an attempt.
  io_without_output_attempt_tick_ = tick_;
  auto created = co_await state::shared::create_audio_output(state_, "io_without_output", driver_tx_, false, true);
  if (!created) {
    audio_health_log()->warn("Audio health monitor: Failed to create AudioOutput for running driver I/O: {}",
                             created.error().message());
    co_return;
  }
  audio_health_log()->info("Audio health monitor: AudioOutput created for running driver I/O");
  io_without_output_warned_ = false;
  if (state::shared::ring_buffer::should_request_reattach(*state_.last_reattach_request_ms)) request_reattach();
  (void)notifications::notify_driver(driver_tx_, DriverNotification{DriverNotification::RequestWakeApps{}});
}

// Runs one round. The early returns skip the checks below them, and a check tied to a modulus is
// then not made up later: if tick 120 falls into a grace period, the next driver check comes at
// tick 240.
asio::awaitable<void> AudioHealthMonitor::tick() {
  ++tick_;
  // Placed before the early returns so that clients keep learning about the default device during
  // a grace period or a suspension.
  if (client_tx_ && tick_ % 2 == 0) co_await follow_system_default();
  {
    auto output = co_await state_.audio_output->lock();
    // A new output needs time before its callbacks, ring and audio say anything; judging it sooner
    // could cause one recreation after another.
    if (output->last_created && state_.clock->elapsed(*output->last_created) < CREATION_GRACE) co_return;
  }
  // Zero means not suspended. A suspension lapses by itself after 5 s, so nobody has to clear the
  // stamp.
  if (const std::uint64_t suspended = state_.health_check_suspended_at_ms->load();
      suspended != 0 && since(unix_time_ms(), suspended) < SUSPENSION_MS) {
    co_return;
  }
  if (tick_ % 120 == 0) co_await check_driver_communication();
  if (tick_ % 10 == 0) co_await check_callback_stall();
  if (tick_ % 10 == 0) co_await check_ring_session();
  co_await check_ring_stagnation();
  co_await check_io_without_output();
  // Runs after the checks that may replace the output themselves, and reads the device id afresh,
  // so it judges the output that is in place now.
  if (co_await check_stale_device()) co_return;
  if (tick_ % 120 == 0) co_await check_default_device();
  if (tick_ % 60 == 0) co_await periodic_format_sync();
  if (tick_ % 20 == 0) co_await check_bluetooth_phantom();
  co_await check_silence();
  co_await check_consumer_ready();
}

// consumer_ready lives in memory the plug-in's side can write too; while an
// output of ours runs, a cleared flag would keep the audio silent for good.
// Two rounds in a row rule out the moment an output is being replaced.
asio::awaitable<void> AudioHealthMonitor::check_consumer_ready() {
  const auto slot = state_.ring_slot();
  // Any of these breaks the row: the two rounds must follow each other directly. The output lock
  // is taken only in the rarer case of a cleared flag.
  if (!slot || !slot->ring || state_.system_sleeping->load() || slot->ring->is_consumer_ready()) {
    ready_cleared_rounds_ = 0;
    co_return;
  }
  bool running = false;
  {
    auto record = co_await state_.audio_output->lock();
    running = record->output != nullptr;
  }
  if (!running) {
    ready_cleared_rounds_ = 0;
    co_return;
  }
  // The first round only counts; the second, normally one tick or 500 ms later, sets the flag
  // again. The counter then restarts, so another clearing needs two rounds as well.
  if (++ready_cleared_rounds_ < 2) co_return;
  ready_cleared_rounds_ = 0;
  audio_health_log()->warn("consumer_ready was cleared while the output runs; setting it again");
  state::shared::ring_buffer::set_consumer_ready(slot, true);
}

// The parameters are taken by value because the coroutine outlives the call that starts it and
// must own what it uses.
asio::awaitable<void> audio_health_monitor(state::shared::SharedState state,
                                           notifications::DriverNotificationSender driver_tx,
                                           notifications::ClientNotificationSender client_tx,
                                           ShutdownReceiver shutdown) {
  audio_health_log()->info("Silence monitor started");
  // The delay races with the shutdown signal, so a stop during the first 3 s takes effect at once.
  auto started = co_await kestrella_async::select(kestrella_async::sleep(START_DELAY), shutdown.recv());
  if (started.second) {
    audio_health_log()->info("Audio health monitor received shutdown signal during startup");
    co_return;
  }
  // Created once, outside the loop: the counters, baselines and warning flags must survive from
  // one tick to the next.
  AudioHealthMonitor monitor(std::move(state), std::move(driver_tx), std::move(client_tx));
  kestrella_async::Interval interval(co_await asio::this_coro::executor, TICK);
  for (;;) {
    auto selected = co_await kestrella_async::select(interval.tick_or_cancelled(), shutdown.recv_or_cancelled());
    if (selected.second) {
      audio_health_log()->info("Audio health monitor received shutdown signal");
      co_return;
    }
    // Awaited to its end before shutdown is looked at again, so a slow recreation or the pause in
    // check_silence delays the stop, but no round is cut off halfway.
    co_await monitor.tick();
  }
}

}  // namespace kestrella_daemon::network::monitors

// The audio-output record of the shared state and the one routine that
// creates the output for the configured device.

#include "kestrella_daemon/state/shared/audio_output.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "coreaudio_utils/devices/status.hpp"
#include "kestrella_async/runtime.hpp"
#include "kestrella_async/time.hpp"
#include "kestrella_daemon/network/device_handlers.hpp"
#include "kestrella_daemon/state/shared/ring_buffer.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::state::shared {

namespace {

auto audio_output_log() { return kestrella_logging::logger("kestrella_daemon::state::shared::audio_output"); }

std::string debug_optional(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

// The negated comparison also catches NaN, and the upper bound keeps infinity and huge values out
// of a cast that would be undefined for them. Fractions are cut off, so 44100.9 becomes 44100.
std::uint32_t clamp_rate(double rate) {
  if (!(rate > 0.0)) return 0;
  if (rate >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rate);
}

}  // namespace

namespace {

// Parameters are taken by value because this coroutine is spawned and outlives the call that
// scheduled it.
asio::awaitable<void> deferred_recreation(SharedState state, std::string reason,
                                          std::optional<network::notifications::DriverNotificationSender> driver_tx,
                                          bool reset_ring, std::chrono::steady_clock::duration wait) {
  co_await kestrella_async::sleep(wait);
  {
    // Cleared before the sleep check and before the creation. Left set on the early return, it
    // would block later deferrals; cleared this soon, a request held back while the creation below
    // runs can schedule its own follow-up.
    auto record = co_await state.audio_output->lock();
    record->recreation_deferred = false;
  }
  // Asleep, the output stays off; the wake brings it back.
  if (state.system_sleeping->load()) co_return;
  audio_output_log()->info("Running debounced AudioOutput recreation ({})", reason);
  // Passes debounce as false, so the follow-up cannot be held back again. The target device is
  // read afresh inside, so a switch made during the wait is honoured.
  auto created = co_await create_audio_output(state, reason, std::move(driver_tx), false, reset_ring);
  if (!created) audio_output_log()->warn("Debounced AudioOutput recreation failed: {}", created.error().message());
}

}  // namespace

// Expects a real output: the flag is raised whatever is passed, and check_invariants reports a
// raised flag without an output. last_created stays as it is, so the debounce window does not
// count this replacement.
asio::awaitable<void> set_audio_output(const SharedState& state, std::unique_ptr<AudioOutput> output) {
  auto record = co_await state.audio_output->lock();
  // The replaced output stops here, before consumer_ready is raised again.
  record->output = std::move(output);
  ring_buffer::set_consumer_ready(state.ring_slot(), true);
}

asio::awaitable<std::optional<kestrella_core::diagnostics::DriverExtendedDiagnostics>> driver_diagnostics(
    const SharedState& state) {
  auto record = co_await state.audio_output->lock();
  co_return record->driver_diagnostics;
}

// The channel count comes from the device query in both modes. The sample rate is the device's own
// only in native mode; otherwise it is the ring's rate, or 48000 while there is no ring.
asio::awaitable<AudioFormat> current_output_format(const SharedState& state) {
  std::optional<std::string> device;
  {
    auto config = co_await state.device_config->lock();
    device = config->output_device;
  }
  bool native = false;
  {
    auto config = co_await state.device_config->lock();
    native = config->native_sample_rate;
  }
  // Queried with no lock held, so a slow device does not block users of the configuration.
  AudioFormat format = network::device_handlers::query_device_format(device ? std::string_view(*device) : "");
  if (native) co_return format;
  const auto slot = state.ring_slot();
  format.sample_rate = slot && slot->ring ? slot->ring->get_sample_rate() : 48000;
  co_return format;
}

// Replaces the output in a fixed order: debounce, lower the ready flag, drop the old output, set
// the ring format, create and start with retries, publish, notify the driver. If creation fails
// after the debounce step, no output is left and the flag stays down. The caller must not hold the
// creation, audio output or device config lock, since all three are taken here, and must keep
// state alive until the coroutine ends.
asio::awaitable<std::expected<void, AudioOutputError>> create_audio_output(
    const SharedState& state, std::string reason,
    std::optional<network::notifications::DriverNotificationSender> driver_tx, bool debounce, bool reset_ring) {
  // Held to the end, retry pauses included, so two creations never overlap.
  auto creation = co_await state.creation_lock->lock();

  std::optional<std::string> target;
  {
    auto config = co_await state.device_config->lock();
    target = config->output_device;
  }
  {
    auto record = co_await state.audio_output->lock();
    // A creation for another device than the last one (a switch, a
    // fallback after an unplug) is never held back by one that a monitor
    // made a moment ago for the device that is gone.
    const bool same_device = !record->last_created_for || *record->last_created_for == target;
    const auto window = std::chrono::duration_cast<std::chrono::steady_clock::duration>(RECREATION_DEBOUNCE);
    if (debounce && same_device && record->last_created && state.clock->elapsed(*record->last_created) < window) {
      audio_output_log()->warn("Debouncing AudioOutput recreation (too soon after last)");
      // Held back, not dropped: what asked for it (a new sample rate, say)
      // still needs an output made after it, so one creation follows when
      // the window ends.
      if (!record->recreation_deferred) {
        // One follow-up serves the whole window: requests held back while it is pending add none,
        // and the first one's reason, driver_tx and reset_ring are used. It waits out the rest of
        // the window; if that were 500 ms with 200 ms gone, it would sleep 300 ms.
        record->recreation_deferred = true;
        kestrella_async::spawn(co_await asio::this_coro::executor,
                               deferred_recreation(state, reason, std::move(driver_tx), reset_ring,
                                                   window - state.clock->elapsed(*record->last_created)),
                               "deferred_audio_output");
      }
      // Callers get an error although a creation is still to come, so this one does not mean the
      // request was lost.
      co_return std::unexpected(AudioOutputError::debounced());
    }
    // Stamped before the work starts, so a failed creation opens a debounce window as well.
    record->last_created = state.clock->now();
    record->last_created_for = target;
  }
  audio_output_log()->info("Creating AudioOutput with device: {} (reason: {})", debug_optional(target), reason);

  // Lowered before the old output goes, so the driver is told to stop writing before the ring
  // loses its consumer.
  ring_buffer::set_consumer_ready(state.ring_slot(), false);
  {
    std::unique_ptr<AudioOutput> old;
    {
      auto record = co_await state.audio_output->lock();
      old = std::move(record->output);
      // Dropped under the lock, as the record's owner would.
      old.reset();
    }
  }
  // Has to follow the removal of the old output, which would otherwise still be consuming from the
  // ring during the reset.
  if (reset_ring) {
    const auto slot = state.ring_slot();
    if (slot && slot->ring) slot->ring->reset();
  }

  bool native = false;
  {
    auto config = co_await state.device_config->lock();
    native = config->native_sample_rate;
  }
  std::uint32_t channels = 2;
  // Falls back to stereo when no device is configured or its channel count can't be read.
  if (target) channels = coreaudio_utils::devices::status::get_device_channel_count(*target).value_or(2);
  double sample_rate = 48000;
  // Native mode without a configured device keeps the 48000 default; the configured rate is used
  // only when native mode is off.
  if (native) {
    if (target) sample_rate = coreaudio_utils::devices::status::get_device_sample_rate(*target).value_or(48000);
  } else {
    auto config = co_await state.device_config->lock();
    sample_rate = config->sample_rate;
  }
  // The ring must carry the new format before an output is built on it, and current_output_format
  // later reads this rate back when native mode is off.
  ring_buffer::set_ring_sample_rate(state.ring_slot(), clamp_rate(sample_rate));
  ring_buffer::set_ring_channel_count(state.ring_slot(), channels);
  audio_output_log()->info("Set ring buffer format: {} Hz, {} ch (native_sample_rate: {})", clamp_rate(sample_rate),
                           channels, native);

  std::optional<AudioOutputError> last_error;
  std::unique_ptr<AudioOutput> created;
  std::uint32_t attempt = 1;
  // The pause doubles after each failure: 100 ms after the first attempt, 200 after the second,
  // 400 after a third if more follow. The last attempt has no pause. The counter outlives the loop
  // for the success message.
  for (; attempt <= CREATION_ATTEMPTS; ++attempt) {
    std::optional<std::string> current;
    {
      auto config = co_await state.device_config->lock();
      current = config->output_device;
    }
    // creation_lock does not guard the configuration, so the device may change during a pause.
    // Going on would publish an output for a device no longer selected.
    if (current != target) {
      audio_output_log()->info("Output device changed during AudioOutput creation retry ({} -> {}), aborting",
                               debug_optional(target), debug_optional(current));
      co_return std::unexpected(AudioOutputError::device_changed());
    }
    // Fetched anew in each round because set_ring_buffer can swap the slot between attempts.
    const auto slot = state.ring_slot();
    if (!slot || !slot->ring) co_return std::unexpected(AudioOutputError::ring_buffer_unavailable());

    std::unique_ptr<AudioOutput> unstarted;
    auto made = AudioOutput::create(target, slot, channels, sample_rate);
    if (!made) {
      audio_output_log()->warn("AudioOutput creation failed on attempt {}/{}: {}", attempt, CREATION_ATTEMPTS,
                               made.error().message());
      last_error = made.error();
    } else if (auto started = (*made)->start(); !started) {
      audio_output_log()->warn("AudioOutput start failed on attempt {}/{}: {}", attempt, CREATION_ATTEMPTS,
                               started.error().message());
      last_error = started.error();
      // An output that was made but did not start is kept through the pause and destroyed before
      // the next attempt makes another.
      unstarted = std::move(*made);
    } else {
      created = std::move(*made);
      break;
    }
    if (attempt < CREATION_ATTEMPTS) {
      co_await kestrella_async::sleep(std::chrono::milliseconds(100u << (attempt - 1)));
    }
    unstarted.reset();
  }
  // Each failed attempt sets last_error, so it holds a value here as long as CREATION_ATTEMPTS is
  // at least 1.
  if (!created) co_return std::unexpected(*last_error);

  {
    // Output and flag change under one lock, which is what check_invariants relies on.
    auto record = co_await state.audio_output->lock();
    record->output = std::move(created);
    ring_buffer::set_consumer_ready(state.ring_slot(), true);
  }
  if (attempt == 1) {
    audio_output_log()->info("AudioOutput created successfully ({})", reason);
  } else {
    audio_output_log()->info("AudioOutput created successfully on attempt {} ({})", attempt, reason);
  }

  // Sent only once the output is in place. The result of the notification is ignored, so a failed
  // send does not turn a working output into an error.
  if (driver_tx) {
    const AudioFormat format = co_await current_output_format(state);
    (void)network::notifications::notify_driver(
        *driver_tx, kestrella_driver_protocol::DriverNotification{
                        kestrella_driver_protocol::DriverNotification::AudioFormatSync{format}});
    audio_output_log()->info("Sent AudioFormatSync after AudioOutput creation: {} Hz / {} ch ({})", format.sample_rate,
                             format.channels, reason);
  }
  co_return std::expected<void, AudioOutputError>{};
}

// The variant with debounce and ring reset switched on; a debounced error from here means a
// deferred creation is already pending.
asio::awaitable<std::expected<void, AudioOutputError>> recreate_audio_output(
    const SharedState& state, std::string reason,
    std::optional<network::notifications::DriverNotificationSender> driver_tx) {
  co_return co_await create_audio_output(state, std::move(reason), std::move(driver_tx), true, true);
}

}  // namespace kestrella_daemon::state::shared

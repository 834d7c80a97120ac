// The plug-in's request for audio output on the real device.

#include <unistd.h>

#include <fmt/format.h>

#include "kestrella_async/time.hpp"
#include "kestrella_daemon/device_manager/selection.hpp"
#include "kestrella_daemon/network/driver_handler.hpp"
#include "kestrella_daemon/network/driver_handler/audio_output.hpp"
#include "kestrella_daemon/network/notifications.hpp"
#include "kestrella_daemon/state/shared/audio_output.hpp"
#include "kestrella_daemon/state/shared/ring_buffer.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::network::driver_handler {

namespace {

// Answers the plug-in's request by making sure one output is running and stored in the shared
// state. An output already stored ends the request early; otherwise a bounded loop picks a valid
// device, asks for a switch to it, takes the creation lock, rechecks the shared state, then
// creates, starts and stores the output. The format is read after the switch, and the driver is
// told of it once the output is stored. Failing to find a device, create or start leads to a
// growing delay before the next attempt, while a missing ring buffer ends the request at once.
auto audio_output_log() { return kestrella_logging::logger("kestrella_daemon::network::handlers::audio_output"); }

std::string output_debug_optional(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

// Waits between attempts after a failed create or start. The last attempt returns without
// sleeping, so the failure reply is not held back by a delay that no retry would follow.
asio::awaitable<void> audio_output_retry_delay(std::uint32_t attempt) {
  if (attempt >= AUDIO_OUTPUT_ATTEMPTS) co_return;
  const auto delay = audio_output_retry_delay_for(attempt);
  audio_output_log()->info("Retrying AudioOutput creation in {}ms", delay.count());
  co_await kestrella_async::sleep(delay);
}

}  // namespace

// The delay doubles with the attempt number, which counts from 1 in the loop below: attempt 1
// gives 100 << 1 = 200 ms and attempt 2 gives 400 ms, as long as they are below the limit. At or
// past the limit the result is zero.
std::chrono::milliseconds audio_output_retry_delay_for(std::uint32_t attempt) {
  if (attempt >= AUDIO_OUTPUT_ATTEMPTS) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(100u << attempt);
}

// Replies true when an output already exists or a new one was started, and false when the ring
// buffer is missing or the attempts run out. The device named in the message is compared and
// logged but does not steer the choice; the daemon's own configuration does.
asio::awaitable<DriverResponse> handle_request_audio_output(const DriverMessage::DriverRequestAudioOutput& message,
                                                            const ServerContext& context) {
  const auto& state = context.state;
  using kestrella_driver_protocol::DriverNotification;
  std::optional<std::string> configured;
  {
    auto config = co_await state.device_config->lock();
    configured = config->output_device;
  }
  if (message.device_uid == configured) {
    audio_output_log()->info("Driver requested AudioOutput creation with device: {}",
                             output_debug_optional(message.device_uid));
  } else {
    audio_output_log()->info("Driver requested AudioOutput with {}, but daemon has {} - using daemon's device",
                             output_debug_optional(message.device_uid), output_debug_optional(configured));
  }
  {
    // A first check, made without the creation lock, so that a repeated request does not switch
    // devices or reset the ring under a running output. It is repeated under that lock, because
    // the answer can change while this coroutine is suspended.
    auto record = co_await state.audio_output->lock();
    if (record->output) {
      audio_output_log()->info("AudioOutput already exists, skipping creation");
      co_return DriverResponse{DriverResponse::RequestAudioOutput{true}};
    }
  }
  bool allow_virtual = false;
  {
    // Read once for the whole request: a change to this setting during the retries is not seen by
    // the later attempts.
    auto config = co_await state.device_config->lock();
    allow_virtual = config->allow_virtual_devices;
  }

  std::string last_error;
  for (std::uint32_t attempt = 1; attempt <= AUDIO_OUTPUT_ATTEMPTS; ++attempt) {
    {
      // Read again on each attempt, so that a device chosen during a retry delay becomes the
      // starting point of the next selection.
      auto config = co_await state.device_config->lock();
      configured = config->output_device;
    }
    auto chosen = device_manager::selection::select_valid_output_device(configured, allow_virtual);
    if (!chosen) {
      last_error = "No valid output device available";
      // Leaves before the sleep on the last attempt, with last_error already set for the final
      // warning.
      if (attempt == AUDIO_OUTPUT_ATTEMPTS) break;
      const auto delay = audio_output_retry_delay_for(attempt);
      audio_output_log()->info("No valid output device (attempt {}/{}), retrying in {}ms", attempt,
                               AUDIO_OUTPUT_ATTEMPTS, delay.count());
      co_await kestrella_async::sleep(delay);
      continue;
    }
    // Only over the device this attempt read: a device chosen since (by the
    // user, say) is kept, and the check under the creation lock below sends
    // this request to the next attempt.
    // (Named first: g++ 12 destroys an aggregate temporary of a co_await twice.)
    std::optional<device_switch::OnlyIfCurrent> only_over_read{device_switch::OnlyIfCurrent{configured}};
    (void)co_await device_switch::switch_output_device(state, *chosen,
                                                       device_switch::SwitchContext::AudioOutputCreation,
                                                       switch_deps(context.notify), std::move(only_over_read));

    // Created one at a time with every other creation (a user's device
    // switch among them): an output installed meanwhile, or a device chosen
    // meanwhile, wins over this request's older choice.
    auto creating = co_await state.creation_lock->lock();
    {
      auto record = co_await state.audio_output->lock();
      if (record->output) {
        audio_output_log()->info("AudioOutput already exists, skipping creation");
        co_return DriverResponse{DriverResponse::RequestAudioOutput{true}};
      }
    }
    {
      // With A read and B chosen, finding A (the switch did not take effect) or B lets creation go
      // on with B, while finding C starts the next attempt. That path has no delay, since there is
      // a new choice to follow at once, but it still uses up an attempt.
      auto config = co_await state.device_config->lock();
      // Neither what this request found nor what it switched to: someone
      // else chose a device since; the next attempt follows that choice.
      if (config->output_device != configured && config->output_device != chosen) {
        last_error = "Output device changed during AudioOutput creation";
        continue;
      }
    }

    const auto slot = state.ring_slot();
    // Not retried: the loop does nothing that would supply a ring, so the request fails without
    // using the remaining attempts.
    if (!slot || !slot->ring) {
      audio_output_log()->warn("Cannot create AudioOutput: ring buffer not available");
      co_return DriverResponse{DriverResponse::RequestAudioOutput{false}};
    }
    // Must come before create, which is handed this same slot; resetting later would disturb the
    // ring under an output that is already running.
    slot->ring->reset();

    // This one value both sets up the output and goes to the driver in AudioFormatSync below, so
    // the two sides are told the same channels and sample rate.
    const auto format = co_await state::shared::current_output_format(state);
    bool native = false;
    {
      auto config = co_await state.device_config->lock();
      native = config->native_sample_rate;
    }

    auto created = state::shared::AudioOutput::create(chosen, slot, format.channels, format.sample_rate);
    if (!created) {
      last_error = fmt::format("Failed to create AudioOutput: {}", created.error().message());
      audio_output_log()->warn("{} (attempt {}/{})", last_error, attempt, AUDIO_OUTPUT_ATTEMPTS);
      co_await audio_output_retry_delay(attempt);
      continue;
    }
    std::unique_ptr<state::shared::AudioOutput> output = std::move(*created);
    // An output that fails to start is never stored. It is still owned by this iteration and is
    // destroyed before the next one creates its own.
    if (auto started = output->start(); !started) {
      last_error = fmt::format("Failed to start AudioOutput: {}", started.error().message());
      audio_output_log()->warn("{} (attempt {}/{})", last_error, attempt, AUDIO_OUTPUT_ATTEMPTS);
      co_await audio_output_retry_delay(attempt);
      output.reset();
      continue;
    }
    audio_output_log()->info("AudioOutput created and started successfully on {} (attempt {})", *chosen, attempt);
    co_await state::shared::set_audio_output(state, std::move(output));

    const auto own_pid = static_cast<std::uint32_t>(::getpid());
    // Fetched anew because the coroutine may have been suspended since the first read, and the
    // slot may have been replaced meanwhile.
    const auto ring_now = state.ring_slot();
    const bool attached = ring_now && ring_now->ring && ring_now->ring->get_creator_pid() == own_pid;
    // The ring counts as attached when its creator is this process. The shared time of the last
    // request is consulted only if it is not, as && stops early.
    if (!attached && state::shared::ring_buffer::should_request_reattach(*state.last_reattach_request_ms)) {
      audio_output_log()->warn("Ring buffer not properly attached after AudioOutput creation, requesting reattach");
      (void)notifications::notify_driver(context.notify.driver_tx,
                                         DriverNotification{DriverNotification::RequestReattachRingBuffer{own_pid}});
    }
    audio_output_log()->info(
        "Sending AudioFormatSync after AudioOutput creation: {} Hz / {} frames / {} ch (native_sr: {})",
        format.sample_rate, format.buffer_size, format.channels, native);
    (void)notifications::notify_driver(context.notify.driver_tx,
                                       DriverNotification{DriverNotification::AudioFormatSync{format}});
    co_return DriverResponse{DriverResponse::RequestAudioOutput{true}};
  }
  // Reached when the attempts are used up, either through the break for a missing device or by the
  // loop running out; last_error describes the latest failure.
  audio_output_log()->warn("Failed to create AudioOutput after {} attempts: {}", AUDIO_OUTPUT_ATTEMPTS, last_error);
  co_return DriverResponse{DriverResponse::RequestAudioOutput{false}};
}

}  // namespace kestrella_daemon::network::driver_handler

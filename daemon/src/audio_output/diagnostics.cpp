// The log lines of the output callback, written off the audio thread from
// the events the callback queued.

#include <cstdint>

#include "kestrella_daemon/audio_output.hpp"
#include "kestrella_daemon/audio_output/diagnostics.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::audio_output {

// Empties the queue in the order the events were pushed. `pop` allows one consumer, so two calls
// for the same context must not overlap. Which of `a`, `b`, `c`, `x`, `y` and `z` carry a value
// depends on the kind, so a case here must match the `record` call in the callback.
void log_callback_events(CallbackContext& context) {
  auto log = kestrella_logging::logger("kestrella_daemon::audio_output::callback");
  // Samples are counted across channels: 2 channels at 48000 Hz make 96 per millisecond, so 4800
  // samples read as 50.0 ms.
  const double samples_per_ms =
      static_cast<double>(context.channels == 0 ? 1 : context.channels) * context.sample_rate / 1000.0;
  auto ms_of = [&](std::uint64_t samples) {
    return samples_per_ms > 0 ? static_cast<double>(samples) / samples_per_ms : 0.0;
  };
  while (auto event = context.events.pop()) {
    const auto n = event->callback;
    switch (event->kind) {
      case CallbackEvent::Kind::Drained:
        // The callback drains on call 0, hence the fixed number.
        log->debug("AudioQueue #0: drained {} stale samples ({:.1f}ms) to reduce latency", event->a, ms_of(event->a));
        break;
      case CallbackEvent::Kind::PrebufferComplete:
        log->info("AudioQueue #{}: pre-buffering complete ({} samples ready after {} callbacks)", n, event->a,
                  event->b);
        break;
      case CallbackEvent::Kind::PrebufferTimeout:
        // The waits are in `a` and the samples in `b` here, the reverse of PrebufferComplete.
        log->warn("AudioQueue #{}: pre-buffering TIMEOUT after {} callbacks (only {} samples) - starting anyway", n,
                  event->a, event->b);
        break;
      case CallbackEvent::Kind::Prebuffering:
        log->info("AudioQueue #{}: pre-buffering, available={}/{} samples (wait {})", n, event->a, event->b, event->c);
        break;
      case CallbackEvent::Kind::SustainedSilence:
        // The time is an estimate at a fixed 21 ms per callback: 100 callbacks print ~2100ms
        // whatever the sample rate.
        log->warn("AudioQueue #{}: SUSTAINED SILENCE DETECTED ({} consecutive silent callbacks, ~{}ms)", n, event->a,
                  event->a * 21);
        log->warn("AudioQueue #{}: Apps may not be sending audio - daemon should recreate AudioOutput", n);
        break;
      case CallbackEvent::Kind::FirstAudio:
        log->info("AudioQueue #{}: First real audio detected (max_sample={:.4f})", n, event->x);
        break;
      case CallbackEvent::Kind::ReadStats:
        log->info("AudioQueue #{}: read={}, avail={}, samples[0,1]=[{:.4f},{:.4f}], max={:.4f}", n, event->a, event->b,
                  event->x, event->y, event->z);
        break;
      case CallbackEvent::Kind::LatencyDiag:
        // `x` is a mean in microseconds: 21333 prints as 21.33ms.
        log->debug(
            "LATENCY DIAG #{}: device={}, avg_callback_interval={:.2f}ms, ring_buffer_fill={} samples ({:.1f}ms)", n,
            context.is_bluetooth ? "Bluetooth" : "Wired", event->x / 1000.0, event->a, ms_of(event->a));
        break;
      case CallbackEvent::Kind::EnqueueFailed:
        log->warn("AudioQueue #{}: enqueue failed: OSStatus={}", n, static_cast<std::int64_t>(event->a));
        break;
    }
  }
}

}  // namespace kestrella_daemon::audio_output

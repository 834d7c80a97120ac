// The output callback: drain on the first call, prebuffer 50 ms, then read
// the ring into each buffer. Real-time code: atomics, the ring and the given
// buffer only; anything worth a log line becomes a queued event.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>

#include "kestrella_core/denormals.hpp"
#include "kestrella_daemon/audio_output.hpp"
#include "kestrella_daemon/audio_output/callback.hpp"

namespace kestrella_daemon::audio_output {

namespace {

// The minimum value stands for "not set yet"; the first reading taken as reference then stays for
// the life of the process.
std::atomic<std::int64_t> g_reference_ns{std::numeric_limits<std::int64_t>::min()};

std::int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::uint64_t monotonic_micros() noexcept {
  const std::int64_t now = now_ns();
  std::int64_t reference = g_reference_ns.load(std::memory_order_acquire);
  if (reference == std::numeric_limits<std::int64_t>::min()) {
    // The first caller fixes the reference; a racing caller adopts theirs.
    if (!g_reference_ns.compare_exchange_strong(reference, now, std::memory_order_acq_rel)) {
      // `reference` now holds the winner's value.
    } else {
      reference = now;
    }
  }
  // A caller that read the clock before the winner did can hold a `now` below the reference; it
  // gets 0, since a negative difference would turn huge in the unsigned casts.
  const std::int64_t elapsed = now > reference ? now - reference : 0;
  const auto secs = static_cast<std::uint64_t>(elapsed / 1'000'000'000);
  const auto nanos = static_cast<std::uint64_t>(elapsed % 1'000'000'000);
  return secs * 1'000'000 + nanos / 1000;
}

// Counts samples across channels, not frames: 2 channels at 48000 Hz give 2 * 48000 * 0.05 = 4800.
// A target of 0 lets the callback's first prebuffer check pass at once.
std::uint64_t prebuffer_target_for(std::uint32_t channels, double rate) noexcept {
  const double target = static_cast<double>(channels) * rate * 0.05;
  if (!(target > 0.0)) return 0;  // negative and NaN
  // The literal rounds to 2^64 as a double, and converting a double that large to a 64-bit integer
  // is undefined. Infinity ends here too.
  if (target >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(target);
}

// Works for one pushing and one popping thread, as each side stores its own index without a
// compare. The indices keep growing and are reduced modulo CAPACITY at the slot, so `head - tail`
// is the number of queued events. When full, the new event is dropped and counted; queued ones
// stay.
bool CallbackEventQueue::push(const CallbackEvent& event) noexcept {
  const std::uint64_t head = head_.load(std::memory_order_relaxed);
  const std::uint64_t tail = tail_.load(std::memory_order_acquire);
  if (head - tail >= CAPACITY) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  slots_[head % CAPACITY] = event;
  // Release after the slot is written: a `pop` that sees the new head also sees the whole event.
  head_.store(head + 1, std::memory_order_release);
  return true;
}

std::optional<CallbackEvent> CallbackEventQueue::pop() noexcept {
  const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  const std::uint64_t head = head_.load(std::memory_order_acquire);
  if (tail == head) return std::nullopt;
  CallbackEvent event = slots_[tail % CAPACITY];
  // Advanced after the copy, as `push` may overwrite the slot once it sees the new tail.
  tail_.store(tail + 1, std::memory_order_release);
  return event;
}

CallbackContext::CallbackContext(std::shared_ptr<std::atomic<bool>> silence,
                                 audio_ring::consumer::Consumer ring_consumer, double rate, std::uint32_t channel_count,
                                 bool bluetooth)
    : silence_detected(std::move(silence)),
      consumer(ring_consumer),
      sample_rate(rate),
      prebuffer_target(prebuffer_target_for(channel_count, rate)),
      channels(channel_count),
      buffer_bytes(channel_count * FRAMES_PER_BUFFER * 4),
      is_bluetooth(bluetooth) {}

namespace {

void record(CallbackContext& context, CallbackEvent event) noexcept { (void)context.events.push(event); }

float peak_of(std::span<const float> samples) noexcept {
  float peak = 0.0f;
  for (const float s : samples) {
    const float magnitude = std::fabs(s);
    if (magnitude > peak) peak = magnitude;  // NaN never compares greater
  }
  return peak;
}

// Failures are recorded for callbacks 0 to 9, so a lasting fault cannot fill the event queue.
void enqueue(CallbackContext& context, AudioQueueRef queue, AudioQueueBufferRef buffer, std::uint32_t n) noexcept {
  const OSStatus status = context.enqueue(queue, buffer, 0, nullptr);
  if (status != 0 && n < 10) {
    // Widening through int64_t keeps the sign: -50 is stored as 2^64 - 50, and the log side casts
    // it back.
    record(context, {.kind = CallbackEvent::Kind::EnqueueFailed,
                     .callback = n,
                     .a = static_cast<std::uint64_t>(static_cast<std::int64_t>(status))});
  }
}

}  // namespace

// Past the null check, both ways out hand the buffer back to the queue; a buffer not enqueued
// again would not return here, and playback would run dry. The order matters: drain before the
// prebuffer count, fill before the level scan, enqueue last.
void audio_queue_output_callback(void* user_data, AudioQueueRef queue, AudioQueueBufferRef buffer) noexcept {
  // Denormal samples in the mix cost many times a normal one in the level
  // scan; the thread belongs to the audio queue, so its mode goes back.
  const kestrella_core::ScopedFlushDenormals flush;
  if (user_data == nullptr || buffer == nullptr) return;
  auto& context = *static_cast<CallbackContext*>(user_data);

  const std::uint32_t n = context.callback_count.fetch_add(1, std::memory_order_relaxed);

  const std::uint64_t now = monotonic_micros();
  const std::uint64_t previous = context.last_callback_micros.exchange(now, std::memory_order_relaxed);
  // 0 means no earlier call has been timed, so the first call adds no interval.
  if (previous != 0 && now > previous) {
    context.interval_sum_micros.fetch_add(now - previous, std::memory_order_relaxed);
    context.interval_count.fetch_add(1, std::memory_order_relaxed);
  }

  // Whatever piled up before the device started pulling is stale.
  if (n == 0) {
    const std::size_t stale = context.consumer.available();
    if (stale > 0) {
      const std::size_t drained = context.consumer.drain();
      record(context, {.kind = CallbackEvent::Kind::Drained, .callback = n, .a = drained});
    }
  }

  // The smaller size wins, so neither the fill nor the read goes past the memory of the buffer.
  const std::uint32_t capacity_bytes = std::min(context.buffer_bytes, buffer->mAudioDataBytesCapacity);
  auto* data = static_cast<float*>(buffer->mAudioData);
  const std::span<float> samples(data, capacity_bytes / sizeof(float));

  // Once set, the flag is not cleared here: a ring that runs low later does not bring prebuffering
  // back.
  if (!context.prebuffer_done.load(std::memory_order_relaxed)) {
    const std::uint32_t w = context.prebuffer_waits.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t available = context.consumer.available();
    if (available >= context.prebuffer_target) {
      context.prebuffer_done.store(true, std::memory_order_relaxed);
      record(context, {.kind = CallbackEvent::Kind::PrebufferComplete, .callback = n, .a = available, .b = w});
    } else if (w > PREBUFFER_MAX_WAITS) {
      context.prebuffer_done.store(true, std::memory_order_relaxed);
      record(context, {.kind = CallbackEvent::Kind::PrebufferTimeout, .callback = n, .a = w, .b = available});
    } else {
      // Silence is queued rather than nothing, which keeps callbacks coming while the ring fills.
      std::fill(samples.begin(), samples.end(), 0.0f);
      buffer->mAudioDataByteSize = capacity_bytes;
      if (n < 10 || n % 128 == 0) {
        record(context, {.kind = CallbackEvent::Kind::Prebuffering,
                         .callback = n,
                         .a = available,
                         .b = context.prebuffer_target,
                         .c = w});
      }
      (void)context.enqueue(queue, buffer, 0, nullptr);
      return;
    }
  }

  const std::size_t read = context.consumer.read(samples);
  buffer->mAudioDataByteSize = capacity_bytes;

  const float peak = capacity_bytes < 4 ? 0.0f : peak_of(samples);
  if (peak < SILENCE_THRESHOLD) {
    const std::uint32_t s = context.silent_callbacks.fetch_add(1, std::memory_order_relaxed) + 1;
    // `exchange` returns the old flag, so one stretch of silence is reported once, though the
    // count goes on.
    if (s >= SILENT_CALLBACKS_FOR_DETECTION && !context.silence_detected->exchange(true)) {
      record(context, {.kind = CallbackEvent::Kind::SustainedSilence, .callback = n, .a = s});
    }
  } else {
    // The old count is nonzero just for the first loud buffer after silence, which spares the
    // shared flag a write on the loud ones that follow.
    if (context.silent_callbacks.exchange(0, std::memory_order_relaxed) != 0) {
      context.silence_detected->store(false);
    }
    if (!context.first_audio_logged.exchange(true, std::memory_order_relaxed)) {
      record(context, {.kind = CallbackEvent::Kind::FirstAudio, .callback = n, .x = peak});
    }
  }

  if (n < 5 || n % 1024 == 0) {
    record(context, {.kind = CallbackEvent::Kind::ReadStats,
                     .callback = n,
                     .a = read,
                     .b = context.consumer.available(),
                     .x = samples.size() > 0 ? samples[0] : 0.0,
                     .y = samples.size() > 1 ? samples[1] : 0.0,
                     .z = peak});
  }

  // Sum and count are not reset here, so the mean covers the whole run so far, not the last 256
  // calls.
  const std::uint32_t intervals = context.interval_count.load(std::memory_order_relaxed);
  if (n > 0 && n % 256 == 0 && intervals > 0) {
    const std::uint64_t mean = context.interval_sum_micros.load(std::memory_order_relaxed) / intervals;
    record(context, {.kind = CallbackEvent::Kind::LatencyDiag,
                     .callback = n,
                     .a = context.consumer.available(),
                     .x = static_cast<double>(mean)});
  }

  enqueue(context, queue, buffer, n);
}

}  // namespace kestrella_daemon::audio_output

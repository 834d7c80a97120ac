#pragma once
// The output callback and what it shares with the output.
//
// The callback is real-time code: it touches only atomics, the ring and the
// buffer it was handed. It never logs; it records what is worth a log line
// as fixed-size events in a lock-free queue, and the output's diagnostics
// thread turns them into log lines.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "audio_ring/buffer.hpp"
#include "platform/audio_queue.h"

namespace kestrella_daemon::audio_output {

inline constexpr std::uint32_t FRAMES_PER_BUFFER = 1024;
// Prebuffering gives up after this many waiting callbacks (about 2 s).
inline constexpr std::uint32_t PREBUFFER_MAX_WAITS = 94;
inline constexpr std::uint32_t SILENT_CALLBACKS_FOR_DETECTION = 150;
inline constexpr float SILENCE_THRESHOLD = 0.0001f;

// Microseconds since a process-wide reference instant fixed at the first
// call. Lock-free and free of system calls (the monotonic clock is read in
// user space), so the callback may use it.
std::uint64_t monotonic_micros() noexcept;

// One thing the callback wants logged; plain data so that recording it is a
// few stores.
struct CallbackEvent {
  enum class Kind : std::uint8_t {
    Drained,            // a = samples
    PrebufferComplete,  // a = available, b = waits
    PrebufferTimeout,   // a = waits, b = available
    Prebuffering,       // a = available, b = target, c = waits
    SustainedSilence,   // a = silent callbacks
    FirstAudio,         // x = peak
    ReadStats,          // a = read, b = available, x, y = first samples, z = peak
    LatencyDiag,        // a = available, x = mean interval in microseconds
    EnqueueFailed,      // a = status (as signed)
  };
  Kind kind = Kind::Drained;
  std::uint32_t callback = 0;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t c = 0;
  double x = 0;
  double y = 0;
  double z = 0;
};

// Single-producer (the callback), single-consumer (the diagnostics thread)
// queue of events. A full queue drops the new event and counts it.
class CallbackEventQueue {
 public:
  static constexpr std::size_t CAPACITY = 256;
  // Real-time safe.
  bool push(const CallbackEvent& event) noexcept;
  std::optional<CallbackEvent> pop() noexcept;
  [[nodiscard]] std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::array<CallbackEvent, CAPACITY> slots_{};
  std::atomic<std::uint64_t> head_{0};  // next to write
  std::atomic<std::uint64_t> tail_{0};  // next to read
  std::atomic<std::uint64_t> dropped_{0};
};

using EnqueueFn = OSStatus (*)(AudioQueueRef, AudioQueueBufferRef, UInt32, const AudioStreamPacketDescription*);

// The callback's user data, shared between the output and the callback.
struct CallbackContext {
  CallbackContext(std::shared_ptr<std::atomic<bool>> silence, audio_ring::consumer::Consumer ring_consumer, double rate,
                  std::uint32_t channel_count, bool bluetooth);

  std::shared_ptr<std::atomic<bool>> silence_detected;
  audio_ring::consumer::Consumer consumer;
  std::atomic<std::uint64_t> last_callback_micros{0};
  std::atomic<std::uint64_t> interval_sum_micros{0};
  double sample_rate;
  std::uint64_t prebuffer_target;
  std::atomic<std::uint32_t> callback_count{0};
  std::atomic<std::uint32_t> prebuffer_waits{0};
  std::atomic<std::uint32_t> silent_callbacks{0};
  std::atomic<std::uint32_t> interval_count{0};
  std::uint32_t channels;
  std::uint32_t buffer_bytes;
  std::atomic<bool> prebuffer_done{false};
  std::atomic<bool> first_audio_logged{false};
  bool is_bluetooth;
  // The queue's enqueue; tests put a recorder here.
  EnqueueFn enqueue = &AudioQueueEnqueueBuffer;
  CallbackEventQueue events;
};

// samples interleaved for `channels` x `rate` x 0.05, saturating.
std::uint64_t prebuffer_target_for(std::uint32_t channels, double rate) noexcept;

// The queue's output callback: user data is a CallbackContext.
void audio_queue_output_callback(void* user_data, AudioQueueRef queue, AudioQueueBufferRef buffer) noexcept;

}  // namespace kestrella_daemon::audio_output

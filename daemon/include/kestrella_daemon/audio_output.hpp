#pragma once
// The daemon's player of the ring on the real output device: one output
// audio queue bound to the device by UID, whose callback (on the queue's own
// thread) reads the ring.
//
// The callback is real-time code: it touches only atomics, the ring and the
// buffer it was handed. It never logs; it records what is worth a log line
// as fixed-size events in a lock-free queue, and the output's diagnostics
// thread turns them into log lines.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio_ring/buffer.hpp"
#include "platform/audio_queue.h"

namespace kestrella_daemon::state::shared {
struct RingSlot;
}

namespace kestrella_daemon::audio_output {

inline constexpr std::uint32_t BUFFER_COUNT = 3;
inline constexpr std::uint32_t FRAMES_PER_BUFFER = 1024;
inline constexpr std::uint64_t DEVICE_READY_TIMEOUT_MS = 2000;
inline constexpr std::uint64_t DEVICE_READY_POLL_MS = 100;
// Prebuffering gives up after this many waiting callbacks (about 2 s).
inline constexpr std::uint32_t PREBUFFER_MAX_WAITS = 94;
inline constexpr std::uint32_t SILENT_CALLBACKS_FOR_DETECTION = 150;
inline constexpr float SILENCE_THRESHOLD = 0.0001f;

// Microseconds since a process-wide reference instant fixed at the first
// call. Lock-free and free of system calls (the monotonic clock is read in
// user space), so the callback may use it.
std::uint64_t monotonic_micros() noexcept;

// Text of a transport-type code for the diagnostics lines.
std::string_view transport_type_name(std::uint32_t transport) noexcept;

class AudioOutputError {
 public:
  enum class Kind {
    OutputCreationFailed,
    QueueCreationFailed,
    SetDeviceFailed,
    BufferAllocationFailed,
    StartFailed,
    EnqueueFailed,
    NoDevice,
    DeviceNotReady,
    RingBufferUnavailable,
    Debounced,
    DeviceChanged,
  };

  static AudioOutputError output_creation_failed(std::string device_uid, std::string reason) {
    return {Kind::OutputCreationFailed, std::move(device_uid), std::move(reason)};
  }
  static AudioOutputError queue_creation_failed(std::string text) { return {Kind::QueueCreationFailed, std::move(text), {}}; }
  static AudioOutputError set_device_failed(std::string text) { return {Kind::SetDeviceFailed, std::move(text), {}}; }
  static AudioOutputError buffer_allocation_failed(std::string text) {
    return {Kind::BufferAllocationFailed, std::move(text), {}};
  }
  static AudioOutputError start_failed(std::string text) { return {Kind::StartFailed, std::move(text), {}}; }
  static AudioOutputError enqueue_failed(std::string text) { return {Kind::EnqueueFailed, std::move(text), {}}; }
  static AudioOutputError no_device() { return {Kind::NoDevice, {}, {}}; }
  static AudioOutputError device_not_ready(std::string text) { return {Kind::DeviceNotReady, std::move(text), {}}; }
  static AudioOutputError ring_buffer_unavailable() { return {Kind::RingBufferUnavailable, {}, {}}; }
  static AudioOutputError debounced() { return {Kind::Debounced, {}, {}}; }
  static AudioOutputError device_changed() { return {Kind::DeviceChanged, {}, {}}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The payload text (the device UID for OutputCreationFailed).
  [[nodiscard]] const std::string& text() const { return text_; }
  // OutputCreationFailed only.
  [[nodiscard]] const std::string& reason() const { return reason_; }

  // "failed to create audio output for BT-01: device not found", ...
  [[nodiscard]] std::string message() const;
  // The variant's name: "OutputCreationFailed", "NoDevice", ...
  [[nodiscard]] std::string_view debug_name() const;

  bool operator==(const AudioOutputError&) const = default;

 private:
  AudioOutputError(Kind kind, std::string text, std::string reason)
      : kind_(kind), text_(std::move(text)), reason_(std::move(reason)) {}
  Kind kind_;
  std::string text_;
  std::string reason_;
};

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
  CallbackContext(std::shared_ptr<std::atomic<bool>> silence, audio_ring::consumer::Consumer ring_consumer,
                  double rate, std::uint32_t channel_count, bool bluetooth);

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

// Writes the log lines of the events queued so far.
void log_callback_events(CallbackContext& context);

class AudioOutput {
 public:
  // Creates the queue and its buffers on the device `device_uid`; does not
  // start playback. Blocks while it waits for the device (up to 2 s). The
  // ring slot is kept alive for as long as the queue exists.
  static std::expected<std::unique_ptr<AudioOutput>, AudioOutputError> create(
      const std::optional<std::string>& device_uid, std::shared_ptr<state::shared::RingSlot> ring,
      std::uint32_t channels, double sample_rate);

  // Release: stops the queue (no callback runs afterwards), disposes of it,
  // writes the last diagnostics lines.
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Primes the three buffers with silence and starts the queue.
  std::expected<void, AudioOutputError> start();

  // True while the UID still resolves to the device id found at creation.
  [[nodiscard]] bool is_device_valid() const;

  [[nodiscard]] const std::string& device_uid() const { return device_uid_; }
  [[nodiscard]] AudioObjectID device_id() const { return device_id_; }
  [[nodiscard]] double sample_rate() const { return sample_rate_; }
  [[nodiscard]] std::uint32_t channels() const { return channels_; }
  [[nodiscard]] const std::shared_ptr<CallbackContext>& context() const { return context_; }
  [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& silence_detected() const { return silence_detected_; }

 private:
  AudioOutput() = default;
  void start_diagnostics_thread();
  void stop_diagnostics_thread();

  std::string device_uid_;
  std::vector<AudioQueueBufferRef> buffers_;
  std::shared_ptr<state::shared::RingSlot> ring_;
  std::shared_ptr<CallbackContext> context_;
  std::shared_ptr<std::atomic<bool>> silence_detected_;
  AudioQueueRef queue_ = nullptr;
  double sample_rate_ = 0;
  AudioObjectID device_id_ = 0;
  std::uint32_t channels_ = 0;

  std::mutex diagnostics_mutex_;
  std::condition_variable diagnostics_wake_;
  bool diagnostics_stop_ = false;
  std::thread diagnostics_thread_;
};

}  // namespace kestrella_daemon::audio_output

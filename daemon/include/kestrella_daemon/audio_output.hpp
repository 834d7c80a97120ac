#pragma once
// The daemon's player of the ring on the real output device: one output
// audio queue bound to the device by UID, whose callback (on the queue's own
// thread) reads the ring. The callback and what it shares with the output are in
// audio_output/callback.hpp.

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
#include "kestrella_daemon/audio_output/callback.hpp"
#include "platform/audio_queue.h"

namespace kestrella_daemon::state::shared {
struct RingSlot;
}

namespace kestrella_daemon::audio_output {

inline constexpr std::uint32_t BUFFER_COUNT = 3;
inline constexpr std::uint64_t DEVICE_READY_TIMEOUT_MS = 2000;
inline constexpr std::uint64_t DEVICE_READY_POLL_MS = 100;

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
  static AudioOutputError queue_creation_failed(std::string text) {
    return {Kind::QueueCreationFailed, std::move(text), {}};
  }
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
  // The same for an output opened on object `device_id` for `device_uid`
  // (asks the audio server: called without holding the output's lock).
  [[nodiscard]] static bool is_device_valid(AudioObjectID device_id, const std::string& device_uid);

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

#pragma once
// The IO engine of one simulated hardware output device: a thread paced in
// real time (one cycle per buffer period) mixes every attached source into the
// device's output and records what it plays (capture, level meters).
//
// The IO thread takes no lock and allocates nothing per cycle: sources sit in
// a fixed array of atomic pointers; detaching one waits for the cycle that
// might still use it to end.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform_audio_util/capture_buffer.hpp"
#include "platform_hal/time_mark.hpp"

namespace platform::hal {

// Something that plays into a device: an audio queue, a player's stream.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Real-time: add `frames` frames (interleaved, `channels` channels at
  // `sample_rate`) to `mix`. No lock, no allocation, no system call.
  virtual void render(float* mix, std::uint32_t frames, std::uint32_t channels, double sample_rate,
                      std::uint64_t device_frame) noexcept = 0;
  // Not real-time: the device went away (or shut down) with the source still
  // attached. The source is never rendered again.
  virtual void detached_by_device() noexcept {}
};

struct LevelReading {
  std::vector<float> peak;  // per channel, last cycle
  std::vector<float> rms;   // per channel, last cycle
  std::uint64_t frames_played = 0;
  bool running = false;
};

class DeviceIo {
 public:
  static constexpr std::size_t kMaxSources = 64;
  static constexpr std::uint32_t kMaxFrames = 8192;
  static constexpr std::uint32_t kMaxChannels = 64;

  // `on_running_changed` is called (never on the IO thread, never under a
  // lock of this class) when the device starts or stops running.
  DeviceIo(std::uint32_t channels, double sample_rate, std::uint32_t buffer_frames, double capture_seconds,
           std::function<void(bool)> on_running_changed = {});
  ~DeviceIo();
  DeviceIo(const DeviceIo&) = delete;
  DeviceIo& operator=(const DeviceIo&) = delete;

  // Adds a source; the IO thread starts with the first one. False when the
  // device is shut down or full.
  bool attach(std::shared_ptr<AudioSource> source);
  // Removes a source; returns once the IO thread can no longer touch it.
  // The IO thread stops with the last one. False when it was not attached.
  bool detach(const AudioSource* source);
  // A new sample rate or buffer size: the IO thread restarts, the capture
  // starts afresh at the new rate.
  void set_format(double sample_rate, std::uint32_t buffer_frames);
  // While paused (the machine sleeps) no cycle runs.
  void set_paused(bool paused);
  // Detaches every source (telling each) and stops for good.
  void shutdown();

  [[nodiscard]] bool running() const;
  [[nodiscard]] std::uint32_t channels() const { return channels_; }
  [[nodiscard]] double sample_rate() const;
  [[nodiscard]] std::uint32_t buffer_frames() const;
  [[nodiscard]] std::shared_ptr<const audio_util::CaptureBuffer> capture() const;
  [[nodiscard]] LevelReading levels() const;
  // Clears the capture (only between cycles).
  void clear_capture();
  // The capture position of the last cycle's first frame and the host time
  // at which that cycle ran (for lining up what was played with other clocks).
  [[nodiscard]] FrameTime last_cycle() const noexcept { return last_cycle_.load(); }

 private:
  void start_thread_locked();
  void stop_thread_locked();
  void run() noexcept;
  void cycle(std::uint32_t frames, double rate) noexcept;

  const std::uint32_t channels_;
  const double capture_seconds_;
  std::function<void(bool)> on_running_changed_;

  mutable std::mutex control_;  // never taken by the IO thread
  double sample_rate_;
  std::uint32_t buffer_frames_;
  bool shut_down_ = false;
  std::vector<std::shared_ptr<AudioSource>> owned_;
  std::shared_ptr<audio_util::CaptureBuffer> capture_;
  std::thread thread_;

  // Shared with the IO thread.
  std::array<std::atomic<AudioSource*>, kMaxSources> slots_{};
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<std::uint64_t> cycle_seq_{0};  // odd while a cycle runs
  audio_util::CaptureBuffer* rt_capture_ = nullptr;
  double rt_rate_ = 0;
  std::uint32_t rt_frames_ = 0;
  std::vector<float> mix_;
  std::unique_ptr<std::atomic<float>[]> peak_;
  std::unique_ptr<std::atomic<float>[]> rms_;
  std::atomic<std::uint64_t> frames_played_{0};
  TimeMark last_cycle_;
};

}  // namespace platform::hal

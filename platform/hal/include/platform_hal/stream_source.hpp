#pragma once
// A device source fed from a shared-memory stream ring written by another
// thread or process (an audio queue, a player). Converts the ring's channel
// count (mono is spread, a mix to mono is averaged, extra channels are left
// out) and sample rate (linear interpolation) to the device's.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform_audio_util/stream_ring.hpp"
#include "platform_hal/device_io.hpp"
#include "platform_hal/time_mark.hpp"

namespace platform::hal {

class StreamSource : public AudioSource {
 public:
  static std::expected<std::shared_ptr<StreamSource>, std::string> attach(const std::string& ring_name);
  explicit StreamSource(audio_util::StreamRing ring);

  void render(float* mix, std::uint32_t frames, std::uint32_t channels, double sample_rate,
              std::uint64_t device_frame) noexcept override;
  // Like render() into a cleared buffer (a plug-in client's output).
  void render_replacing(float* out, std::uint32_t frames, std::uint32_t channels, double sample_rate) noexcept;
  void detached_by_device() noexcept override { detached_.store(true); }

  [[nodiscard]] bool detached() const { return detached_.load(); }
  [[nodiscard]] const audio_util::StreamRing& ring() const { return ring_; }
  [[nodiscard]] std::uint64_t frames_rendered() const { return rendered_.load(std::memory_order_relaxed); }
  // The stream position (frames read from the ring) at which the last render
  // began and the host time it ran at.
  [[nodiscard]] FrameTime last_render() const noexcept { return last_render_.load(); }

 private:
  audio_util::StreamRing ring_;
  const std::uint32_t src_channels_;
  std::vector<float> input_;      // ring frames held for interpolation
  std::vector<float> converted_;  // device-rate frames in the ring's channels
  std::size_t held_ = 0;          // frames in input_
  double phase_ = 0.0;            // position past input_[0]
  std::atomic<bool> detached_{false};
  std::atomic<std::uint64_t> rendered_{0};
  TimeMark last_render_;
};

}  // namespace platform::hal

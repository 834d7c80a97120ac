/*
 * Runs a DeviceIo on its own clock with sources that add a constant, so the mixed result can be
 * worked out by hand. The tests attach sources, wait until the capture has grown far enough, and
 * then compare captured samples, cycle counts and running state. Rendering goes on while the test
 * thread looks, so the counters in the source are atomic and progress is polled for instead of
 * assumed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform_audio_util/levels.hpp"
#include "platform_hal/device_io.hpp"

namespace {

using namespace std::chrono_literals;

// Plays a constant value on every channel and counts its cycles.
class ConstantSource : public platform::hal::AudioSource {
 public:
  explicit ConstantSource(float value) : value_(value) {}
  // Adds to the mix and does not overwrite it, which is what lets two attached sources sum. The
  // buffer is interleaved, so frames * channels covers all of its samples.
  void render(float* mix, std::uint32_t frames, std::uint32_t channels, double, std::uint64_t) noexcept override {
    for (std::uint32_t i = 0; i < frames * channels; ++i) mix[i] += value_;
    cycles.fetch_add(1);
  }
  void detached_by_device() noexcept override { detached = true; }
  std::atomic<int> cycles{0};
  std::atomic<bool> detached{false};

 private:
  float value_;
};

// Polls every 2 ms until the predicate holds or the time is up. The last call after the loop
// catches a condition that came true during the final sleep.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

TEST(DeviceIo, MixesSourcesIntoTheCaptureAndRunsOnlyWhileFed) {
  std::atomic<int> running_changes{0};
  platform::hal::DeviceIo io(2, 48000, 256, 2.0, [&](bool) { ++running_changes; });
  EXPECT_FALSE(io.running());
  auto a = std::make_shared<ConstantSource>(0.25f);
  auto b = std::make_shared<ConstantSource>(0.125f);
  ASSERT_TRUE(io.attach(a));
  ASSERT_TRUE(io.attach(b));
  EXPECT_TRUE(io.running());
  // 2048 frames are eight cycles of 256. Only the newest 1024 are compared, which leaves room for
  // early cycles that ran with the first source alone and hold 0.25 instead of 0.25 + 0.125 =
  // 0.375.
  ASSERT_TRUE(eventually([&] { return io.capture()->frames_written() >= 2048; }));
  auto snap = io.capture()->last(1024);
  ASSERT_EQ(snap.frames(), 1024u);
  for (float v : snap.samples) ASSERT_FLOAT_EQ(v, 0.375f);
  auto levels = io.levels();
  EXPECT_FLOAT_EQ(levels.peak[0], 0.375f);
  EXPECT_TRUE(levels.running);

  ASSERT_TRUE(io.detach(a.get()));
  const int cycles_after_detach = a->cycles.load();
  EXPECT_TRUE(eventually([&] { return b->cycles.load() > 10 + cycles_after_detach; }));
  EXPECT_EQ(a->cycles.load(), cycles_after_detach);  // never rendered after detach returned
  EXPECT_FALSE(io.detach(a.get()));
  ASSERT_TRUE(io.detach(b.get()));
  EXPECT_FALSE(io.running());
  // One change when the first source arrived and one when the last left; the second attach and the
  // first detach do not count.
  EXPECT_EQ(running_changes.load(), 2);
}

TEST(DeviceIo, PacesInRealTime) {
  platform::hal::DeviceIo io(1, 48000, 480, 2.0);
  auto source = std::make_shared<ConstantSource>(0.1f);
  ASSERT_TRUE(io.attach(source));
  const auto start = std::chrono::steady_clock::now();
  // 9600 frames are 20 cycles of 10 ms, and the last starts 19 periods after the first, at 190 ms.
  // The bound of 180 ms also allows for the clock being read after attach.
  ASSERT_TRUE(eventually([&] { return io.capture()->frames_written() >= 9600; }));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // 9600 frames at 48 kHz take 200 ms; the first cycle runs at once.
  EXPECT_GE(elapsed, 180ms);
  io.detach(source.get());
}

TEST(DeviceIo, ShutdownDetachesAndTellsEverySource) {
  platform::hal::DeviceIo io(2, 48000, 256, 1.0);
  auto a = std::make_shared<ConstantSource>(0.5f);
  ASSERT_TRUE(io.attach(a));
  io.shutdown();
  EXPECT_TRUE(a->detached);
  EXPECT_FALSE(io.running());
  EXPECT_FALSE(io.attach(std::make_shared<ConstantSource>(0.1f)));
}

TEST(DeviceIo, FormatChangeRestartsAtTheNewRate) {
  platform::hal::DeviceIo io(2, 48000, 256, 1.0);
  auto a = std::make_shared<ConstantSource>(0.5f);
  ASSERT_TRUE(io.attach(a));
  // The source stays attached across the change, so the device must be running again without a new
  // attach.
  io.set_format(96000, 512);
  EXPECT_EQ(io.sample_rate(), 96000.0);
  EXPECT_EQ(io.capture()->sample_rate(), 96000u);
  EXPECT_TRUE(io.running());
  ASSERT_TRUE(eventually([&] { return io.capture()->frames_written() >= 1024; }));
  io.set_paused(true);
  // Lets a cycle already under way finish before the count is taken. A cycle lasts about 5.3 ms
  // here, so the 50 ms below would show some nine more if the pause did not hold.
  std::this_thread::sleep_for(20ms);
  const auto paused_at = io.capture()->frames_written();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(io.capture()->frames_written(), paused_at);
  io.set_paused(false);
  EXPECT_TRUE(eventually([&] { return io.capture()->frames_written() > paused_at; }));
}

}  // namespace

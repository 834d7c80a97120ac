// Per-application gain and mute, end to end inside the audio server's IO
// cycle: clients play tones through the device, the test stands in for the
// daemon (its settings and its ring), and reads what reached the ring.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include "audio_ring/buffer.hpp"
#include "bundle_support.hpp"
#include "kestrella_testing/build_tree.hpp"
#include "platform_audio_util/levels.hpp"
#include "platform_audio_util/tone.hpp"
#include "platform_plugin_host/plugin_device_io.hpp"
#include "seam/test_seam.h"

namespace {

using namespace driver_bundle_test;
using audio_ring::buffer::SharedMemoryRingBuffer;
using platform::audio_util::ToneGenerator;
using platform::plugin_host::PluginDeviceIo;

constexpr UInt32 PER_APP_FRAMES = 512;
constexpr int CYCLES = 12;  // 12 × 1024 samples fit the ring

// Replaces the daemon with direct calls through the seam: a test attaches the ring, sets
// per-process settings, plays clients and runs cycles on a manual clock, so the test decides when
// each cycle happens.
class PerApp : public BundleFixture {
 protected:
  // The order matters: the application must be there before initialize publishes device 2, which
  // PluginDeviceIo is created for, and the seam can be looked up only in a loaded bundle. Marking
  // the ring's consumer ready is left to each test.
  void SetUp() override {
    BundleFixture::SetUp();
    install_app();
    load(kestrella_testing::build_tree_path(KESTRELLA_DRIVER_SEAM_BUNDLE_DIR));
    ASSERT_EQ(initialize(), 0);
    seam_ = find_seam();
    ASSERT_NE(seam_, nullptr);
    ASSERT_EQ(seam_->version, KESTRELLA_DRIVER_TEST_SEAM_VERSION);

    ring_name_ = "/kestrella_drvtest_" + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto ring = SharedMemoryRingBuffer::create(ring_name_);
    ASSERT_TRUE(ring) << ring.error().to_string();
    ring_.emplace(std::move(*ring));

    auto io = PluginDeviceIo::create(*bundle_, {.device = 2, .frames_per_cycle = PER_APP_FRAMES, .manual_clock = true});
    ASSERT_TRUE(io) << io.error().message;
    io_ = std::move(*io);
    ASSERT_EQ(io_->format().channels, 2u);
  }
  // Runs even after a failed SetUp, hence the null check. The IO driver goes first, then the
  // plug-in lets go of the ring before it is destroyed; the base unloads the bundle last because
  // the detach call runs code inside it.
  void TearDown() override {
    io_.reset();
    if (seam_ != nullptr) seam_->detach_ring();
    ring_.reset();
    BundleFixture::TearDown();
  }

  // RTLD_NOLOAD finds the image the host already loaded and never loads a second one, so the seam
  // acts on the same plug-in state the tests drive.
  const KestrellaDriverTestSeam* find_seam() {
    const auto exe = platform::plugin_host::bundle_executable(bundle_->path());
    void* handle = exe ? dlopen(exe->c_str(), RTLD_NOW | RTLD_NOLOAD) : nullptr;
    if (handle == nullptr) return nullptr;
    auto fn = reinterpret_cast<KestrellaDriverTestSeamFn>(dlsym(handle, KESTRELLA_DRIVER_TEST_SEAM_SYMBOL));
    dlclose(handle);  // drops only the extra reference taken here
    return fn ? fn() : nullptr;
  }

  // Adds a client that plays `frequency` at `amplitude`, and starts it.
  void play(UInt32 client_id, pid_t pid, double frequency, double amplitude) {
    // The callback shares ownership of the generator, so the generator outlives this method and
    // keeps its phase from one cycle to the next.
    auto tone = std::make_shared<ToneGenerator>(frequency, amplitude, 48000.0, 2);
    ASSERT_EQ(io_->add_client({.client_id = client_id, .pid = pid, .bundle_id = "org.example.player"},
                              [tone](float* out, UInt32 frames) { tone->generate(out, frames); }),
              0);
    ASSERT_EQ(io_->start(client_id), 0);
  }
  void run_cycles(int n) {
    for (int i = 0; i < n; ++i) {
      // cycle_ is kept across calls, so time goes on where the last call stopped: cycle 3 starts
      // at sample time 1536 and host time 31,999,998. The host step is 512 / 48000 s in
      // nanoseconds, so it must change with the frame count.
      ASSERT_EQ(io_->run_cycle(Float64(cycle_ * PER_APP_FRAMES), UInt64(cycle_) * 10'666'666u), 0);
      ++cycle_;
    }
  }
  // Generates all 12 cycles in one call, 12288 samples, and scales them. Exact comparison with the
  // ring therefore relies on the generator giving the same samples in 512-frame pieces.
  std::vector<float> expected_tone(double frequency, double amplitude, double gain) {
    ToneGenerator tone(frequency, amplitude, 48000.0, 2);
    std::vector<float> samples(std::size_t(CYCLES) * PER_APP_FRAMES * 2);
    tone.generate(samples.data(), std::size_t(CYCLES) * PER_APP_FRAMES);
    for (float& s : samples) s *= float(gain);
    return samples;
  }
  // Reading consumes the samples; a second call would return just those written since.
  std::vector<float> read_ring() {
    std::vector<float> out(ring_->consumer().available());
    ring_->consumer().read(out);
    return out;
  }

  const KestrellaDriverTestSeam* seam_ = nullptr;
  std::string ring_name_;
  std::optional<SharedMemoryRingBuffer> ring_;
  std::unique_ptr<PluginDeviceIo> io_;
  int cycle_ = 0;
};

TEST_F(PerApp, GainAndMuteFromTheSettingsCacheShapeTheMixInTheRing) {
  ring_->set_consumer_ready(true);
  seam_->attach_ring(std::uint32_t(getpid()), ring_name_.c_str());
  // Settings are keyed by process id, 1111, not by client id, 11. The second client keeps gain 1.0
  // so that mute alone must silence it.
  seam_->set_app_settings(1111, 0.5f, false);
  seam_->set_app_settings(2222, 1.0f, true);
  play(11, 1111, 440.0, 0.5);
  play(12, 2222, 1000.0, 0.5);
  run_cycles(CYCLES);

  const auto ring = read_ring();
  ASSERT_EQ(ring.size(), std::size_t(CYCLES) * PER_APP_FRAMES * 2);
  EXPECT_EQ(ring, expected_tone(440.0, 0.5, 0.5)) << "the first tone at half level and nothing of the second";
  const auto second = platform::audio_util::goertzel_amplitude(ring, 2, 0, 1000.0, 48000.0);
  const auto first = platform::audio_util::goertzel_amplitude(ring, 2, 0, 440.0, 48000.0);
  EXPECT_NEAR(first, 0.25, 0.01);
  EXPECT_LT(second, 1e-4);
}

TEST_F(PerApp, UnregisteredClientPassesBitIdentical) {
  ring_->set_consumer_ready(true);
  seam_->attach_ring(std::uint32_t(getpid()), ring_name_.c_str());
  seam_->set_app_settings(3333, 0.5f, false);  // never consulted: the client is unknown to the plug-in
  // A client the plug-in cannot identify (no usable process id) is not
  // registered; its audio must pass exactly as played.
  play(13, -1, 440.0, 0.5);
  run_cycles(CYCLES);
  const auto ring = read_ring();
  ASSERT_EQ(ring.size(), std::size_t(CYCLES) * PER_APP_FRAMES * 2);
  const auto expected = expected_tone(440.0, 0.5, 1.0);
  // Comparing bytes is stricter than comparing floats, which would treat 0.0 and -0.0 as equal.
  EXPECT_EQ(std::memcmp(ring.data(), expected.data(), ring.size() * sizeof(float)), 0);
}

TEST_F(PerApp, NothingIsWrittenWhileTheConsumerIsNotReady) {
  seam_->attach_ring(std::uint32_t(getpid()), ring_name_.c_str());
  const auto writes = seam_->ring_write_count();
  play(11, 1111, 440.0, 0.5);
  run_cycles(4);
  EXPECT_EQ(ring_->stats().total_written, 0u);
  EXPECT_EQ(seam_->ring_write_count(), writes);

  ring_->set_consumer_ready(true);
  run_cycles(2);
  // Two cycles give 2048 samples, not the 6144 of all six: audio played while the consumer was not
  // ready is dropped, not held back.
  EXPECT_EQ(ring_->stats().total_written, 2u * PER_APP_FRAMES * 2);
}

TEST_F(PerApp, SettingsChangesApplyFromTheNextCycle) {
  ring_->set_consumer_ready(true);
  seam_->attach_ring(std::uint32_t(getpid()), ring_name_.c_str());
  play(11, 1111, 440.0, 0.5);
  run_cycles(2);
  seam_->set_app_settings(1111, 0.0f, true);
  run_cycles(2);
  seam_->set_app_settings(1111, 2.0f, false);
  run_cycles(2);
  const auto ring = read_ring();
  ASSERT_EQ(ring.size(), 6u * PER_APP_FRAMES * 2);
  const std::size_t cycle = PER_APP_FRAMES * 2;
  auto level = [&](int c) {
    return platform::audio_util::peak(std::span(ring).subspan(std::size_t(c) * cycle, cycle), 2, 0);
  };
  EXPECT_NEAR(level(0), 0.5, 0.01);
  // Cycle 2 is the first after the mute and must be exactly silent, which leaves no room for a
  // fade.
  EXPECT_EQ(level(2), 0.0);
  EXPECT_EQ(level(3), 0.0);
  // Gain may exceed 1: an amplitude of 0.5 times 2.0 peaks at 1.0.
  EXPECT_NEAR(level(4), 1.0, 0.02);
}

}  // namespace

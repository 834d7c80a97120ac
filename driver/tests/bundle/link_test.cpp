// The plug-in, loaded as the audio server loads it, connected to a scripted
// daemon on its socket: the daemon's pushes change what the IO cycle writes
// into the ring and what the device reports to its host.

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <span>
#include <vector>

#include "audio_ring/buffer.hpp"
#include "bundle_support.hpp"
#include "fake_daemon/fake_daemon.hpp"
#include "kestrella_testing/build_tree.hpp"
#include "platform_audio_util/levels.hpp"
#include "platform_audio_util/tone.hpp"
#include "platform_plugin_host/plugin_device_io.hpp"

namespace {

using namespace driver_bundle_test;
using audio_ring::buffer::SharedMemoryRingBuffer;
using driver_test::eventually;
using driver_test::FakeDaemon;
using platform::audio_util::ToneGenerator;
using platform::plugin_host::PluginDeviceIo;
namespace proto = kestrella_driver_protocol;
using N = proto::DriverNotification;

constexpr UInt32 FRAMES = 512;

class DaemonLink : public BundleFixture {
 protected:
  void SetUp() override {
    BundleFixture::SetUp();
    ring_name_ = "/kestrella_linktest_" + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto ring = SharedMemoryRingBuffer::create(ring_name_);  // created by this process: the daemon's pid
    ASSERT_TRUE(ring) << ring.error().to_string();
    ring_.emplace(std::move(*ring));
    ring_->set_consumer_ready(true);
    load(kestrella_testing::build_tree_path(KESTRELLA_DRIVER_SEAM_BUNDLE_DIR));
    seam_ = find_seam(*bundle_);
    ASSERT_NE(seam_, nullptr);
    ASSERT_EQ(seam_->version, KESTRELLA_DRIVER_TEST_SEAM_VERSION);
    seam_->use_ring_name(ring_name_.c_str());
  }
  void TearDown() override {
    io_.reset();
    daemon_.reset();
    if (seam_ != nullptr) seam_->detach_ring();
    ring_.reset();
    BundleFixture::TearDown();
  }

  void start_daemon(FakeDaemon::Script script) {
    daemon_ = std::make_unique<FakeDaemon>((root_ / "kestrella.sock").string(), std::move(script));
    ASSERT_TRUE(daemon_->listening());
  }
  // Pushes `n` again every 100 ms until `done` holds.
  template <class Pred>
  bool push_until(const N& n, Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      daemon_->push(n);
      if (eventually(done, std::chrono::milliseconds(100))) return true;
    }
    return false;
  }
  void play(UInt32 client_id, pid_t pid, double frequency, double amplitude) {
    auto io = PluginDeviceIo::create(*bundle_, {.device = 2, .frames_per_cycle = FRAMES, .manual_clock = true});
    ASSERT_TRUE(io) << io.error().message;
    io_ = std::move(*io);
    auto tone = std::make_shared<ToneGenerator>(frequency, amplitude, 48000.0, 2);
    ASSERT_EQ(io_->add_client({.client_id = client_id, .pid = pid, .bundle_id = "org.example.player"},
                              [tone](float* out, UInt32 frames) { tone->generate(out, frames); }),
              0);
    ASSERT_EQ(io_->start(client_id), 0);
  }
  // Runs one IO cycle and returns the peak of what it wrote into the ring
  // (nothing when it wrote nothing).
  std::optional<double> cycle_peak() {
    EXPECT_EQ(io_->run_cycle(Float64(cycle_ * FRAMES), UInt64(cycle_) * 10'666'666u), 0);
    ++cycle_;
    std::vector<float> out(ring_->consumer().available());
    ring_->consumer().read(out);
    if (out.empty()) return std::nullopt;
    return platform::audio_util::peak(std::span(out), 2, 0);
  }

  std::string ring_name_;
  std::optional<SharedMemoryRingBuffer> ring_;
  const KestrellaDriverTestSeam* seam_ = nullptr;
  std::unique_ptr<FakeDaemon> daemon_;
  std::unique_ptr<PluginDeviceIo> io_;
  int cycle_ = 0;
};

TEST_F(DaemonLink, APushedGainChangesThePlayersLevelInTheRing) {
  install_app();
  start_daemon({.daemon_pid = std::uint32_t(getpid()), .settings = {{1111, {.gain = 1.0f}}}});
  ASSERT_EQ(initialize(), 0);
  play(11, 1111, 440.0, 0.5);

  // Once registered, the plug-in attaches the daemon's ring and the tone
  // arrives at full level.
  std::optional<double> level;
  ASSERT_TRUE(eventually([&] {
    level = cycle_peak();
    return level.has_value();
  }));
  EXPECT_NEAR(*level, 0.5, 0.01);

  ASSERT_TRUE(daemon_->push(N{N::SettingsUpdated{1111, {.gain = 0.25f}}}));
  EXPECT_TRUE(eventually([&] {
    level = cycle_peak();
    return level && std::abs(*level - 0.125) < 0.01;
  })) << "last level "
      << level.value_or(-1);

  ASSERT_TRUE(daemon_->push(N{N::SettingsUpdated{1111, {.gain = 0.25f, .mute = true}}}));
  EXPECT_TRUE(eventually([&] {
    level = cycle_peak();
    return level && *level == 0.0;
  }));
  // The daemon heard of the stream: as it started or, when it started
  // before the link was up, in the client list sent after connecting.
  const std::pair<std::uint32_t, std::string> stream{1111, "1000"};
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : daemon_->events_of<proto::DriverEvent::AudioStreamStarted>())
      if (e.pid == stream.first && e.stream_id == stream.second) return true;
    for (const auto& e : daemon_->events_of<proto::DriverEvent::ClientList>())
      if (e.clients == std::vector{stream}) return true;
    return false;
  }));
}

TEST_F(DaemonLink, ARingOfAnotherProcessIsNotWrittenTo) {
  install_app();
  ASSERT_EQ(initialize(), 0);
  play(11, 1111, 440.0, 0.5);
  // With the client already playing, the client list after connecting shows
  // that the attachment step has run.
  start_daemon({.daemon_pid = std::uint32_t(getpid()) + 1, .settings = {}});
  ASSERT_TRUE(eventually([&] { return !daemon_->events_of<proto::DriverEvent::ClientList>().empty(); }));
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(cycle_peak().has_value());
  EXPECT_EQ(seam_->ring_write_count(), 0u);
}

TEST_F(DaemonLink, MasterVolumeAndMuteFollowTheDaemon) {
  install_app();
  start_daemon({.daemon_pid = std::uint32_t(getpid()), .master_volume = 0.6f, .settings = {}});
  ASSERT_EQ(initialize(), 0);
  const auto volume = [&] {
    return bundle_->get<Float32>(5, addr(kAudioLevelControlPropertyScalarValue, kAudioObjectPropertyScopeOutput));
  };
  const auto mute = [&] {
    return bundle_->get<UInt32>(6, addr(kAudioBooleanControlPropertyValue, kAudioObjectPropertyScopeOutput));
  };
  ASSERT_TRUE(eventually([&] { return volume() == 0.6f; })) << "the registration reply sets the volume";
  changes_.take();

  // Pushes that arrive while the plug-in still waits for its settings are
  // skipped, so push until the effect shows; each push announces the same
  // pair of changes.
  ASSERT_TRUE(push_until(N{N::VolumeSync{0.25f}}, [&] { return volume() == 0.25f && changes_.size() >= 2; }));
  auto seen = changes_.take();
  EXPECT_EQ(std::vector(seen.begin(), seen.begin() + 2),
            (std::vector<Change>{{2, kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput},
                                 {5, kAudioLevelControlPropertyScalarValue, kAudioObjectPropertyScopeOutput}}));

  ASSERT_TRUE(push_until(N{N::MuteSync{true}}, [&] { return mute() == 1u && changes_.size() >= 2; }));
  seen = changes_.take();
  EXPECT_EQ(std::vector(seen.begin(), seen.begin() + 2),
            (std::vector<Change>{{2, kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput},
                                 {6, kAudioBooleanControlPropertyValue, kAudioObjectPropertyScopeOutput}}));
}

TEST_F(DaemonLink, NoConnectionIsAttemptedWithoutTheApplication) {
  start_daemon({.daemon_pid = std::uint32_t(getpid()), .settings = {}});
  ASSERT_EQ(initialize(), 0);
  ASSERT_TRUE(devices().empty());
  // Connecting would start at once; give it far longer than that takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(daemon_->connections(), 0);
}

}  // namespace

#include "platform_plugin_host/plugin_device_io.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifndef PLATFORM_NO_RT_GUARD
#include "kestrella_testing/build_tree.hpp"
#include "kestrella_testing/rt_guard.hpp"
#endif
#include "platform/mach_time.h"
#include "platform_audio_util/capture_buffer.hpp"
#include "platform_audio_util/levels.hpp"
#include "platform_audio_util/stream_ring.hpp"
#include "platform_audio_util/tone.hpp"

namespace ph = platform::plugin_host;
namespace au = platform::audio_util;
using namespace std::chrono_literals;

namespace {

constexpr AudioObjectID kIoDevice = 2;

// Mirrors the pass-through plug-in's 'ptst' device property.
struct PassThroughStats {
  UInt64 io_count;
  UInt64 process_output_calls;
  UInt64 write_mix_calls;
  UInt64 clients;
};

PassThroughStats plugin_stats(const ph::PluginBundle& bundle) {
  auto s = bundle.get<PassThroughStats>(kIoDevice, {FourCC("ptst"), kAudioObjectPropertyScopeGlobal, 0});
  EXPECT_TRUE(s);
  return s.value_or(PassThroughStats{});
}

template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class PlatformDeviceIoTest : public testing::Test {
 protected:
  void SetUp() override {
    auto b = ph::PluginBundle::load(kestrella_testing::build_tree_path(PLATFORM_PASSTHROUGH_DRIVER_DIR));
    ASSERT_TRUE(b) << b.error().message;
    bundle_ = std::move(*b);
    ASSERT_EQ(bundle_->initialize(nullptr), kAudioHardwareNoError);
  }

  std::unique_ptr<ph::PluginDeviceIo> make_io(ph::DeviceIoConfig config) {
    config.device = kIoDevice;
    auto io = ph::PluginDeviceIo::create(*bundle_, std::move(config));
    EXPECT_TRUE(io) << io.error().message;
    return io ? std::move(*io) : nullptr;
  }

  // A fill callback playing a tone (owned by the test, alive as long as the io).
  ph::FillCallback tone(double freq, double amplitude) {
    tones_.push_back(std::make_unique<au::ToneGenerator>(freq, amplitude, 48000, 2));
    auto* gen = tones_.back().get();
    return [gen](float* out, UInt32 frames) { gen->generate(out, frames); };
  }

  std::unique_ptr<ph::PluginBundle> bundle_;
  std::vector<std::unique_ptr<au::ToneGenerator>> tones_;
};

}  // namespace

TEST_F(PlatformDeviceIoTest, ReadsTheDeviceFormatFromThePlugIn) {
  auto io = make_io({.manual_clock = true});
  ASSERT_TRUE(io);
  EXPECT_EQ(io->format().output_stream, 3u);
  EXPECT_EQ(io->format().channels, 2u);
  EXPECT_EQ(io->format().sample_rate, 48000.0);
  EXPECT_EQ(io->format().zero_time_stamp_period, 512u);
  EXPECT_EQ(io->format().frames_per_cycle, 512u);

  auto bad = ph::PluginDeviceIo::create(*bundle_, {.device = 7});
  ASSERT_FALSE(bad);
  auto too_big = ph::PluginDeviceIo::create(*bundle_, {.device = kIoDevice, .frames_per_cycle = 8192});
  ASSERT_FALSE(too_big);
}

// Two players with different pids and bundle ids play different tones; the
// mix the plug-in's WriteMix sees (through its sink ring) and the mix the
// owner gets both carry both tones at their levels, and the IO is paced in
// real time by the plug-in's zero time stamps.
TEST_F(PlatformDeviceIoTest, TwoClientsTonesArriveInTheMix) {
  const std::string ring_name = "/h5_passthrough_mix_" + std::to_string(::getpid());
  auto sink = au::StreamRing::create(ring_name, {.channels = 2, .sample_rate = 48000, .capacity_frames = 96000}, true);
  ASSERT_TRUE(sink);
  ::setenv("PLATFORM_PASSTHROUGH_MIX_RING", ring_name.c_str(), 1);

  au::CaptureBuffer capture(2, 48000, 96000);
  auto io = make_io({.on_mix = [&](const float* mix, UInt32 frames, const AudioServerPlugInIOCycleInfo&) {
    capture.write(mix, frames);
  }});
  ASSERT_TRUE(io);
  const auto before = plugin_stats(*bundle_);
  ASSERT_EQ(io->add_client({.client_id = 101, .pid = 5001, .bundle_id = "org.example.alpha"}, tone(440, 0.25)), 0);
  ASSERT_EQ(io->add_client({.client_id = 102, .pid = 5002, .bundle_id = "org.example.beta"}, tone(1000, 0.125)), 0);
  EXPECT_EQ(plugin_stats(*bundle_).clients, before.clients + 2);

  const UInt64 t0 = mach_absolute_time();
  ASSERT_EQ(io->start(101), 0);
  ASSERT_EQ(io->start(102), 0);
  ASSERT_TRUE(wait_for([&] { return capture.frames_written() >= 24000 && sink->available_frames() >= 24000; }));
  ASSERT_EQ(io->stop(101), 0);
  ASSERT_EQ(io->stop(102), 0);
  const UInt64 elapsed_ns = mach_absolute_time() - t0;

  // Paced, not free-running: never more audio than real time allows.
  const auto written = capture.frames_written();
  EXPECT_LE(double(written), double(elapsed_ns) * 48e-6 + 3 * 512) << "frames " << written;

  auto analyse = [](const std::vector<float>& mix, const char* what) {
    SCOPED_TRACE(what);
    for (std::uint32_t ch = 0; ch < 2; ++ch) {
      EXPECT_NEAR(au::goertzel_dbfs(mix, 2, ch, 440, 48000), -12.04, 0.3);
      EXPECT_NEAR(au::goertzel_dbfs(mix, 2, ch, 1000, 48000), -18.06, 0.3);
      EXPECT_LT(au::goertzel_dbfs(mix, 2, ch, 700, 48000), -60.0);
    }
    EXPECT_NEAR(au::peak(mix, 2, 0), 0.375, 0.01);
  };
  analyse(capture.last(24000).samples, "owner's mix");
  std::vector<float> from_plugin(sink->available_frames() * 2);
  const std::size_t got = sink->read(from_plugin.data(), from_plugin.size() / 2);
  ASSERT_GE(got, 24000u);
  analyse(std::vector<float>(from_plugin.end() - 24000 * 2, from_plugin.end()), "plug-in's WriteMix");

  const auto after = plugin_stats(*bundle_);
  EXPECT_EQ(after.write_mix_calls - before.write_mix_calls, io->stats().cycles);
  EXPECT_EQ(after.process_output_calls - before.process_output_calls, 2 * io->stats().cycles);
  EXPECT_EQ(after.io_count, before.io_count);
  EXPECT_EQ(io->stats().failed_operations, 0u);

  EXPECT_EQ(io->remove_client(101), 0);
  EXPECT_EQ(io->remove_client(102), 0);
  EXPECT_EQ(plugin_stats(*bundle_).clients, before.clients);
  ::unsetenv("PLATFORM_PASSTHROUGH_MIX_RING");
  au::StreamRing::unlink(ring_name);
}

// StartIO/StopIO follow the running clients one for one; the IO thread runs
// while at least one client runs, and a stopped client is never pulled again.
TEST_F(PlatformDeviceIoTest, StartAndStopAreCountedPerClient) {
  std::atomic<int> pulls_a{0};
  auto io = make_io({});
  ASSERT_TRUE(io);
  const UInt64 base = plugin_stats(*bundle_).io_count;
  ASSERT_EQ(io->add_client({.client_id = 1, .pid = 100, .bundle_id = "a"},
                           [&](float* out, UInt32 frames) {
                             std::fill(out, out + frames * 2, 0.0f);
                             pulls_a.fetch_add(1);
                           }),
            0);
  ASSERT_EQ(io->add_client({.client_id = 2, .pid = 200, .bundle_id = "b"}, tone(300, 0.1)), 0);
  ASSERT_EQ(io->add_client({.client_id = 3, .pid = 300, .bundle_id = ""}, nullptr), 0);
  EXPECT_EQ(io->add_client({.client_id = 2, .pid = 200, .bundle_id = "b"}, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(io->start(42), kAudioHardwareBadObjectError);

  struct Step {
    char action;  // '+' start, '-' stop
    UInt32 client;
    UInt64 plugin_io_count;
    bool running;
  };
  const std::vector<Step> steps = {
      {'-', 3, 0, false},                     // stopping a client that never started: nothing
      {'+', 1, 1, true},  {'+', 1, 1, true},  // a second start of the same client: nothing
      {'+', 2, 2, true},  {'-', 1, 1, true}, {'-', 1, 1, true},
      {'+', 3, 2, true},  {'-', 2, 1, true}, {'-', 3, 0, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << s.action << s.client);
    EXPECT_EQ(s.action == '+' ? io->start(s.client) : io->stop(s.client), 0);
    EXPECT_EQ(plugin_stats(*bundle_).io_count - base, s.plugin_io_count);
    EXPECT_EQ(io->io_running(), s.running);
  }

  // The thread really runs while a client runs, and stops pulling at stop().
  ASSERT_EQ(io->start(1), 0);
  ASSERT_TRUE(wait_for([&] { return pulls_a.load() >= 3; }));
  ASSERT_EQ(io->stop(1), 0);
  const int after_stop = pulls_a.load();
  const auto cycles = io->stats().cycles;
  std::this_thread::sleep_for(40ms);  // several periods: nothing may happen
  EXPECT_EQ(pulls_a.load(), after_stop);
  EXPECT_EQ(io->stats().cycles, cycles);

  // Removing a running client stops it first.
  ASSERT_EQ(io->start(2), 0);
  EXPECT_EQ(io->remove_client(2), 0);
  EXPECT_FALSE(io->io_running());
  EXPECT_EQ(plugin_stats(*bundle_).io_count, base);
  EXPECT_EQ(io->client_count(), 2u);
  EXPECT_EQ(io->remove_client(2), kAudioHardwareBadObjectError);
  EXPECT_EQ(io->run_cycle(0, 0), kAudioHardwareIllegalOperationError);  // not a manual-clock io
}

// A stalled server lets the device's cycles pass without calling the
// plug-in, and serves it again once the stall ends.
TEST_F(PlatformDeviceIoTest, AStallSkipsThePluginsIoUntilItEnds) {
  std::atomic<int> pulls{0};
  auto io = make_io({});
  ASSERT_TRUE(io);
  ASSERT_EQ(io->add_client({.client_id = 1, .pid = 100, .bundle_id = "a"},
                           [&](float* out, UInt32 frames) {
                             std::fill(out, out + frames * 2, 0.0f);
                             pulls.fetch_add(1);
                           }),
            0);
  ASSERT_EQ(io->start(1), 0);
  ASSERT_TRUE(wait_for([&] { return pulls.load() >= 2; }));

  io->stall_until(mach_absolute_time() + 200'000'000);
  std::this_thread::sleep_for(20ms);  // a cycle already under way may end
  const int stalled_at = pulls.load();
  const UInt64 writes_at = plugin_stats(*bundle_).write_mix_calls;
  std::this_thread::sleep_for(100ms);  // about nine periods inside the stall
  EXPECT_EQ(pulls.load(), stalled_at);
  EXPECT_EQ(plugin_stats(*bundle_).write_mix_calls, writes_at);
  EXPECT_TRUE(io->io_running());

  EXPECT_TRUE(wait_for([&] { return pulls.load() >= stalled_at + 3; }, 2s));
  EXPECT_GT(plugin_stats(*bundle_).write_mix_calls, writes_at);
  ASSERT_EQ(io->stop(1), 0);
}

// The cycle allocates nothing: a manual cycle under the guard, and the real
// IO thread guarded from its first to its last instruction while clients
// come and go.
TEST_F(PlatformDeviceIoTest, TheIoCycleAllocatesNothing) {
#ifdef PLATFORM_NO_RT_GUARD
  GTEST_SKIP() << "the allocation guard is not part of this build";
#else
  au::CaptureBuffer capture(2, 48000, 4800);
  auto on_mix = [&](const float* mix, UInt32 frames, const AudioServerPlugInIOCycleInfo&) {
    capture.write(mix, frames);
  };
  {
    auto io = make_io({.on_mix = on_mix, .manual_clock = true});
    ASSERT_TRUE(io);
    for (UInt32 id = 1; id <= 8; ++id) {
      ASSERT_EQ(io->add_client({.client_id = id, .pid = pid_t(1000 + id), .bundle_id = "x"}, tone(200.0 * id, 0.05)),
                0);
      ASSERT_EQ(io->start(id), 0);
    }
    {
      kestrella_testing::ForbidAllocations guard;
      for (int i = 0; i < 50; ++i) ASSERT_EQ(io->run_cycle(512.0 * i, 0), 0);
    }
    EXPECT_EQ(io->stats().cycles, 50u);
    EXPECT_EQ(capture.frames_written(), 50u * 512);
  }

  std::atomic<std::size_t> violations{0};
  static thread_local kestrella_testing::ForbidAllocations* guard = nullptr;
  auto io = make_io({.on_mix = on_mix,
                     .on_io_thread_start = [] { guard = new kestrella_testing::ForbidAllocations; },
                     .on_io_thread_stop =
                         [&] {
                           violations = guard->violations();
                           delete guard;
                         }});
  ASSERT_TRUE(io);
  for (UInt32 id = 1; id <= 4; ++id)
    ASSERT_EQ(io->add_client({.client_id = id, .pid = pid_t(2000 + id), .bundle_id = "y"}, tone(300.0 * id, 0.1)), 0);
  ASSERT_EQ(io->start(1), 0);
  const auto start_frames = capture.frames_written();
  for (UInt32 id = 2; id <= 4; ++id) {
    ASSERT_TRUE(wait_for([&] { return capture.frames_written() >= start_frames + 512 * 3 * id; }));
    ASSERT_EQ(io->start(id), 0);
  }
  ASSERT_EQ(io->stop(2), 0);
  ASSERT_TRUE(wait_for([&] { return capture.frames_written() >= start_frames + 512 * 20; }));
  for (UInt32 id : {1u, 3u, 4u}) ASSERT_EQ(io->stop(id), 0);
  EXPECT_EQ(violations.load(), 0u);
#endif
}

// Cycles carry consecutive counters and output times one buffer apart on the
// plug-in's time line; when the plug-in restarts its time line (new seed,
// here after a rate change) the host re-anchors to it.
TEST_F(PlatformDeviceIoTest, FollowsTheDevicesTimeLine) {
  struct Seen {
    UInt64 counter;
    Float64 sample_time;
    UInt64 host_time;
    UInt32 frames;
  };
  constexpr std::size_t kMax = 4096;
  std::vector<Seen> seen(kMax);
  std::atomic<std::size_t> count{0};
  auto io = make_io({.on_mix = [&](const float*, UInt32, const AudioServerPlugInIOCycleInfo& info) {
    const std::size_t i = count.load(std::memory_order_relaxed);
    if (i < kMax) {
      seen[i] = {info.mIOCycleCounter, info.mOutputTime.mSampleTime, info.mOutputTime.mHostTime,
                 info.mNominalIOBufferFrameSize};
      count.store(i + 1, std::memory_order_release);
    }
  }});
  ASSERT_TRUE(io);
  ASSERT_EQ(io->add_client({.client_id = 9, .pid = 900, .bundle_id = "t"}, tone(500, 0.1)), 0);
  ASSERT_EQ(io->start(9), 0);
  ASSERT_TRUE(wait_for([&] { return count.load() >= 10; }));
  const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
  const std::size_t before_change = count.load();
  ASSERT_EQ(bundle_->set(kIoDevice, rate, Float64(44100)), 0);
  ASSERT_TRUE(wait_for([&] { return count.load() >= before_change + 10; }));
  ASSERT_EQ(io->stop(9), 0);
  ASSERT_EQ(bundle_->set(kIoDevice, rate, Float64(48000)), 0);
  EXPECT_GE(io->stats().reanchors, 1u);

  const std::size_t n = count.load(std::memory_order_acquire);
  bool restarted = false;
  for (std::size_t i = 1; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].counter, seen[i - 1].counter + 1);
    EXPECT_EQ(seen[i].frames, 512u);
    const double step = seen[i].sample_time - seen[i - 1].sample_time;
    if (step < 0) {
      restarted = true;  // the plug-in's new time line starts again near 0
      continue;
    }
    // One buffer on (a multiple when a late cycle was skipped), and the host
    // time moves with it.
    EXPECT_EQ(std::fmod(step, 512.0), 0.0);
    EXPECT_GE(step, 512.0);
    EXPECT_GT(seen[i].host_time, seen[i - 1].host_time);
  }
  EXPECT_TRUE(restarted);
}

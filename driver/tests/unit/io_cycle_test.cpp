/*
 * Drives the plug-in's IO entry points directly, as the audio server would call them, and checks
 * what happens to the sample buffers. ProcessOutput applies a client's gain or mute in place and
 * notes activity, WriteMix feeds the loopback and the shared ring, and ReadInput takes the
 * loopback's samples back out. Settings reach the IO path through the settings cache, keyed by the
 * pid given when the client was added. All of this state is process-wide, so the fixtures reset it
 * around each test. The later tests repeat the cycle under guards against heap allocation and
 * system calls.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "audio_ring/buffer.hpp"
#include "kestrella_core/denormals.hpp"
#include "kestrella_driver/plugin/diagnostics.hpp"
#include "kestrella_driver/plugin/interface.hpp"
#include "kestrella_driver/plugin/state/loopback.hpp"
#include "kestrella_driver/plugin/state/ring_buffer.hpp"
#include "kestrella_logging/logger.hpp"
#include "kestrella_testing/rt_guard.hpp"
#include "support.hpp"

namespace {

using kestrella_driver::plugin::interface::AudioServerPlugInInterface;
namespace state = kestrella_driver::plugin::state;
namespace activity = state::activity;

constexpr OSStatus NOPE = kAudioHardwareIllegalOperationError;
constexpr UInt32 POUT = kAudioServerPlugInIOOperationProcessOutput;
constexpr UInt32 RITE = kAudioServerPlugInIOOperationWriteMix;
constexpr UInt32 READ = kAudioServerPlugInIOOperationReadInput;

// Passes null for the driver, the cycle info and the secondary buffer. Buffers are interleaved
// stereo, so 512 frames go with 1024 floats; in these tests stream 4 is the output and stream 3
// the input.
OSStatus do_io(UInt32 stream, UInt32 client, UInt32 op, UInt32 frames, void* buffer) {
  return AudioServerPlugInInterface::do_io_operation_impl(nullptr, 2, stream, client, op, frames, nullptr, buffer,
                                                          nullptr);
}

void add_client(UInt32 client_id, pid_t pid) {
  AudioServerPlugInClientInfo info{client_id, pid, 1, nullptr};
  ASSERT_EQ(AudioServerPlugInInterface::add_device_client_impl(nullptr, 2, &info), 0);
}

void set_settings(std::uint32_t pid, float gain, bool mute) {
  kestrella_core::AppSettings settings{};
  settings.gain = gain;
  settings.mute = mute;
  state::settings_cache().insert(pid, settings);
}

std::vector<float> ramp(std::size_t n, float scale = 0.001f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = scale * float(int(i % 200) - 100);
  return v;
}

class IoCycle : public ::testing::Test {
 protected:
  void SetUp() override { driver_test::reset_plugin(); }
  void TearDown() override {
    state::ring_buffer::detach_ring_buffer();
    driver_test::reset_plugin();
  }
};

TEST_F(IoCycle, UnregisteredClientPassesBitIdenticalWithoutActivity) {
  auto buffer = ramp(1024);
  const auto original = buffer;
  EXPECT_EQ(do_io(4, 77, POUT, 512, buffer.data()), 0);
  // Compares bytes rather than values, so even a zero that changed its sign would be noticed.
  EXPECT_EQ(std::memcmp(buffer.data(), original.data(), buffer.size() * sizeof(float)), 0);
  EXPECT_TRUE(activity::get_active_pids_and_reset().empty());
}

TEST_F(IoCycle, SettingsScaleSilenceOrLeaveTheClientsOutput) {
  struct Case {
    float gain;
    bool mute;
    float expected_factor;
  };
  // 1.0005 is close enough to unity that the samples must come back exactly as they were, not
  // scaled. In the last case mute wins over a gain of 0.5.
  const Case cases[] = {{0.5f, false, 0.5f}, {1.0005f, false, 1.0f}, {2.0f, false, 2.0f}, {0.5f, true, 0.0f}};
  UInt32 client = 10;
  for (const Case& c : cases) {
    ++client;
    const auto pid = static_cast<pid_t>(1000 + client);
    add_client(client, pid);
    set_settings(std::uint32_t(pid), c.gain, c.mute);
    auto buffer = ramp(1024);
    const auto original = buffer;
    ASSERT_EQ(do_io(4, client, POUT, 512, buffer.data()), 0);
    for (std::size_t i = 0; i < buffer.size(); ++i)
      ASSERT_EQ(buffer[i], original[i] * c.expected_factor) << "gain " << c.gain << " mute " << c.mute << " i " << i;
  }
  // A muted client still counts as playing.
  EXPECT_EQ(activity::get_active_pids_and_reset().size(), 4u);
}

TEST_F(IoCycle, ActivityLooksAtTheFirst256SamplesBeforeTheGain) {
  add_client(1, 501);
  // With a gain of zero the output is silent, so activity can be reported only if the samples are
  // examined before scaling. The level 0.0001 must not count as playing while 0.0002 must, and
  // index 255 is the last one examined.
  set_settings(501, 0.0f, false);
  std::vector<float> quiet(1024, 0.0001f);
  quiet[600] = 1.0f;  // loud, but beyond the window
  do_io(4, 1, POUT, 512, quiet.data());
  EXPECT_TRUE(activity::get_active_pids_and_reset().empty());
  std::vector<float> edge(1024, 0.0f);
  edge[255] = 0.0002f;
  do_io(4, 1, POUT, 512, edge.data());
  EXPECT_EQ(activity::get_active_pids_and_reset(), std::vector<std::uint32_t>{501});
}

TEST_F(IoCycle, BusyStateUsesTheLastCachedSettings) {
  add_client(3, 600);
  add_client(4, 601);
  set_settings(600, 0.5f, false);
  auto warm = ramp(64);
  do_io(4, 3, POUT, 32, warm.data());  // caches 0.5 for client 3

  // Holding the write lock keeps the IO path from reading the shared state, so it has to fall back
  // on the gain kept in the client's slot.
  auto writer = state::PLUGIN_STATE().try_write();
  ASSERT_TRUE(writer.has_value());
  auto buffer = ramp(64);
  const auto original = buffer;
  do_io(4, 3, POUT, 32, buffer.data());
  EXPECT_EQ(buffer[1], original[1] * 0.5f);
  auto other = ramp(64);
  do_io(4, 4, POUT, 32, other.data());
  EXPECT_EQ(other, original) << "a client that never had settings plays at unity";
  writer.reset();
}

TEST_F(IoCycle, RemovedAndReturningClientStartsAtUnity) {
  add_client(9, 700);
  set_settings(700, 0.5f, false);
  auto warm = ramp(64);
  do_io(4, 9, POUT, 32, warm.data());
  AudioServerPlugInClientInfo info{9, 700, 1, nullptr};
  AudioServerPlugInInterface::remove_device_client_impl(nullptr, 2, &info);
  state::settings_cache().remove(700);
  // The same client id comes back under another pid that has no settings. The 0.5 cached for pid
  // 700 must not carry over to it.
  info.mProcessID = 701;
  AudioServerPlugInInterface::add_device_client_impl(nullptr, 2, &info);
  const auto slot = activity::find_client_slot(9);
  ASSERT_TRUE(slot);
  EXPECT_EQ(activity::CLIENT_CACHED_GAIN[*slot].value.load(), 1.0f);
}

// An application's denormal tail is flushed to zero by the gain, not carried
// through the slow path; and the host's thread gets its own mode back, with
// or without flushing set before the call.
TEST_F(IoCycle, DenormalInputIsFlushedAndTheThreadsModeComesBack) {
  add_client(12, 612);
  set_settings(612, 0.5f, false);
  // About 1.4e-42, far below the smallest normal float of about 1.2e-38, so it is still subnormal.
  const float tiny = std::numeric_limits<float>::denorm_min() * 1000.0f;
  ASSERT_EQ(std::fpclassify(tiny), FP_SUBNORMAL);
  const std::uint64_t original = kestrella_core::float_control_word();
  // The host's own modes: the default, and one with rounding toward zero
  // and flushing already on.
  for (const std::uint64_t host_mode :
       {original & ~kestrella_core::FLUSH_DENORMALS_BITS, original | kestrella_core::FLUSH_DENORMALS_BITS | 0x6000}) {
    SCOPED_TRACE(host_mode);
    std::vector<float> buffer(1024, tiny);
    buffer[1] = 0.25f;
    kestrella_core::set_float_control_word(host_mode);
    const OSStatus status = do_io(4, 12, POUT, 512, buffer.data());
    // The mode is read right after the call and the thread's own mode restored before any
    // assertion, because a failing ASSERT leaves the test at once and would leave later tests
    // running in host_mode.
    const std::uint64_t after = kestrella_core::float_control_word();
    kestrella_core::set_float_control_word(original);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(after, host_mode);
    EXPECT_EQ(buffer[0], 0.0f) << "a denormal times the gain stayed denormal";
    EXPECT_EQ(buffer[1], 0.125f);
  }
}

TEST_F(IoCycle, FrameLimitAndAlignment) {
  std::vector<float> big(65537 * 2, 0.25f);
  // The limit is inclusive: 65536 frames pass and 65537 are refused.
  EXPECT_EQ(do_io(4, 1, POUT, 65537, big.data()), NOPE);
  EXPECT_EQ(do_io(4, 1, POUT, 65536, big.data()), 0);
  std::vector<float> buffer(130, 0.0f);
  // One byte off the four-byte alignment of a float. The 130 floats leave room for 64 stereo
  // frames even from the shifted start.
  void* misaligned = reinterpret_cast<char*>(buffer.data()) + 1;
  EXPECT_EQ(do_io(4, 1, POUT, 64, misaligned), NOPE);
  EXPECT_EQ(do_io(4, 1, RITE, 64, misaligned), NOPE);
  EXPECT_EQ(do_io(3, 1, READ, 64, misaligned), NOPE);
  EXPECT_EQ(do_io(4, 1, POUT, 64, nullptr), 0);
  // An operation the plug-in does not handle succeeds without its buffer being checked, and so
  // does a null buffer in the line before.
  EXPECT_EQ(do_io(4, 1, FourCC("cycl"), 64, misaligned), 0);
}

TEST_F(IoCycle, WriteMixFeedsTheLoopbackOnlyForTheOutputStream) {
  // The loopback outlives a single test, so whatever earlier tests left in it is read out first.
  std::vector<float> drain(65536);
  state::loopback::loopback_read(drain.data(), drain.size());
  auto mix = ramp(64);
  EXPECT_EQ(do_io(3, 1, RITE, 32, mix.data()), 0);
  // The 9.0 tells a buffer that was left alone from one that was filled with zeros.
  std::vector<float> in(64, 9.0f);
  EXPECT_EQ(do_io(4, 1, READ, 32, in.data()), 0);
  EXPECT_EQ(in, std::vector<float>(64, 9.0f)) << "ReadInput serves only the input stream";
  EXPECT_EQ(do_io(3, 1, READ, 32, in.data()), 0);
  EXPECT_EQ(in, std::vector<float>(64, 0.0f)) << "nothing was written for stream 3";
  EXPECT_EQ(do_io(4, 1, RITE, 32, mix.data()), 0);
  EXPECT_EQ(do_io(3, 1, READ, 32, in.data()), 0);
  EXPECT_EQ(in, mix);
}

TEST(Loopback, KeepsOneSlotFreeAndReadsZerosWhenEmpty) {
  namespace lb = state::loopback;
  std::vector<float> drain(65536);
  lb::loopback_read(drain.data(), drain.size());
  std::vector<float> samples(70000);
  std::iota(samples.begin(), samples.end(), 0.0f);
  // One of the 65536 slots stays empty, which leaves room for 65535 of the 70000 samples. The
  // surplus is refused rather than overwriting the oldest, so reading starts at 0.
  EXPECT_EQ(lb::loopback_write(samples.data(), samples.size()), 65535u);
  std::vector<float> out(100);
  EXPECT_EQ(lb::loopback_read(out.data(), out.size()), 100u);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[99], 99.0f);
  lb::loopback_read(drain.data(), drain.size());
  std::vector<float> empty(10, 5.0f);
  EXPECT_EQ(lb::loopback_read(empty.data(), empty.size()), 0u);
  EXPECT_EQ(empty, std::vector<float>(10, 0.0f));
}

TEST_F(IoCycle, ChannelGrowthDuringIoNeverWritesPastTheHostsBuffer) {
  // IO starts while the format still has two channels, and the change to eight comes afterwards.
  // For 64 frames only samples 0 to 127 may be touched: 127 goes from 1.0 to 0.5 and 128 keeps its
  // 7.0. The vector has room for eight channels, so an overrun would show up as a changed value.
  AudioServerPlugInInterface::start_io_impl(nullptr, 2, 1);
  add_client(5, 800);
  set_settings(800, 0.5f, false);
  state::timing::FORMAT_STATE.update_format(48000, 512, 32, 8);  // e.g. a ring with 8 channels
  // The host sized its buffer for 2 channels; poison what lies beyond.
  std::vector<float> buffer(64 * 8, 1.0f);
  std::fill(buffer.begin() + 64 * 2, buffer.end(), 7.0f);
  ASSERT_EQ(do_io(4, 5, POUT, 64, buffer.data()), 0);
  EXPECT_EQ(buffer[64 * 2 - 1], 0.5f);
  EXPECT_EQ(buffer[64 * 2], 7.0f) << "the IO cycle touched samples beyond frames x 2";
  AudioServerPlugInInterface::stop_io_impl(nullptr, 2, 1);
}

TEST_F(IoCycle, ZeroTimeStampBeforeTheClockIsReadyAndWillDoAnswers) {
  state::timing::FormatTimingState fresh;
  EXPECT_FALSE(fresh.try_read_timing());
  Float64 sample = -1;
  UInt64 host = 99;
  UInt64 seed = 0;
  EXPECT_EQ(AudioServerPlugInInterface::get_zero_time_stamp_impl(nullptr, 2, 0, &sample, &host, &seed), 0);
  EXPECT_GE(seed, 1u);
  Boolean will = 0;
  Boolean in_place = 0;
  AudioServerPlugInInterface::will_do_io_operation_impl(nullptr, 2, 0, POUT, &will, &in_place);
  EXPECT_TRUE(will && in_place);
  AudioServerPlugInInterface::will_do_io_operation_impl(nullptr, 2, 0, READ, &will, &in_place);
  EXPECT_FALSE(will || in_place);
  EXPECT_EQ(AudioServerPlugInInterface::will_do_io_operation_impl(nullptr, 2, 0, RITE, nullptr, nullptr), 0);
}

// The real-time promise of the IO path: with a client that has settings and
// a ring that takes the mix, ProcessOutput and WriteMix allocate nothing and
// make no system call.
class RealTime : public IoCycle {
 protected:
  // The test plays the daemon: it creates the ring under a name made unique by the pid, marks the
  // consumer ready and only then attaches the plug-in, giving its own pid as the daemon's.
  void SetUp() override {
    IoCycle::SetUp();
    name_ = "/kestrella_driver_rt_" + std::to_string(getpid());
    auto ring = audio_ring::buffer::SharedMemoryRingBuffer::create(name_);
    ASSERT_TRUE(ring) << ring.error().to_string();
    ring_.emplace(std::move(*ring));
    ring_->set_consumer_ready(true);
    state::ring_buffer::attach_ring_buffer_named(std::uint32_t(getpid()), name_);
    add_client(21, 900);
    set_settings(900, 0.5f, false);
    // Past the first calls of each kind, which queue their diagnostics.
    for (int i = 0; i < 6; ++i) cycle();
    consumer_drain();
  }
  // The plug-in lets go of the ring before the test destroys it.
  void TearDown() override {
    state::ring_buffer::detach_ring_buffer();
    ring_.reset();
    IoCycle::TearDown();
  }
  bool cycle() {
    auto& b = buffer_;
    // ProcessOutput scales in place, so without refilling, the samples would halve on every cycle:
    // 0.125, then 0.0625. Writing into existing storage also keeps the helper itself free of
    // allocations.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = 0.25f;
    return do_io(4, 21, POUT, 512, b.data()) == 0 && do_io(4, 21, RITE, 512, b.data()) == 0;
  }
  void consumer_drain() { ring_->consumer().drain(); }

  std::string name_;
  std::optional<audio_ring::buffer::SharedMemoryRingBuffer> ring_;
  std::vector<float> buffer_ = std::vector<float>(1024);
};

TEST_F(RealTime, IoOperationsDoNotAllocate) {
  const auto writes = state::ring_buffer::RING_WRITE_COUNTER.load();
  {
    kestrella_testing::ForbidAllocations no_heap;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(cycle());
    EXPECT_EQ(no_heap.violations(), 0u);
  }
  // Shows that every cycle really reached the ring; a WriteMix that returned early would pass the
  // allocation check without proving anything.
  EXPECT_EQ(state::ring_buffer::RING_WRITE_COUNTER.load(), writes + 10);
  EXPECT_EQ(buffer_[0], 0.125f);
}

// The first calls of a run describe themselves in the log: the IO thread
// only queues what it saw, without allocating, and the diagnostics thread
// writes the lines.
TEST_F(RealTime, FirstCallsQueueTheirLinesForTheDiagnosticsThread) {
  namespace diagnostics = kestrella_driver::plugin::diagnostics;
  (void)diagnostics::drain_io_log();
  // SetUp has already used up the detailed lines, so the counters go back to zero to make the next
  // calls count as first ones again.
  for (auto& counter : diagnostics::DETAILED_COUNTERS) counter = 0;
  diagnostics::LOGGED_WILL_OPS = 0;
  {
    kestrella_testing::ForbidAllocations no_heap;
    Boolean will = 0;
    Boolean in_place = 0;
    AudioServerPlugInInterface::will_do_io_operation_impl(nullptr, 2, 0, POUT, &will, &in_place);
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(cycle());
    EXPECT_EQ(no_heap.violations(), 0u);
  }
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  const auto logger = kestrella_logging::logger("kestrella_driver::plugin::diagnostics");
  const auto level = logger->level();
  logger->set_level(spdlog::level::info);
  // The sink is attached just for the drain, which writes the lines on this thread, and it is
  // removed again so that other tests log as before.
  logger->sinks().push_back(sink);
  const std::size_t written = diagnostics::drain_io_log();
  logger->sinks().pop_back();
  logger->set_level(level);

  const auto lines = sink->last_formatted();
  EXPECT_EQ(written, 11u) << "one will-do line and five detailed lines for each of two operations";
  const auto count = [&](const std::string& part) {
    return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_EQ(count("DIAG-WILL-DO: op=ProcessOutput 'pout' (0x706f7574) -> will_do=true, in_place=true"), 1);
  // 0.25f is stored as 00 00 80 3e, two non-zero bytes per sample, so 500 of them stand for 250
  // samples: the count covers only the start of the buffer. A maximum of 0.25 rather than 0.125
  // shows that the line describes the buffer before the gain.
  EXPECT_EQ(count("DIAG-DO-IO: op=ProcessOutput 'pout' (0x706f7574) stream=4 frames=512 main[null=false, "
                  "max_f32=0.250000, nonzero_bytes=500, raw=[00, 00, 80, 3e, 00, 00, 80, 3e]] sec[null=true"),
            5);
  EXPECT_EQ(count("DIAG-DO-IO: op=WriteMix"), 5);
  EXPECT_EQ(diagnostics::drain_io_log(), 0u);
}

TEST_F(RealTime, IoOperationsMakeNoSystemCall) {
  if (!kestrella_testing::syscall_guard_available()) GTEST_SKIP() << "no system-call guard in this build";
  // The lambda only gathers a bool, since reporting a failed assertion from inside would itself
  // make system calls.
  EXPECT_TRUE(kestrella_testing::run_without_syscalls([this] {
    bool ok = true;
    for (int i = 0; i < 10; ++i) ok = ok && cycle();
    return ok && buffer_[0] == 0.125f;
  }));
}

}  // namespace

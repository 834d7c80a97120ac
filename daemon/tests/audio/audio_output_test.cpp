// The audio-queue player of the ring: error texts, the callback's phases
// (drain, prebuffer, play, silence detection), its real-time safety, and
// creation and validity on the in-process machine.

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "coreaudio_utils/testing.hpp"
#include "kestrella_core/denormals.hpp"
#include "kestrella_daemon/audio_output.hpp"
#include "kestrella_testing/rt_guard.hpp"
#include "support.hpp"

namespace {

using namespace kestrella_daemon::audio_output;
using audio_test::InProcessAudioSystem;

// Shared by every test in the process and never reset, so a test takes a reading first and
// compares the difference.
std::atomic<int> g_enqueued{0};
// Replaces the real enqueue through context.enqueue. It reports success (0) and does one relaxed
// atomic add, so under the allocation and system-call guards it contributes nothing of its own.
OSStatus count_enqueue(AudioQueueRef, AudioQueueBufferRef, UInt32, const AudioStreamPacketDescription*) {
  g_enqueued.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// One 1024-frame stereo queue buffer and a context reading `ring`.
struct CallbackRig {
  // The buffer is 1024 frames x 2 channels = 2048 floats = 8192 bytes. Storage starts at 1.0, so
  // zeros found there later must have been written by the callback.
  explicit CallbackRig(audio_ring::buffer::SharedMemoryRingBuffer& ring)
      : context(std::make_shared<std::atomic<bool>>(false), ring.consumer(), 48000, 2, false),
        storage(2048, 1.0f),
        buffer{8192, storage.data(), 0, nullptr, 0, nullptr, 0} {
    // Must be set before the first call(), which passes a null queue that a real enqueue could not
    // use.
    context.enqueue = &count_enqueue;
  }
  void call() { audio_queue_output_callback(&context, nullptr, &buffer); }
  // Popping empties the event queue, so each call returns only what was pushed since the previous
  // one; a test needing several kinds keeps the vector and filters it with of_kind.
  std::vector<CallbackEvent> events() {
    std::vector<CallbackEvent> out;
    while (auto e = context.events.pop()) out.push_back(*e);
    return out;
  }
  CallbackContext context;
  // Declared before buffer because members are initialised in declaration order and buffer takes
  // storage.data().
  std::vector<float> storage;
  AudioQueueBuffer buffer;
};

std::vector<CallbackEvent> of_kind(const std::vector<CallbackEvent>& events, CallbackEvent::Kind kind) {
  std::vector<CallbackEvent> out;
  for (const auto& e : events) {
    if (e.kind == kind) out.push_back(e);
  }
  return out;
}

// The count is in interleaved samples, not frames: 2048 samples are 1024 stereo frames, exactly
// what one callback consumes.
void write_level(audio_ring::buffer::SharedMemoryRingBuffer& ring, std::size_t samples, float level) {
  std::vector<float> data(samples, level);
  ring.producer().write(data);
}

TEST(AudioOutputError, MessagesAndNames) {
  struct Row {
    AudioOutputError error;
    const char* message;
    const char* name;
  };
  const Row rows[] = {
      {AudioOutputError::output_creation_failed("BT-01", "device not found"),
       "failed to create audio output for BT-01: device not found", "OutputCreationFailed"},
      {AudioOutputError::queue_creation_failed("OSStatus=-50"), "audio queue creation failed: OSStatus=-50",
       "QueueCreationFailed"},
      {AudioOutputError::set_device_failed("OSStatus=1"), "failed to set output device: OSStatus=1", "SetDeviceFailed"},
      {AudioOutputError::buffer_allocation_failed("buffer 2: OSStatus=-1"),
       "buffer allocation failed: buffer 2: OSStatus=-1", "BufferAllocationFailed"},
      {AudioOutputError::start_failed("OSStatus=-66681"), "failed to start audio: OSStatus=-66681", "StartFailed"},
      {AudioOutputError::enqueue_failed("buffer 0: OSStatus=-1"), "failed to enqueue buffer: buffer 0: OSStatus=-1",
       "EnqueueFailed"},
      {AudioOutputError::no_device(), "no output device specified", "NoDevice"},
      {AudioOutputError::device_not_ready("spk (timeout 2000ms)"), "device not ready: spk (timeout 2000ms)",
       "DeviceNotReady"},
      {AudioOutputError::ring_buffer_unavailable(), "ring buffer not available", "RingBufferUnavailable"},
      {AudioOutputError::debounced(), "recreation debounced", "Debounced"},
      {AudioOutputError::device_changed(), "output device changed during creation", "DeviceChanged"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.message(), row.message);
    EXPECT_EQ(row.error.debug_name(), row.name);
  }
}

// The target is 50 ms of samples: 48000 x 0.05 x 2 channels = 4800. Converting a negative, NaN or
// huge double to an unsigned integer is undefined in C++, so those inputs have to be clamped
// first: to 0 for negative and NaN, to the largest value for 1e300.
TEST(AudioOutputCallback, SizesAndPrebufferTargetSaturate) {
  auto ring = audio_test::make_ring();
  CallbackRig rig(ring);
  EXPECT_EQ(rig.context.buffer_bytes, 8192u);
  EXPECT_EQ(rig.context.prebuffer_target, 4800u);
  EXPECT_EQ(prebuffer_target_for(2, -48000), 0u);
  EXPECT_EQ(prebuffer_target_for(2, std::nan("")), 0u);
  EXPECT_EQ(prebuffer_target_for(8, 1e300), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(transport_type_name(FourCC("blue")), "Bluetooth");
  EXPECT_EQ(transport_type_name(FourCC("blea")), "Bluetooth LE");
  EXPECT_EQ(transport_type_name(FourCC("bltn")), "Built-in");
  // Codes are exactly four characters, so three-letter names carry a trailing space that is part
  // of the match.
  EXPECT_EQ(transport_type_name(FourCC("usb ")), "USB");
  EXPECT_EQ(transport_type_name(FourCC("grup")), "Aggregate");
  EXPECT_EQ(transport_type_name(FourCC("virt")), "Virtual");
  EXPECT_EQ(transport_type_name(FourCC("pci ")), "Unknown");
}

// Callbacks are numbered from 0: calls 1 to 95 are numbers 0 to 94 and keep waiting, and the 96th
// call, number 95, gives up. At 1024 / 48000 s a buffer, 95 buffers last about 2 s.
TEST(AudioOutputCallback, EmptyRingPrebuffersUntilTimeoutThenPlaysSilenceCountingUnderruns) {
  auto ring = audio_test::make_ring();
  CallbackRig rig(ring);
  const int before = g_enqueued.load();
  for (int i = 0; i < 95; ++i) rig.call();
  EXPECT_FALSE(rig.context.prebuffer_done.load());
  // Waiting for the prebuffer is not an underrun; only callbacks that reach the play phase and
  // find too little count, beginning with the one that gives up.
  EXPECT_EQ(ring.stats().underruns, 0u);
  rig.call();  // wait number 95 gives up
  EXPECT_TRUE(rig.context.prebuffer_done.load());
  EXPECT_EQ(ring.stats().underruns, 1u);
  rig.call();
  EXPECT_EQ(ring.stats().underruns, 2u);
  // 95 waiting calls, the one that gives up and one more make 97. The buffer goes back to the
  // queue in every phase, since a buffer that is not enqueued again is never handed to the
  // callback again.
  EXPECT_EQ(g_enqueued.load() - before, 97);
  EXPECT_EQ(rig.buffer.mAudioDataByteSize, 8192u);
  for (float s : rig.storage) ASSERT_EQ(s, 0.0f);

  const auto events = rig.events();
  // The first call found the ring empty, so there was nothing to drain and no event for it.
  EXPECT_TRUE(of_kind(events, CallbackEvent::Kind::Drained).empty());
  const auto timeout = of_kind(events, CallbackEvent::Kind::PrebufferTimeout);
  ASSERT_EQ(timeout.size(), 1u);
  EXPECT_EQ(timeout[0].callback, 95u);
  EXPECT_EQ(timeout[0].a, 95u);
  EXPECT_GT(rig.context.interval_count.load(), 0u);
  EXPECT_NE(rig.context.last_callback_micros.load(), 0u);
}

TEST(AudioOutputCallback, DrainsStaleSamplesThenStartsAfterFiftyMilliseconds) {
  auto ring = audio_test::make_ring();
  CallbackRig rig(ring);
  write_level(ring, 1000, 0.5f);
  rig.call();  // drains, then waits: the ring is empty again
  EXPECT_EQ(ring.stats().available, 0u);
  EXPECT_FALSE(rig.context.prebuffer_done.load());
  // 4798 samples are one stereo frame short of the 4800 target, so this call must still wait; the
  // 2 samples written next reach it exactly.
  write_level(ring, 4798, 0.25f);
  rig.call();
  EXPECT_FALSE(rig.context.prebuffer_done.load());
  write_level(ring, 2, 0.25f);
  rig.call();  // 4800 samples: plays in this same callback
  EXPECT_TRUE(rig.context.prebuffer_done.load());
  // The buffer is filled in the same call that completes the prebuffer, so 4800 - 2048 = 2752
  // samples remain.
  EXPECT_EQ(ring.stats().available, 4800u - 2048u);
  EXPECT_FLOAT_EQ(rig.storage[0], 0.25f);
  EXPECT_FLOAT_EQ(rig.storage[2047], 0.25f);

  const auto events = rig.events();
  const auto drained = of_kind(events, CallbackEvent::Kind::Drained);
  ASSERT_EQ(drained.size(), 1u);
  // For a drain, a holds the number of samples thrown away, here the whole stale write.
  EXPECT_EQ(drained[0].a, 1000u);
  const auto complete = of_kind(events, CallbackEvent::Kind::PrebufferComplete);
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].a, 4800u);
  // For a completed prebuffer, a is the number of samples found and b the callbacks that waited:
  // the draining one and the one at 4798.
  EXPECT_EQ(complete[0].b, 2u);
  const auto first = of_kind(events, CallbackEvent::Kind::FirstAudio);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NEAR(first[0].x, 0.25, 1e-6);
}

// The flag needs 150 silent callbacks in a row, 150 x 1024 / 48000 = 3.2 s of audio. One callback
// at or above the threshold clears both the flag and the count, after which a new run can raise
// them again.
TEST(AudioOutputCallback, SustainedSilenceIsFlaggedOnceAndClearedByRealAudio) {
  auto ring = audio_test::make_ring();
  CallbackRig rig(ring);
  // Skips the prebuffer wait, so each call counts toward the silent run from the first one on.
  rig.context.prebuffer_done = true;
  auto silent_run = [&](int n) {
    for (int i = 0; i < n; ++i) rig.call();
  };
  silent_run(149);
  EXPECT_FALSE(rig.context.silence_detected->load());
  silent_run(1);
  EXPECT_TRUE(rig.context.silence_detected->load());
  silent_run(10);
  // The ten calls past the limit add no second event. Reading here also empties the queue, so the
  // count after the next run covers that run alone.
  EXPECT_EQ(of_kind(rig.events(), CallbackEvent::Kind::SustainedSilence).size(), 1u);

  write_level(ring, 2048, 0.0001f);  // exactly the threshold counts as audio
  rig.call();
  EXPECT_FALSE(rig.context.silence_detected->load());
  EXPECT_EQ(rig.context.silent_callbacks.load(), 0u);

  // Just under the threshold: the first of the 150 calls plays these samples and the other 149
  // find the ring empty. Quiet samples and missing samples therefore extend the same silent run.
  write_level(ring, 2048, 0.00009f);
  silent_run(150);
  EXPECT_TRUE(rig.context.silence_detected->load());
  EXPECT_EQ(of_kind(rig.events(), CallbackEvent::Kind::SustainedSilence).size(), 1u);
}

std::atomic<std::uint64_t> g_mode_inside{0};
// The callback enqueues while its own floating-point mode is still in force, which makes this hook
// the place to see that mode from outside.
OSStatus note_mode(AudioQueueRef, AudioQueueBufferRef, UInt32, const AudioStreamPacketDescription*) {
  g_mode_inside = kestrella_core::float_control_word();
  return 0;
}

// The callback works on a thread the audio queue owns: it flushes denormals
// while it runs (a denormal tail in the ring costs no more than silence) and
// leaves the thread's mode as it found it.
TEST(AudioOutputCallback, FlushesDenormalsWhileItRunsAndRestoresTheThreadsMode) {
  auto ring = audio_test::make_ring();
  CallbackRig rig(ring);
  rig.context.prebuffer_done = true;
  rig.context.enqueue = &note_mode;
  // A thousand times the smallest denormal is about 1.4e-42, still far below the smallest normal
  // float, about 1.2e-38.
  write_level(ring, 2048, std::numeric_limits<float>::denorm_min() * 1000.0f);
  const std::uint64_t original = kestrella_core::float_control_word();
  // Flushing is cleared so that only the callback can have turned it on, and the 0x6000 bits are
  // set so that a callback overwriting the whole control word, instead of adding to it, would
  // show.
  const std::uint64_t host_mode = (original & ~kestrella_core::FLUSH_DENORMALS_BITS) | 0x6000;
  kestrella_core::set_float_control_word(host_mode);
  rig.call();
  // The mode is captured and the original put back before any expectation runs, so gtest and later
  // tests never work under the altered mode.
  const std::uint64_t after = kestrella_core::float_control_word();
  kestrella_core::set_float_control_word(original);
  EXPECT_EQ(after, host_mode);
  EXPECT_EQ(g_mode_inside.load() & kestrella_core::FLUSH_DENORMALS_BITS, kestrella_core::FLUSH_DENORMALS_BITS);
  EXPECT_EQ(g_mode_inside.load() & 0x6000, 0x6000u) << "the rest of the host's mode holds inside too";
  EXPECT_FALSE(rig.context.first_audio_logged.load()) << "a denormal tail is no audio";
}

TEST(AudioOutputCallback, AllocatesNothingAndMakesNoSystemCall) {
  auto ring = audio_test::make_ring();
  CallbackRig rig(ring);
  (void)monotonic_micros();  // the reference instant is fixed before real-time use
  // Allocated before the guards are active; inside them the cycle only reads it.
  std::vector<float> chunk(1024, 0.3f);
  // Each round writes 2048 samples, as much as one callback takes. The extra call every seventh
  // round takes more than was written, so the ring runs down until underruns occur. The same cycle
  // runs under both guards.
  auto cycle = [&] {
    for (int i = 0; i < 400; ++i) {
      ring.producer().write(chunk);
      ring.producer().write(chunk);
      rig.call();
      if (i % 7 == 0) rig.call();  // now and then an underrun
    }
  };
  {
    // The guard lives only for this block, so gtest may allocate freely in the skip and the
    // messages that follow.
    kestrella_testing::ForbidAllocations no_heap;
    cycle();
    EXPECT_EQ(no_heap.violations(), 0u);
  }
  // The skip leaves the test here, after the allocation half has already been checked.
  if (!kestrella_testing::syscall_guard_available()) GTEST_SKIP() << "system-call guard unavailable in this build";
  EXPECT_TRUE(kestrella_testing::run_without_syscalls(cycle));
}

// Time for wait_for_device_ready that advances only when it sleeps.
std::atomic<std::int64_t> g_fake_ms{0};
coreaudio_utils::testing::Instant fake_now() {
  return coreaudio_utils::testing::Instant(std::chrono::milliseconds(g_fake_ms.load()));
}
// Moves the fake clock instead of blocking, so a 2000 ms timeout passes without real waiting.
void fake_sleep(std::chrono::milliseconds ms) { g_fake_ms += ms.count(); }

class AudioOutputOnMachine : public audio_test::MachineTest {
 protected:
  void SetUp() override { machine({audio_test::device("spk"), audio_test::device("usb")}, "spk"); }
};

TEST_F(AudioOutputOnMachine, CreationFailuresComeBeforeAnyQueue) {
  audio_test::TestContext ctx;
  auto none = AudioOutput::create(std::nullopt, ctx.context.state.ring_slot(), 2, 48000);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), AudioOutputError::Kind::NoDevice);

  // Clock and sleeper have to be replaced together: with a real sleeper the fake clock would stand
  // still and the wait would never reach its timeout.
  coreaudio_utils::testing::set_clock(&fake_now);
  coreaudio_utils::testing::set_sleeper(&fake_sleep);
  auto missing = AudioOutput::create("gone", ctx.context.state.ring_slot(), 2, 48000);
  // Restored before the first ASSERT, which returns on failure and would otherwise leave the fakes
  // in place for later tests.
  coreaudio_utils::testing::set_clock(nullptr);
  coreaudio_utils::testing::set_sleeper(nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "device not ready: gone (timeout 2000ms)");
  // Only fake_sleep moves this counter, so 2000 or more shows that the wait ran its full timeout
  // before failing.
  EXPECT_GE(g_fake_ms.load(), 2000);
}

TEST_F(AudioOutputOnMachine, PlaysTheRingOnItsDeviceAndNoticesWhenTheDeviceGoes) {
  audio_test::TestContext ctx;
  auto& model = InProcessAudioSystem::model();
  auto made = AudioOutput::create("usb", ctx.context.state.ring_slot(), 2, 48000);
  ASSERT_TRUE(made) << made.error().message();
  auto output = std::move(*made);
  EXPECT_EQ(output->channels(), 2u);
  EXPECT_EQ(output->sample_rate(), 48000.0);
  ASSERT_TRUE(output->start());
  EXPECT_TRUE(output->is_device_valid());

  // Keep the ring fed with a constant level until the device has played it.
  auto io = model.device_io("usb");
  ASSERT_NE(io, nullptr);
  // 960 samples are 10 ms of stereo at 48 kHz. Each round tops the ring up to at least 9600
  // samples, 100 ms, twice the prebuffer target, so a late wake-up of this thread does not starve
  // the callback.
  std::vector<float> chunk(960, 0.5f);
  bool heard = false;
  // Gives up after 400 rounds of at least 5 ms, so about 2 s or more.
  for (int i = 0; i < 400 && !heard; ++i) {
    while (ctx.ring().stats().available < 9600) ctx.ring().producer().write(chunk);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto snapshot = io->capture()->last(256);
    // The frame check comes first because back() on an empty vector is undefined. The last
    // captured sample is compared, since earlier ones may be silence from before the prebuffer
    // filled.
    heard = snapshot.frames() > 0 && std::fabs(snapshot.samples.back() - 0.5f) < 1e-6f;
  }
  EXPECT_TRUE(heard) << "the device never played the ring's samples";
  EXPECT_GT(output->context()->callback_count.load(), 0u);

  ASSERT_TRUE(model.replug_device("usb"));
  EXPECT_FALSE(output->is_device_valid());  // same UID, new object id
  ASSERT_TRUE(model.remove_device("usb"));
  EXPECT_FALSE(output->is_device_valid());
}

}  // namespace

namespace {

// The daemon's share of the latency: an impulse written into the ring the
// way the plug-in writes (512 frames per virtual-device period) is found in
// what the device played; the distance from the device's play position at
// the moment of the write is the ring-to-device delay.
TEST_F(AudioOutputOnMachine, ImpulseLatencyFromRingToDevice) {
  audio_test::TestContext ctx;
  auto made = AudioOutput::create("usb", ctx.context.state.ring_slot(), 2, 48000);
  ASSERT_TRUE(made) << made.error().message();
  auto output = std::move(*made);
  ctx.ring().reset();
  ASSERT_TRUE(output->start());
  auto io = InProcessAudioSystem::model().device_io("usb");
  ASSERT_NE(io, nullptr);

  constexpr std::size_t kPeriod = 512;
  std::vector<float> silence(kPeriod * 2, 0.0f);
  std::vector<float> impulse(kPeriod * 2, 0.0f);
  impulse[0] = impulse[1] = 1.0f;
  // 512 / 48000 s is 10,666,666 ns after integer division, a loss of under a nanosecond per block.
  const auto period = std::chrono::nanoseconds(1'000'000'000LL * kPeriod / 48000);
  // Deadlines are advanced from this start instead of sleeping for a period each time, so a late
  // wake-up is not added to every later block.
  auto next = std::chrono::steady_clock::now();
  std::uint64_t written_at = 0;
  std::vector<double> measured_ms;
  // 48 blocks last 512 ms. The 288 blocks hold impulses at 48, 96, 144, 192 and 240, looked for at
  // 95, 143, 191, 239 and 287, which gives at most the five measurements the loop stops at.
  for (int block = 0; block < 48 * 6 && measured_ms.size() < 5; ++block) {
    next += period;
    std::this_thread::sleep_until(next);
    const bool send_impulse = block >= 48 && block % 48 == 0;  // after 0.5 s, then every 0.5 s
    // Read before the write, so that time spent in the write counts toward the latency.
    if (send_impulse) written_at = io->capture()->frames_written();
    ctx.ring().producer().write(send_impulse ? impulse : silence);
    // Looks 47 blocks, about 500 ms, after the impulse and just before the next one replaces
    // written_at. A longer delay would go unmeasured.
    if (block >= 48 && block % 48 == 47 && written_at != 0) {
      const auto played = io->capture()->since(written_at);
      for (std::size_t f = 0; f < played.frames(); ++f) {
        if (played.samples[f * played.channels] > 0.5f) {
          // Positions are device frames. An impulse found 2400 frames after written_at gives 2400
          // x 1000 / 48000 = 50 ms.
          measured_ms.push_back(double(played.start_frame + f - written_at) * 1000.0 / 48000.0);
          break;
        }
      }
    }
  }
  // An empty list must stop the test here, since the mean below divides by its size.
  ASSERT_FALSE(measured_ms.empty()) << "no impulse reached the device";
  double sum = 0;
  for (double ms : measured_ms) sum += ms;
  const double mean = sum / double(measured_ms.size());
  std::printf("ring-to-device impulse latency: %.1f ms (%.2f periods of 512 frames at 48 kHz) over %zu impulses\n",
              mean, mean / (512.0 * 1000.0 / 48000.0), measured_ms.size());
  RecordProperty("ring_to_device_ms", std::to_string(mean));
  // A loose ceiling: the 50 ms prebuffer is already part of the delay, and the writer runs on an
  // ordinary thread with its scheduling jitter.
  EXPECT_LT(mean, 250.0);
}

}  // namespace

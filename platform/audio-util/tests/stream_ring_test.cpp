/*
 * These tests drive a float audio ring kept in a named shared memory segment, which one handle
 * creates and others attach to by name. Most of them hold two mappings of one segment, write
 * through one and read through the other, so that a matching count, counter or clock shows the
 * state lives in the segment and not in the handle. Sample data comes from a ramp whose values
 * encode frame and channel, so a lost, repeated or swapped sample shows up as a wrong number. The
 * last test runs the two sides in separate processes.
 */
#include "platform_audio_util/stream_ring.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifndef PLATFORM_NO_RT_GUARD
#include "kestrella_testing/rt_guard.hpp"
#endif

namespace au = platform::audio_util;

namespace {

// Segment names are visible to the whole system, so the process id keeps parallel runs apart and
// the counter keeps names within a run apart, even with the same tag. The leading slash is
// required: create refuses a name without one.
std::string unique_name(const char* tag) {
  static int counter = 0;
  return "/h5_ring_test_" + std::to_string(::getpid()) + "_" + tag + "_" + std::to_string(counter++);
}

// Removes the segment however the test ends.
struct NameGuard {
  std::string name;
  // The result is ignored because the name may already be gone, as in the first test, which
  // unlinks it itself.
  ~NameGuard() { au::StreamRing::unlink(name); }
};

// Builds interleaved samples where frame f, channel c holds start + f + 0.25 * c. For example, 2
// frames of 3 channels from 5 give 5, 5.25, 5.5, 6, 6.25, 6.5. Quarter steps are exact in a float
// at the sizes used here, so the tests can compare with equality.
std::vector<float> ring_ramp(std::size_t frames, std::uint32_t channels, float start) {
  std::vector<float> v(frames * channels);
  for (std::size_t f = 0; f < frames; ++f)
    for (std::uint32_t c = 0; c < channels; ++c) v[f * channels + c] = start + float(f) + 0.25f * float(c);
  return v;
}

}  // namespace

TEST(PlatformStreamRing, CreateAttachCarryTheFormatAndUnlinkRemovesTheName) {
  NameGuard g{unique_name("create")};
  // The peer below must report these same values, which it can learn only from the segment, as
  // attach is given nothing but the name.
  auto ring = au::StreamRing::create(g.name, {.channels = 3, .sample_rate = 44100, .capacity_frames = 100});
  ASSERT_TRUE(ring) << ring.error().message;
  auto peer = au::StreamRing::attach(g.name);
  ASSERT_TRUE(peer) << peer.error().message;
  EXPECT_EQ(peer->channels(), 3u);
  EXPECT_EQ(peer->sample_rate(), 44100u);
  EXPECT_EQ(peer->capacity_frames(), 100u);

  // Without the replace flag an existing name is an error, so a second creator cannot take over a
  // segment in use by accident.
  auto again = au::StreamRing::create(g.name, {.channels = 2});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, au::RingErrorCode::already_exists);
  auto replaced = au::StreamRing::create(g.name, {.channels = 1, .sample_rate = 8000}, /*replace=*/true);
  ASSERT_TRUE(replaced);
  // The name now leads to the new segment with 1 channel, while ring and peer still map the first
  // one with 3.
  EXPECT_EQ(au::StreamRing::attach(g.name)->channels(), 1u);
  // The old mapping survives the replacement and the unlink.
  auto frame = ring_ramp(1, 3, 1.0f);
  EXPECT_EQ(ring->write(frame.data(), 1), 1u);
  EXPECT_EQ(peer->available_frames(), 1u);

  EXPECT_TRUE(au::StreamRing::unlink(g.name));
  // The second unlink reports false because the first one already removed the name.
  EXPECT_FALSE(au::StreamRing::unlink(g.name));
  auto gone = au::StreamRing::attach(g.name);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, au::RingErrorCode::not_found);
}

TEST(PlatformStreamRing, RejectsBadArgumentsAndForeignSegments) {
  struct Case {
    std::string name;
    au::StreamRingConfig config;
  };
  // The first three names break the rule of one leading slash followed by a name without further
  // slashes. The others have a valid name and one value out of range each: 0 or 65 channels, a
  // rate of 0, and one frame more than 2^24.
  const std::vector<Case> bad = {
      {"no_slash", {}},
      {"/a/b", {}},
      {"/", {}},
      {unique_name("ch0"), {.channels = 0}},
      {unique_name("ch65"), {.channels = 65}},
      {unique_name("rate0"), {.channels = 2, .sample_rate = 0}},
      {unique_name("cap"), {.channels = 2, .sample_rate = 48000, .capacity_frames = (1u << 24) + 1}},
  };
  for (const auto& c : bad) {
    auto r = au::StreamRing::create(c.name, c.config);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, au::RingErrorCode::invalid_argument) << c.name;
  }

  // A segment of the right size but without our header, and one whose header
  // claims more samples than the segment holds.
  NameGuard g{unique_name("foreign")};
  int fd = ::shm_open(g.name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // Growing a new segment fills it with zero bytes, so attach finds enough memory to look at but
  // no header in it.
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  ::close(fd);
  auto foreign = au::StreamRing::attach(g.name);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().code, au::RingErrorCode::bad_header);

  NameGuard g2{unique_name("short")};
  // The handle is a temporary that is gone after this statement, yet the name stays and can be
  // opened below. The samples alone need 64 * 2 * 4 = 512 bytes, so cutting the segment to 256
  // leaves a header that promises more than is there. Attach has to compare the two, since reading
  // such samples would run past the end of the segment.
  ASSERT_TRUE(au::StreamRing::create(g2.name, {.channels = 2, .sample_rate = 48000, .capacity_frames = 64}));
  fd = ::shm_open(g2.name.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 256), 0);  // header still intact, samples cut off
  ::close(fd);
  auto truncated = au::StreamRing::attach(g2.name);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().code, au::RingErrorCode::bad_header);
}

TEST(PlatformStreamRing, WrapsAroundAndCountsOverrunsAndUnderruns) {
  NameGuard g{unique_name("wrap")};
  auto ring = au::StreamRing::create(g.name, {.channels = 2, .sample_rate = 48000, .capacity_frames = 10});
  ASSERT_TRUE(ring);
  auto reader = au::StreamRing::attach(g.name);
  ASSERT_TRUE(reader);

  // Each step: frames written, frames read; expected results and counters.
  struct Step {
    std::size_t write, read, written, got, overruns, underruns;
  };
  // The counters go up once per short call, not once per missing frame: the third step loses 2
  // frames and adds 1 overrun, the last one lacks 2 frames and adds 1 underrun. Asking for 0
  // frames, as in the second step, counts as neither.
  const std::vector<Step> steps = {
      {7, 5, 7, 5, 0, 0},    // 2 left
      {7, 0, 7, 0, 0, 0},    // 9 held, wrapped
      {3, 10, 1, 10, 1, 0},  // only 1 fits: overrun; all 10 read
      {0, 4, 0, 0, 1, 1},    // empty: underrun
      {4, 6, 4, 4, 1, 2},    // short read: underrun
  };
  float next_written = 0;
  float next_read = 0;
  for (const auto& s : steps) {
    auto in = ring_ramp(s.write, 2, next_written);
    EXPECT_EQ(ring->write(in.data(), s.write), s.written);
    // Advances by what was accepted, so the next ramp starts at the first refused value. The third
    // step offers 14, 15 and 16, only 14 fits, and the last step starts again at 15.
    next_written += float(s.written);
    std::vector<float> out(s.read * 2, -1.0f);
    EXPECT_EQ(reader->read(out.data(), s.read), s.got);
    for (std::size_t f = 0; f < s.got; ++f) {
      ASSERT_EQ(out[f * 2], next_read + float(f));
      ASSERT_EQ(out[f * 2 + 1], next_read + float(f) + 0.25f);
    }
    next_read += float(s.got);
    // Each counter is read through the side that does not cause it: the reader reports the
    // writer's overruns and the writer the reader's underruns.
    EXPECT_EQ(reader->overruns(), s.overruns);
    EXPECT_EQ(ring->underruns(), s.underruns);
  }
  // The accepted frames add up to 7 + 7 + 1 + 0 + 4 = 19. These totals keep growing past the
  // capacity of 10 and do not wrap with the ring.
  EXPECT_EQ(reader->frames_written(), 19u);
  EXPECT_EQ(ring->frames_read(), 19u);

  auto in = ring_ramp(3, 2, 100);
  ring->write(in.data(), 3);
  std::vector<float> out(10, 7.0f);
  // Returns the 3 real frames, not the 5 asked for, and fills the rest. Index 4 is frame 2,
  // channel 0, so 100 + 2; indexes 6 to 9 are frames 3 and 4, which change from 7 to silence.
  EXPECT_EQ(reader->read_or_silence(out.data(), 5), 3u);
  EXPECT_EQ(out[4], 102.0f);
  for (std::size_t i = 6; i < 10; ++i) EXPECT_EQ(out[i], 0.0f);
  ring->write(in.data(), 3);
  // Discard is called on the reading side and drops the 3 waiting frames, after which the whole
  // capacity is free for the writer.
  reader->discard();
  EXPECT_EQ(reader->available_frames(), 0u);
  EXPECT_EQ(ring->free_frames(), 10u);
}

// The consumer publishes where it stood at its latest cycle; the producer
// (another mapping, as in another process) reads it back whole.
TEST(PlatformStreamRing, ConsumerPublishesItsReadClockToTheProducer) {
  NameGuard g{unique_name("clock")};
  auto producer = au::StreamRing::create(g.name, {.channels = 2, .sample_rate = 48000, .capacity_frames = 1024});
  ASSERT_TRUE(producer);
  auto consumer = au::StreamRing::attach(g.name);
  ASSERT_TRUE(consumer);
  // Until the first mark_cycle the clock is empty, so a producer can tell "not started" from
  // position 0.
  EXPECT_FALSE(producer->read_clock()) << "no cycle yet";

  auto block = ring_ramp(700, 2, 0.0f);
  producer->write(block.data(), 700);
  std::vector<float> out(512 * 2);
  consumer->read_or_silence(out.data(), 512);
  // Called after the read, because the published position is the count of frames read so far, here
  // 512.
  consumer->mark_cycle(1'000'000, 512);
  auto clock = producer->read_clock();
  ASSERT_TRUE(clock);
  EXPECT_EQ(clock->position, 512u);
  EXPECT_EQ(clock->host_time, 1'000'000u);
  EXPECT_EQ(clock->cycle_frames, 512u);

  // A short read: the position is what was actually read.
  consumer->read_or_silence(out.data(), 512);
  // Only 700 - 512 = 188 frames were left; the other 324 were silence and do not move the
  // position. The time is one cycle later: 512 frames at 48000 Hz last about 10,666,666 ns.
  consumer->mark_cycle(11'666'666, 512);
  clock = producer->read_clock();
  ASSERT_TRUE(clock);
  EXPECT_EQ(clock->position, 700u);
  EXPECT_EQ(clock->host_time, 11'666'666u);
}

TEST(PlatformStreamRing, WriteAndReadAllocateNothing) {
#ifdef PLATFORM_NO_RT_GUARD
  GTEST_SKIP() << "the allocation guard is not part of this build";
#else
  NameGuard g{unique_name("rt")};
  auto ring = au::StreamRing::create(g.name, {.channels = 2, .sample_rate = 48000, .capacity_frames = 1024});
  ASSERT_TRUE(ring);
  std::vector<float> block(512 * 2, 0.5f);
  std::vector<float> out(512 * 2);
  // Constructed after the ring and both vectors, which do allocate, and in force until the end of
  // the test. Anything added below this line must not allocate.
  kestrella_testing::ForbidAllocations guard;
  // Ten rounds move 5120 frames through a ring of 1024, so the reuse of its space is covered as
  // well as the first pass.
  for (int i = 0; i < 10; ++i) {
    ring->write(block.data(), 512);
    ring->read_or_silence(out.data(), 512);
    ring->mark_cycle(std::uint64_t(i + 1) * 10'666'667, 512);
    (void)ring->read_clock();
  }
#endif
}

// A producer process and a consumer process share the ring; every frame
// arrives once, in order, although the ring is much smaller than the stream.
TEST(PlatformStreamRing, CarriesAStreamBetweenTwoProcesses) {
  NameGuard g{unique_name("fork")};
  constexpr std::uint32_t kChannels = 2;
  constexpr std::size_t kTotal = 48000;
  // Created before the fork, so the name exists by the time the child attaches. The child makes
  // its own mapping instead of using the inherited handle.
  auto ring = au::StreamRing::create(g.name, {.channels = kChannels, .sample_rate = 48000, .capacity_frames = 256});
  ASSERT_TRUE(ring);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto producer = au::StreamRing::attach(g.name);
    // The child leaves through _exit on each path, which skips destructors: its inherited copy of
    // the guard would otherwise unlink the name. The exit code tells the parent the cause, 2 for a
    // failed attach and 3 for the deadline.
    if (!producer) ::_exit(2);
    std::size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sent < kTotal) {
      if (std::chrono::steady_clock::now() > deadline) ::_exit(3);
      // Chunks of 97 do not divide the capacity of 256, so blocks straddle the end of the ring at
      // changing places. The stream is 494 full chunks and a last one of 82 frames.
      const std::size_t chunk = std::min<std::size_t>(97, kTotal - sent);
      auto block = ring_ramp(chunk, kChannels, float(sent));
      std::size_t done = 0;
      while (done < chunk) {
        // A write may take only part of the block; the rest is offered again from the first frame
        // not taken. If 60 of 97 fit, the next call starts at sample 120 and offers 37.
        done += producer->write(block.data() + done * kChannels, chunk - done);
        if (done < chunk) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      sent += chunk;
    }
    ::_exit(0);
  }

  std::size_t received = 0;
  std::vector<float> out(128 * kChannels);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (received < kTotal && std::chrono::steady_clock::now() < deadline) {
    const std::size_t n = ring->read(out.data(), 128);
    for (std::size_t f = 0; f < n; ++f) {
      // The value is the frame's index in the whole stream, so a gap, a repeat or a wrong order
      // fails at the first frame affected.
      ASSERT_EQ(out[f * kChannels], float(received + f)) << "frame " << received + f;
      ASSERT_EQ(out[f * kChannels + 1], float(received + f) + 0.25f);
    }
    received += n;
    if (n == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "producer status " << status;
  EXPECT_EQ(received, kTotal);
  // An overrun here is a write that took less than it was offered. No frame is lost by it, since
  // the producer sends the remainder again.
  EXPECT_GT(ring->overruns(), 0u) << "the producer should have outrun the small ring at least once";
}

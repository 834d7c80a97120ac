/*
 * Tests a capture buffer that keeps the newest frames of a stream and returns snapshots by frame
 * position. The input is a ramp whose values encode their own frame and channel, so a snapshot
 * shows by itself whether frames are missing, stale or out of order. The cases cover wrapping and
 * incremental reads, writing without allocation, and reads racing a writer thread.
 */
#include "platform_audio_util/capture_buffer.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifndef PLATFORM_NO_RT_GUARD
#include "kestrella_testing/rt_guard.hpp"
#endif

namespace au = platform::audio_util;

namespace {

// Half a step per channel tells stereo channels apart: frame 10 holds 10.0 and 10.5.
std::vector<float> ramp(std::size_t frames, std::uint32_t channels, std::uint64_t start) {
  std::vector<float> v(frames * channels);
  for (std::size_t f = 0; f < frames; ++f)
    for (std::uint32_t c = 0; c < channels; ++c) v[f * channels + c] = float(start + f) + 0.5f * float(c);
  return v;
}

// A failed ASSERT returns from this helper only; the calling test carries on.
void expect_ramp(const au::CaptureBuffer::Snapshot& s) {
  ASSERT_EQ(s.samples.size(), s.frames() * s.channels);
  for (std::size_t f = 0; f < s.frames(); ++f)
    for (std::uint32_t c = 0; c < s.channels; ++c)
      ASSERT_EQ(s.samples[f * s.channels + c], float(s.start_frame + f) + 0.5f * float(c)) << "frame " << f;
}

}  // namespace

TEST(PlatformCaptureBuffer, KeepsTheNewestFramesAndServesIncrementalReads) {
  au::CaptureBuffer cap(2, 48000, 100);
  EXPECT_EQ(cap.last(10).frames(), 0u);

  auto a = ramp(60, 2, 0);
  cap.write(a.data(), 60);
  auto s = cap.last(1000);
  EXPECT_EQ(s.start_frame, 0u);
  EXPECT_EQ(s.end_frame, 60u);
  expect_ramp(s);

  auto b = ramp(70, 2, 60);
  cap.write(b.data(), 70);  // wraps; frames 0..29 are gone
  s = cap.last(1000);
  EXPECT_EQ(s.start_frame, 30u);
  EXPECT_EQ(s.end_frame, 130u);
  expect_ramp(s);
  s = cap.last(5);
  EXPECT_EQ(s.start_frame, 125u);
  expect_ramp(s);

  // Incremental reads: from a remembered position, bounded, and past the end.
  s = cap.since(10, 20);  // 10 is gone: starts at the oldest kept frame
  EXPECT_EQ(s.start_frame, 30u);
  EXPECT_EQ(s.end_frame, 50u);
  expect_ramp(s);
  // With no limit given, the read runs to the newest frame. Passing the previous end_frame
  // continues without gap or overlap.
  s = cap.since(s.end_frame);
  EXPECT_EQ(s.start_frame, 50u);
  EXPECT_EQ(s.end_frame, 130u);
  EXPECT_EQ(cap.since(130).frames(), 0u);
  EXPECT_EQ(cap.since(999).frames(), 0u);

  auto big = ramp(250, 2, 130);  // larger than the buffer: only the tail stays
  cap.write(big.data(), 250);
  s = cap.last(1000);
  // 60 + 70 + 250 = 380 frames written, of which the last 100 are kept.
  EXPECT_EQ(s.start_frame, 280u);
  EXPECT_EQ(s.end_frame, 380u);
  expect_ramp(s);

  cap.clear();
  // Clearing also restarts the frame numbering, so positions remembered from before no longer
  // apply.
  EXPECT_EQ(cap.frames_written(), 0u);
  EXPECT_EQ(cap.last(10).frames(), 0u);
}

TEST(PlatformCaptureBuffer, WriteAllocatesNothing) {
#ifdef PLATFORM_NO_RT_GUARD
  GTEST_SKIP() << "the allocation guard is not part of this build";
#else
  au::CaptureBuffer cap(2, 48000, 4800);
  auto block = ramp(512, 2, 0);
  // Declared after the buffer and the block exist, so their own allocations fall outside the
  // guard.
  kestrella_testing::ForbidAllocations guard;
  for (int i = 0; i < 20; ++i) cap.write(block.data(), 512);
#endif
}

// A reader racing a fast writer never sees a torn or stale frame: every
// snapshot is a contiguous run of the ramp.
TEST(PlatformCaptureBuffer, ReadersRacingTheWriterGetConsistentCopies) {
  au::CaptureBuffer cap(2, 48000, 256);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::uint64_t pos = 0;
    std::vector<float> block;
    while (!stop.load()) {
      // Lengths vary within 1 to 61 frames, so writes meet the end of the buffer at changing
      // offsets.
      const std::size_t n = 1 + pos % 61;
      block = ramp(n, 2, pos);
      cap.write(block.data(), n);
      pos += n;
    }
  });
  std::uint64_t checked = 0;
  std::uint64_t cursor = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < deadline) {
    auto s = cap.last(200);
    expect_ramp(s);
    auto inc = cap.since(cursor, 100);
    // The writer may have overrun the cursor, so a snapshot can start later than asked but not
    // earlier.
    ASSERT_GE(inc.start_frame, cursor);
    expect_ramp(inc);
    cursor = inc.end_frame;
    checked += s.frames() + inc.frames();
  }
  stop = true;
  writer.join();
  // Keeps the test from passing when the snapshots were all empty.
  EXPECT_GT(checked, 0u);
}

// One producer and one consumer running at once, in two threads and in two
// processes: every sample arrives once and in order, and neither side ever
// waits for the other (they only spin and yield).

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "audio_ring/buffer.hpp"
#include "ring_test_support.hpp"

namespace {

using audio_ring::buffer::SharedMemoryRingBuffer;
using audio_ring_test::ShmName;

// Ten seconds of 48 kHz stereo.
constexpr std::size_t kStreamSamples = 960'000;
constexpr auto kDeadline = std::chrono::seconds(60);

// Writes 0, 1, 2, ... kStreamSamples - 1 in blocks of changing size, offering
// again whatever did not fit. Returns false when the deadline passes.
bool produce_counting_stream(audio_ring::producer::Producer producer, std::size_t total) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  std::vector<float> block(1024);
  std::size_t next = 0;
  std::size_t round = 0;
  while (next < total) {
    // Whole stereo frames of varying count, as the plug-in writes them.
    const std::size_t size = std::min<std::size_t>(2 * (1 + (round++ * 131) % (block.size() / 2)), total - next);
    for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<float>(next + i);
    std::size_t offered = 0;
    while (offered < size) {
      const std::size_t written = producer.write(std::span(block).subspan(offered, size - offered));
      offered += written;
      if (written == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
      }
    }
    next += size;
  }
  return true;
}

struct ConsumeResult {
  std::size_t received = 0;
  std::size_t first_bad_index = SIZE_MAX;  // where the sequence broke
  float first_bad_value = 0;
  bool timed_out = false;
};

// Reads until `total` samples arrived, checking each against the sequence.
ConsumeResult consume_counting_stream(audio_ring::consumer::Consumer consumer, std::size_t total) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  ConsumeResult result;
  std::vector<float> out(480);  // one 5 ms callback of 48 kHz stereo
  while (result.received < total) {
    if (consumer.available() == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        result.timed_out = true;
        return result;
      }
      std::this_thread::yield();
      continue;
    }
    const std::size_t n = consumer.read(out);
    for (std::size_t i = 0; i < n; ++i) {
      if (out[i] != static_cast<float>(result.received + i) && result.first_bad_index == SIZE_MAX) {
        result.first_bad_index = result.received + i;
        result.first_bad_value = out[i];
      }
    }
    result.received += n;
  }
  return result;
}

TEST(RingConcurrencyTest, ThreadsStreamEverySampleInOrder) {
  ShmName name("threads");
  auto ring = SharedMemoryRingBuffer::create(name);
  ASSERT_TRUE(ring);
  constexpr std::size_t total = 300'000;
  std::atomic<bool> produced{false};
  std::thread producer_thread([&] { produced = produce_counting_stream(ring->producer(), total); });
  const ConsumeResult result = consume_counting_stream(ring->consumer(), total);
  producer_thread.join();
  EXPECT_TRUE(produced.load());
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.received, total);
  EXPECT_EQ(result.first_bad_index, SIZE_MAX) << "got " << result.first_bad_value;
  const auto stats = ring->stats();
  EXPECT_EQ(stats.total_written, total);
  EXPECT_EQ(stats.total_read, total);
  EXPECT_EQ(stats.available, 0u);
}

TEST(RingConcurrencyTest, TwoProcessesStreamTenSecondsOfStereo) {
  ShmName name("procs");
  auto ring = SharedMemoryRingBuffer::create(name);
  ASSERT_TRUE(ring);
  ring->set_consumer_ready(true);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The producer process attaches by name, as the plug-in does. It leaves
    // with _exit so the parent's ring (owner) is not released here.
    auto attached = SharedMemoryRingBuffer::attach(name.str());
    const bool ok = attached && attached->get_creator_pid() == static_cast<std::uint32_t>(::getppid()) &&
                    attached->producer().is_consumer_ready() &&
                    produce_counting_stream(attached->producer(), kStreamSamples);
    ::_exit(ok ? 0 : 1);
  }

  const ConsumeResult result = consume_counting_stream(ring->consumer(), kStreamSamples);
  if (result.timed_out) ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "producer process failed, status " << status;
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.received, kStreamSamples);
  EXPECT_EQ(result.first_bad_index, SIZE_MAX) << "got " << result.first_bad_value;
  const auto stats = ring->stats();
  EXPECT_EQ(stats.total_written, kStreamSamples);
  EXPECT_EQ(stats.total_read, kStreamSamples);
}

}  // namespace

/*
 * Tests a reader-writer lock that hands out its value through guards, with blocking calls and try
 * calls that return an empty optional instead of waiting. Single-threaded tests cover exclusion
 * and poisoning; the others park a second thread on the lock and use polling or a short sleep to
 * see it wait. A guard's lifetime is the time the lock is held, so scopes and reset() calls decide
 * when a waiting thread may go on.
 */
#include "kestrella_driver/plugin/rt_safe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using kestrella_driver::plugin::rt_safe::RTSafeRwLock;
using namespace std::chrono_literals;

// Polls every millisecond and gives up after the timeout, so a thread that hangs fails the test
// instead of blocking it. The steady clock keeps the deadline independent of wall clock changes.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(RTSafeRwLock, TryAccessFailsWhileTheOtherKindIsHeld) {
  RTSafeRwLock<int> lock(7);
  {
    auto reader = lock.try_read();
    ASSERT_TRUE(reader);
    EXPECT_EQ(**reader, 7);
    // This second guard is a temporary that ends with the statement, so reader alone blocks the
    // try_write() below.
    EXPECT_TRUE(lock.try_read()) << "readers share the lock";
    EXPECT_FALSE(lock.try_write());
  }
  {
    auto writer = lock.try_write();
    ASSERT_TRUE(writer);
    **writer = 8;
    EXPECT_FALSE(lock.try_read());
    EXPECT_FALSE(lock.try_write());
  }
  EXPECT_EQ(*lock.read(), 8);
}

// The property the real-time readers rely on: once a writer queues, no new
// reader gets in, so a stream of try_read() calls cannot starve it.
TEST(RTSafeRwLock, TryReadFailsWhileAWriterWaits) {
  RTSafeRwLock<int> lock(0);
  // Held in an optional so that reset() can release the lock in mid-scope, before join(); joining
  // first would deadlock.
  std::optional<RTSafeRwLock<int>::ReadGuard> held = lock.try_read();
  ASSERT_TRUE(held);

  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    auto guard = lock.write();
    *guard = 1;
    wrote = true;
  });
  // The writer must be queued before the next check, or try_read() could still succeed.
  ASSERT_TRUE(wait_until([&] { return lock.waiting_writers() == 1; }));
  EXPECT_FALSE(lock.try_read()) << "a reader jumped the queued writer";
  EXPECT_FALSE(wrote.load());

  held.reset();
  writer.join();
  EXPECT_TRUE(wrote.load());
  auto after = lock.try_read();
  ASSERT_TRUE(after);
  EXPECT_EQ(**after, 1);
}

TEST(RTSafeRwLock, BlockingReaderWaitsForTheWriter) {
  RTSafeRwLock<int> lock(0);
  std::optional<RTSafeRwLock<int>::WriteGuard> held = lock.try_write();
  ASSERT_TRUE(held);
  std::atomic<int> seen{-1};
  std::thread reader([&] { seen = *lock.read(); });
  std::this_thread::sleep_for(20ms);
  // A reader that starts late also leaves -1 here, so slow scheduling cannot fail the test.
  EXPECT_EQ(seen.load(), -1);
  **held = 5;
  held.reset();
  reader.join();
  EXPECT_EQ(seen.load(), 5);
}

TEST(RTSafeRwLock, PoisonedLockStaysUsable) {
  RTSafeRwLock<int> lock(1);
  try {
    auto guard = lock.write();
    *guard = 2;
    // Unwinding destroys the write guard during an exception, which marks the lock as poisoned.
    // The 2 written before the throw stays readable.
    throw std::runtime_error("failure while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.is_poisoned());
  EXPECT_EQ(*lock.read(), 2);
  auto reader = lock.try_read();
  ASSERT_TRUE(reader);
  EXPECT_EQ(**reader, 2);
}

TEST(RTSafeRwLock, ConcurrentWritersAndTryReadersKeepTheValueConsistent) {
  struct Pair {
    long a = 0;
    long b = 0;
  };
  RTSafeRwLock<Pair> lock;
  std::atomic<bool> stop{false};
  std::atomic<long> inconsistent{0};
  std::thread reader([&] {
    while (!stop) {
      if (auto guard = lock.try_read()) {
        // Between the two increments a is one ahead of b, so a reader let in too early would see
        // them differ.
        if ((*guard)->a != (*guard)->b) ++inconsistent;
      }
    }
  });
  std::thread writer1([&] {
    for (int i = 0; i < 2000; ++i) {
      auto guard = lock.write();
      ++guard->a;
      ++guard->b;
    }
  });
  std::thread writer2([&] {
    for (int i = 0; i < 2000; ++i) {
      auto guard = lock.write();
      ++guard->a;
      ++guard->b;
    }
  });
  writer1.join();
  writer2.join();
  stop = true;
  reader.join();
  EXPECT_EQ(inconsistent.load(), 0);
  // Two writers with 2000 rounds each give 4000; a lost update would leave less.
  EXPECT_EQ(lock.read()->a, 4000);
}

}  // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "test_support.hpp"

namespace kestrella_async {
namespace {

using namespace testing;

// Waiters get the lock strictly in arrival order. One worker thread makes the
// arrival order certain: each spawned task queues before the test resumes.
TEST(Mutex, HandsTheLockOverInArrivalOrder) {
  Runtime runtime({.worker_threads = 1});
  Mutex<std::vector<int>> order;
  run(runtime, [](Runtime& rt, Mutex<std::vector<int>>& m) -> asio::awaitable<void> {
    auto held = co_await m.lock();
    std::vector<JoinHandle<void>> waiters;
    for (int i = 0; i < 5; ++i) {
      waiters.push_back(rt.spawn([](Mutex<std::vector<int>>& mutex, int id) -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        guard->push_back(id);
      }(m, i)));
      co_await yield();
    }
    EXPECT_FALSE(m.try_lock().has_value());
    held.unlock();
    for (auto& w : waiters) EXPECT_TRUE((co_await w.join()).has_value());
    auto guard = co_await m.lock();
    EXPECT_EQ(*guard, (std::vector<int>{0, 1, 2, 3, 4}));
  }(runtime, order));
}

// Many tasks on four worker threads, each holding the lock across a
// suspension: the count comes out exact and nobody is left waiting.
TEST(Mutex, NoLostWakeUpsUnderContention) {
  Runtime runtime({.worker_threads = 4});
  Mutex<long> counter(0);
  constexpr int kTasks = 8;
  constexpr int kRounds = 300;
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(runtime.spawn([](Mutex<long>& m) -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await m.lock();
        const long seen = *guard;
        if (i % 16 == 0) co_await yield();  // held across a suspension
        *guard = seen + 1;
      }
    }(counter)));
  }
  run(runtime, [](std::vector<JoinHandle<void>>& all) -> asio::awaitable<void> {
    for (auto& t : all) EXPECT_TRUE((co_await t.join()).has_value());
  }(tasks));
  ASSERT_TRUE(counter.try_lock().has_value());
  EXPECT_EQ(**counter.try_lock(), long{kTasks} * kRounds);
}

// A lock() that times out in the queue takes nothing with it: the next
// unlock goes to the next waiter, or frees the lock.
TEST(Mutex, TimedOutLockLeavesNoTrace) {
  Runtime runtime({.worker_threads = 2});
  Mutex<> mutex;
  run(runtime, [](Mutex<>& m) -> asio::awaitable<void> {
    auto held = co_await m.lock();
    EXPECT_FALSE((co_await timeout(5ms, m.lock())).has_value());
    held.unlock();
    auto again = co_await timeout(2s, m.lock());
    EXPECT_TRUE(again.has_value());
  }(mutex));
}

// One worker thread: after yield() a spawned task has queued.
TEST(RwLock, ReadersShareWritersExcludeAndQueuedWriterIsNotOvertaken) {
  Runtime runtime({.worker_threads = 1});
  RwLock<int> lock(1);
  run(runtime, [](RwLock<int>& l) -> asio::awaitable<void> {
    auto r1 = co_await l.read();
    auto r2 = co_await l.read();  // shared
    EXPECT_EQ(*r1 + *r2, 2);
    EXPECT_FALSE(l.try_write().has_value());

    // A writer waiting behind the readers keeps new readers out.
    auto writer = spawn(co_await asio::this_coro::executor, [](RwLock<int>& lk) -> asio::awaitable<void> {
      auto w = co_await lk.write();
      *w = 5;
    }(l));
    co_await yield();
    EXPECT_FALSE(l.try_read().has_value());
    r1.unlock();
    r2.unlock();
    EXPECT_TRUE((co_await writer.join()).has_value());
    EXPECT_EQ(*co_await l.read(), 5);

    // A queued writer that gives up lets the readers behind it in.
    auto r3 = co_await l.read();
    auto gave_up = spawn(co_await asio::this_coro::executor, [](RwLock<int>& lk) -> asio::awaitable<bool> {
      co_return (co_await timeout(20ms, lk.write())).has_value();
    }(l));
    co_await yield();
    EXPECT_FALSE(l.try_read().has_value());  // queued behind the writer
    auto reader_behind = co_await timeout(2s, l.read());
    EXPECT_TRUE(reader_behind.has_value());
    EXPECT_EQ(co_await gave_up.join(), (std::expected<bool, TaskFailed>(false)));
  }(lock));
}

TEST(Semaphore, LimitRejectsAtOnceAndReleasedPermitIsReusable) {
  Runtime runtime({.worker_threads = 2});
  Semaphore connections(32);
  std::vector<Semaphore::Permit> held;
  for (int i = 0; i < 32; ++i) {
    auto permit = connections.try_acquire();
    ASSERT_TRUE(permit.has_value()) << i;
    held.push_back(std::move(*permit));
  }
  auto thirty_third = connections.try_acquire();
  ASSERT_FALSE(thirty_third.has_value());
  EXPECT_EQ(thirty_third.error(), TryAcquireError::NoPermits);

  held.pop_back();  // one connection ends
  EXPECT_EQ(connections.available_permits(), 1u);
  auto reused = connections.try_acquire();
  ASSERT_TRUE(reused.has_value());
  EXPECT_FALSE(connections.try_acquire().has_value());

  // acquire() waits for a release from another task, and a close fails the rest.
  run(runtime, [](Semaphore s, std::vector<Semaphore::Permit>& permits) -> asio::awaitable<void> {
    auto waiting = spawn(co_await asio::this_coro::executor, [](Semaphore sem) -> asio::awaitable<bool> {
      co_return (co_await sem.acquire()).has_value();
    }(s));
    co_await sleep(5ms);
    EXPECT_FALSE(waiting.is_finished());
    permits.pop_back();
    EXPECT_EQ(co_await waiting.join(), (std::expected<bool, TaskFailed>(true)));
    auto last = s.try_acquire();  // the finished task gave its permit back
    EXPECT_TRUE(last.has_value());

    EXPECT_FALSE((co_await timeout(5ms, s.acquire())).has_value());  // cancelled waiter takes nothing
    auto blocked = spawn(co_await asio::this_coro::executor, [](Semaphore sem) -> asio::awaitable<bool> {
      co_return (co_await sem.acquire()).has_value();
    }(s));
    co_await sleep(5ms);
    s.close();
    EXPECT_EQ(co_await blocked.join(), (std::expected<bool, TaskFailed>(false)));
    EXPECT_EQ(s.try_acquire().error(), TryAcquireError::Closed);
  }(connections, held));
}

}  // namespace
}  // namespace kestrella_async

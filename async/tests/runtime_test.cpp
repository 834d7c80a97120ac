#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "test_support.hpp"

namespace kestrella_async {
namespace {

using namespace testing;

TEST(Runtime, EscapingExceptionIsReportedNotFatal) {
  Runtime runtime({.worker_threads = 2});
  auto failing = runtime.spawn(
      []() -> asio::awaitable<int> {
        co_await sleep(1ms);
        throw std::runtime_error("task broke");
      }(),
      "failing");
  auto fine = runtime.spawn([]() -> asio::awaitable<int> { co_return 3; }());
  auto results = run(runtime, [](JoinHandle<int> a, JoinHandle<int> b) -> asio::awaitable<std::pair<std::string, int>> {
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return std::pair{ra.has_value() ? std::string() : ra.error().message, rb.value_or(-1)};
  }(failing, fine));
  EXPECT_EQ(results.first, "task broke");
  EXPECT_EQ(results.second, 3);
}

// A join under a time limit gives up on a task that does not end, and the
// task's result is still there for a later join.
TEST(Runtime, JoinUnderTimeout) {
  Runtime runtime({.worker_threads = 2});
  Notify release;
  auto slow = runtime.spawn([](Notify n) -> asio::awaitable<std::string> {
    co_await n.notified();
    co_return "done";
  }(release));
  run(runtime, [](JoinHandle<std::string> task, Notify n) -> asio::awaitable<void> {
    EXPECT_FALSE((co_await timeout(10ms, task.join())).has_value());
    EXPECT_FALSE(task.is_finished());
    n.notify_one();
    auto late = co_await timeout(1s, task.join());
    CO_ASSERT_TRUE(late.has_value());
    EXPECT_EQ(*late, (std::expected<std::string, TaskFailed>("done")));
  }(slow, release));
}

TEST(Runtime, SpawnBlockingRunsOffTheWorkersAndResumes) {
  Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
  run(runtime, []() -> asio::awaitable<void> {
    const auto worker = std::this_thread::get_id();
    auto result = co_await spawn_blocking([] {
      std::this_thread::sleep_for(5ms);
      return std::this_thread::get_id();
    });
    CO_ASSERT_TRUE(result.has_value());
    EXPECT_NE(*result, worker);

    auto failed = co_await spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    CO_ASSERT_TRUE(!failed.has_value());
    EXPECT_EQ(failed.error().message, "disk gone");

    auto unit = co_await spawn_blocking([] {});
    EXPECT_TRUE(unit.has_value());

    // A job with captures, bound to a local first (see kestrella_async.hpp):
    // its captures are released once the job is done.
    auto payload = std::make_shared<int>(41);
    auto job = [payload] { return *payload + 1; };
    auto answer = co_await spawn_blocking(std::move(job));
    EXPECT_EQ(answer, (std::expected<int, TaskFailed>(42)));
    EXPECT_TRUE(eventually([&payload] { return payload.use_count() == 1; }));
  }());
}

// Destroying a runtime destroys the tasks still parked in our queues (their
// destructors run) instead of leaking them; the leak checker of the asan
// preset backs this up.
TEST(Runtime, DestructionReleasesParkedTasks) {
  std::atomic<int> destroyed{0};
  struct Sentinel {
    std::atomic<int>* count;
    ~Sentinel() { ++*count; }
  };
  {
    Runtime runtime({.worker_threads = 2});
    std::atomic<int> parked{0};
    // The channel lives in the task's own frame: a reference cycle that only
    // the runtime's shutdown can break.
    runtime.spawn([](std::atomic<int>& count, std::atomic<int>& ready) -> asio::awaitable<void> {
      Sentinel sentinel{&count};
      auto [tx, rx] = UnboundedChannel<int>::create();
      ++ready;
      co_await rx.recv();
    }(destroyed, parked));
    runtime.spawn([](std::atomic<int>& count, std::atomic<int>& ready) -> asio::awaitable<void> {
      Sentinel sentinel{&count};
      Mutex<> mutex;
      auto held = co_await mutex.lock();
      ++ready;
      co_await mutex.lock();
    }(destroyed, parked));
    ASSERT_TRUE(eventually([&] { return parked.load() == 2; }));
  }
  EXPECT_EQ(destroyed.load(), 2);
}

struct WorkerCase {
  const char* value;  // nullptr: unset
  long expected;      // 0: an error; -1: the processor count
};

class WorkerThreadsVariable : public ::testing::TestWithParam<WorkerCase> {};

TEST_P(WorkerThreadsVariable, Parses) {
  const WorkerCase& c = GetParam();
  const std::string name(kWorkerThreadsVariable);
  const char* saved = std::getenv(name.c_str());
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  if (c.value) {
    ::setenv(name.c_str(), c.value, 1);
  } else {
    ::unsetenv(name.c_str());
  }
  auto result = default_worker_threads();
  if (c.expected == 0) {
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find(name), std::string::npos);
  } else if (c.expected < 0) {
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, std::max(1u, std::thread::hardware_concurrency()));
  } else {
    EXPECT_EQ(result, (std::expected<std::size_t, std::string>(static_cast<std::size_t>(c.expected))));
  }
  if (restore) {
    ::setenv(name.c_str(), restore->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerThreadsVariable,
                         ::testing::Values(WorkerCase{nullptr, -1}, WorkerCase{"4", 4}, WorkerCase{"1", 1},
                                           WorkerCase{"0", 0}, WorkerCase{"-2", 0}, WorkerCase{"", 0},
                                           WorkerCase{"3x", 0}, WorkerCase{"many", 0}),
                         [](const auto& info) {
                           if (info.param.value == nullptr) return std::string("Unset");
                           std::string name = "Value" + std::to_string(info.index);
                           return name;
                         });

}  // namespace
}  // namespace kestrella_async

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace kestrella_async {
namespace {

using namespace testing;

// Does a wait that starts now complete? A wait expected to complete gets a
// generous limit (it only runs out when the test fails); one expected to hang
// a short one.
constexpr auto kCompletes = 2s;
constexpr auto kHangs = 20ms;

asio::awaitable<bool> completes(asio::awaitable<void> wait, Clock::duration limit) {
  co_return (co_await timeout(limit, std::move(wait))).has_value();
}

struct NotifyCase {
  std::string name;
  // Runs against a fresh Notify; the final wait is given `limit`.
  std::function<asio::awaitable<bool>(Notify&, Clock::duration limit)> scenario;
  bool completes;
};

class NotifySemantics : public ::testing::TestWithParam<NotifyCase> {};

TEST_P(NotifySemantics, Scenario) {
  Runtime runtime({.worker_threads = 2});
  Notify notify;
  const NotifyCase& c = GetParam();
  EXPECT_EQ(run(runtime, c.scenario(notify, c.completes ? Clock::duration(kCompletes) : Clock::duration(kHangs))),
            c.completes);
}

INSTANTIATE_TEST_SUITE_P(Cases, NotifySemantics,
                         ::testing::Values(NotifyCase{"NotifyWaitersBeforeWaitIsNotSeen",
                                                      [](Notify& n, Clock::duration limit) -> asio::awaitable<bool> {
                                                        n.notify_waiters();
                                                        co_return co_await completes(n.notified(), limit);
                                                      },
                                                      false},
                                           NotifyCase{"NotifyOneBeforeWaitLeavesAPermit",
                                                      [](Notify& n, Clock::duration limit) -> asio::awaitable<bool> {
                                                        n.notify_one();
                                                        co_return co_await completes(n.notified(), limit);
                                                      },
                                                      true},
                                           NotifyCase{"PermitsDoNotAddUp",
                                                      [](Notify& n, Clock::duration limit) -> asio::awaitable<bool> {
                                                        n.notify_one();
                                                        n.notify_one();
                                                        co_await n.notified();
                                                        co_return co_await completes(n.notified(), limit);
                                                      },
                                                      false},
                                           NotifyCase{"ArmedWaiterSeesNotificationBeforeItWaits",
                                                      [](Notify& n, Clock::duration limit) -> asio::awaitable<bool> {
                                                        Notify::Waiter waiter = n.waiter();
                                                        n.notify_waiters();
                                                        co_return co_await completes(waiter.wait(), limit);
                                                      },
                                                      true},
                                           NotifyCase{"CancelledWaitDoesNotConsumeAPermit",
                                                      [](Notify& n, Clock::duration limit) -> asio::awaitable<bool> {
                                                        co_await completes(n.notified(),
                                                                           kHangs);  // times out, withdrawn
                                                        n.notify_one();
                                                        co_return co_await completes(n.notified(), limit);
                                                      },
                                                      true}),
                         [](const auto& info) { return info.param.name; });

// notify_waiters wakes everyone waiting at that moment and nobody later;
// notify_one wakes the longest waiter only.
TEST(Notify, WakesCurrentWaitersOnly) {
  Runtime runtime({.worker_threads = 4});
  Notify notify;
  run(runtime, [](Notify& n) -> asio::awaitable<void> {
    std::vector<Notify::Waiter> armed;
    for (int i = 0; i < 3; ++i) armed.push_back(n.waiter());
    n.notify_waiters();
    Notify::Waiter late = n.waiter();
    for (auto& w : armed) EXPECT_TRUE(co_await completes(w.wait(), kCompletes));
    EXPECT_FALSE(co_await completes(late.wait(), kHangs));

    Notify::Waiter first = n.waiter();
    Notify::Waiter second = n.waiter();
    n.notify_one();
    EXPECT_TRUE(co_await completes(first.wait(), kCompletes));
    EXPECT_FALSE(co_await completes(second.wait(), kHangs));
  }(notify));
}

// An armed waiter chosen by notify_one that goes away without waiting passes
// the wake-up on instead of swallowing it.
TEST(Notify, AbandonedWaiterPassesNotifyOneOn) {
  Runtime runtime;
  Notify notify;
  run(runtime, [](Notify& n) -> asio::awaitable<void> {
    Notify::Waiter keeper = n.waiter();
    {
      Notify::Waiter chosen = n.waiter();
      Notify::Waiter behind = n.waiter();
      n.notify_one();  // `keeper` is first in line
      EXPECT_TRUE(co_await completes(keeper.wait(), kCompletes));
      n.notify_one();  // now `chosen`, which is dropped without waiting
    }
    EXPECT_TRUE(co_await completes(n.notified(), kCompletes));  // passed on as a permit
  }(notify));
}

// notified() coroutines on several threads, woken by a notifier on a plain
// thread: every one of them wakes.
TEST(Notify, WakesCoroutinesFromAPlainThread) {
  Runtime runtime({.worker_threads = 4});
  Notify notify;
  std::atomic<int> woken{0};
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(runtime.spawn([](Notify n, std::atomic<int>& count) -> asio::awaitable<void> {
      co_await n.notified();
      ++count;
    }(notify, woken)));
  }
  std::thread notifier([&] {
    while (woken.load() < 8 && !std::all_of(tasks.begin(), tasks.end(), [](auto& t) { return t.is_finished(); })) {
      notify.notify_waiters();
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_TRUE(eventually([&] { return woken.load() == 8; }));
  notifier.join();
}

}  // namespace
}  // namespace kestrella_async

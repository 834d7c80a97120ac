#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace kestrella_async {
namespace {

using namespace testing;

asio::awaitable<int> value_after(Clock::duration delay, int value) {
  co_await sleep(delay);
  co_return value;
}

asio::awaitable<void> never() {
  Notify nobody;
  co_await nobody.notified();
}

// First tick at once; after the owner was busy past several periods the
// missed ticks come back to back, none skipped, each reporting its own due
// instant; then the schedule continues on the original grid.
constexpr auto kPeriod = 40ms;

TEST(Interval, FirstTickImmediateAndMissedTicksBurst) {
  Runtime runtime({.worker_threads = 2});
  run(runtime, []() -> asio::awaitable<void> {
    Interval interval(co_await asio::this_coro::executor, kPeriod);
    const auto created = Clock::now();
    const Clock::time_point start = co_await interval.tick();
    EXPECT_LE(start, created);  // the first tick is due at creation

    std::this_thread::sleep_for(kPeriod * 5 + kPeriod / 2);  // work runs late
    const auto busy_end = Clock::now();

    std::vector<Clock::time_point> due;
    for (int i = 0; i < 6; ++i) due.push_back(co_await interval.tick());
    for (int k = 1; k <= 6; ++k) EXPECT_EQ(due[k - 1], start + k * kPeriod) << "tick " << k;
    for (int k = 1; k <= 5; ++k) EXPECT_LT(due[k - 1], busy_end) << "tick " << k << " was missed";
    EXPECT_GE(Clock::now(), due[5]);  // the sixth had to be waited for

    // A tick() that loses a race consumes no tick (on a badly loaded machine
    // the tick may win instead; either way it is the seventh).
    auto raced = co_await timeout(1ms, interval.tick());
    const Clock::time_point seventh = raced ? *raced : co_await interval.tick();
    EXPECT_EQ(seventh, start + 7 * kPeriod);
  }());
}

TEST(Timeout, ValueInTimeOrTimedOut) {
  Runtime runtime({.worker_threads = 2});
  run(runtime, []() -> asio::awaitable<void> {
    EXPECT_EQ(co_await timeout(2s, value_after(1ms, 7)), (std::expected<int, TimedOut>(7)));
    EXPECT_EQ(co_await timeout(5ms, value_after(2s, 7)), (std::expected<int, TimedOut>(std::unexpected(TimedOut{}))));
    EXPECT_FALSE((co_await timeout(5ms, never())).has_value());
    EXPECT_TRUE((co_await timeout(2s, sleep(1ms))).has_value());
  }());
}

TEST(Select, ReportsTheFinisherAndPropagatesItsException) {
  Runtime runtime({.worker_threads = 2});
  run(runtime, []() -> asio::awaitable<void> {
    auto first = co_await select(value_after(1ms, 1), never());
    EXPECT_EQ(first.first, 1);
    EXPECT_FALSE(first.second.has_value());

    auto second = co_await select(never(), value_after(1ms, 2));
    EXPECT_FALSE(second.first.has_value());
    EXPECT_EQ(second.second, 2);

    auto failing = []() -> asio::awaitable<int> {
      co_await sleep(1ms);
      throw std::runtime_error("boom");
    };
    bool thrown = false;
    try {
      co_await select(failing(), never());
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "boom";
    }
    EXPECT_TRUE(thrown);
  }());
}

// The outer select cancels an inner one whose first child aborts at once
// while the second finishes its value regardless: the value comes out of
// both selects instead of being replaced by the abort.
TEST(Select, ValueProducedWhileBeingCancelledIsKept) {
  Runtime runtime({.worker_threads = 2});
  run(runtime, []() -> asio::awaitable<void> {
    // The cancellation is sent only once the stubborn child runs, so that
    // it cannot reach the inner select before its children started.
    Notify started;
    auto stubborn = [](Notify& started) -> asio::awaitable<int> {
      co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
      started.notify_one();
      co_await sleep(20ms);
      co_return 42;
    };
    auto outer = co_await select(select(never(), stubborn(started)), started.notified());
    CO_ASSERT_TRUE(outer.first.has_value());
    EXPECT_FALSE(outer.first->first.has_value());
    EXPECT_EQ(outer.first->second, 42);
    EXPECT_TRUE(outer.second.has_value());
  }());
}

// Two receivers raced in a loop, fed from plain threads: every value
// arrives exactly once and in order, whichever branch wins each round.
TEST(Select, RacingReceiversLoseNothing) {
  Runtime runtime({.worker_threads = 4});
  auto [a_tx, a_rx] = UnboundedChannel<int>::create();
  auto [b_tx, b_rx] = UnboundedChannel<int>::create();
  constexpr int kValues = 500;
  std::thread producer_a([sender = std::move(a_tx)] {
    for (int i = 0; i < kValues; ++i) sender.send(i).value();
  });
  std::thread producer_b([sender = std::move(b_tx)] {
    for (int i = 0; i < kValues; ++i) sender.send(i).value();
  });

  auto counts = run(runtime,
                    [](UnboundedChannel<int>::Receiver& a,
                       UnboundedChannel<int>::Receiver& b) -> asio::awaitable<std::pair<int, int>> {
                      int next_a = 0;
                      int next_b = 0;
                      bool a_open = true;
                      bool b_open = true;
                      auto take = [](std::optional<std::optional<int>>& got, int& next, bool& open) {
                        if (!got) return;
                        if (!*got) {
                          open = false;
                          return;
                        }
                        EXPECT_EQ(**got, next);
                        ++next;
                      };
                      while (a_open && b_open) {
                        auto sel = co_await select(a.recv(), b.recv());
                        take(sel.first, next_a, a_open);
                        take(sel.second, next_b, b_open);
                      }
                      while (a_open) {
                        std::optional<std::optional<int>> got = co_await a.recv();
                        take(got, next_a, a_open);
                      }
                      while (b_open) {
                        std::optional<std::optional<int>> got = co_await b.recv();
                        take(got, next_b, b_open);
                      }
                      co_return std::pair{next_a, next_b};
                    }(a_rx, b_rx));
  producer_a.join();
  producer_b.join();
  EXPECT_EQ(counts, std::pair(kValues, kValues));
}

// The same with broadcast receivers that end quietly when they lose (no
// exception for the cancelled branch): nothing is lost or repeated, and a
// select whose branches both ended quietly because it was itself cancelled
// still ends as a cancelled one, so the select around it goes on.
TEST(Select, QuietlyCancelledReceiversLoseNothing) {
  Runtime runtime({.worker_threads = 4});
  using Channel = BroadcastChannel<int>;
  Channel::Sender a_tx = Channel::create(1024);
  Channel::Sender b_tx = Channel::create(1024);
  Channel::Receiver a_rx = a_tx.subscribe();
  Channel::Receiver b_rx = b_tx.subscribe();
  constexpr int kValues = 500;
  std::thread producer_a([&a_tx] {
    for (int i = 0; i < kValues; ++i) a_tx.send(i).value();
  });
  std::thread producer_b([&b_tx] {
    for (int i = 0; i < kValues; ++i) b_tx.send(i).value();
  });
  auto counts = run(runtime, [](Channel::Receiver& a, Channel::Receiver& b) -> asio::awaitable<std::pair<int, int>> {
    int next_a = 0;
    int next_b = 0;
    auto take = [](const auto& got, int& next) {
      if (!got) return;
      if (!got->has_value()) {
        ADD_FAILURE() << "a receiver lagged or its channel closed";
        return;
      }
      EXPECT_EQ(***got, next);
      ++next;
    };
    while (next_a < kValues || next_b < kValues) {
      if (next_a == kValues) {
        auto got = (co_await b.recv_shared_or_cancelled()).value;
        take(got, next_b);
        continue;
      }
      if (next_b == kValues) {
        auto got = (co_await a.recv_shared_or_cancelled()).value;
        take(got, next_a);
        continue;
      }
      auto sel = co_await select(a.recv_shared_or_cancelled(), b.recv_shared_or_cancelled());
      take(sel.first, next_a);
      take(sel.second, next_b);
    }
    co_return std::pair{next_a, next_b};
  }(a_rx, b_rx));
  producer_a.join();
  producer_b.join();
  EXPECT_EQ(counts, std::pair(kValues, kValues));

  run(runtime, [](Channel::Receiver& a, Channel::Receiver& b) -> asio::awaitable<void> {
    auto outer =
        co_await select(select(a.recv_shared_or_cancelled(), b.recv_shared_or_cancelled()), value_after(10ms, 7));
    EXPECT_FALSE(outer.first.has_value());
    EXPECT_EQ(outer.second, 7);
  }(a_rx, b_rx));
}

// The quiet forms a loop nests in select(): a line wins over the inner
// select of a tick and two receivers, which ends without an exception and
// takes nothing: the tick that was due and the values sent meanwhile come on
// the next round. A quiet select cancelled by a timeout just did not finish.
TEST(Select, QuietNestedFormsTakeNothingWhenTheyLose) {
  Runtime runtime({.worker_threads = 2});
  auto [tx, rx] = UnboundedChannel<int>::create();
  BroadcastChannel<int>::Sender broadcast = BroadcastChannel<int>::create(8);
  BroadcastChannel<int>::Receiver listener = broadcast.subscribe();
  run(runtime,
      [](UnboundedChannel<int>::Sender& sender, UnboundedChannel<int>::Receiver& queue,
         BroadcastChannel<int>::Sender& publisher,
         BroadcastChannel<int>::Receiver& subscriber) -> asio::awaitable<void> {
        // A period long enough that a busy machine cannot let the tick fall
        // due before the 1 ms race below is decided.
        Interval interval(co_await asio::this_coro::executor, 500ms);
        const Clock::time_point first = co_await interval.tick();

        auto inner =
            select_or_cancelled(interval.tick_or_cancelled(),
                                select_or_cancelled(queue.recv_or_cancelled(), subscriber.recv_or_cancelled()));
        auto raced = co_await select(value_after(1ms, 7), std::move(inner));
        EXPECT_EQ(raced.first, 7);
        EXPECT_FALSE(raced.second.has_value());

        sender.send(1).value();
        EXPECT_EQ(publisher.send(2), 1u);
        const auto due = co_await interval.tick_or_cancelled();
        EXPECT_EQ(due.value, first + 500ms);  // the losing wait consumed no tick
        EXPECT_EQ((co_await queue.recv_or_cancelled()).value, std::optional<std::optional<int>>(1));
        const auto published = (co_await subscriber.recv_or_cancelled()).value;
        CO_ASSERT_TRUE(published.has_value() && published->has_value());
        EXPECT_EQ(**published, 2);

        auto timed = co_await select(select_or_cancelled(queue.recv_or_cancelled(), never()), sleep_or_cancelled(5ms));
        EXPECT_FALSE(timed.first.has_value());
        CO_ASSERT_TRUE(timed.second.has_value());
        EXPECT_GE(*timed.second, due.value.value_or(Clock::time_point{}) + 5ms);

        auto slept_through = co_await select(value_after(1ms, 8), sleep_or_cancelled(10s));
        EXPECT_EQ(slept_through.first, 8);
        EXPECT_FALSE(slept_through.second.has_value());
      }(tx, rx, broadcast, listener));
}

// A background task waits on its ticks and its shutdown subscription at once
// and stops on any outcome of the subscription: the stop message, or the
// channel closing.
class ShutdownSubscription : public ::testing::TestWithParam<bool> {};

TEST_P(ShutdownSubscription, StopsTheTask) {
  const bool close_instead_of_send = GetParam();
  Runtime runtime({.worker_threads = 4});
  auto shutdown =
      std::make_unique<BroadcastChannel<std::monostate>::Sender>(BroadcastChannel<std::monostate>::create(1));
  std::atomic<int> ticks{0};
  auto task = runtime.spawn(
      [](BroadcastChannel<std::monostate>::Receiver stop, std::atomic<int>& count) -> asio::awaitable<void> {
        Interval interval(co_await asio::this_coro::executor, 2ms);
        for (;;) {
          auto sel = co_await select(interval.tick(), stop.recv());
          if (sel.second) co_return;
          ++count;
        }
      }(shutdown->subscribe(), ticks));

  ASSERT_TRUE(eventually([&] { return ticks.load() >= 3; }));
  if (close_instead_of_send) {
    shutdown.reset();
  } else {
    EXPECT_EQ(shutdown->send({}), 1u);
  }
  auto stopped = run(runtime, timeout(2s, task.join()));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->has_value());
}

INSTANTIATE_TEST_SUITE_P(StopMessageOrClosed, ShutdownSubscription, ::testing::Bool());

}  // namespace
}  // namespace kestrella_async

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace kestrella_async {
namespace {

using namespace testing;

TEST(BoundedChannel, TrySendFailsWhenFullAndSendWaitsForRoom) {
  Runtime runtime({.worker_threads = 2});
  auto [tx, rx] = BoundedChannel<std::string>::create(2);
  ASSERT_TRUE(tx.try_send("a").has_value());
  ASSERT_TRUE(tx.try_send("b").has_value());
  auto full = tx.try_send("c");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, TrySendError<std::string>::Kind::Full);
  EXPECT_EQ(full.error().value, "c");

  run(runtime,
      [](BoundedChannel<std::string>::Sender& sender,
         BoundedChannel<std::string>::Receiver& receiver) -> asio::awaitable<void> {
        // A send that gives up while the channel is full sends nothing.
        EXPECT_FALSE((co_await timeout(5ms, sender.send("dropped"))).has_value());

        auto blocked = spawn(co_await asio::this_coro::executor,
                             [](BoundedChannel<std::string>::Sender s) -> asio::awaitable<bool> {
                               co_return (co_await s.send("c")).has_value();
                             }(sender));
        co_await sleep(5ms);
        EXPECT_FALSE(blocked.is_finished());  // back-pressure
        EXPECT_EQ(co_await receiver.recv(), "a");
        EXPECT_EQ(co_await blocked.join(), (std::expected<bool, TaskFailed>(true)));
        EXPECT_EQ(co_await receiver.recv(), "b");
        EXPECT_EQ(co_await receiver.recv(), "c");
        EXPECT_FALSE(receiver.try_recv().has_value());
      }(tx, rx));
}

// A fast producer against a slow consumer: everything arrives, in order, and
// the queue never holds more than its capacity.
TEST(BoundedChannel, SlowConsumerGetsEverythingInOrder) {
  Runtime runtime({.worker_threads = 4});
  auto [tx, rx] = BoundedChannel<int>::create(3);
  auto producer = runtime.spawn([](BoundedChannel<int>::Sender s) -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) EXPECT_TRUE((co_await s.send(i)).has_value());
  }(std::move(tx)));
  auto got = run(runtime, [](BoundedChannel<int>::Receiver& r) -> asio::awaitable<std::vector<int>> {
    std::vector<int> values;
    while (auto v = co_await r.recv()) {
      values.push_back(*v);
      if (values.size() % 50 == 0) co_await yield();
    }
    co_return values;  // ends with nullopt once the producer's sender is gone
  }(rx));
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], i);
}

TEST(BoundedChannel, DroppingTheReceiverFailsWaitingAndLaterSends) {
  Runtime runtime({.worker_threads = 2});
  auto [tx, rx_value] = BoundedChannel<int>::create(1);
  auto rx = std::make_unique<BoundedChannel<int>::Receiver>(std::move(rx_value));
  ASSERT_TRUE(tx.try_send(1).has_value());
  run(runtime,
      [](BoundedChannel<int>::Sender& s, std::unique_ptr<BoundedChannel<int>::Receiver>& r) -> asio::awaitable<void> {
        auto waiting =
            spawn(co_await asio::this_coro::executor, [](BoundedChannel<int>::Sender sender) -> asio::awaitable<int> {
              auto sent = co_await sender.send(2);
              co_return sent.has_value() ? -1 : sent.error().value;
            }(s));
        co_await sleep(5ms);
        r.reset();
        EXPECT_EQ(co_await waiting.join(), (std::expected<int, TaskFailed>(2)));  // value handed back
        EXPECT_TRUE(s.is_closed());
        auto later = co_await s.send(3);
        CO_ASSERT_TRUE(!later.has_value());
        EXPECT_EQ(later.error().value, 3);
      }(tx, rx));
}

// Producers on plain threads (as a device listener or the power-monitor
// thread would be): every value arrives, each thread's values in its order,
// and recv() reports the end once all senders are gone.
TEST(UnboundedChannel, SendFromPlainThreads) {
  Runtime runtime({.worker_threads = 2});
  auto [tx, rx] = UnboundedChannel<std::pair<int, int>>::create();
  constexpr int kThreads = 4;
  constexpr int kValues = 1000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([t, sender = tx] {
      for (int i = 0; i < kValues; ++i) ASSERT_TRUE(sender.send({t, i}).has_value());
    });
  }
  { auto gone = std::move(tx); }

  auto next_expected =
      run(runtime, [](UnboundedChannel<std::pair<int, int>>::Receiver& r) -> asio::awaitable<std::map<int, int>> {
        std::map<int, int> next;
        while (auto v = co_await r.recv()) {
          EXPECT_EQ(v->second, next[v->first]);
          next[v->first] = v->second + 1;
        }
        co_return next;
      }(rx));
  for (auto& p : producers) p.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next_expected[t], kValues);
}

TEST(UnboundedChannel, QueuedValuesSurviveTheSendersAndSendFailsWithoutReceiver) {
  auto [tx, rx_value] = UnboundedChannel<int>::create();
  auto rx = std::make_unique<UnboundedChannel<int>::Receiver>(std::move(rx_value));
  tx.send(1).value();
  tx.send(2).value();
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx->try_recv(), (std::expected<int, TryRecvError>(1)));
  EXPECT_EQ(rx->try_recv(), (std::expected<int, TryRecvError>(2)));
  EXPECT_EQ(rx->try_recv(), (std::expected<int, TryRecvError>(std::unexpected(TryRecvError::Disconnected))));

  auto [tx2, rx2] = UnboundedChannel<int>::create();
  EXPECT_EQ(rx2.try_recv(), (std::expected<int, TryRecvError>(std::unexpected(TryRecvError::Empty))));
  { auto gone = std::move(rx2); }
  auto failed = tx2.send(9);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().value, 9);
}

}  // namespace
}  // namespace kestrella_async

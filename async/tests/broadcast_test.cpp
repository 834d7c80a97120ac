#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace kestrella_async {
namespace {

using namespace testing;
using Channel = BroadcastChannel<int>;

struct LagCase {
  std::size_t capacity;
  int sent;
  std::uint64_t lagged;        // 0: no lag reported
  std::vector<int> delivered;  // what follows, in order
};

class BroadcastLag : public ::testing::TestWithParam<LagCase> {};

// A receiver that read nothing while `sent` values went out: first the lag
// with the number it missed, then the newest `capacity` values in order.
TEST_P(BroadcastLag, ReportsMissedCountThenContinuesFromOldestHeld) {
  const LagCase& c = GetParam();
  Channel::Sender tx = Channel::create(c.capacity);
  Channel::Receiver rx = tx.subscribe();
  for (int i = 0; i < c.sent; ++i) ASSERT_EQ(tx.send(i), 1u);

  if (c.lagged != 0) {
    auto first = rx.try_recv();
    ASSERT_TRUE(first.has_value());
    ASSERT_FALSE(first->has_value());
    EXPECT_EQ(std::get<Lagged>(first->error()), Lagged{c.lagged});
  }
  std::vector<int> got;
  while (auto next = rx.try_recv()) {
    ASSERT_TRUE(next->has_value());
    got.push_back(**next);
  }
  EXPECT_EQ(got, c.delivered);
}

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

INSTANTIATE_TEST_SUITE_P(Cases, BroadcastLag,
                         ::testing::Values(LagCase{4, 10, 6, {6, 7, 8, 9}}, LagCase{4, 4, 0, {0, 1, 2, 3}},
                                           LagCase{4, 5, 1, {1, 2, 3, 4}}, LagCase{1, 3, 2, {2}},
                                           LagCase{512, 513, 1, range(1, 513)}),
                         [](const auto& info) {
                           return "Capacity" + std::to_string(info.param.capacity) + "Sent" +
                                  std::to_string(info.param.sent);
                         });

TEST(Broadcast, SendWithoutReceiversHandsTheValueBack) {
  BroadcastChannel<std::string>::Sender tx = BroadcastChannel<std::string>::create(8);
  auto result = tx.send("lost");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().value, "lost");

  // A receiver that subscribes afterwards does not see it; it sees what follows.
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_EQ(tx.send("seen"), 1u);
  EXPECT_EQ(rx.try_recv().value().value(), "seen");

  {
    auto rx2 = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_EQ(tx.send("both"), 2u);
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Broadcast, ClosesWhenTheLastSenderGoesAfterDraining) {
  Runtime runtime;
  auto tx = std::make_unique<Channel::Sender>(Channel::create(4));
  auto second = std::make_unique<Channel::Sender>(*tx);
  Channel::Receiver rx = tx->subscribe();
  ASSERT_EQ(tx->send(1), 1u);
  tx.reset();
  ASSERT_EQ(second->send(2), 1u);  // still open: one sender left
  second.reset();

  auto results = run(runtime, [](Channel::Receiver& r) -> asio::awaitable<std::vector<BroadcastRecv<int>>> {
    std::vector<BroadcastRecv<int>> out;
    for (int i = 0; i < 4; ++i) out.push_back(co_await r.recv());
    co_return out;
  }(rx));
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], BroadcastRecv<int>(1));
  EXPECT_EQ(results[1], BroadcastRecv<int>(2));
  EXPECT_EQ(results[2], BroadcastRecv<int>(std::unexpected(BroadcastRecvError(Closed{}))));
  EXPECT_EQ(results[3], BroadcastRecv<int>(std::unexpected(BroadcastRecvError(Closed{}))));
}

TEST(Broadcast, CloneKeepsPositionAndResubscribeStartsAtNext) {
  Channel::Sender tx = Channel::create(8);
  Channel::Receiver a = tx.subscribe();
  tx.send(1).value();
  tx.send(2).value();
  EXPECT_EQ(a.try_recv().value().value(), 1);

  Channel::Receiver clone = a;                // owed 2 as well
  Channel::Receiver fresh = a.resubscribe();  // owed nothing sent so far
  tx.send(3).value();

  EXPECT_EQ(a.try_recv().value().value(), 2);
  EXPECT_EQ(clone.try_recv().value().value(), 2);
  EXPECT_EQ(clone.try_recv().value().value(), 3);
  EXPECT_EQ(fresh.try_recv().value().value(), 3);
  EXPECT_FALSE(fresh.try_recv().has_value());
}

// The stored value is released once every receiver present at send time has
// read it or gone away, not when the slot is eventually overwritten.
TEST(Broadcast, SlotValueIsReleasedWhenEveryReceiverIsDone) {
  auto payload = std::make_shared<int>(7);
  BroadcastChannel<std::shared_ptr<int>>::Sender tx = BroadcastChannel<std::shared_ptr<int>>::create(16);
  auto reader = tx.subscribe();
  auto dropped = std::make_unique<BroadcastChannel<std::shared_ptr<int>>::Receiver>(tx.subscribe());
  tx.send(payload).value();
  EXPECT_EQ(payload.use_count(), 2);
  { auto copy = reader.try_recv(); }
  EXPECT_EQ(payload.use_count(), 2);  // `dropped` has not read it yet
  dropped.reset();
  EXPECT_EQ(payload.use_count(), 1);
}

// recv_shared() hands every receiver the one stored instance (a large value is
// neither copied per receiver nor converted by each); a lag is reported as
// by recv().
TEST(Broadcast, SharedReceiversGetTheOneStoredInstance) {
  Runtime runtime({.worker_threads = 1});
  BroadcastChannel<std::string>::Sender tx = BroadcastChannel<std::string>::create(2);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  tx.send("first").value();
  auto [from_a, from_b] =
      run(runtime,
          [](auto& ra, auto& rb)
              -> asio::awaitable<std::pair<std::shared_ptr<const std::string>, std::shared_ptr<const std::string>>> {
            auto x = co_await ra.recv_shared();
            auto y = co_await rb.recv_shared();
            co_return std::pair{x.value_or(nullptr), y.value_or(nullptr)};
          }(a, b));
  ASSERT_NE(from_a, nullptr);
  EXPECT_EQ(from_a, from_b);
  EXPECT_EQ(*from_a, "first");

  for (const char* text : {"2", "3", "4"}) tx.send(text).value();
  auto lagged = run(runtime, [](auto& ra) -> asio::awaitable<BroadcastRecv<std::shared_ptr<const std::string>>> {
    co_return co_await ra.recv_shared();
  }(a));
  ASSERT_FALSE(lagged.has_value());
  EXPECT_EQ(std::get<Lagged>(lagged.error()), Lagged{1});
}

// A recv() waiting in one coroutine is woken by sends from a plain thread,
// and a recv() that loses a timeout race leaves its value for the next one.
TEST(Broadcast, WaitingReceiverIsWokenAndCancelledRecvLosesNothing) {
  Runtime runtime({.worker_threads = 4});
  Channel::Sender tx = Channel::create(64);
  Channel::Receiver rx = tx.subscribe();

  auto got = run(runtime, [](Channel::Sender& sender, Channel::Receiver& r) -> asio::awaitable<std::vector<int>> {
    auto expired = co_await timeout(5ms, r.recv());
    EXPECT_FALSE(expired.has_value());
    std::thread producer([&sender] {
      for (int i = 0; i < 20; ++i) sender.send(i).value();
    });
    std::vector<int> values;
    while (values.size() < 20) {
      auto next = co_await timeout(1ms, r.recv());
      if (next) values.push_back(next->value());
    }
    producer.join();
    co_return values;
  }(tx, rx));
  EXPECT_EQ(got, range(0, 20));
}

}  // namespace
}  // namespace kestrella_async

// The request lock: first come, first served, one holder at a time.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <map>
#include <string>
#include <vector>

#include "client_test_support.hpp"
#include "kestrella_ui/client/request_lock.hpp"

namespace kestrella_ui {
namespace {

using testing::waitUntil;

struct Holders {
  AsyncLock lock;
  std::vector<std::string> admitted;
  std::map<std::string, AsyncLock::LockToken> tokens;

  // Starts a coroutine that asks for the lock and keeps its token.
  void ask(const std::string& name) {
    [](Holders& self, std::string who) -> QCoro::Task<void> {
      auto token = co_await self.lock.acquire();
      self.admitted.push_back(who);
      self.tokens.emplace(who, std::move(token));
    }(*this, name);
  }
  // Lets every waiter through before the lock and the records go.
  ~Holders() {
    while (!tokens.empty()) {
      tokens.clear();
      settle();
    }
  }
  void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  using Order = std::vector<std::string>;
};

TEST(RequestLock, AdmitsWaitersInTheOrderTheyAsked) {
  Holders h;
  h.ask("A");
  h.ask("B");
  h.ask("C");
  EXPECT_EQ(h.admitted, Holders::Order{"A"});
  EXPECT_EQ(h.lock.waiterCount(), 2u);

  h.tokens.at("A").release();
  // The waiter resumes from the event loop, not inside release().
  EXPECT_EQ(h.admitted, Holders::Order{"A"});
  ASSERT_TRUE(waitUntil([&] { return h.admitted.size() == 2; }));
  EXPECT_EQ(h.admitted, (Holders::Order{"A", "B"}));
  h.tokens.at("B").release();
  ASSERT_TRUE(waitUntil([&] { return h.admitted.size() == 3; }));
  EXPECT_EQ(h.admitted, (Holders::Order{"A", "B", "C"}));
  EXPECT_TRUE(h.lock.isLocked());
  h.tokens.at("C").release();
  EXPECT_FALSE(h.lock.isLocked());
}

TEST(RequestLock, ASecondReleaseOfTheSameTokenAdmitsOnlyOneWaiter) {
  Holders h;
  h.ask("A");
  h.ask("B");
  h.ask("C");
  h.tokens.at("A").release();
  h.tokens.at("A").release();
  h.settle();
  EXPECT_EQ(h.admitted, (Holders::Order{"A", "B"}));
  EXPECT_EQ(h.lock.waiterCount(), 1u);
}

TEST(RequestLock, ADroppedTokenFreesTheLockOrAdmitsTheNext) {
  Holders h;
  h.ask("A");
  h.tokens.erase("A");
  EXPECT_FALSE(h.lock.isLocked());

  h.ask("B");
  h.ask("C");
  h.tokens.erase("B");
  ASSERT_TRUE(waitUntil([&] { return h.admitted.size() == 3; }));
  EXPECT_EQ(h.admitted, (Holders::Order{"A", "B", "C"}));
}

TEST(RequestLock, ALateCallerDoesNotOvertakeAnAdmittedWaiter) {
  Holders h;
  h.ask("A");
  h.ask("B");
  h.tokens.at("A").release();
  h.ask("late");  // before B has run
  h.settle();
  EXPECT_EQ(h.admitted, (Holders::Order{"A", "B"}));
  h.tokens.at("B").release();
  ASSERT_TRUE(waitUntil([&] { return h.admitted.size() == 3; }));
  EXPECT_EQ(h.admitted.back(), "late");
}

}  // namespace
}  // namespace kestrella_ui

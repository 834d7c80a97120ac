#pragma once
// Helpers shared by the kestrella_async tests.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kestrella_async/kestrella_async.hpp"

// ASSERT_* returns, which a coroutine cannot: this one co_returns instead
// (for coroutines returning void).
#define CO_ASSERT_TRUE(condition)           \
  if (!(condition)) {                       \
    ADD_FAILURE() << "failed: " #condition; \
    co_return;                              \
  }

namespace kestrella_async::testing {

using namespace std::chrono_literals;

// Runs `body` on the runtime; a body that hangs fails the test after 5 s
// instead of hanging the suite.
template <typename T>
T run(Runtime& runtime, asio::awaitable<T> body) {
  auto result = runtime.block_on(timeout(5s, std::move(body)));
  if (!result) throw std::runtime_error("test body did not finish within 5 s");
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Lets every handler queued before it run first (FIFO on a one-thread runtime).
inline asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Polls `condition` until it holds or `limit` passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 2000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace kestrella_async::testing

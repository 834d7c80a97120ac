#pragma once
// Timers for coroutines: sleep(), Interval and timeout().
//
// Interval ticks every `period`. The first tick completes at once; after
// that tick k is due at start + k * period. Ticks that were missed while the
// owner was busy are not skipped: they complete back to back, one per tick()
// call, until the schedule is caught up (burst catch-up). tick() returns the
// instant the tick was due. An Interval belongs to one coroutine at a time.
// Cancellation: a cancelled tick() consumes no tick.
//
// timeout(limit, op) runs `op` against a timer: its value when it finishes
// first, TimedOut otherwise (the operation is then cancelled; with the
// primitives of this library that takes nothing from them). When the
// operation finished in the same instant as the timer, its value wins.

#include <chrono>
#include <expected>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kestrella_async/select.hpp"

namespace kestrella_async {

using Clock = std::chrono::steady_clock;

// Suspends the calling coroutine for `duration`, ending quietly when
// cancelled (see OrCancelled): the form for a wait raced against other work
// in select(). The value is the instant it woke.
inline asio::awaitable<OrCancelled<Clock::time_point>> sleep_or_cancelled(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return OrCancelled<Clock::time_point>{};
  co_return OrCancelled<Clock::time_point>{Clock::now()};
}

// As sleep_or_cancelled(), throwing operation_aborted when cancelled.
inline asio::awaitable<void> sleep(Clock::duration duration) {
  const auto slept = co_await sleep_or_cancelled(duration);
  if (!slept.value) throw std::system_error(asio::error::operation_aborted);
}

class Interval {
 public:
  Interval(const asio::any_io_executor& executor, Clock::duration period)
      : timer_(executor), period_(period), next_(Clock::now()) {}

  // Waits for the next tick and returns the instant it was due.
  asio::awaitable<Clock::time_point> tick() {
    auto ticked = co_await tick_or_cancelled();
    if (!ticked.value) throw std::system_error(asio::error::operation_aborted);
    co_return *ticked.value;
  }

  // As tick(), ending quietly when cancelled (see OrCancelled): the form
  // for a loop that races its ticks against other work in select().
  asio::awaitable<OrCancelled<Clock::time_point>> tick_or_cancelled() {
    timer_.expires_at(next_);
    std::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return OrCancelled<Clock::time_point>{};
    const Clock::time_point due = next_;
    next_ += period_;
    co_return OrCancelled<Clock::time_point>{due};
  }

  // Restarts the schedule: the next tick is one period from now.
  void reset() { next_ = Clock::now() + period_; }

  Clock::duration period() const { return period_; }

 private:
  asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};

template <typename T>
asio::awaitable<std::expected<T, TimedOut>> timeout(Clock::duration limit, asio::awaitable<T> op) {
  auto selected = co_await select(std::move(op), sleep_or_cancelled(limit));
  if (!selected.first) co_return std::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>{};
  } else {
    co_return std::move(*selected.first);
  }
}

}  // namespace kestrella_async

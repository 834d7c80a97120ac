#pragma once
// select(a, b): wait for whichever of two awaitables finishes first — the
// "wait on the work source and the shutdown subscription at once" of every
// background task, or "next line or next push" of a connection.
//
// Both awaitables start (in a random order, so that neither can starve the
// other when both are always ready); as soon as one finishes the other is
// cancelled through asio's per-operation cancellation, and select() returns
// once both have settled.
//
// Nothing is dropped: the result holds the value of every awaitable that
// finished with one. Usually that is exactly one of them; when the loser had
// already produced its value by the time the cancellation reached it, both
// are set and the caller must handle both (e.g. write the push AND handle the
// line). The primitives of this library are cancellation-safe: a cancelled
// recv()/lock()/acquire()/notified()/tick() takes nothing, so the usual
// loop — select, handle what came, select again — loses no value.
//
// Exceptions: when the first to finish threw, select() rethrows that
// exception (operation_aborted too: that means select() itself was
// cancelled — unless the other had already produced its value, which is then
// returned instead of being lost). The loser's cancellation is swallowed; any other exception of
// the loser is swallowed as well when the winner produced a value — a
// persistent failure (a broken socket) shows again on the next round.
//
// An awaitable of OrCancelled<U> ends quietly when cancelled (no value, no
// exception) and is reported as U.
//
// void awaitables report std::monostate. The two children never run
// concurrently with each other: they run on the caller's strand, or on a
// strand of their own when the caller has none.

#include <exception>
#include <optional>
#include <system_error>
#include <type_traits>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kestrella_async/or_cancelled.hpp"

namespace kestrella_async {

namespace detail {
template <typename T>
struct ValueOfT {
  using type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
};
template <typename T>
struct ValueOfT<OrCancelled<T>> {
  using type = T;
};
}  // namespace detail

// What select() reports for an awaitable of T: T itself, std::monostate for
// void, U for OrCancelled<U>.
template <typename T>
using ValueOf = typename detail::ValueOfT<T>::type;

template <typename A, typename B>
struct Selected {
  std::optional<ValueOf<A>> first;   // set when the first awaitable finished
  std::optional<ValueOf<B>> second;  // set when the second awaitable finished
};

namespace detail {

bool coin_flip() noexcept;

// Runs one branch. A branch cut short by cancellation reports no value
// instead of an exception: select() needs to know only that it did not
// finish, and an exception_ptr could be told apart from other failures only
// by throwing it once more.
template <typename T>
asio::awaitable<std::optional<ValueOf<T>>> as_optional(asio::awaitable<T> op) {
  std::optional<ValueOf<T>> settled;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      settled.emplace();
    } else if constexpr (IsOrCancelled<T>::value) {
      auto result = co_await std::move(op);
      settled = std::move(result.value);
    } else {
      auto result = co_await std::move(op);
      settled.emplace(std::move(result));
    }
  } catch (const std::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
  co_return settled;
}

// Where the two branches run: the caller's strand when it runs on one (the
// branches then never run at the same time as each other, and a branch that
// finishes resumes the caller without a hop to another strand, which would
// wake another worker thread), else a strand of their own.
asio::any_io_executor branch_executor(const asio::any_io_executor& caller);

// select() without its last step: none when both branches were cancelled.
template <typename A, typename B>
asio::awaitable<std::optional<Selected<A, B>>> select_settled(asio::awaitable<A> a, asio::awaitable<B> b) {
  using asio::experimental::deferred;
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;

  const auto strand = detail::branch_executor(co_await asio::this_coro::executor);
  auto run_a = asio::co_spawn(strand, detail::as_optional(std::move(a)), deferred);
  auto run_b = asio::co_spawn(strand, detail::as_optional(std::move(b)), deferred);

  Selected<A, B> selected;
  std::exception_ptr error_a;
  std::exception_ptr error_b;
  bool a_won = false;
  if (detail::coin_flip()) {
    auto result = co_await make_parallel_group(std::move(run_a), std::move(run_b))
                      .async_wait(wait_for_one(), asio::use_awaitable);
    a_won = std::get<0>(result)[0] == 0;
    error_a = std::get<1>(result);
    selected.first = std::move(std::get<2>(result));
    error_b = std::get<3>(result);
    selected.second = std::move(std::get<4>(result));
  } else {
    auto result = co_await make_parallel_group(std::move(run_b), std::move(run_a))
                      .async_wait(wait_for_one(), asio::use_awaitable);
    a_won = std::get<0>(result)[0] == 1;
    error_b = std::get<1>(result);
    selected.second = std::move(std::get<2>(result));
    error_a = std::get<3>(result);
    selected.first = std::move(std::get<4>(result));
  }

  // A branch that was cancelled reports neither a value nor an error. When
  // select() itself is cancelled, the first branch to settle is usually the
  // one the cancellation cut short; the other may have produced its value
  // just before it could be cancelled. That value is returned, not dropped:
  // nested selects (and the loops on top of them) would lose it otherwise.
  const std::exception_ptr& winner_error = a_won ? error_a : error_b;
  const std::exception_ptr& loser_error = a_won ? error_b : error_a;
  const bool winner_has_value = a_won ? selected.first.has_value() : selected.second.has_value();
  if (winner_error) std::rethrow_exception(winner_error);
  if (loser_error && !winner_has_value) std::rethrow_exception(loser_error);
  // Neither finished: both were cancelled, so select() itself was.
  if (!selected.first && !selected.second) co_return std::nullopt;
  co_return selected;
}

}  // namespace detail

template <typename A, typename B>
asio::awaitable<Selected<A, B>> select(asio::awaitable<A> a, asio::awaitable<B> b) {
  auto selected = co_await detail::select_settled(std::move(a), std::move(b));
  if (!selected) throw std::system_error(asio::error::operation_aborted);
  co_return std::move(*selected);
}

// As select(), ending quietly when cancelled before either branch finished
// (see OrCancelled): the form for a select nested in another, whose
// cancellation is the outer one's everyday business.
template <typename A, typename B>
asio::awaitable<OrCancelled<Selected<A, B>>> select_or_cancelled(asio::awaitable<A> a, asio::awaitable<B> b) {
  // co_await as a statement of its own: GCC 12 may destroy the temporaries
  // of a co_await inside a braced initialiser twice.
  auto selected = co_await detail::select_settled(std::move(a), std::move(b));
  co_return OrCancelled<Selected<A, B>>{std::move(selected)};
}

}  // namespace kestrella_async

#pragma once

// A completion token adapter that marks an operation's completion as a
// continuation of the worker that started it.
//
// A socket read or write that finds its data (or room) at once completes
// without waiting in the reactor. asio then queues the completion; unless the
// handler says it continues the current work, the queueing wakes another
// worker (interrupting the one parked in epoll) just to resume a coroutine
// that the current worker is about to be free for. With this adapter the
// completion waits in the current worker's own queue and runs as soon as the
// current handler returns. Completions that do wait in the reactor, or an
// operation started from a thread that is not one of the context's workers,
// are queued as usual.
//
//   co_await socket.async_read_some(buffer, as_continuation(asio::redirect_error(asio::use_awaitable, ec)));

#include <type_traits>
#include <utility>

#include <asio/associator.hpp>
#include <asio/async_result.hpp>
#include <asio/handler_continuation_hook.hpp>

namespace kestrella_async {

template <typename Token>
struct AsContinuation {
  Token token;
};

template <typename Token>
AsContinuation<std::decay_t<Token>> as_continuation(Token&& token) {
  return {std::forward<Token>(token)};
}

namespace detail {

template <typename Handler>
class ContinuationHandler {
 public:
  explicit ContinuationHandler(Handler handler) : handler_(std::move(handler)) {}

  template <typename... Args>
  void operator()(Args&&... args) {
    std::move(handler_)(std::forward<Args>(args)...);
  }

  const Handler& inner() const noexcept { return handler_; }

  friend bool asio_handler_is_continuation(ContinuationHandler*) { return true; }

 private:
  Handler handler_;
};

template <typename Initiation>
struct ContinuationInitiation {
  Initiation initiation;

  template <typename Handler, typename... Args>
  void operator()(Handler&& handler, Args&&... args) {
    std::move(initiation)(ContinuationHandler<std::decay_t<Handler>>(std::forward<Handler>(handler)),
                          std::forward<Args>(args)...);
  }
};

}  // namespace detail
}  // namespace kestrella_async

namespace asio {

template <typename Token, typename... Signatures>
struct async_result<kestrella_async::AsContinuation<Token>, Signatures...> {
  template <typename Initiation, typename RawToken, typename... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return async_initiate<Token, Signatures...>(
        kestrella_async::detail::ContinuationInitiation<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
        token.token, std::forward<Args>(args)...);
  }
};

// The wrapped handler keeps the inner one's executor, allocator and
// cancellation slot, so a select can still cancel the operation.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, kestrella_async::detail::ContinuationHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const kestrella_async::detail::ContinuationHandler<Handler>& h,
      const DefaultCandidate& c = DefaultCandidate()) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.inner(), c);
  }
};

}  // namespace asio

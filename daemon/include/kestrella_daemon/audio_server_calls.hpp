#pragma once
// Work that calls into the audio server, run where the link says (threads
// of its own) and waited for a bounded time, so that the caller (a
// connection's task) never waits on a stalled server for longer.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "kestrella_async/runtime.hpp"
#include "kestrella_async/time.hpp"
#include "kestrella_daemon/state/shared/audio_server_link.hpp"

namespace kestrella_daemon::audio_server {

// What a request that needs the audio server answers while it does not.
inline constexpr const char* NOT_RESPONDING = "The audio system is not responding";

// How long a request waits for work that needs the audio server: below the
// interface's own limit for a reply, so that it hears why.
inline constexpr std::chrono::seconds REQUEST_WAIT{3};

// How late the watch's own call may be before a caller that must answer
// quickly (a new client's snapshot, the diagnostics) stops waiting for the
// audio server and answers with what it has.
inline constexpr std::chrono::milliseconds PROBE_LATE{250};

// The tie between a caller and the work done for it where the calls into
// the audio server run: the caller stops waiting (its reply is then the
// error) or the work commits its change (the caller then waits for the
// work's own reply), whichever comes first. Work that changes something
// commits after its last call into the server, and puts back what those
// calls did when the caller gave up first: a change the caller was told
// failed never takes effect later, although a call under way when the
// server stopped completes once it goes on. Thread-safe.
class CallerWait {
 public:
  // The caller: true when it stopped waiting before the work committed.
  bool give_up() { return settle(GAVE_UP); }
  // The work: true when its change may stand.
  bool commit() { return settle(COMMITTED); }
  bool gave_up() const { return state_.load() == GAVE_UP; }

 private:
  enum State : int { WAITING, COMMITTED, GAVE_UP };
  bool settle(State to) {
    int expected = WAITING;
    return state_.compare_exchange_strong(expected, to) || expected == to;
  }
  std::atomic<int> state_{WAITING};
};

namespace detail {

template <class T>
asio::awaitable<std::optional<T>> unless_abandoned(asio::awaitable<T> work, std::shared_ptr<CallerWait> caller) {
  // Work whose caller has stopped waiting (its reply was already the
  // error) is never started late: it would change what the user was told
  // did not happen.
  if (caller->gave_up()) co_return std::nullopt;
  co_return co_await std::move(work);
}

}  // namespace detail

// How long the caller waits for work that needs the audio server.
struct Wait {
  // The most it waits.
  kestrella_async::Clock::duration limit;
  // It also stops as soon as the server has left the watch's calls
  // unanswered this long (it has most likely stopped answering); none: only
  // the limit and a stall already noticed end the wait.
  std::optional<kestrella_async::Clock::duration> probe_late = std::nullopt;
};

// How often the wait looks at the link.
inline constexpr std::chrono::milliseconds WAIT_SLICE{100};

// Runs `work` on `executor` and waits for it as `wait` says. None when the
// audio server is known not to answer (nothing is started) or the wait
// ended first (work not started by then never starts; work under way goes
// on, its result unused, unless it committed through `caller` before the
// wait ended: then its result is waited for). `work` must own what it uses:
// it may outlive the caller.
template <class T>
asio::awaitable<std::optional<T>> bounded(const state::shared::AudioServerLink& link, Wait wait,
                                          const asio::any_io_executor& executor, asio::awaitable<T> work,
                                          std::string name,
                                          std::shared_ptr<CallerWait> caller = std::make_shared<CallerWait>()) {
  if (!link.responding()) {
    (void)caller->give_up();
    co_return std::nullopt;
  }
  auto handle = kestrella_async::spawn(executor, detail::unless_abandoned(std::move(work), caller), std::move(name));
  const auto began = kestrella_async::Clock::now();
  for (;;) {
    const auto left = wait.limit - (kestrella_async::Clock::now() - began);
    if (left <= kestrella_async::Clock::duration::zero()) break;
    auto joined =
        co_await kestrella_async::timeout(std::min<kestrella_async::Clock::duration>(left, WAIT_SLICE), handle.join());
    if (joined) {
      if (!*joined || !**joined) co_return std::nullopt;
      co_return std::move(***joined);
    }
    if (!link.responding()) break;
    if (wait.probe_late) {
      const auto probe = link.waiting(state::shared::AudioServerLink::Clock::now());
      if (probe && *probe >= *wait.probe_late) break;
    }
  }
  if (caller->give_up()) co_return std::nullopt;
  // The work committed its change just before: its reply is the true one,
  // and what is left of it makes no more calls into the server.
  auto joined = co_await handle.join();
  if (!joined || !*joined) co_return std::nullopt;
  co_return std::move(**joined);
}

// Runs `work` where the calls into the audio server run (the link's
// executor), bounded as above. Without an executor (tests), `work` runs
// here, unbounded.
template <class T>
asio::awaitable<std::optional<T>> on_audio_server(const state::shared::AudioServerLink& link, Wait wait,
                                                  asio::awaitable<T> work, std::string name,
                                                  std::shared_ptr<CallerWait> caller = std::make_shared<CallerWait>()) {
  const auto executor = link.executor();
  if (!executor) co_return std::optional<T>(co_await std::move(work));
  co_return co_await bounded<T>(link, wait, *executor, std::move(work), std::move(name), std::move(caller));
}

// The same for a plain blocking function.
template <class F>
auto call_audio_server(const state::shared::AudioServerLink& link, Wait wait, F fn, std::string name)
    -> asio::awaitable<std::optional<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  auto run = [](F f) -> asio::awaitable<R> { co_return f(); };
  co_return co_await on_audio_server<R>(link, wait, run(std::move(fn)), std::move(name));
}

}  // namespace kestrella_daemon::audio_server

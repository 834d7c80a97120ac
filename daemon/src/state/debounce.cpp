#include "kestrella_daemon/state/debounce.hpp"

#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "kestrella_async/runtime.hpp"
#include "kestrella_async/select.hpp"
#include "kestrella_async/time.hpp"
#include "kestrella_daemon/state/persistence.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::state::debounce {

namespace {

using Clock = std::chrono::steady_clock;
using Receiver = kestrella_async::BoundedChannel<SaveRequest>::Receiver;

auto debounce_log() { return kestrella_logging::logger("kestrella_daemon::state::debounce"); }

// What ended one wait of the worker.
enum class Event { Shutdown, Request, SendersGone, Timer };

// A failed save is tried again after this, doubling up to SAVE_RETRY_MAX;
// the next request tries at once (after the usual quiet period).
constexpr Clock::duration kFirstRetry = std::chrono::seconds(1);
// How often the worker looks whether the save it started has ended.
constexpr Clock::duration kSavePoll = std::chrono::milliseconds(20);

// The next request, or the timer running out first (no timer: only a
// request); nothing when the stop came first. Every client command that
// changes the state asks for a save, and each request cancels the timer's
// wait: those waits end without an exception.
asio::awaitable<kestrella_async::OrCancelled<Event>> request_or_timer(Receiver& requests, bool senders_gone,
                                                                      std::optional<Clock::duration> timer) {
  using Outcome = kestrella_async::OrCancelled<Event>;
  if (senders_gone) {
    // The caller waits for a request only while one can still come.
    const auto slept = co_await kestrella_async::sleep_or_cancelled(timer.value_or(Clock::duration::zero()));
    if (!slept.value) co_return Outcome{};
    co_return Outcome{Event::Timer};
  }
  if (!timer) {
    auto request = co_await requests.recv_or_cancelled();
    if (!request.value) co_return Outcome{};
    co_return Outcome{*request.value ? Event::Request : Event::SendersGone};
  }
  auto selected = co_await kestrella_async::select_or_cancelled(requests.recv_or_cancelled(),
                                                                kestrella_async::sleep_or_cancelled(*timer));
  if (!selected.value) co_return Outcome{};
  // A request taken in the same instant as the timer still counts.
  if (selected.value->first) co_return Outcome{*selected.value->first ? Event::Request : Event::SendersGone};
  co_return Outcome{Event::Timer};
}

// Logs a failure once per kind of failure, not at every retry; says when
// saving works again. Only the worker's task touches it.
struct FailureLog {
  std::optional<std::string> last;
  int failures = 0;

  void failed(const Error& error) {
    ++failures;
    std::string text = error.report();
    if (last == text) return;
    debounce_log()->error("Failed to save state: {}", text);
    last = std::move(text);
  }
  void saved() {
    if (failures > 0) debounce_log()->info("State saved again after {} failed attempts", failures);
    failures = 0;
    last.reset();
  }
};

asio::awaitable<std::expected<void, Error>> save_in_background(shared::SharedState state) {
  co_return co_await persistence::save_state(state);
}

asio::awaitable<void> debounce_worker(shared::SharedState state, Receiver requests, ShutdownReceiver shutdown,
                                      Clock::duration delay) {
  // When the next save falls due: the quiet period after the last request,
  // or the next retry of a save that failed. A save is owed while it is set.
  std::optional<Clock::time_point> due;
  Clock::duration retry = kFirstRetry;
  bool senders_gone = false;
  FailureLog failures;
  // The debounced save runs as a task of its own while this loop keeps
  // taking requests: a requester (a client's command among them) never
  // waits for room in the queue while a slow save is written. One save at a
  // time; a save that falls due while the last one still runs waits for it.
  kestrella_async::JoinHandle<std::expected<void, Error>> saving;
  auto take_outcome = [&](std::expected<std::expected<void, Error>, kestrella_async::TaskFailed> outcome) {
    saving = {};
    if (outcome && *outcome) {
      debounce_log()->info("Debounced state saved");
      failures.saved();
      retry = kFirstRetry;
      return;
    }
    failures.failed(outcome ? outcome->error() : Error::msg("the save task failed"));
    // A request that came during the save already set its own time.
    if (!due) due = Clock::now() + retry;
    retry = next_save_retry(retry);
  };
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (saving.valid() && saving.is_finished()) take_outcome(co_await saving.join());
    std::optional<Clock::duration> timer;
    if (saving.valid()) {
      timer = kSavePoll;
    } else if (due) {
      timer = std::max(*due - Clock::now(), Clock::duration::zero());
    }
    Event event = Event::Shutdown;
    if (senders_gone && !timer) {
      // Nothing can ask for a save any more; only the stop is left.
      (void)co_await shutdown.recv();
    } else {
      auto wait_for_work = request_or_timer(requests, senders_gone, timer);
      auto selected = co_await kestrella_async::select(shutdown.recv_or_cancelled(), std::move(wait_for_work));
      if (selected.second && *selected.second == Event::Request) due = Clock::now() + delay;
      if (!selected.first) event = *selected.second;
    }
    if (event == Event::Shutdown) break;
    if (event == Event::SendersGone) senders_gone = true;
    if (event == Event::Timer && !saving.valid() && due && Clock::now() >= *due) {
      due.reset();
      saving = kestrella_async::spawn(executor, save_in_background(state), "debounced_save");
    }
  }
  debounce_log()->info("Debounce worker received shutdown signal");
  if (saving.valid()) take_outcome(co_await saving.join());
  if (due) {
    debounce_log()->info("Saving pending state before shutdown");
    if (auto saved = co_await persistence::save_state(state); !saved) {
      debounce_log()->error("Failed to save state during shutdown: {}", saved.error().report());
    }
  }
  debounce_log()->info("Debounce worker stopped");
}

}  // namespace

Clock::duration next_save_retry(Clock::duration last) { return std::min(last * 2, Clock::duration(SAVE_RETRY_MAX)); }

SaveRequestSender spawn_debounce_worker(const asio::any_io_executor& executor, shared::SharedState state,
                                        ShutdownReceiver shutdown, Clock::duration delay) {
  auto [tx, rx] = kestrella_async::BoundedChannel<SaveRequest>::create(SAVE_CHANNEL_CAPACITY);
  kestrella_async::spawn(executor, debounce_worker(std::move(state), std::move(rx), std::move(shutdown), delay),
                         "debounce_worker");
  return tx;
}

}  // namespace kestrella_daemon::state::debounce

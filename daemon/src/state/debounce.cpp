#include "kestrella_daemon/state/debounce.hpp"

#include <chrono>
#include <optional>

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
enum class Event { Shutdown, Request, SendersGone, Quiet };

// The next request, or the quiet period elapsing first; nothing when the
// stop came first. Every client command that changes the state asks for a
// save, and each request cancels the quiet wait: those waits end without an
// exception.
asio::awaitable<kestrella_async::OrCancelled<Event>> request_or_quiet(Receiver& requests, bool senders_gone,
                                                                      bool pending, Clock::duration delay) {
  using Outcome = kestrella_async::OrCancelled<Event>;
  if (senders_gone) {
    const auto slept = co_await kestrella_async::sleep_or_cancelled(delay);
    if (!slept.value) co_return Outcome{};
    co_return Outcome{Event::Quiet};
  }
  if (!pending) {
    auto request = co_await requests.recv_or_cancelled();
    if (!request.value) co_return Outcome{};
    co_return Outcome{*request.value ? Event::Request : Event::SendersGone};
  }
  auto selected = co_await kestrella_async::select_or_cancelled(requests.recv_or_cancelled(),
                                                                kestrella_async::sleep_or_cancelled(delay));
  if (!selected.value) co_return Outcome{};
  // A request taken in the same instant as the timer still counts.
  if (selected.value->first) co_return Outcome{*selected.value->first ? Event::Request : Event::SendersGone};
  co_return Outcome{Event::Quiet};
}

asio::awaitable<void> save_in_background(shared::SharedState state) {
  if (auto saved = co_await persistence::save_state(state); saved) {
    debounce_log()->info("Debounced state saved");
  } else {
    debounce_log()->error("Failed to save state: {}", saved.error().report());
  }
}

asio::awaitable<void> debounce_worker(shared::SharedState state, Receiver requests, ShutdownReceiver shutdown,
                                      Clock::duration delay) {
  std::optional<Clock::time_point> pending;
  bool senders_gone = false;
  // The debounced save runs as a task of its own while this loop keeps
  // taking requests: a requester (a client's command among them) never
  // waits for room in the queue while a slow save is written. One save at a
  // time; a save that falls due while the last one still runs waits for it.
  kestrella_async::JoinHandle<void> saving;
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    Event event = Event::Shutdown;
    if (senders_gone && !pending) {
      // Nothing can ask for a save any more; only the stop is left.
      (void)co_await shutdown.recv();
    } else {
      auto wait_for_work = request_or_quiet(requests, senders_gone, pending.has_value(), delay);
      auto selected = co_await kestrella_async::select(shutdown.recv_or_cancelled(), std::move(wait_for_work));
      if (selected.second && *selected.second == Event::Request) pending = Clock::now();
      if (!selected.first) event = *selected.second;
    }
    if (event == Event::Shutdown) break;
    if (event == Event::SendersGone) senders_gone = true;
    if (event == Event::Quiet && pending && Clock::now() - *pending >= delay) {
      if (saving.valid() && !saving.is_finished()) continue;
      pending.reset();
      saving = kestrella_async::spawn(executor, save_in_background(state), "debounced_save");
    }
  }
  debounce_log()->info("Debounce worker received shutdown signal");
  if (saving.valid()) (void)co_await saving.join();
  if (pending) {
    debounce_log()->info("Saving pending state before shutdown");
    if (auto saved = co_await persistence::save_state(state); !saved) {
      debounce_log()->error("Failed to save state during shutdown: {}", saved.error().report());
    }
  }
  debounce_log()->info("Debounce worker stopped");
}

}  // namespace

SaveRequestSender spawn_debounce_worker(const asio::any_io_executor& executor, shared::SharedState state,
                                        ShutdownReceiver shutdown, Clock::duration delay) {
  auto [tx, rx] = kestrella_async::BoundedChannel<SaveRequest>::create(SAVE_CHANNEL_CAPACITY);
  kestrella_async::spawn(executor, debounce_worker(std::move(state), std::move(rx), std::move(shutdown), delay),
                         "debounce_worker");
  return tx;
}

}  // namespace kestrella_daemon::state::debounce

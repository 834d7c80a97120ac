/*
 * Turns bursts of save requests into single saves. A worker coroutine waits for a request, sleeps
 * out a fixed delay, empties the channel and writes the state; the sender returned by the spawn
 * function feeds it. Shutdown ends either wait, and a save still pending is written before the
 * worker stops.
 */
#include "kestrella_daemon/state/debounce.hpp"

#include <chrono>

#include "kestrella_async/runtime.hpp"
#include "kestrella_async/select.hpp"
#include "kestrella_async/time.hpp"
#include "kestrella_daemon/state/persistence.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::state::debounce {

namespace {

// Counted from the first request and not extended by later ones: requests at 0, 100 and 400 ms
// lead to one save at about 500 ms.
constexpr auto kDebounce = std::chrono::milliseconds(500);

auto log() { return kestrella_logging::logger("kestrella_daemon::state::debounce"); }

asio::awaitable<void> debounce_worker(shared::SharedState state,
                                      kestrella_async::BoundedChannel<SaveRequest>::Receiver requests,
                                      ShutdownReceiver shutdown) {
  bool pending = false;
  for (;;) {
    if (pending) {
      auto selected = co_await kestrella_async::select(shutdown.recv(), kestrella_async::sleep(kDebounce));
      if (selected.first) break;
      // Requests that came meanwhile are covered by this save.
      while (requests.try_recv()) {
      }
      // The channel was emptied before the save, so a request arriving during it stays queued and
      // starts another round.
      pending = false;
      if (auto saved = co_await persistence::save_state(state); !saved) {
        log()->error("Failed to save state: {}", saved.error().report());
      }
      continue;
    }
    auto selected = co_await kestrella_async::select(shutdown.recv(), requests.recv());
    // Noted before the shutdown test, so a request that completes together with shutdown is still
    // saved after the loop.
    if (selected.second && *selected.second) pending = true;
    if (selected.first) break;
    if (selected.second && !*selected.second) {
      // Every sender is gone: nothing more can ask for a save.
      auto stop = co_await shutdown.recv();
      (void)stop;
      break;
    }
  }
  log()->info("Debounce worker received shutdown signal");
  if (pending) {
    log()->info("Saving pending state before shutdown");
    if (auto saved = co_await persistence::save_state(state); !saved) {
      log()->error("Failed to save state during shutdown: {}", saved.error().report());
    }
  }
  log()->info("Debounce worker stopped");
}

}  // namespace

SaveRequestSender spawn_debounce_worker(const asio::any_io_executor& executor, shared::SharedState state,
                                        ShutdownReceiver shutdown) {
  auto [tx, rx] = kestrella_async::BoundedChannel<SaveRequest>::create(SAVE_CHANNEL_CAPACITY);
  kestrella_async::spawn(executor, debounce_worker(std::move(state), std::move(rx), std::move(shutdown)),
                         "debounce_worker");
  return tx;
}

}  // namespace kestrella_daemon::state::debounce

#pragma once

#include <chrono>
#include <variant>

#include <asio/any_io_executor.hpp>

#include "kestrella_async/broadcast.hpp"
#include "kestrella_async/channel.hpp"
#include "kestrella_daemon/shutdown.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::state::debounce {

struct SaveRequest {};
using SaveRequestSender = kestrella_async::BoundedChannel<SaveRequest>::Sender;

inline constexpr std::size_t SAVE_CHANNEL_CAPACITY = 64;
inline constexpr std::chrono::milliseconds DEBOUNCE_DELAY{750};
// The longest wait before a failed save is tried again: space freed on a
// full disk is used within this time, without waiting for a new change.
inline constexpr std::chrono::seconds SAVE_RETRY_MAX{5};

// The wait before the next try of a failed save, after `last`: doubled, at
// most SAVE_RETRY_MAX.
std::chrono::steady_clock::duration next_save_retry(std::chrono::steady_clock::duration last);

// Spawns the worker that coalesces save requests: it saves once the
// requests have paused for `delay`; on the stop message it saves once more
// when a request is still pending and ends. Returns the requests' sender;
// a send fails once the worker has ended.
SaveRequestSender spawn_debounce_worker(const asio::any_io_executor& executor, shared::SharedState state,
                                        ShutdownReceiver shutdown,
                                        std::chrono::steady_clock::duration delay = DEBOUNCE_DELAY);

}  // namespace kestrella_daemon::state::debounce

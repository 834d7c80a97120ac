#pragma once
// The Bluetooth grace periods that the removal handler starts: the 500 ms
// poll that settles them.

#include <chrono>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/device_manager/task.hpp"

namespace kestrella_daemon::device_manager::grace_period {

// Run on every 500 ms tick: ends the grace of devices that are back, and
// runs the fallback for those whose grace has run out.
asio::awaitable<void> poll_grace_periods(task::DeviceManagerContext& context);

// The same at a given instant (the tick's own time, or a test's).
asio::awaitable<void> poll_grace_periods(task::DeviceManagerContext& context,
                                         std::chrono::steady_clock::time_point now);

}  // namespace kestrella_daemon::device_manager::grace_period

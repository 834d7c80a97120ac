/*
 * Declares the coroutines that carry out the reaction to sleep and wake, each awaitable on its
 * own. The steps borrow state, context and timing by reference, and an asio awaitable runs nothing
 * until awaited or spawned, so the caller must keep those objects alive until the step completes.
 * The metadata refresh takes its own copies because it also runs as a task nobody awaits; its
 * label is still only a view, so the text must outlive that task, as a string literal does.
 */
#pragma once
// The steps of the power manager's sleep and wake sequences.

#include <chrono>
#include <optional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/power_manager.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::power_manager::task {

using state::shared::SharedState;

asio::awaitable<void> handle_sleep(const SharedState& state, const network::NotificationContext& context,
                                   const PowerTiming& timing);
// The pauses come from the caller's timing; the defaults include 500 ms to settle after waking.
asio::awaitable<void> handle_wake(const SharedState& state, const network::NotificationContext& context,
                                  const PowerTiming& timing);

asio::awaitable<void> reassert_virtual_device_after_wake(const SharedState& state,
                                                         const network::NotificationContext& context);
asio::awaitable<void> check_output_device_after_wake(const SharedState& state,
                                                     const network::NotificationContext& context);
asio::awaitable<void> resume_audio_output_after_wake(const SharedState& state,
                                                     const network::NotificationContext& context);
// With the default timing, a 5000 ms window polled at 500 ms intervals leaves room for about ten
// polls.
asio::awaitable<void> verify_data_flow_after_wake(const SharedState& state, const network::NotificationContext& context,
                                                  const PowerTiming& timing);

// One pass over the pids whose metadata has no application name; `pass` is
// "First" or "Second".
asio::awaitable<void> refresh_incomplete_metadata(SharedState state, network::NotificationContext context,
                                                  std::string_view pass,
                                                  std::optional<std::chrono::milliseconds> delay);
// Starts refresh_incomplete_metadata as a task of its own; not awaited.
void spawn_metadata_refresh_pass(const asio::any_io_executor& executor, const SharedState& state,
                                 const network::NotificationContext& context, std::string_view pass,
                                 std::optional<std::chrono::milliseconds> delay);

}  // namespace kestrella_daemon::power_manager::task

#pragma once
// The pieces of the daemon's side of the plug-in link that
// handle_driver_message (network/driver_handler.hpp) dispatches to.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kestrella_daemon/device_switch.hpp"
#include "kestrella_daemon/network.hpp"
#include "kestrella_driver_protocol/messages.hpp"

namespace kestrella_daemon::network::driver_handler {

using kestrella_driver_protocol::AudioFormat;
using kestrella_driver_protocol::DriverEvent;
using kestrella_driver_protocol::DriverMessage;
using kestrella_driver_protocol::DriverResponse;

// Starts `work` as a detached, supervised task named `name`: an exception
// escaping it is logged as "{name} task panicked: {what}", a task destroyed
// before it finished (runtime shut down) as "{name} task was cancelled".
void spawn_named(const asio::any_io_executor& executor, std::string_view name, asio::awaitable<void> work);

// The switch dependencies of a connection context.
device_switch::SwitchDeps switch_deps(const NotificationContext& notify);

// Registration with its device reconciliation; the "bluetooth_reconnect"
// task waits this long before it looks again.
inline constexpr std::chrono::seconds BLUETOOTH_STABILIZATION_WAIT{2};
asio::awaitable<DriverResponse> handle_register(const DriverMessage::DriverRegister& message,
                                                const ServerContext& context);
asio::awaitable<void> handle_driver_reconnection(const ServerContext& context, std::optional<std::string> chosen,
                                                 std::optional<std::string> previous);
asio::awaitable<void> run_bluetooth_reconnect(ServerContext context, std::optional<std::string> configured);

asio::awaitable<DriverResponse> handle_query(const DriverMessage::DriverQuery& message, const ServerContext& context);
asio::awaitable<DriverResponse> handle_query_all(const ServerContext& context);
asio::awaitable<DriverResponse> handle_query_output_device(const ServerContext& context);

// The plug-in's request to play the ring: five attempts with back-off.
inline constexpr std::uint32_t AUDIO_OUTPUT_ATTEMPTS = 5;
asio::awaitable<DriverResponse> handle_request_audio_output(const DriverMessage::DriverRequestAudioOutput& message,
                                                            const ServerContext& context);
// 100 ms x 2^attempt after attempts 1 to 4; nothing after the last.
std::chrono::milliseconds audio_output_retry_delay_for(std::uint32_t attempt);

// Brings the ring header to `format` and recreates the output when its rate
// or channel count no longer match. A format that fails the shared
// validation rules is refused (logged) and changes nothing.
asio::awaitable<void> apply_driver_format_change(const ServerContext& context, AudioFormat format,
                                                 std::string reason);

// driver_notify events.
asio::awaitable<DriverResponse> handle_driver_event(const DriverEvent& event, const ServerContext& context);

}  // namespace kestrella_daemon::network::driver_handler

namespace kestrella_daemon::network::server {

// After a metadata lookup: finishes a deferred auto-add of the pid, or marks
// a pinned/ignored pid with a named application as added; saves and tells
// the clients when anything changed.
asio::awaitable<void> complete_pending_auto_add(const ServerContext& context, std::uint32_t pid,
                                                const state::shared::AppMetadata& metadata);

}  // namespace kestrella_daemon::network::server

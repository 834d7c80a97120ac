#pragma once
// The plug-in's registration, with the reconciliation of the output device
// it starts, and its queries of application settings.

#include <chrono>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/network/driver_handler.hpp"
#include "kestrella_driver_protocol/messages.hpp"

namespace kestrella_daemon::network::driver_handler {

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

}  // namespace kestrella_daemon::network::driver_handler

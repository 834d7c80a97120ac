#pragma once
// The daemon's side of one plug-in message, and the writer of the pushes to
// the plug-in's connection.

#include <expected>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "kestrella_daemon/error.hpp"
#include "kestrella_daemon/network.hpp"
#include "kestrella_driver_protocol/messages.hpp"

namespace kestrella_daemon::network::driver_handler {

// Does all the daemon-side work for one plug-in message; its answer is the
// result. An error's message becomes the error reply.
asio::awaitable<std::expected<kestrella_driver_protocol::DriverResponse, Error>> handle_driver_message(
    kestrella_driver_protocol::DriverMessage message, const ServerContext& context);

// One push as a compact JSON line (the object, then "\n" in a second write).
asio::awaitable<std::expected<void, std::error_code>> write_driver_notification(
    asio::local::stream_protocol::socket& writer, const notifications::DriverNotification& notification);

}  // namespace kestrella_daemon::network::driver_handler

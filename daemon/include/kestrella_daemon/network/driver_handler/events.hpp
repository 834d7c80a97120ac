#pragma once
// The plug-in's driver_notify events: streams, activity, client lists,
// format and volume changes.

#include <asio/awaitable.hpp>

#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/network/driver_handler.hpp"
#include "kestrella_driver_protocol/messages.hpp"

namespace kestrella_daemon::network::driver_handler {

// driver_notify events.
asio::awaitable<DriverResponse> handle_driver_event(const DriverEvent& event, const ServerContext& context);

}  // namespace kestrella_daemon::network::driver_handler

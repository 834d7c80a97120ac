#pragma once
// The client commands that save, reload and reset the whole state, the
// diagnostics dump and the injected power events.

#include <chrono>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/network/client_handler.hpp"
#include "kestrella_daemon/network/request.hpp"

namespace kestrella_daemon::network::maintenance_handlers {

using client_handler::HandlerResult;
using request::Request;

asio::awaitable<HandlerResult> save(const Request::Save&, const ServerContext& context);
asio::awaitable<HandlerResult> reload(const Request::Reload&, const ServerContext& context);
asio::awaitable<HandlerResult> reset(const Request::Reset&, const ServerContext& context);
asio::awaitable<HandlerResult> diagnostics_dump(const Request::Diagnostics&, const ServerContext& context);
asio::awaitable<HandlerResult> inject_sleep(const Request::InjectSleep&, const ServerContext& context);
asio::awaitable<HandlerResult> inject_wake(const Request::InjectWake&, const ServerContext& context);

// Replaces the live settings, metadata and device configuration by the state
// file's content in one step and resets the audio half of the state. The
// file is decoded before any live lock is taken. Nothing live is touched and
// the error says why when there is no file, when it cannot be read or
// decoded (it is then set aside, see read_state_file), or when decoding it
// and taking the locks does not finish within `deadline`. Sends no
// notification.
asio::awaitable<std::expected<void, std::string>> reload_state(const ServerContext& context,
                                                               std::chrono::milliseconds deadline);

}  // namespace kestrella_daemon::network::maintenance_handlers

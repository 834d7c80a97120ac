#pragma once
// The dispatcher of the client commands. One asynchronous call per request,
// on the connection's task; it never writes to the connection itself. Every
// registry or configuration access takes its lock for one step only, and
// notifications and save requests are sent with no lock held.

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "kestrella_core/json.hpp"
#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/network/request.hpp"

namespace kestrella_daemon::network::cli_handler {

namespace json = kestrella_core::json;

// The data of an ok reply: a generic value, so its keys come out in
// ascending byte order and its 32-bit floats widened to 64 bits.
struct ClientReply {
  json::Generic data;
};

// A failed command; the message is the reply's text.
struct CommandError {
  std::string message;
};

using HandlerResult = std::expected<ClientReply, CommandError>;

// The daemon's version as every peer sees it.
inline constexpr const char* DAEMON_VERSION = "0.1.37";

asio::awaitable<HandlerResult> handle_client_request(request::Request request, const ServerContext& context);

// Commands of the output device and known devices ("listdevices" ...
// "clearknowndevices"), of the audio settings and master volume, and of
// diagnostics, maintenance and tests other than "ping" and "version". Each
// receives only requests of its own group.
asio::awaitable<HandlerResult> handle_device_command(const request::Request& request, const ServerContext& context);
asio::awaitable<HandlerResult> handle_audio_command(const request::Request& request, const ServerContext& context);
asio::awaitable<HandlerResult> handle_maintenance_command(const request::Request& request,
                                                          const ServerContext& context);

// One save request to the debounce worker, waiting while its queue is full;
// a closed channel is ignored.
asio::awaitable<void> request_save(const ServerContext& context);

// {"success": value}
ClientReply success_reply(bool value);

}  // namespace kestrella_daemon::network::cli_handler

#pragma once
// The client commands: one handler per request kind and the table that
// dispatches to them. One asynchronous call per request,
// on the connection's task; a handler never writes to the connection itself.
// Every registry or configuration access takes its lock for one step only,
// and notifications and save requests are sent with no lock held.

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrella_core/json.hpp"
#include "kestrella_core/version.hpp"
#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/network/request.hpp"
#include "kestrella_daemon/state/shared/registry.hpp"

namespace kestrella_daemon::network::client_handler {

namespace json = kestrella_core::json;
using request::Request;

// The data of an ok reply: a generic value, so its keys come out in
// ascending byte order and its 32-bit floats widened to 64 bits.
struct ClientReply {
  json::Generic data;
  // The whole reply line when the handler wrote it itself ("list" of very
  // many entries); `data` is then left empty.
  std::optional<std::string> line{};
};

// A failed command; the message is the reply's text.
struct CommandError {
  std::string message;
};

using HandlerResult = std::expected<ClientReply, CommandError>;

// The daemon's version as every peer sees it.
inline constexpr const char* DAEMON_VERSION = kestrella_core::VERSION;

// The "list" reply for a copy of the registry: its data (processes keyed by
// pid in decimal; of the remembered processes of one bundle only the most
// recently seen), and the whole reply line written straight from the copy,
// byte for byte Response::ok(list_data(entries)).to_json().
json::Generic list_data(const std::vector<state::shared::AppSnapshotEntry>& entries);
std::string list_reply_line(const std::vector<state::shared::AppSnapshotEntry>& entries);

// Runs the handler of the request's kind.
asio::awaitable<HandlerResult> handle_client_request(Request request, const ServerContext& context);

// One save request to the debounce worker, waiting while its queue is full;
// a closed channel is ignored.
asio::awaitable<void> request_save(const ServerContext& context);

// The sequence of every settings command: the change under the lock of
// `guarded` (a piece of the shared state), then the push to every client with
// no lock held, then a save request.
template <class Guarded, class Change>
asio::awaitable<void> change_and_announce(const ServerContext& context, Guarded& guarded, Change change,
                                          notifications::ClientNotification push) {
  {
    auto locked = co_await guarded.lock();
    change(*locked);
  }
  notifications::notify_clients(context.notify.client_tx, std::move(push));
  co_await request_save(context);
}

// {"success": value}
ClientReply success_reply(bool value);

// For a request that calls into the audio server: whether its client was
// already told that the audio system does not respond (a call held the
// request past its wait). A change then stops before it changes anything.
bool caller_gave_up(const ServerContext& context);
// Whether a change may stand: its client still waits for the answer (and
// now hears it), or no client waits on it. Called once its last call into
// the audio server returned; false: it puts back what it did.
bool may_stand(const ServerContext& context);
// The answer nobody reads, for a change whose client was told it failed,
// logged: it did not take effect (`put_back`: what the server took late was
// set back as it was).
HandlerResult not_applied(const std::string& change, bool put_back = false);

// --- The handlers of the application commands, "ping" and "version"; the
// device, audio and maintenance commands have their own modules
// (device_handlers, audio_handlers, maintenance_handlers). ---

asio::awaitable<HandlerResult> handle_list(const Request::List&, const ServerContext& context);
asio::awaitable<HandlerResult> handle_get(const Request::Get& get, const ServerContext& context);
asio::awaitable<HandlerResult> handle_set(const Request::Set& set, const ServerContext& context);
asio::awaitable<HandlerResult> handle_remove(const Request::Remove& remove, const ServerContext& context);
asio::awaitable<HandlerResult> handle_ping(const Request::Ping&, const ServerContext& context);
asio::awaitable<HandlerResult> handle_version(const Request::Version&, const ServerContext& context);
asio::awaitable<HandlerResult> handle_reset_kestrellas(const Request::ResetKestrellas&, const ServerContext& context);
asio::awaitable<HandlerResult> handle_clear_app_history(const Request::ClearAppHistory&, const ServerContext& context);

}  // namespace kestrella_daemon::network::client_handler

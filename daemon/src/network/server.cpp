/*
 * Accepts connections on a local stream socket in a loop and decides for each one whether it is
 * served. The peer's user, as the kernel reports it, is checked first; then a semaphore limits how
 * many clients run at once. An admitted stream moves, with its permit if it has one, into a client
 * coroutine of its own, so the loop accepts again without waiting for that client.
 */
#include "kestrella_daemon/network/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "kestrella_async/runtime.hpp"
#include "kestrella_async/semaphore.hpp"
#include "kestrella_daemon/audio_server.hpp"
#include "kestrella_daemon/network/client.hpp"
#include "kestrella_logging/logger.hpp"
#include "kestrella_logging/refusal_report.hpp"

namespace kestrella_daemon::network::server {

namespace {

auto server_log() { return kestrella_logging::logger("kestrella_daemon::network::server"); }

using kestrella_logging::RefusalReport;

}  // namespace

std::optional<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t length = sizeof(cred);
  // The kernel records these values itself, so they do not depend on anything the client sends. An
  // empty result makes run_server refuse the connection.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return std::nullopt;
  return PeerCredentials{static_cast<std::uint32_t>(cred.uid), static_cast<std::int32_t>(cred.pid)};
}

// With own_uid 501 and audio_server 202, the peers 501, 202 and 0 pass and 502 is refused.
bool peer_allowed(std::uint32_t uid, std::uint32_t own_uid, std::uint32_t audio_server) {
  return uid == own_uid || uid == 0 || uid == audio_server;
}

// Returns only when accepting fails for good; a refused client never ends the loop.
asio::awaitable<Error> run_server(asio::local::stream_protocol::acceptor listener, ServerContext context) {
  kestrella_async::Semaphore permits(MAX_CONNECTIONS);
  const auto executor = listener.get_executor();
  const auto own_uid = static_cast<std::uint32_t>(::geteuid());
  const auto audio_server = static_cast<std::uint32_t>(audio_server::audio_server_user().uid);
  RefusalReport foreign;
  RefusalReport over_limit;
  for (;;) {
    std::error_code ec;
    // asio opens accepted sockets close-on-exec.
    auto stream = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // These errors concern a single attempt, such as a client that hung up before it was
      // accepted, so the listener can go on.
      if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted ||
          ec == asio::error::connection_aborted) {
        continue;
      }
      co_return Error::msg(fmt::format("accept failed: {}", ec.message()));
    }
    // The socket file is open to everyone (mode 0777) so that the audio
    // server can reach it; who may talk to the daemon is decided here.
    const auto peer = peer_credentials(stream.native_handle());
    if (!peer || !peer_allowed(peer->uid, own_uid, audio_server)) {
      // A line is logged only when refused() yields a count, so refusals do not each have to
      // produce one.
      if (const auto count = foreign.refused()) {
        if (peer) {
          server_log()->warn(
              "Rejected connection from uid {} (pid {}): not this user, root or the audio server's user ({} refused "
              "in the last minute)",
              peer->uid, peer->pid, *count);
        } else {
          server_log()->warn("Rejected connection: peer credentials unavailable ({} refused in the last minute)",
                             *count);
        }
      }
      std::error_code ignored;
      stream.close(ignored);
      continue;
    }
    // Does not wait for a free slot: at the limit a client is closed at once instead of being left
    // hanging.
    auto permit = permits.try_acquire();
    // Idle clients holding every slot must not keep the plug-in out (the
    // audio would stay silent): the audio server's connection always gets in.
    if (!permit && !(peer->uid == audio_server && audio_server::is_audio_server_process(peer->pid))) {
      if (const auto count = over_limit.refused()) {
        server_log()->warn("Connection limit reached ({}), rejecting new connection ({} refused in the last minute)",
                           MAX_CONNECTIONS, *count);
      }
      std::error_code ignored;
      stream.close(ignored);
      continue;
    }
    // Stays empty for an audio server connection let in above the limit, which therefore uses up
    // no slot. Otherwise the permit must move into the coroutine, or it would be released at the
    // end of this pass.
    std::optional<kestrella_async::Semaphore::Permit> slot;
    if (permit) slot.emplace(std::move(*permit));
    kestrella_async::spawn(executor, client::run_client_connection(std::move(stream), context, std::move(slot)),
                           "client_connection");
  }
}

}  // namespace kestrella_daemon::network::server

/*
 * Accepts connections on the daemon's local socket and decides which may stay. A new stream passes
 * two gates in order, the peer's user as the kernel reports it and then a free connection permit;
 * failing either, it is closed and the loop goes on. A stream that passes moves with its permit
 * into a client coroutine of its own, so a slow client does not hold up the next accept. The
 * admitted users are worked out once before the loop, so a later change of the environment
 * variable has no effect on a running server.
 */
#include "kestrella_daemon/network.hpp"

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kestrella_async/runtime.hpp"
#include "kestrella_async/semaphore.hpp"
#include "kestrella_daemon/network/client.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::network::server {

namespace {

auto log() { return kestrella_logging::logger("kestrella_daemon::network::server"); }

// The user the audio server runs as: KESTRELLA_AUDIO_SERVER_USER, a user
// name or a numeric uid; the daemon's own user when unset or unknown.
uid_t audio_server_uid() {
  const uid_t own = ::geteuid();
  const char* setting = std::getenv("KESTRELLA_AUDIO_SERVER_USER");
  if (setting == nullptr || *setting == '\0') return own;
  const std::string_view text(setting);
  unsigned long numeric = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), numeric);
  // A number only if the whole text was read: "501" is uid 501, while "501x" stops at the x and is
  // looked up as a name.
  if (ec == std::errc() && end == text.data() + text.size()) return static_cast<uid_t>(numeric);
  passwd entry{};
  passwd* found = nullptr;
  // Backs the strings that entry points to, so it must outlive their use; the uid is returned by
  // value.
  std::string buffer(16384, '\0');
  if (::getpwnam_r(setting, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_uid;
  }
  log()->warn("Unknown audio server user {}; accepting only this user and root", text);
  return own;
}

}  // namespace

// Nothing comes back when the kernel cannot tell, which run_server treats as a refusal.
std::optional<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t length = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return std::nullopt;
  return PeerCredentials{static_cast<std::uint32_t>(cred.uid), static_cast<std::int32_t>(cred.pid)};
}

// With own uid 501 and audio server uid 202, the uids 0, 202 and 501 pass and 502 does not. When
// audio_server_uid fell back to the daemon's own user, the third test admits nobody new.
bool peer_allowed(std::uint32_t uid, std::uint32_t own_uid, std::uint32_t audio_server) {
  return uid == own_uid || uid == 0 || uid == audio_server;
}

asio::awaitable<Error> run_server(asio::local::stream_protocol::acceptor listener, ServerContext context) {
  kestrella_async::Semaphore permits(MAX_CONNECTIONS);
  const auto executor = listener.get_executor();
  const auto own_uid = static_cast<std::uint32_t>(::geteuid());
  const auto audio_server = static_cast<std::uint32_t>(audio_server_uid());
  for (;;) {
    std::error_code ec;
    // asio opens accepted sockets close-on-exec.
    auto stream = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // These concern a single attempt, such as a client that hung up before it was accepted, so
      // the listener carries on. Any other error ends the server and becomes its result.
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
      if (peer) {
        log()->warn("Rejected connection from uid {} (pid {}): not this user, root or the audio server's user",
                    peer->uid, peer->pid);
      } else {
        log()->warn("Rejected connection: peer credentials unavailable");
      }
      std::error_code ignored;
      // The overload with an error code does not throw, so a failed close cannot end the accept
      // loop.
      stream.close(ignored);
      continue;
    }
    // Taken after the peer check, so refused users use up no permits. It does not wait: a full
    // server turns the client away instead of leaving it hanging.
    auto permit = permits.try_acquire();
    if (!permit) {
      log()->warn("Connection limit reached ({}), rejecting new connection", MAX_CONNECTIONS);
      std::error_code ignored;
      stream.close(ignored);
      continue;
    }
    // The permit travels with the stream, so the place stays taken for as long as the client
    // coroutine holds it.
    kestrella_async::spawn(executor, client::run_client_connection(std::move(stream), context, std::move(*permit)),
                           "client_connection");
  }
}

}  // namespace kestrella_daemon::network::server

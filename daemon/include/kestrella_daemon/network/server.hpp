#pragma once
// The socket server: who may connect, and the accept loop that gives each
// connection its task.

#include <cstddef>
#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "kestrella_daemon/error.hpp"
#include "kestrella_daemon/network.hpp"

namespace kestrella_daemon::network::server {

inline constexpr std::size_t MAX_CONNECTIONS = 32;

struct PeerCredentials {
  std::uint32_t uid = 0;
  std::int32_t pid = 0;
};

// The connected peer's user and process, from the kernel.
std::optional<PeerCredentials> peer_credentials(int fd);

// Only the daemon's own user, root and the user the audio server runs as
// may use the socket.
bool peer_allowed(std::uint32_t uid, std::uint32_t own_uid, std::uint32_t audio_server_uid);

// Accepts until accepting fails; returns that error. Never returns success.
asio::awaitable<Error> run_server(asio::local::stream_protocol::acceptor listener, ServerContext context);

}  // namespace kestrella_daemon::network::server

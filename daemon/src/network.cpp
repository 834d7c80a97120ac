#include "kestrella_daemon/network.hpp"

#include <array>

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <asio/redirect_error.hpp>

#include "kestrella_async/runtime.hpp"
#include "kestrella_async/semaphore.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::network {

namespace client {

asio::awaitable<void> run_client_connection(asio::local::stream_protocol::socket stream, ServerContext context) {
  (void)context;
  // Holds the connection (and with it one permit) until the peer closes it.
  std::array<char, 4096> buffer{};
  for (;;) {
    std::error_code ec;
    co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  std::error_code ignored;
  stream.close(ignored);
}

}  // namespace client

namespace server {

namespace {

asio::awaitable<void> serve(asio::local::stream_protocol::socket stream, ServerContext context,
                            kestrella_async::Semaphore::Permit permit) {
  co_await client::run_client_connection(std::move(stream), std::move(context));
  permit.release();
}

}  // namespace

asio::awaitable<Error> run_server(asio::local::stream_protocol::acceptor listener, ServerContext context) {
  kestrella_async::Semaphore permits(MAX_CONNECTIONS);
  auto log = kestrella_logging::logger("kestrella_daemon::network::server");
  const auto executor = listener.get_executor();
  for (;;) {
    std::error_code ec;
    // asio opens accepted sockets close-on-exec.
    auto stream = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted ||
          ec == asio::error::connection_aborted) {
        continue;
      }
      co_return Error::msg(fmt::format("accept failed: {}", ec.message()));
    }
    auto permit = permits.try_acquire();
    if (!permit) {
      log->warn("Connection limit reached ({}), rejecting new connection", MAX_CONNECTIONS);
      std::error_code ignored;
      stream.close(ignored);
      continue;
    }
    kestrella_async::spawn(executor, serve(std::move(stream), context, std::move(*permit)), "client_connection");
  }
}

}  // namespace server

}  // namespace kestrella_daemon::network

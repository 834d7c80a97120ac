#pragma once
// One connection to the daemon socket: the snapshot on connect, then lines
// from the peer and pushes from the daemon, served one at a time. The
// connection starts as a client's and becomes the plug-in's with its first
// plug-in message.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <asio/awaitable.hpp>

#include <asio/local/stream_protocol.hpp>
#include "kestrella_async/or_cancelled.hpp"

#include "kestrella_async/semaphore.hpp"
#include "kestrella_async/time.hpp"
#include "kestrella_daemon/error.hpp"
#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/network/framing.hpp"
#include "kestrella_daemon/network/request.hpp"
#include "kestrella_driver_protocol/messages.hpp"

namespace kestrella_daemon::network::client {

using Stream = asio::local::stream_protocol::socket;

inline constexpr std::size_t READ_BUFFER_SIZE = 8192;
inline constexpr std::chrono::seconds KEEPALIVE_PERIOD{3};
inline constexpr std::chrono::seconds DIAGNOSTICS_PERIOD{30};

struct ClientKind {
  notifications::ClientNotificationReceiver client_rx;
};
struct DriverKind {
  kestrella_async::Interval keepalive_interval;
  kestrella_async::Interval diagnostics_interval;
  notifications::DriverNotificationReceiver driver_rx;
  notifications::ClientNotificationReceiver client_rx;
};
using ConnectionKind = std::variant<ClientKind, DriverKind>;

// --- The connection ---

asio::awaitable<void> run_client_connection(Stream stream, ServerContext context,
                                            std::optional<kestrella_async::Semaphore::Permit> slot = std::nullopt);

// Writes a push; its text is made once for all the connections that write
// the same push.
asio::awaitable<std::expected<void, std::error_code>> write_client_notification(
    Stream& writer, const std::shared_ptr<const notifications::ClientNotification>& notification);

// The next push for this connection (the channel's shared instance);
// AllSettingsReset in place of what a lagging receiver lost, after which the
// receiver goes on with the pushes sent from then on; the error "Client
// notification channel closed". Cancelled (the connection's line came
// first), it ends with nothing taken and no exception.
using ForwardedPush = std::expected<std::shared_ptr<const notifications::ClientNotification>, Error>;
asio::awaitable<kestrella_async::OrCancelled<ForwardedPush>> forward_notifications(
    notifications::ClientNotificationReceiver& client_rx);

}  // namespace kestrella_daemon::network::client

#pragma once
// The socket server's face towards the runtime: the notification broadcasts,
// the context every connection task gets, the accept loop and the connection
// handler.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "kestrella_async/broadcast.hpp"
#include "kestrella_async/channel.hpp"
#include "kestrella_async/notify.hpp"
#include "kestrella_daemon/error.hpp"
#include "kestrella_daemon/network/notifications.hpp"
#include "kestrella_daemon/state/debounce.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::power_manager {
enum class PowerEvent { WillSleep, DidWake };
using PowerEventSender = kestrella_async::UnboundedChannel<PowerEvent>::Sender;
using PowerEventReceiver = kestrella_async::UnboundedChannel<PowerEvent>::Receiver;
}  // namespace kestrella_daemon::power_manager


namespace coreaudio_utils::volume_monitor {
class VolumeMonitor;
}
namespace coreaudio_utils::format_monitor {
class FormatMonitor;
}

namespace kestrella_daemon::network {



// What the device manager, the power manager, the launch step and the
// server share; every context refers to the one acknowledgement signal.
struct NotificationContext {
  notifications::DriverNotificationSender driver_tx;
  notifications::ClientNotificationSender client_tx;
  state::debounce::SaveRequestSender save_tx;
  std::shared_ptr<coreaudio_utils::volume_monitor::VolumeMonitor> volume_monitor;
  std::shared_ptr<coreaudio_utils::format_monitor::FormatMonitor> format_monitor;
  std::shared_ptr<kestrella_async::Notify> reattach_ack;
  std::optional<power_manager::PowerEventSender> power_tx;
};

// Copied into every connection task; all members are shared handles.
struct ServerContext {
  state::shared::SharedState state;
  NotificationContext notify;
};

namespace client {

// Serves one accepted connection until the peer closes it or it fails.
asio::awaitable<void> run_client_connection(asio::local::stream_protocol::socket stream, ServerContext context);

}  // namespace client

namespace server {

inline constexpr std::size_t MAX_CONNECTIONS = 32;

// Accepts until accepting fails; returns that error. Never returns success.
asio::awaitable<Error> run_server(asio::local::stream_protocol::acceptor listener, ServerContext context);

}  // namespace server

}  // namespace kestrella_daemon::network

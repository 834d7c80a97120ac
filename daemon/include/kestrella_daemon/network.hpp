#pragma once
// The socket server's face towards the runtime: the notification broadcasts,
// the context every connection task gets, the accept loop and the connection
// handler.

#include <cstddef>
#include <cstdint>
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



namespace server {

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

}  // namespace server

}  // namespace kestrella_daemon::network

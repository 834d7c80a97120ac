#pragma once
// What the socket server and the daemon's tasks share: the notification
// broadcasts and the context every connection task gets (the accept loop is
// in network/server.hpp).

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
#include "kestrella_daemon/power_manager/events.hpp"
#include "kestrella_daemon/state/debounce.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::audio_server {
class CallerWait;
}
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
  // For a request that calls into the audio server: whether its client
  // still waits for it (audio_server_calls.hpp); none for the others.
  std::shared_ptr<audio_server::CallerWait> caller = nullptr;
};

}  // namespace kestrella_daemon::network

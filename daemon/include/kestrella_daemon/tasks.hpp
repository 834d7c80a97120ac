#pragma once
// The six background tasks and the device steps of start-up and shutdown.
// Each task waits on its work source and the shutdown subscription at once
// and ends on the stop message.

#include <filesystem>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/monitor_traits.hpp"
#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/state/debounce.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::device_manager::task {
asio::awaitable<void> run_device_manager(state::shared::SharedState state, network::NotificationContext context,
                                         monitor_traits::EventSources sources, bool fresh_install,
                                         ShutdownReceiver shutdown);
}

namespace kestrella_daemon::device_manager::lifecycle {
asio::awaitable<void> on_launch(state::shared::SharedState state, network::NotificationContext context);
asio::awaitable<void> restore_previous_device_on_shutdown(state::shared::SharedState state);
}  // namespace kestrella_daemon::device_manager::lifecycle

namespace kestrella_daemon::power_manager {
asio::awaitable<void> run_power_manager(state::shared::SharedState state, PowerEventReceiver events,
                                        ShutdownReceiver shutdown, network::NotificationContext context);
}

namespace kestrella_daemon {
asio::awaitable<void> socket_health_monitor(std::filesystem::path socket_path, ShutdownReceiver shutdown);
}

namespace kestrella_daemon::network::monitors {
asio::awaitable<void> playback_state_monitor(state::shared::SharedState state,
                                             notifications::ClientNotificationSender client_tx,
                                             ShutdownReceiver shutdown);
asio::awaitable<void> audio_health_monitor(state::shared::SharedState state,
                                           notifications::DriverNotificationSender driver_tx,
                                           ShutdownReceiver shutdown);
}  // namespace kestrella_daemon::network::monitors

namespace kestrella_daemon::app_lifecycle {
// Self-cleanup removes the socket that the daemon serves at `socket_path`.
asio::awaitable<void> run_app_lifecycle_monitor(ShutdownReceiver shutdown, std::filesystem::path socket_path);
}

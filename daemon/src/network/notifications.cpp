#include "kestrella_daemon/network/notifications.hpp"

#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::network::notifications {

void notify_clients(const ClientNotificationSender& client_tx, ClientNotification notification) {
  if (!client_tx.send(std::move(notification))) {
    kestrella_logging::logger("kestrella_daemon::network::notifications")
        ->debug("No clients connected to receive notification: {}", "channel closed");
  }
}

std::expected<std::size_t, NoDriverConnected> notify_driver(const DriverNotificationSender& driver_tx,
                                                            DriverNotification notification) {
  auto sent = driver_tx.send(std::move(notification));
  if (!sent) {
    kestrella_logging::logger("kestrella_daemon::network::notifications")
        ->debug("Driver not connected to receive notification: {}", "channel closed");
    return std::unexpected(NoDriverConnected{});
  }
  return *sent;
}

DriverNotification driver_settings_updated(std::uint32_t pid, const AppSettings& settings) {
  return DriverNotification{DriverNotification::SettingsUpdated{pid, settings}};
}

DriverNotification driver_settings_removed(std::uint32_t pid) {
  return DriverNotification{DriverNotification::SettingsRemoved{pid}};
}

DriverNotification driver_all_settings_reset() { return DriverNotification{DriverNotification::AllSettingsReset{}}; }

}  // namespace kestrella_daemon::network::notifications

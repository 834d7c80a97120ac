// The in-app banner and the build check that follows every full snapshot.

#include "kestrella_ui/connection_manager.hpp"

namespace kestrella_ui {

void ConnectionManager::showNotification(const QString& /*message*/, AppNotification::NotificationType /*type*/,
                                         std::optional<NotificationAction> /*action*/) {}

void ConnectionManager::dismissNotification() {}

void ConnectionManager::checkBuildMismatch(const QString& /*daemonVersion*/, const QString& /*daemonBuildSha*/) {}

void ConnectionManager::handleRestartAction(const std::vector<KestrellaComponent>& /*mismatched*/) {}

void ConnectionManager::relaunchApp() {}

}  // namespace kestrella_ui

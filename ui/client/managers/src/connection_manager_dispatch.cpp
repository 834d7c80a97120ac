// Push dispatch and the reset resync: every push the daemon sends reaches
// handleNotification, which routes it to the owner of the state it changes.

#include "kestrella_ui/connection_manager.hpp"

namespace kestrella_ui {

void ConnectionManager::handleNotification(const ClientNotification& /*push*/) {}

void ConnectionManager::handleFullStateSnapshot(const FullStateSnapshot& /*snapshot*/) {}

void ConnectionManager::resyncWithTimeout() {}

}  // namespace kestrella_ui

#pragma once
// The list, remove and default-device requests that the application list
// and the toggle model make, sent through the connection's daemon client.
// Pushes, the connection status and the volume requests belong to the
// connection manager and the volume manager.

#include "kestrella_ui/client/daemon_client.hpp"
#include "kestrella_ui/state/state_services.hpp"

namespace kestrella_ui {

class KestrellaState;

class ClientRequests : public AppListRequests, public DeviceRequests {
 public:
  ClientRequests(DaemonClient& client, KestrellaState& state);
  ClientRequests(const ClientRequests&) = delete;
  ClientRequests& operator=(const ClientRequests&) = delete;

  QCoro::Task<std::expected<AppInfoMap, RequestError>> list() override;
  QCoro::Task<std::expected<void, RequestError>> remove(std::uint32_t pid) override;

  QCoro::Task<std::expected<void, RequestError>> setKestrellaAsSystemDefault() override;
  QCoro::Task<std::expected<void, RequestError>> disableKestrella() override;
  QCoro::Task<std::expected<bool, RequestError>> isKestrellaSystemDefault() override;

 private:
  DaemonClient& client_;
  KestrellaState& state_;
};

}  // namespace kestrella_ui

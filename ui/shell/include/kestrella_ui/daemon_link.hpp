#pragma once
// The state's side of the daemon connection, as far as the application list
// and its actions need it: the pushes and snapshots applied to the state,
// the connection flag, and the list, remove, set and default-device requests
// made through the daemon client. The connection manager's reconnection,
// resynchronisation and health checks are not here.

#include "kestrella_ui/daemon_client.hpp"
#include "kestrella_ui/state_services.hpp"

namespace kestrella_ui {

class KestrellaState;

class DaemonLink : public AppListRequests, public VolumeRequests, public DeviceRequests {
 public:
  // Whether the link also takes the client's push and status handlers
  // (a bare client), or leaves them to their owner (the connection manager).
  enum class Handlers { install, keep };
  // Hands the state these services and, unless told to keep them, the
  // client its handlers.
  DaemonLink(DaemonClient& client, KestrellaState& state, Handlers handlers = Handlers::install);
  ~DaemonLink() override;
  DaemonLink(const DaemonLink&) = delete;
  DaemonLink& operator=(const DaemonLink&) = delete;

  DaemonClient& client() { return client_; }
  void handleNotification(const ClientNotification& push);
  void handleConnectionStatus(bool connected);

  QCoro::Task<std::expected<AppInfoMap, RequestError>> list() override;
  QCoro::Task<std::expected<void, RequestError>> remove(std::uint32_t pid) override;

  QCoro::Task<void> setVolume(std::uint32_t pid, float gain) override;
  QCoro::Task<void> setMute(std::uint32_t pid, bool mute) override;
  QCoro::Task<void> setPinned(std::uint32_t pid, bool pinned) override;

  QCoro::Task<std::expected<void, RequestError>> setKestrellaAsSystemDefault() override;
  QCoro::Task<std::expected<void, RequestError>> disableKestrella() override;
  QCoro::Task<std::expected<bool, RequestError>> isKestrellaSystemDefault() override;

 private:
  QCoro::Task<void> sendSet(std::uint32_t pid, std::optional<float> gain, std::optional<bool> mute,
                            std::optional<bool> pinned, QString failure);
  void applySettings(std::uint32_t pid, const AppSettings& settings);

  DaemonClient& client_;
  KestrellaState& state_;
  Handlers handlers_;
};

}  // namespace kestrella_ui

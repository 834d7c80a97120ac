/*
 * Builds a server context around fresh shared state and keeps the receiving ends of its channels.
 * Code under test sends through `context`, and the test then drains what arrived as JSON lines or
 * as a count. Each read consumes what it returns, so a second read shows only what was sent in
 * between.
 */
#pragma once
// A socket server's context whose pushes (to clients and to the plug-in) and
// save requests a test can read back.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kestrella_async/broadcast.hpp"
#include "kestrella_async/channel.hpp"
#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/network/notifications.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace daemon_test {

class ServerContextProbe {
 public:
  using SaveRequest = kestrella_daemon::state::debounce::SaveRequest;

  ServerContextProbe() {
    // The sender set by the member initializer has lost its receiver, so it is replaced by one
    // whose receiver is kept here for save_requests().
    auto [save_tx, save_rx] = kestrella_async::BoundedChannel<SaveRequest>::create(64);
    save_rx_.emplace(std::move(save_rx));
    context.notify.save_tx = std::move(save_tx);
  }

  // The pushes sent since the last call, as their JSON lines.
  std::vector<std::string> client_pushes() {
    std::vector<std::string> out;
    // Stops at the first empty receive instead of waiting, so a push sent later shows up in the
    // next call.
    while (auto got = clients_.try_recv()) {
      if (*got) out.push_back((*got)->to_json());
    }
    return out;
  }
  std::vector<std::string> driver_pushes() {
    std::vector<std::string> out;
    while (auto got = driver_.try_recv()) {
      if (*got) out.push_back((*got)->to_json());
    }
    return out;
  }
  // Save requests since the last call.
  std::size_t save_requests() {
    // Three queued requests give 3, and an immediate second call gives 0.
    std::size_t n = 0;
    while (save_rx_->try_recv()) ++n;
    return n;
  }

  // Must stay declared above the receivers: members are initialized in declaration order, and
  // clients_ and driver_ subscribe to senders inside it.
  kestrella_daemon::network::ServerContext context{
      kestrella_daemon::state::shared::SharedState::create(),
      kestrella_daemon::network::NotificationContext{
          kestrella_daemon::network::notifications::DriverNotificationSender(
              kestrella_async::BroadcastChannel<kestrella_daemon::network::notifications::DriverNotification>::create(
                  512)),
          kestrella_daemon::network::notifications::ClientNotificationSender(
              kestrella_async::BroadcastChannel<kestrella_daemon::network::notifications::ClientNotification>::create(
                  512)),
          kestrella_async::BoundedChannel<SaveRequest>::create(1).first, nullptr, nullptr, nullptr, std::nullopt}};

 private:
  // Optional because the receiver exists only once the constructor body has created the channel.
  std::optional<kestrella_async::BoundedChannel<SaveRequest>::Receiver> save_rx_;
  kestrella_daemon::network::notifications::ClientNotificationReceiver clients_{context.notify.client_tx.subscribe()};
  kestrella_daemon::network::notifications::DriverNotificationReceiver driver_{context.notify.driver_tx.subscribe()};
};

}  // namespace daemon_test

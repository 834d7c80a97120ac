#pragma once
// A server context whose pushes and save requests a test can read back.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrella_async/broadcast.hpp"
#include "kestrella_async/channel.hpp"
#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/state/shared.hpp"
#include "macos_process_info/process_info.hpp"

namespace persist_test {

namespace net = kestrella_daemon::network;
namespace shared = kestrella_daemon::state::shared;

class TestContext {
 public:
  TestContext() {
    auto [save_tx, save_rx] =
        kestrella_async::BoundedChannel<kestrella_daemon::state::debounce::SaveRequest>::create(64);
    save_rx_.emplace(std::move(save_rx));
    context.notify.save_tx = std::move(save_tx);
  }

  std::vector<std::string> client_pushes() {
    std::vector<std::string> out;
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
  std::size_t save_requests() {
    std::size_t n = 0;
    while (save_rx_->try_recv()) ++n;
    return n;
  }

  net::ServerContext context{
      shared::SharedState::create(),
      net::NotificationContext{
          net::notifications::DriverNotificationSender(
              kestrella_async::BroadcastChannel<net::notifications::DriverNotification>::create(512)),
          net::notifications::ClientNotificationSender(
              kestrella_async::BroadcastChannel<net::notifications::ClientNotification>::create(512)),
          kestrella_async::BoundedChannel<kestrella_daemon::state::debounce::SaveRequest>::create(1).first,
          nullptr, nullptr, nullptr, std::nullopt}};

 private:
  std::optional<kestrella_async::BoundedChannel<kestrella_daemon::state::debounce::SaveRequest>::Receiver> save_rx_;
  net::notifications::ClientNotificationReceiver clients_{context.notify.client_tx.subscribe()};
  net::notifications::DriverNotificationReceiver driver_{context.notify.driver_tx.subscribe()};
};

// A process lookup that answers from a script instead of the system.
class ScriptedLookup final : public shared::ProcessLookup {
 public:
  std::function<bool(std::uint32_t)> alive = [](std::uint32_t) { return true; };
  std::function<macos_process_info::ProcessAppInfo(std::uint32_t, int call)> answer;
  mutable std::atomic<int> calls{0};

  bool is_alive(std::uint32_t pid) const override { return alive(pid); }
  macos_process_info::ProcessAppInfo lookup(std::uint32_t pid) const override { return answer(pid, ++calls); }
};

}  // namespace persist_test

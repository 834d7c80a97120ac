#include "kestrella_daemon/device_manager/handlers.hpp"

#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::device_manager::handlers {

namespace {
auto log() { return kestrella_logging::logger("kestrella_daemon::device_manager::handlers"); }
}  // namespace

asio::awaitable<void> handle_device_added(task::DeviceManagerContext& context, std::uint32_t device_id) {
  context.recently_added->insert_or_assign(device_id, std::chrono::steady_clock::now());
  log()->debug("Device added: {}", device_id);
  co_return;
}

asio::awaitable<void> handle_default_device_changed(task::DeviceManagerContext& context, std::uint32_t device_id) {
  (void)context;
  log()->debug("Default output device changed to {}", device_id);
  co_return;
}

asio::awaitable<void> handle_deferred_bluetooth_addition(std::string uid, state::shared::SharedState state,
                                                         device_switch::SwitchDeps deps,
                                                         network::notifications::ClientNotificationSender client_tx) {
  (void)uid, (void)state, (void)deps, (void)client_tx;
  co_return;
}

}  // namespace kestrella_daemon::device_manager::handlers

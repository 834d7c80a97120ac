#include "kestrella_daemon/tasks.hpp"

#include "coreaudio_utils/devices/control.hpp"
#include "kestrella_async/select.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon {

namespace {

// Waits for the stop message; any outcome of the subscription counts.
asio::awaitable<void> until_shutdown(ShutdownReceiver& shutdown) {
  auto stop = co_await shutdown.recv();
  (void)stop;
}

}  // namespace

namespace device_manager::task {

asio::awaitable<void> run_device_manager(state::shared::SharedState state, network::NotificationContext context,
                                         monitor_traits::EventSources sources, bool fresh_install,
                                         ShutdownReceiver shutdown) {
  (void)state;
  (void)context;
  (void)fresh_install;
  // The sources stay owned (and their monitors alive) until the stop message.
  co_await until_shutdown(shutdown);
  sources = {};
}

}  // namespace device_manager::task

namespace device_manager::lifecycle {

namespace {
auto log() { return kestrella_logging::logger("kestrella_daemon::device_manager::lifecycle"); }
}  // namespace

asio::awaitable<void> on_launch(state::shared::SharedState state, network::NotificationContext context) {
  (void)context;
  std::optional<std::string> output_device;
  {
    auto config = co_await state.device_config->lock();
    output_device = config->output_device;
  }
  if (!output_device) {
    log()->info("Fresh install: skipping on_launch, device_manager will handle selection");
    co_return;
  }
  log()->info("Syncing initial volume from output device: {}", *output_device);
  bool auto_manage = false;
  {
    auto config = co_await state.device_config->lock();
    auto_manage = config->auto_manage_output_device;
  }
  if (!auto_manage) {
    log()->info("Auto-manage is disabled, not switching to Kestrella on launch");
    co_return;
  }
  log()->info("Auto-manage enabled, switching to Kestrella on launch");
}

asio::awaitable<void> restore_previous_device_on_shutdown(state::shared::SharedState state) {
  {
    auto config = co_await state.device_config->lock();
    if (!config->auto_manage_output_device) {
      log()->debug("Auto-manage is disabled, skipping device restore on shutdown");
      co_return;
    }
  }
  std::optional<std::string> previous;
  {
    auto config = co_await state.device_config->lock();
    previous = config->previous_output_device;
  }
  if (!previous) {
    log()->debug("No previous device to restore on shutdown");
    co_return;
  }
  log()->info("Restoring previous device on shutdown: {}", *previous);
  auto restored = coreaudio_utils::devices::control::set_default_output_device_uid(*previous);
  if (restored) {
    log()->info("Successfully restored previous output device");
  } else {
    log()->error("Failed to restore previous device on shutdown: {}", restored.error());
  }
}

}  // namespace device_manager::lifecycle

}  // namespace kestrella_daemon

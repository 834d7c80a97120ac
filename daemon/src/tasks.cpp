/*
 * Puts the system's default output back to the remembered previous device at shutdown, through the
 * CoreAudio helpers. Its one coroutine reads the shared device config under its lock and returns
 * early, with a debug line, when auto-management is off or no device was remembered.
 */
#include "kestrella_daemon/tasks.hpp"

#include "coreaudio_utils/devices/control.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon {

namespace device_manager::lifecycle {

namespace {
auto log() { return kestrella_logging::logger("kestrella_daemon::device_manager::lifecycle"); }
}  // namespace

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
    // Copied out so that the lock guard is gone before the device call below, which needs just the
    // uid.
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

/*
 * Turns macOS sleep and wake notifications into PowerEvent values on a channel. A detached thread
 * registers with IOKit and then stays in its own run loop, which calls the callback with the
 * thread's context. That context carries the sender and the root port through which sleep messages
 * are answered.
 */
#include "kestrella_daemon/power_monitor.hpp"

#include <pthread.h>

#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::power_monitor {

namespace {

auto power_monitor_log() { return kestrella_logging::logger("kestrella_daemon::power_monitor"); }

// The message argument is the notification ID IOKit expects back, so it is returned unchanged as
// an integer.
void allow(const PowerMonitorContext& context, void* argument, const char* what) {
  const IOReturn result = IOAllowPowerChange(context.root_port, reinterpret_cast<intptr_t>(argument));
  if (result != kIOReturnSuccess)
    power_monitor_log()->debug("Power: IOAllowPowerChange failed for {}: {}", what, result);
}

}  // namespace

// Both sleep messages need a reply, or the system waits for its timeout (about 30 seconds) before
// going on; waking needs none.
void power_callback(void* refcon, io_service_t /*service*/, natural_t message_type, void* message_argument) {
  auto* context = static_cast<PowerMonitorContext*>(refcon);
  if (context == nullptr) return;
  switch (message_type) {
    case kIOMessageCanSystemSleep:
      power_monitor_log()->debug("Power: System asking if we can sleep - allowing");
      allow(*context, message_argument, "CanSystemSleep");
      break;
    case kIOMessageSystemWillSleep:
      power_monitor_log()->info("Power: System will sleep");
      if (!context->sender.send(power_manager::PowerEvent::WillSleep)) {
        power_monitor_log()->error("Power: Failed to send WillSleep event (channel closed)");
      }
      // Comes after the send because the system may sleep once answered, and also runs when the
      // send failed, so a closed channel does not delay sleep.
      allow(*context, message_argument, "WillSleep");
      break;
    case kIOMessageSystemHasPoweredOn:
      power_monitor_log()->info("Power: System woke from sleep");
      if (!context->sender.send(power_manager::PowerEvent::DidWake)) {
        power_monitor_log()->error("Power: Failed to send DidWake event (channel closed)");
      }
      break;
    default:
      power_monitor_log()->debug("Power: Received message type: 0x{:x}", message_type);
      break;
  }
}

void run_power_monitor_thread(power_manager::PowerEventSender sender) {
  auto context = std::make_unique<PowerMonitorContext>(PowerMonitorContext{std::move(sender), IO_OBJECT_NULL});
  IONotificationPortRef port = nullptr;
  io_object_t notifier = IO_OBJECT_NULL;
  const io_connect_t root = IORegisterForSystemPower(context.get(), &port, &power_callback, &notifier);
  if (root == IO_OBJECT_NULL) {
    power_monitor_log()->error("Failed to register for system power notifications");
    return;
  }
  // Set in time: callbacks arrive only through the run loop source added below.
  context->root_port = root;
  if (CFRunLoopSourceRef source = IONotificationPortGetRunLoopSource(port); source == nullptr) {
    power_monitor_log()->error("Failed to get run loop source for power notifications");
  } else {
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
    power_monitor_log()->info("Started monitoring system power state changes");
    CFRunLoopRun();
  }
  // Deregistering comes before the port is destroyed and the context, whose address IOKit holds,
  // is freed on return.
  IODeregisterForSystemPower(&notifier);
  IONotificationPortDestroy(port);
}

// Success means only that the thread started; a failed registration is just logged there.
std::expected<void, std::string> start_power_monitor_thread(power_manager::PowerEventSender sender) {
  try {
    std::thread thread([sender = std::move(sender)]() mutable {
      ::pthread_setname_np(::pthread_self(), "power-monitor");
      run_power_monitor_thread(std::move(sender));
    });
    // Destroying a std::thread that is still joinable would terminate the process.
    thread.detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  return {};
}

}  // namespace kestrella_daemon::power_monitor

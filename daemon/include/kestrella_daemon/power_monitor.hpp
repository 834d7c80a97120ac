#pragma once
// The thread that hears the system's power notifications and forwards
// will-sleep and has-powered-on as PowerEvent values to the power manager.
// Sleep is never vetoed or delayed: the acknowledgement goes out as soon as
// the event is queued.

#include <expected>
#include <string>

#include "kestrella_daemon/network.hpp"
#include "platform/power.h"

namespace kestrella_daemon::power_monitor {

// The callback's reference constant, owned by the monitor thread.
struct PowerMonitorContext {
  power_manager::PowerEventSender sender;
  io_connect_t root_port = IO_OBJECT_NULL;
};

// The system-power callback; `refcon` is a PowerMonitorContext (null is
// ignored).
void power_callback(void* refcon, io_service_t service, natural_t message_type, void* message_argument);

// Body of the power monitor thread: registers, runs the thread's run loop,
// and returns only when registration fails or the loop stops.
void run_power_monitor_thread(power_manager::PowerEventSender sender);

// Starts run_power_monitor_thread on a detached thread named "power-monitor".
std::expected<void, std::string> start_power_monitor_thread(power_manager::PowerEventSender sender);

}  // namespace kestrella_daemon::power_monitor

#include "kestrella_daemon/power_manager.hpp"

#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "coreaudio_utils/devices/control.hpp"
#include "coreaudio_utils/devices/enumeration.hpp"
#include "coreaudio_utils/devices/status.hpp"
#include "kestrella_async/runtime.hpp"
#include "kestrella_async/select.hpp"
#include "kestrella_async/time.hpp"
#include "kestrella_core/virtual_device.hpp"
#include "kestrella_daemon/device_switch.hpp"
#include "kestrella_daemon/network/driver_handler.hpp"
#include "kestrella_daemon/network/metadata.hpp"
#include "kestrella_daemon/power_manager/task.hpp"
#include "kestrella_daemon/state/shared/audio_output.hpp"
#include "kestrella_daemon/state/shared/ring_buffer.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::power_manager {

namespace {

auto power_manager_log() { return kestrella_logging::logger("kestrella_daemon::power_manager::task"); }

}  // namespace

asio::awaitable<void> run_power_manager_with(state::shared::SharedState state, PowerEventReceiver events,
                                             ShutdownReceiver shutdown, network::NotificationContext context,
                                             PowerTiming timing) {
  power_manager_log()->info("Power manager started - monitoring sleep/wake events");
  bool events_open = true;
  for (;;) {
    std::optional<PowerEvent> event;
    if (events_open) {
      auto selected = co_await kestrella_async::select(events.recv(), shutdown.recv());
      if (selected.second) {
        // A power event taken in the same instant stays unhandled: stopping wins.
        power_manager_log()->info("Power manager received shutdown signal");
        break;
      }
      if (!selected.first || !*selected.first) {
        events_open = false;
        continue;
      }
      event = **selected.first;
    } else {
      (void)co_await shutdown.recv();
      power_manager_log()->info("Power manager received shutdown signal");
      break;
    }
    // Events that queued up meanwhile (a sequence takes seconds; a machine
    // that naps and wakes in bursts sends dozens) fold to the state the
    // machine is in now: replayed one by one they would keep the output
    // down long after the machine is awake.
    const PowerEvent first = *event;
    PowerEvent latest = first;
    bool slept = first == PowerEvent::WillSleep;
    std::size_t queued = 1;
    for (auto more = events.try_recv(); more; more = events.try_recv()) {
      latest = *more;
      slept = slept || latest == PowerEvent::WillSleep;
      ++queued;
    }
    if (queued > 1) {
      power_manager_log()->info("Folded {} queued power events into the latest: {}", queued,
                                latest == PowerEvent::WillSleep ? "sleep" : "wake");
    }
    if (latest == PowerEvent::WillSleep) {
      co_await task::handle_sleep(state, context, timing);
    } else {
      // Awake now but asleep in between: the audio path goes down and comes
      // back once.
      if (queued > 1 && slept && !state.system_sleeping->load()) co_await task::handle_sleep(state, context, timing);
      co_await task::handle_wake(state, context, timing);
    }
  }
  power_manager_log()->info("Power manager stopped");
}

asio::awaitable<void> run_power_manager(state::shared::SharedState state, PowerEventReceiver events,
                                        ShutdownReceiver shutdown, network::NotificationContext context) {
  co_await run_power_manager_with(std::move(state), std::move(events), std::move(shutdown), std::move(context),
                                  PowerTiming{});
}

}  // namespace kestrella_daemon::power_manager

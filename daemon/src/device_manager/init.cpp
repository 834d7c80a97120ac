// Launch-time initialisation of the device manager.

#include "kestrella_daemon/device_manager/init.hpp"

#include <fmt/format.h>

#include "coreaudio_utils/devices/control.hpp"
#include "coreaudio_utils/devices/enumeration.hpp"
#include "coreaudio_utils/devices/properties.hpp"
#include "coreaudio_utils/devices/status.hpp"
#include "kestrella_async/select.hpp"
#include "kestrella_async/time.hpp"
#include "kestrella_daemon/device_manager/device_info.hpp"
#include "kestrella_daemon/device_manager/lifecycle.hpp"
#include "kestrella_daemon/device_manager/selection.hpp"
#include "kestrella_daemon/device_manager/task.hpp"
#include "kestrella_daemon/device_state.hpp"
#include "kestrella_daemon/device_switch.hpp"
#include "kestrella_daemon/network/driver_handler.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::device_manager::init {

namespace {

auto init_log() { return kestrella_logging::logger("kestrella_daemon::device_manager::init"); }

using Clock = std::chrono::steady_clock;

// "6s" for whole seconds, else "2.3s".
std::string seconds_text(Clock::duration duration) {
  // The remainder test picks the form: 6000 ms leaves none and prints "6s", 2300 ms prints "2.3s".
  // The second form rounds to one decimal, so 2040 ms prints "2.0s".
  if (duration % std::chrono::seconds(1) == Clock::duration::zero()) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(duration).count());
  }
  return fmt::format("{:.1f}s", std::chrono::duration<double>(duration).count());
}

// Copies the UID out so that callers do not keep the config lock across their own awaits.
asio::awaitable<std::optional<std::string>> configured_output(const state::shared::SharedState& state) {
  auto config = co_await state.device_config->lock();
  co_return config->output_device;
}

// Picks the first output device once the devices have settled. user_choices_before must have been
// read before that wait, because comparing it with the present count is how a pick made meanwhile
// shows.
asio::awaitable<void> fresh_install_selection(const state::shared::SharedState& state,
                                              const network::NotificationContext& notify,
                                              std::uint64_t user_choices_before) {
  // Kestrella's own device is kept out of the candidates, as it cannot serve as its own output.
  const std::string excluded[] = {std::string(lifecycle::KESTRELLA_DEVICE_UID)};
  auto devices = coreaudio_utils::devices::enumeration::enumerate_output_devices({excluded, false});
  std::optional<coreaudio_utils::devices::AudioDevice> chosen;
  if (!devices) {
    init_log()->error("Failed to enumerate devices for initial selection: {}", devices.error().message());
  } else {
    chosen = selection::choose_launch_device(*devices, true);
    if (chosen) {
      init_log()->info("Initial selection: {} ({})", chosen->name, chosen->uid);
    } else {
      init_log()->warn("Initial selection: no suitable output device found");
    }
  }
  // fresh_install_complete stays unset and no save is requested here, so the install is not marked
  // as done without a device.
  if (!chosen) {
    init_log()->warn("Fresh install: no suitable output device found");
    co_return;
  }
  // The wait lasts up to six seconds, and a user may pick a device in
  // them: the pick stands, and the selection does not switch back.
  const auto configured = co_await configured_output(state);
  // Both conditions are needed. If the count went from 0 to 1 and a device is configured, that
  // device is kept; if the count moved but no device is configured, there is nothing to keep and
  // the selection goes ahead.
  if (state.user_output_choices->load() != user_choices_before && configured) {
    init_log()->info("Fresh install: keeping output device {}, which the user chose meanwhile", *configured);
    co_await record_device_for_disconnect(state, *configured);
  } else {
    init_log()->info("Fresh install: selected output device: {}", chosen->uid);
    // Switched only if no pick landed since the look above. Named first:
    // g++ 12 mishandles aggregate temporaries inside co_await.
    std::optional<device_switch::OnlyIfCurrent> unless_picked = device_switch::OnlyIfCurrent{configured};
    auto switching =
        device_switch::switch_output_device(state, chosen->uid, device_switch::SwitchContext::FreshInstall,
                                            network::driver_handler::switch_deps(notify), std::move(unless_picked));
    (void)co_await std::move(switching);
    co_await record_device_for_disconnect(state, chosen->uid);
  }
  {
    // Both branches arrive here: the user's own pick completes the fresh install just as the
    // automatic selection does.
    auto config = co_await state.device_config->lock();
    config->fresh_install_complete = true;
    config->output_device_is_stand_in = false;
  }
  (void)co_await notify.save_tx.send(state::debounce::SaveRequest{});
  init_log()->info("Fresh install: device selection complete, marked as fresh_install_complete");
}

// Returns the UID that the manager treats as its launch device: the saved output if it is kept,
// otherwise the system default. It returns nothing when the default cannot be read.
asio::awaitable<std::optional<std::string>> initial_sync(const state::shared::SharedState& state,
                                                         const network::NotificationContext& notify) {
  auto current = coreaudio_utils::devices::control::get_default_output_device_uid();
  if (!current) co_return std::nullopt;
  // The virtual device is already the default, so there is no real device to sync to and the
  // configured output is left alone. The startup window for default changes does not apply to this
  // launch device.
  if (*current == lifecycle::KESTRELLA_DEVICE_UID) co_return current;
  // Under the manual strategy the output device is the user's own choice;
  // the system default at launch is only the device that the last shutdown
  // handed the default back to, so a saved device that is present stays.
  // Under the other strategies the same holds while the system default is
  // still the very device the shutdown handed it to: nobody chose it since,
  // and following it would drop the device the user picked last.
  std::optional<std::string> saved;
  bool manual = false;
  {
    auto config = co_await state.device_config->lock();
    manual = config->device_switching_strategy == state::shared::DeviceSwitchingStrategy::Manual;
    // saved is filled only if it may win. Say the output is B and the last shutdown handed the
    // default to A: a default still at A keeps B, while a default now at C leaves saved empty and
    // C is followed, unless the strategy is manual.
    if (manual || config->previous_output_device == *current) saved = config->output_device;
  }
  // A saved device that is not alive falls through to the system default. One equal to the default
  // falls through as well, and the sync then targets that same device.
  if (saved && *saved != *current && *saved != lifecycle::KESTRELLA_DEVICE_UID &&
      coreaudio_utils::devices::status::is_device_alive(*saved)) {
    if (manual) {
      init_log()->info("Initial sync: keeping saved output device {} (manual strategy; system default {})", *saved,
                       *current);
    } else {
      init_log()->info(
          "Initial sync: keeping saved output device {} (system default {} is where the last shutdown left it)", *saved,
          *current);
    }
    co_await record_device_for_disconnect(state, *saved);
    co_return saved;
  }
  init_log()->info("Initial sync: syncing to system default {}", *current);
  (void)co_await device_switch::switch_output_device(state, *current, device_switch::SwitchContext::StartupSync,
                                                     network::driver_handler::switch_deps(notify));
  co_await record_device_for_disconnect(state, *current);
  co_return current;
}

// Points the volume and format monitors at the configured output. A missing source or an
// unresolved device is skipped, and a failure is only logged, so the launch goes on without that
// monitor.
asio::awaitable<void> initialize_monitors(const state::shared::SharedState& state,
                                          monitor_traits::EventSources& sources) {
  namespace properties = coreaudio_utils::devices::properties;
  const auto output = co_await configured_output(state);
  if (!output) co_return;
  if (const auto id = properties::get_device_id_by_uid(*output); id && sources.volume) {
    // The ID is looked up a second time for the Bluetooth test; if the device has vanished in
    // between, it counts as not Bluetooth.
    const auto again = properties::get_device_id_by_uid(*output);
    const bool bluetooth = again && coreaudio_utils::devices::status::is_bluetooth_by_id(*again);
    if (auto switched = sources.volume->switch_device(*id, bluetooth); !switched) {
      init_log()->warn("Failed to initialize VolumeMonitor: {}", switched.error());
    } else {
      init_log()->debug("VolumeMonitor initialized for device {} (bluetooth: {})", *id, bluetooth);
    }
  }
  // The configuration is read afresh, so the format monitor follows the output as it stands now,
  // even if it changed since the first read.
  const auto output_again = co_await configured_output(state);
  if (!output_again) co_return;
  if (const auto id = properties::get_device_id_by_uid(*output_again); id && sources.format) {
    if (auto switched = sources.format->switch_device(*id); !switched) {
      init_log()->warn("Failed to initialize FormatMonitor: {}", switched.error());
    } else {
      init_log()->debug("FormatMonitor initialized for device {}", *id);
    }
  }
}

}  // namespace

// Returns how long to sleep before looking again, or nothing when the wait is over. It ends at the
// limit, or once the quiet window has passed, the minimum wait is over and at least one device has
// been seen.
std::optional<Clock::duration> SettleWait::next_wait(Clock::time_point now) const {
  if (at_limit(now)) return std::nullopt;
  const auto quiet = now - last_change_;
  // The default nap is a full quiet window, used when things are quiet but the minimum time or the
  // first device is still missing. Otherwise only the rest is slept: with a 500 ms window and a
  // change 200 ms ago, the nap is 300 ms.
  Clock::duration nap = timing_.quiet;
  if (quiet >= timing_.quiet) {
    if (now - started_ >= timing_.min_wait && seen_ > 0) return std::nullopt;
  } else {
    nap = timing_.quiet - quiet;
  }
  // Never wait past the limit.
  return std::min(nap, timing_.max_wait - (now - started_));
}

// Each added device restarts the quiet window, so a burst of devices is waited out as a whole, up
// to the limit. Returns the number of additions seen.
asio::awaitable<std::uint32_t> wait_for_devices_to_settle(monitor_traits::DeviceAddedEvents& added,
                                                          SettleTiming timing) {
  init_log()->info("Fresh install: waiting for devices to stabilize (max {})...", seconds_text(timing.max_wait));
  const auto started = Clock::now();
  SettleWait wait(timing, started);
  bool added_open = true;
  while (const auto nap = wait.next_wait(Clock::now())) {
    // With the source closed no event can cut a nap short, so the loop sleeps until next_wait ends
    // it.
    if (!added_open) {
      co_await kestrella_async::sleep(*nap);
      continue;
    }
    // Two layers again: an empty outer value means that the nap ran out, an empty inner one that
    // the source closed.
    auto next = co_await kestrella_async::timeout(*nap, added.recv());
    if (next && *next) {
      wait.added(Clock::now());
      init_log()->debug("Fresh install: device {} added (total: {})", **next, wait.seen());
    } else if (next) {
      // The source closed: only the sleep is left, for the rest of this nap.
      added_open = false;
    }
  }
  const auto now = Clock::now();
  if (wait.at_limit(now)) init_log()->info("Fresh install: reached maximum wait time");
  init_log()->info("Fresh install: devices stabilized after {} ({} devices seen)", seconds_text(now - started),
                   wait.seen());
  co_return wait.seen();
}

// Runs once at launch. A fresh install waits for devices and then selects one; a later launch
// syncs with the system default instead.
asio::awaitable<LaunchOutcome> initialize(const state::shared::SharedState& state,
                                          const network::NotificationContext& notify,
                                          monitor_traits::EventSources& sources, bool fresh_install,
                                          ShutdownReceiver& shutdown, SettleTiming timing) {
  init_log()->info("Device manager started");
  LaunchOutcome outcome;
  if (fresh_install) {
    // Taken before the wait starts, so that any pick made during it changes the count.
    const std::uint64_t user_choices_before = state.user_output_choices->load();
    // The closure has a name because its coroutine uses the captures through it after suspending.
    // It lives in this frame until the select below has finished.
    auto settle = [&]() -> asio::awaitable<void> {
      if (sources.device_added) {
        (void)co_await wait_for_devices_to_settle(*sources.device_added, timing);
      } else {
        // Without a source of additions there is no way to tell when the devices settle, so the
        // full limit is waited.
        co_await kestrella_async::sleep(timing.max_wait);
      }
    };
    auto waited = co_await kestrella_async::select(settle(), shutdown.recv());
    // A shutdown during the wait leaves before anything is selected, saved or monitored, and
    // stopped tells the caller so.
    if (waited.second) {
      outcome.stopped = true;
      co_return outcome;
    }
    co_await fresh_install_selection(state, notify, user_choices_before);
    // Read from the configuration and not from the selection, so that it names the user's pick if
    // there was one.
    outcome.launch_device_uid = co_await configured_output(state);
  } else {
    outcome.launch_device_uid = co_await initial_sync(state, notify);
  }
  // Comes after the selection or sync, because the monitors attach to whatever output is
  // configured by then.
  co_await initialize_monitors(state, sources);
  co_return outcome;
}

}  // namespace kestrella_daemon::device_manager::init

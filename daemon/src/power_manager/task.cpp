/*
 * Takes the audio path down before the machine sleeps and rebuilds it after waking. The sleep
 * sequence raises system_sleeping, tells the driver and drops the output. The wake sequence resets
 * the ring, asks the driver to reattach, settles the default and output devices, lowers the flag,
 * and only then creates an output and checks that data flows. The steps share the daemon's state
 * and read the device configuration under short locks, released before the slow device queries. A
 * step that fails does not stop the ones after it.
 */
#include "kestrella_daemon/power_manager/task.hpp"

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
#include "kestrella_daemon/state/shared/audio_output.hpp"
#include "kestrella_daemon/state/shared/ring_buffer.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::power_manager::task {

namespace {

auto task_log() { return kestrella_logging::logger("kestrella_daemon::power_manager::task"); }

using kestrella_core::VIRTUAL_DEVICE_UID;

using kestrella_driver_protocol::DriverNotification;
using network::notifications::notify_driver;

// The result is dropped on purpose: both sequences go on whether or not the notice could be handed
// over.
void tell_driver(const network::NotificationContext& context, DriverNotification notification) {
  (void)notify_driver(context.driver_tx, std::move(notification));
}

// Empty when no ring is attached, which the caller must keep apart from a ring with a count of
// zero.
std::optional<std::uint64_t> ring_total_written(const task::SharedState& state) {
  auto slot = state.ring_slot();
  if (!slot || !slot->ring) return std::nullopt;
  return slot->ring->stats().total_written;
}

void reset_ring(const task::SharedState& state) {
  auto slot = state.ring_slot();
  if (slot && slot->ring) slot->ring->reset();
}

// The processes with audio at the plug-in: open streams (heard starts, late
// discovery, the plug-in's client list) and those its activity reports show
// as playing. A process known only by its reports still needs an output.
asio::awaitable<std::size_t> playing_count(const task::SharedState& state) {
  // Both collections are read under one lock, and a process found in both counts once: with open
  // streams for 10 and 11 and reports showing 11 and 12 as playing, the result is 3.
  auto apps = co_await state.apps->lock();
  std::size_t count = apps->currently_playing.size();
  for (const auto& [pid, tracker] : apps->activity) {
    if (tracker.shown_as_playing && !apps->currently_playing.contains(pid)) ++count;
  }
  co_return count;
}

}  // namespace

// The flag goes up first, so it is already set when the driver gets the notice and while the
// output is taken down. It stays up until handle_wake lowers it.
asio::awaitable<void> handle_sleep(const SharedState& state, const network::NotificationContext& context,
                                   const PowerTiming& timing) {
  task_log()->info("System going to sleep - stopping audio output");
  state.system_sleeping->store(true);
  tell_driver(context, DriverNotification{DriverNotification::SystemWillSleep{}});
  // Leaves time between the notice to the driver and the stop of the output; no lock is held
  // during the wait.
  co_await kestrella_async::sleep(timing.sleep_settle);
  // The ring stops being marked as having a ready consumer before that consumer is destroyed, so
  // the mark does not outlive the output.
  state::shared::ring_buffer::set_consumer_ready(state.ring_slot(), false);
  std::unique_ptr<state::shared::AudioOutput> stopped;
  {
    auto output = co_await state.audio_output->lock();
    stopped = std::move(output->output);
    // Released under the lock, so that no creation can slip in between.
    stopped.reset();
  }
  task_log()->info("Audio output stopped for sleep");
}

// Puts the virtual device back as the system default if another device took its place. Does
// nothing when the device is disabled, when outputs are not managed automatically, or when the
// virtual device is still the default.
asio::awaitable<void> reassert_virtual_device_after_wake(const SharedState& state,
                                                         const network::NotificationContext& context) {
  {
    auto config = co_await state.device_config->lock();
    if (!config->enabled) co_return;
  }
  {
    auto config = co_await state.device_config->lock();
    if (!config->auto_manage_output_device) co_return;
  }
  auto read_default = [] { return coreaudio_utils::devices::control::get_default_output_device_uid(); };
  auto current = co_await kestrella_async::spawn_blocking(read_default);
  // Without a known default there is nothing to compare, so the system's setting is left
  // untouched.
  if (!current || !*current) co_return;
  const std::string system_default = **current;
  if (system_default == VIRTUAL_DEVICE_UID) co_return;
  task_log()->info("System default changed to {} during sleep, re-asserting Kestrella", system_default);

  state::shared::DeviceSwitchingStrategy strategy{};
  {
    auto config = co_await state.device_config->lock();
    strategy = config->device_switching_strategy;
  }
  // The order matters: the real output first moves to the device picked in the system, then the
  // default returns to the virtual device. Under other strategies the output device stays as
  // configured. The result of the switch is ignored, so the default is re-asserted either way.
  if (strategy == state::shared::DeviceSwitchingStrategy::FollowSystem) {
    // The user picked another device while the machine slept: play there.
    auto deps = network::driver_handler::switch_deps(context);
    (void)co_await device_switch::switch_output_device(state, system_default, device_switch::SwitchContext::SystemWake,
                                                       std::move(deps));
  }
  auto set_default = [own_changes = state.own_default_changes] {
    return state::shared::set_own_default_with_retry(*own_changes, VIRTUAL_DEVICE_UID, 3, 100);
  };
  auto set = co_await kestrella_async::spawn_blocking(set_default);
  if (set && !*set)
    task_log()->error("Failed to re-assert Kestrella as default after wake: {}", set->error().message());
}

// Keeps the configured output device if it is still alive, else switches to the first usable
// physical one. With no device configured there is nothing to check.
asio::awaitable<void> check_output_device_after_wake(const SharedState& state,
                                                     const network::NotificationContext& context) {
  std::optional<std::string> output_device;
  {
    auto config = co_await state.device_config->lock();
    output_device = config->output_device;
  }
  if (!output_device) co_return;
  const std::string uid = *output_device;
  auto alive = [uid] { return coreaudio_utils::devices::status::is_device_alive(uid); };
  // Only a clear yes ends the check. A query job that failed to run is treated like a device that
  // is gone and leads to the fallback search.
  if (auto is_alive = co_await kestrella_async::spawn_blocking(alive); is_alive && *is_alive) co_return;
  task_log()->info("Output device {} no longer available after wake, finding fallback", uid);

  std::unordered_map<std::string, state::shared::KnownDevice> known;
  {
    auto config = co_await state.device_config->lock();
    // Copied so that the search, which runs as a blocking job, needs neither the lock nor the live
    // configuration.
    known = config->known_devices;
  }
  auto find_fallback = [known]() -> std::optional<coreaudio_utils::devices::AudioDevice> {
    // The virtual device must not be picked as its own output, or the sound would be sent back to
    // where it came from.
    const std::array<std::string, 1> exclude{std::string(VIRTUAL_DEVICE_UID)};
    auto devices = coreaudio_utils::devices::enumeration::get_physical_output_devices(exclude);
    if (!devices) return std::nullopt;
    for (auto& device : *devices) {
      // A device missing from the known list is still a candidate; only one marked as excluded is
      // passed over. If the list holds an excluded device, a dead one and a live one, the third is
      // chosen.
      if (auto it = known.find(device.uid); it != known.end() && it->second.excluded) continue;
      if (coreaudio_utils::devices::status::is_device_alive(device.uid)) return device;
    }
    return std::nullopt;
  };
  auto chosen = co_await kestrella_async::spawn_blocking(find_fallback);
  if (!chosen || !*chosen) {
    task_log()->warn("No fallback device available after wake");
    co_return;
  }
  const auto device = **chosen;
  task_log()->info("Switching to {} ({}) after wake", device.name, device.uid);
  auto deps = network::driver_handler::switch_deps(context);
  (void)co_await device_switch::switch_output_device(state, device.uid, device_switch::SwitchContext::Fallback,
                                                     std::move(deps));
}

// Creates an output only if some process has audio at the plug-in. If that fails, clients are told
// that the configured device is unavailable.
asio::awaitable<void> resume_audio_output_after_wake(const SharedState& state,
                                                     const network::NotificationContext& context) {
  const std::size_t playing = co_await playing_count(state);
  if (playing == 0) {
    task_log()->info("No active audio streams - AudioOutput will be created on demand");
    co_return;
  }
  task_log()->info("Audio was active before sleep ({} PIDs), creating AudioOutput", playing);
  auto created = co_await state::shared::create_audio_output(state, "system wake", context.driver_tx, false, false);
  if (created) co_return;
  task_log()->error("Failed to create AudioOutput after wake");

  std::string device_uid;
  network::notifications::client_notification::DeviceUnavailable unavailable;
  {
    auto config = co_await state.device_config->lock();
    device_uid = config->output_device.value_or("");
    unavailable.device_uid = device_uid;
    unavailable.device_name = device_uid;
    // The name starts out as the uid and is replaced only if the device is known, so clients get
    // some label even for a device without a record.
    if (auto it = config->known_devices.find(device_uid); it != config->known_devices.end()) {
      unavailable.device_name = it->second.device_name;
      unavailable.is_bluetooth = it->second.is_bluetooth;
    }
  }
  unavailable.awaiting_reconnect = false;
  network::notifications::notify_clients(context.client_tx, std::move(unavailable));
}

// Watches the ring's write counter for up to data_flow_window and rebuilds the output once if it
// never rises. Skipped when nothing plays or no output exists, since no progress could then be
// expected.
asio::awaitable<void> verify_data_flow_after_wake(const SharedState& state, const network::NotificationContext& context,
                                                  const PowerTiming& timing) {
  const std::size_t playing = co_await playing_count(state);
  if (playing == 0) co_return;
  {
    auto output = co_await state.audio_output->lock();
    if (!output->output) co_return;
  }
  task_log()->info("Verifying data flow after wake ({} apps were playing)", playing);
  const auto start = kestrella_async::Clock::now();
  auto baseline = ring_total_written(state);
  while (kestrella_async::Clock::now() - start < timing.data_flow_window) {
    co_await kestrella_async::sleep(timing.data_flow_poll);
    const auto current = ring_total_written(state);
    // Needs two readings in a row from an attached ring: 4800 followed by 4800 keeps waiting, and
    // 9600 after that ends the check.
    if (baseline && current && *current > *baseline) {
      task_log()->info("Data flow verified after wake (total_written increased from {} to {})", *baseline, *current);
      co_return;
    }
    // The baseline follows each poll instead of keeping the first value. If the counter falls from
    // 5000 to 0 and then reaches 480, the rise from 0 counts as flow although 480 is below 5000. A
    // ring attached only after the start gets its first baseline here too.
    baseline = current;
  }
  // The cast drops fractions, so a window of 2500 ms is logged as 2s.
  task_log()->warn("Data flow not detected after {}s post-wake, triggering recovery",
                   std::chrono::duration_cast<std::chrono::seconds>(timing.data_flow_window).count());
  // Emptied before the new output is created, so that it does not begin with data left from the
  // stalled attempt.
  reset_ring(state);
  auto created = co_await state::shared::create_audio_output(state, "system wake", context.driver_tx, false, false);
  if (created) {
    task_log()->info("AudioOutput recreated for wake data flow recovery");
    // handle_wake has already sent this request once; it is repeated because the output it was
    // meant for has been replaced.
    tell_driver(context, DriverNotification{DriverNotification::RequestWakeApps{}});
  } else {
    task_log()->error("Failed to recreate AudioOutput for wake data flow recovery: {}", created.error().message());
  }
}

// State and context are taken by value because the coroutine is spawned and may outlive the
// caller's references.
asio::awaitable<void> refresh_incomplete_metadata(SharedState state, network::NotificationContext context,
                                                  std::string_view pass,
                                                  std::optional<std::chrono::milliseconds> delay) {
  // Copied before the sleep, as the view does not own its text and the name is needed for the log
  // afterwards.
  const std::string pass_name(pass);
  if (delay) co_await kestrella_async::sleep(*delay);
  std::vector<std::uint32_t> pids;
  {
    auto apps = co_await state.apps->lock();
    // The pids come from settings, so a process with metadata but no settings is not refreshed.
    // They are gathered under the lock, and the refreshes start after its release.
    for (const auto& [pid, settings] : apps->settings) {
      (void)settings;
      auto it = apps->metadata.find(pid);
      // Incomplete means either no metadata entry at all or an entry without an app_name.
      if (it == apps->metadata.end() || !it->second.app_name) pids.push_back(pid);
    }
  }
  if (pids.empty()) co_return;
  task_log()->info("{} pass: refreshing metadata for {} PIDs with incomplete app_name after wake", pass_name,
                   pids.size());
  const auto executor = co_await asio::this_coro::executor;
  const network::ServerContext server{state, context};
  for (const auto pid : pids) (void)network::metadata::spawn_metadata_refresh(executor, server, pid, false);
}

// Starts the pass without waiting for it, so a delayed pass does not hold up the wake sequence.
void spawn_metadata_refresh_pass(const asio::any_io_executor& executor, const SharedState& state,
                                 const network::NotificationContext& context, std::string_view pass,
                                 std::optional<std::chrono::milliseconds> delay) {
  (void)kestrella_async::spawn(executor, refresh_incomplete_metadata(state, context, pass, delay),
                               "metadata_refresh_pass");
}

// The order of the steps is the contract here: the ring is prepared before the reattach request,
// the devices are settled before system_sleeping is lowered, and the output is created after that.
// The pauses and limits in timing add up, so the call can take a while.
asio::awaitable<void> handle_wake(const SharedState& state, const network::NotificationContext& context,
                                  const PowerTiming& timing) {
  task_log()->info("System woke from sleep - preparing to resume audio");
  // Audio left from before the sleep is dropped before the driver is asked to attach again, so it
  // is not played after waking.
  reset_ring(state);
  co_await kestrella_async::sleep(timing.wake_settle);

  // Stored before the request goes out, so the time is already in place when the driver reacts.
  state.last_reattach_request_ms->store(state::shared::ring_buffer::unix_time_ms());
  tell_driver(context, DriverNotification{
                           DriverNotification::RequestReattachRingBuffer{static_cast<std::uint32_t>(::getpid())}});
  task_log()->info("Requested ring buffer reattach after wake");

  bool acknowledged = false;
  // Without a notifier there is no answer to wait for, so the whole limit is waited out and the
  // reattach counts as unacknowledged. A missing answer leads only to a warning.
  if (context.reattach_ack) {
    auto ack = co_await kestrella_async::timeout(timing.reattach_ack_limit, context.reattach_ack->notified());
    acknowledged = ack.has_value();
  } else {
    co_await kestrella_async::sleep(timing.reattach_ack_limit);
  }
  if (acknowledged) {
    task_log()->info("Ring buffer reattach acknowledged by driver");
  } else {
    task_log()->warn("Ring buffer reattach ack timeout after {} - continuing anyway",
                     network::metadata::debug_duration(timing.reattach_ack_limit));
  }

  // This step may move the output to another device, so the check for a live output device has to
  // come second and look at the resulting choice.
  co_await reassert_virtual_device_after_wake(state, context);
  co_await check_output_device_after_wake(state, context);

  state.system_sleeping->store(false);
  tell_driver(context, DriverNotification{DriverNotification::SystemDidWake{}});

  co_await resume_audio_output_after_wake(state, context);

  // Sent even if no output was created above, so that apps which stopped during sleep can start
  // again and bring one into being on demand.
  tell_driver(context, DriverNotification{DriverNotification::RequestWakeApps{}});
  task_log()->info("Sent RequestWakeApps to wake up apps after sleep");

  co_await verify_data_flow_after_wake(state, context, timing);

  const auto executor = co_await asio::this_coro::executor;
  // Both passes run on their own after this function returns. The second looks again later and
  // picks up only the processes that still have no name by then.
  spawn_metadata_refresh_pass(executor, state, context, "First", std::nullopt);
  spawn_metadata_refresh_pass(executor, state, context, "Second", timing.second_metadata_pass_delay);

  task_log()->info("Audio system ready after wake");
}

}  // namespace kestrella_daemon::power_manager::task

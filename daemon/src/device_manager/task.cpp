// The device manager's loop: one event at a time from the shutdown signal,
// the five device monitors and four timers.

#include "kestrella_daemon/device_manager/task.hpp"

#include <algorithm>
#include <bit>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "kestrella_async/select.hpp"
#include "kestrella_async/time.hpp"
#include "kestrella_daemon/app_state.hpp"
#include "kestrella_daemon/device_manager/format_sync.hpp"
#include "kestrella_daemon/device_manager/grace_period.hpp"
#include "kestrella_daemon/device_manager/handlers.hpp"
#include "kestrella_daemon/device_manager/init.hpp"
#include "kestrella_daemon/device_manager/removal.hpp"
#include "kestrella_daemon/device_manager/volume_sync.hpp"
#include "kestrella_daemon/network/metadata.hpp"
#include "kestrella_daemon/state/shared/registry_ops.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::device_manager::task {

namespace {

auto task_log() { return kestrella_logging::logger("kestrella_daemon::device_manager::task"); }

using network::notifications::ClientNotification;
using Clock = std::chrono::steady_clock;

// --- The ten alternatives of one turn ---

struct Shutdown {};
// An empty optional means that the channel has closed. The same holds for the other device events,
// and the loop answers it by not asking that source again.
struct DeviceAdded {
  std::optional<std::uint32_t> device;
};
struct DeviceRemoved {
  std::optional<std::uint32_t> device;
};
struct GraceTick {};
struct PeriodicTick {};
struct HeartbeatTick {};
struct FullSnapshotTick {};
struct DefaultChanged {
  std::optional<std::uint32_t> device;
};
struct VolumeChanged {
  std::optional<monitor_traits::VolumeEvent> event;
};
struct FormatChanged {
  std::optional<monitor_traits::FormatEvent> event;
};

using Event = std::variant<Shutdown, DeviceAdded, DeviceRemoved, GraceTick, PeriodicTick, HeartbeatTick,
                           FullSnapshotTick, DefaultChanged, VolumeChanged, FormatChanged>;

// The loop races up to ten sources and cancels all but the first to
// deliver; the timers, the shutdown and the nested waits end quietly when
// cancelled rather than by a thrown exception each.
using MaybeEvent = kestrella_async::OrCancelled<Event>;

// The device sources (interfaces that tests fake) end by exception when
// cancelled, which the select around them takes for a branch that did not
// finish.
template <class Wrap, class T>
asio::awaitable<MaybeEvent> as_event(asio::awaitable<T> op) {
  // co_await as a statement of its own: GCC 12 may destroy the temporaries
  // of a co_await inside a braced initialiser twice.
  auto value = co_await std::move(op);
  // A closed channel is passed on as an ordinary event with an empty payload. Only the loop can
  // clear the flag that keeps the source in use.
  co_return MaybeEvent{Event{Wrap{std::move(value)}}};
}

// `Tag` is the empty struct that tells the loop which timer fired. A cancelled wait yields an
// empty result, so losing the race never looks like a tick.
template <class Tag>
asio::awaitable<MaybeEvent> on_tick(kestrella_async::Interval& interval) {
  auto ticked = co_await interval.tick_or_cancelled();
  if (!ticked.value) co_return MaybeEvent{};
  co_return MaybeEvent{Event{Tag{}}};
}

// Completes with an event only for a received signal; being cancelled because another source won
// must not stop the manager.
asio::awaitable<MaybeEvent> on_shutdown(ShutdownReceiver& shutdown) {
  auto received = co_await shutdown.recv_or_cancelled();
  if (!received.value) co_return MaybeEvent{};
  co_return MaybeEvent{Event{Shutdown{}}};
}

// Waits until one of ops[lo, hi) finishes. Each split of the range races
// its halves in a random order, so no alternative is always tried first.
// Every value that was produced before the others were cancelled is kept;
// none when this wait itself was cancelled.
asio::awaitable<kestrella_async::OrCancelled<std::vector<Event>>> wait_any(
    std::vector<asio::awaitable<MaybeEvent>>& ops, std::size_t lo, std::size_t hi) {
  using Ready = kestrella_async::OrCancelled<std::vector<Event>>;
  std::vector<Event> ready;
  // A range of one awaits the operation itself, which is moved from and so can be awaited only
  // once. The range must never be empty: with `lo == hi` the split below would recurse on the same
  // range for ever. The loop meets this, as shutdown and three timers are in every wait.
  if (hi - lo == 1) {
    auto one = co_await std::move(ops[lo]);
    if (!one.value) co_return Ready{};
    ready.push_back(std::move(*one.value));
    co_return Ready{std::move(ready)};
  }
  // Ten operations split into [0, 5) and [5, 10), and the first half then into [0, 2) and [2, 5),
  // until single operations remain.
  const std::size_t mid = lo + (hi - lo) / 2;
  auto selected = co_await kestrella_async::select_or_cancelled(wait_any(ops, lo, mid), wait_any(ops, mid, hi));
  if (!selected.value) co_return Ready{};
  // Both halves can hold results when two sources finish close together. Taking only one would
  // lose an event already received from its channel.
  if (selected.value->first) std::ranges::move(*selected.value->first, std::back_inserter(ready));
  if (selected.value->second) std::ranges::move(*selected.value->second, std::back_inserter(ready));
  co_return Ready{std::move(ready)};
}

// Application ids still without a name and how often the 30 s scan has
// asked for them.
struct RetryCounts {
  // An ordinary blocking mutex, so it must not be held across a `co_await`; the scan keeps its
  // locked block free of them.
  std::mutex mutex;
  std::unordered_map<std::uint32_t, std::uint32_t> counts;
};

// Function-local static: created on first use and kept for the life of the process, so the counts
// outlast a single scan and are shared by all callers.
RetryCounts& periodic_retry_counts() {
  static RetryCounts counts;
  return counts;
}

// Collects the process ids without a name under the apps lock, then starts refreshes after
// releasing it. The retry limit keeps a process that never yields a name from being asked about in
// every scan.
asio::awaitable<void> periodic_metadata_scan(DeviceManagerContext& context) {
  std::vector<std::uint32_t> missing;
  {
    auto apps = co_await context.state.apps->lock();
    for (const auto& [pid, settings] : apps->settings) {
      const auto metadata = apps->metadata.find(pid);
      if (metadata == apps->metadata.end() || !metadata->second.app_name) missing.push_back(pid);
    }
  }
  const auto executor = co_await asio::this_coro::executor;
  const network::ServerContext server{context.state, context.notify};
  std::size_t triggered = 0;
  {
    auto& retries = periodic_retry_counts();
    std::lock_guard lock(retries.mutex);
    const std::unordered_set<std::uint32_t> wanted(missing.begin(), missing.end());
    // Drops the counts of applications that now have a name or are gone. If such an id turns up
    // nameless again later, it starts with a full set of attempts.
    std::erase_if(retries.counts, [&](const auto& entry) { return !wanted.contains(entry.first); });
    for (const auto pid : missing) {
      // A new id gets a count of zero here. One that has reached the limit is skipped but keeps
      // its entry while still nameless, which is what stops further attempts.
      auto& count = retries.counts[pid];
      if (count >= MAX_PERIODIC_METADATA_RETRIES) continue;
      // The attempt is counted before the refresh is requested, so it is used up even if
      // `spawn_metadata_refresh` returns false and starts nothing.
      ++count;
      task_log()->debug("Periodic metadata scan: retrying PID {} (attempt {}/{})", pid, count,
                        MAX_PERIODIC_METADATA_RETRIES);
      if (network::metadata::spawn_metadata_refresh(executor, server, pid, true)) ++triggered;
    }
  }
  if (triggered > 0) task_log()->debug("Periodic metadata scan: triggered {} refreshes", triggered);
}

}  // namespace

// Publishes the device state, then the application list, and only afterwards cleans up trackers
// and looks for missing names. Names found by the refreshes started here can therefore appear in a
// later list at the earliest.
asio::awaitable<void> run_periodic_snapshot(DeviceManagerContext& context) {
  co_await device_state::publish_device_state(context.state, context.device_state, context.notify.client_tx,
                                              "periodic");
  // Incremented before use, so a counter at 0 gives the first list number 1. Clients can use the
  // number to order the lists.
  const auto sequence = ++context.app_list_sequence;
  auto apps = co_await state::shared::all_settings(context.state);
  task_log()->debug("App state snapshot {}: reason={}, apps={}", sequence, "periodic", apps.size());
  // The push and the sending are named before the co_await: g++ 12
  // destroys a temporary argument there twice.
  ClientNotification push = ClientNotification::AppListSnapshot{
      network::notifications::AppListSnapshot{std::move(apps), sequence, "periodic"}};
  auto sending = network::notifications::notify_clients_large(context.notify.client_tx, std::move(push));
  co_await std::move(sending);
  if (const auto removed = co_await state::shared::remove_dead_trackers(context.state); removed > 0) {
    task_log()->debug("Cleaned up {} dead activity trackers", removed);
  }
  co_await periodic_metadata_scan(context);
}

// Sends a compact entry per application together with the uptime and a sequence number of its own,
// separate from those of the two snapshots.
asio::awaitable<void> send_heartbeat(DeviceManagerContext& context) {
  const auto sequence = ++context.heartbeat_sequence;
  std::vector<std::pair<std::uint32_t, kestrella_core::AppSettings>> settings;
  {
    auto apps = co_await context.state.apps->lock();
    // Copied so that the apps lock is not held during the awaits per application below. An
    // application that changes in between is sent with its copied gain and mute but its newer
    // audio state.
    settings.assign(apps->settings.begin(), apps->settings.end());
  }
  std::vector<network::notifications::HeartbeatAppEntry> entries;
  entries.reserve(settings.size());
  for (const auto& [pid, app] : settings) {
    const auto audio = co_await state::shared::audio_state(context.state, pid);
    // Sends the bit pattern of the gain, not a rounded number: a float gain of 1.0 goes out as
    // 0x3F800000. The receiver has to reverse the cast to get the exact value.
    entries.push_back({pid, std::bit_cast<std::uint32_t>(app.gain), app.mute, audio});
  }
  // Gives the entries a fixed order by process id that does not depend on how the settings map
  // iterates.
  std::ranges::sort(entries, {}, &network::notifications::HeartbeatAppEntry::pid);
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - context.loop_started_at);
  // Read before `entries` is moved into the notification; afterwards its size would no longer be
  // reliable for the log.
  const auto count = entries.size();
  // The uptime is in whole seconds, so 59.9 s is sent as 59. The lower bound of 0 keeps a negative
  // count from turning into a huge unsigned number.
  ClientNotification push = ClientNotification::Heartbeat{network::notifications::Heartbeat{
      std::move(entries), static_cast<std::uint64_t>(std::max<std::int64_t>(uptime.count(), 0)), sequence}};
  auto sending = network::notifications::notify_clients_large(context.notify.client_tx, std::move(push));
  co_await std::move(sending);
  task_log()->debug("Sent heartbeat: seq={}, apps={}", sequence, count);
}

// Builds the device part first and hands it to the builder of the full state, so both travel in
// one notification under one sequence number.
asio::awaitable<void> send_periodic_full_snapshot(DeviceManagerContext& context) {
  const auto sequence = ++context.full_snapshot_sequence;
  auto device = co_await device_state::build_device_state_snapshot(context.device_state, "periodic");
  auto snapshot = co_await app_state::build_full_state_snapshot(context.state, std::move(device), sequence);
  ClientNotification push = ClientNotification::FullStateSnapshot{std::move(snapshot)};
  auto sending = network::notifications::notify_clients_large(context.notify.client_tx, std::move(push));
  co_await std::move(sending);
  task_log()->debug("Sent periodic FullStateSnapshot: seq={}", sequence);
}

// Initialises, then handles one event after another until shutdown. Because each handler is
// awaited to its end, the tables below are used by one handler at a time and have no lock of their
// own.
asio::awaitable<void> run_device_manager(state::shared::SharedState state, network::NotificationContext context,
                                         monitor_traits::EventSources sources, bool fresh_install,
                                         ShutdownReceiver shutdown,
                                         std::shared_ptr<kestrella_async::Notify> initialized) {
  const auto launch = co_await init::initialize(state, context, sources, fresh_install, shutdown);
  // Signalled before the check for an early stop, so whoever waits for initialisation is released
  // even when shutdown came during it.
  if (initialized) initialized->notify_one();
  if (launch.stopped) {
    task_log()->info("Device manager received shutdown signal");
    task_log()->info("Device manager stopped");
    co_return;
  }
  const auto started_at = Clock::now();
  // These tables live in this coroutine's frame and `manager` holds plain pointers to them.
  // Handlers must not keep those pointers beyond the run of this function.
  std::unordered_map<std::uint32_t, Clock::time_point> recently_added;
  std::map<std::string, GracePeriodEntry> grace_periods;
  auto device_state = std::make_shared<device_state::DeviceState>();

  const auto executor = co_await asio::this_coro::executor;
  // The timers are created once, outside the loop. Creating them anew each turn would restart
  // their periods with every event, and on a busy system the longer ones might never fire.
  kestrella_async::Interval grace_poll(executor, GRACE_POLL_PERIOD);
  kestrella_async::Interval periodic(executor, PERIODIC_SNAPSHOT_PERIOD);
  kestrella_async::Interval heartbeat(executor, HEARTBEAT_PERIOD);
  kestrella_async::Interval full_snapshot(executor, FULL_SNAPSHOT_PERIOD);

  bool allow_virtual = false;
  {
    auto config = co_await state.device_config->lock();
    allow_virtual = config->allow_virtual_devices;
  }
  {
    // The setting was copied out first, so the config lock and the write lock are not held
    // together. Snapshots carry the right value from the first one on.
    auto fields = co_await device_state->fields.write();
    fields->allow_virtual_devices = allow_virtual;
  }

  // Initialised by position, so the order here has to follow the order of the members in
  // `DeviceManagerContext`.
  DeviceManagerContext manager{state,
                               context,
                               device_state,
                               &recently_added,
                               &grace_periods,
                               launch.launch_device_uid,
                               started_at,
                               Clock::now(),
                               0,
                               0,
                               0};

  // Sources whose channel has closed can produce nothing more; they are not
  // asked again.
  bool added_open = sources.device_added != nullptr;
  // A null source starts out closed, which also keeps its pointer from being used further down.
  bool removed_open = sources.device_removed != nullptr;
  bool default_open = sources.default_device != nullptr;
  bool volume_open = sources.volume != nullptr;
  bool format_open = sources.format != nullptr;

  // One wait can deliver several events. They queue up here and are all handled in turn before the
  // sources are asked again, unless a shutdown ends the loop.
  std::deque<Event> pending;
  bool grace_polling = false;
  for (;;) {
    if (pending.empty()) {
      // Built afresh each time because `wait_any` consumes the operations; those that lost the
      // previous race were cancelled and cannot be awaited again.
      std::vector<asio::awaitable<MaybeEvent>> ops;
      ops.reserve(10);
      ops.push_back(on_shutdown(shutdown));
      if (added_open) ops.push_back(as_event<DeviceAdded>(sources.device_added->recv()));
      if (removed_open) ops.push_back(as_event<DeviceRemoved>(sources.device_removed->recv()));
      // The grace-period poll has work only while a device is waited for
      // (a poll of an empty table does nothing): its timer is waited on only
      // then, and a first wait polls one period after the device went.
      if (!grace_periods.empty()) {
        // Reset only when polling begins, not on every turn. Otherwise a steady flow of other
        // events would keep pushing the poll back and an expired period could go unnoticed.
        if (!grace_polling) grace_poll.reset();
        ops.push_back(on_tick<GraceTick>(grace_poll));
      }
      // Remembers whether this wait includes the poll. Once the table has been seen empty, the
      // next entry counts as a new start and resets the timer.
      grace_polling = !grace_periods.empty();
      ops.push_back(on_tick<PeriodicTick>(periodic));
      ops.push_back(on_tick<HeartbeatTick>(heartbeat));
      ops.push_back(on_tick<FullSnapshotTick>(full_snapshot));
      if (default_open) ops.push_back(as_event<DefaultChanged>(sources.default_device->recv()));
      if (volume_open) ops.push_back(as_event<VolumeChanged>(sources.volume->recv()));
      if (format_open) ops.push_back(as_event<FormatChanged>(sources.format->recv()));
      auto ready = co_await wait_any(ops, 0, ops.size());
      // Nothing was cancelled but this task's own wait: nothing came.
      if (ready.value) std::ranges::move(*ready.value, std::back_inserter(pending));
      // Goes back to look at the queue: with events it is drained, and without any the loop simply
      // waits again.
      continue;
    }
    // Moved out before the pop, which destroys the element; the event must stay alive while its
    // handler is awaited.
    Event event = std::move(pending.front());
    pending.pop_front();

    if (std::holds_alternative<Shutdown>(event)) {
      task_log()->info("Device manager received shutdown signal");
      // Events still queued behind the shutdown are dropped without being handled.
      break;
    }
    if (auto* added = std::get_if<DeviceAdded>(&event)) {
      if (!added->device) {
        // Without this the closed channel could finish at once in every wait, and the loop would
        // spin on empty events.
        added_open = false;
        continue;
      }
      co_await handlers::handle_device_added(manager, *added->device);
    } else if (auto* removed = std::get_if<DeviceRemoved>(&event)) {
      if (!removed->device) {
        removed_open = false;
        continue;
      }
      co_await removal::handle_device_removed(manager, *removed->device);
    } else if (std::holds_alternative<GraceTick>(event)) {
      co_await grace_period::poll_grace_periods(manager);
    } else if (std::holds_alternative<PeriodicTick>(event)) {
      co_await run_periodic_snapshot(manager);
    } else if (std::holds_alternative<HeartbeatTick>(event)) {
      co_await send_heartbeat(manager);
    } else if (std::holds_alternative<FullSnapshotTick>(event)) {
      co_await send_periodic_full_snapshot(manager);
    } else if (auto* changed = std::get_if<DefaultChanged>(&event)) {
      if (!changed->device) {
        default_open = false;
        continue;
      }
      co_await handlers::handle_default_device_changed(manager, *changed->device);
    } else if (auto* volume = std::get_if<VolumeChanged>(&event)) {
      if (!volume->event) {
        volume_open = false;
        continue;
      }
      // Volume and format events are handled with the shared state and the notification context
      // alone; they are not given `manager` and so cannot reach the grace-period table.
      co_await volume_sync::handle_volume_event(state, context, *volume->event);
    } else if (auto* format = std::get_if<FormatChanged>(&event)) {
      if (!format->event) {
        format_open = false;
        continue;
      }
      co_await format_sync::handle_format_event(state, context, format->event->first, format->event->second);
    }
  }
  task_log()->info("Device manager stopped");
}

}  // namespace kestrella_daemon::device_manager::task

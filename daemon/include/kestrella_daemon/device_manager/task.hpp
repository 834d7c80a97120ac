#pragma once
// The device manager: after the launch-time choice of the output device
// (init.hpp), one loop that handles the device monitors' events and its four
// timers one at a time.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "kestrella_async/notify.hpp"

#include "kestrella_client_protocol/constants.hpp"
#include "kestrella_daemon/device_state.hpp"
#include "kestrella_daemon/monitor_traits.hpp"
#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/state/debounce.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::device_manager::task {

inline constexpr std::chrono::milliseconds GRACE_POLL_PERIOD{500};
inline constexpr std::chrono::seconds PERIODIC_SNAPSHOT_PERIOD{30};
using kestrella_client_protocol::HEARTBEAT_PERIOD;
inline constexpr std::chrono::seconds FULL_SNAPSHOT_PERIOD{300};
inline constexpr std::uint32_t MAX_PERIODIC_METADATA_RETRIES = 10;

// A Bluetooth output device that went away and is waited for.
struct GracePeriodEntry {
  std::string device_uid;
  std::string device_name;
  std::chrono::steady_clock::time_point started_at{};
  std::chrono::seconds duration{0};
};

// What every handler of the loop works with; the tables belong to the loop
// and are touched only by its handlers, one at a time.
struct DeviceManagerContext {
  state::shared::SharedState state;
  network::NotificationContext notify;
  device_state::DeviceStateRef device_state;
  std::unordered_map<std::uint32_t, std::chrono::steady_clock::time_point>* recently_added = nullptr;
  // Keyed by device UID; ordered so that entries are handled in one stable
  // order.
  std::map<std::string, GracePeriodEntry>* grace_periods = nullptr;
  // The device chosen or followed at launch, and when the initialisation
  // ended: together they make the start-up grace of default-device changes.
  std::optional<std::string> launch_device_uid;
  std::chrono::steady_clock::time_point started_at{};
  std::chrono::steady_clock::time_point loop_started_at{};
  std::uint64_t app_list_sequence = 0;
  std::uint64_t heartbeat_sequence = 0;
  std::uint64_t full_snapshot_sequence = 0;
};

// The 30 s job: device-state and app-list snapshots ("periodic"), clean-up
// of dead trackers, and a metadata refresh for applications still without
// a name (at most ten tries each).
asio::awaitable<void> run_periodic_snapshot(DeviceManagerContext& context);
// The 10 s job.
asio::awaitable<void> send_heartbeat(DeviceManagerContext& context);
// The 300 s job.
asio::awaitable<void> send_periodic_full_snapshot(DeviceManagerContext& context);

asio::awaitable<void> run_device_manager(state::shared::SharedState state, network::NotificationContext context,
                                         monitor_traits::EventSources sources, bool fresh_install,
                                         ShutdownReceiver shutdown,
                                         std::shared_ptr<kestrella_async::Notify> initialized = nullptr);

}  // namespace kestrella_daemon::device_manager::task

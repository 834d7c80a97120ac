#pragma once
// The periodic health tasks of the daemon beside the device manager: the
// socket file check, the playback state monitor and the audio health
// monitor. The task bodies of tasks.hpp use the production periods; the
// pieces below let tests drive single ticks or shorter periods.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/network/notifications.hpp"
#include "kestrella_daemon/state/debounce.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon {

inline constexpr std::chrono::seconds SOCKET_HEALTH_INTERVAL{30};

// The socket health task with a chosen period.
asio::awaitable<void> socket_health_monitor_every(std::filesystem::path socket_path, ShutdownReceiver shutdown,
                                                  std::chrono::steady_clock::duration period);

// One look at the socket path; `socket_missing` is the task's memory of a
// disappearance already reported. Blocking (a stat).
void check_socket_health(const std::filesystem::path& socket_path, bool& socket_missing);

}  // namespace kestrella_daemon

namespace kestrella_daemon::network::monitors {

inline constexpr std::chrono::seconds PLAYBACK_TICK{2};
inline constexpr std::uint32_t HOUSEKEEPING_EVERY_TICKS = 30;
// Trackers without activity for this long are dropped by housekeeping.
inline constexpr std::chrono::hours STALE_TRACKER_AGE{1};

// One tick of the playback state monitor (`tick` is the 1-based count).
asio::awaitable<void> playback_state_tick(const state::shared::SharedState& state,
                                          const notifications::ClientNotificationSender& client_tx,
                                          std::uint32_t tick);

// Settings of dead processes that the user neither added, pinned nor
// ignored, with their metadata; the count removed.
asio::awaitable<std::size_t> cleanup_orphaned_settings(const state::shared::SharedState& state);

// Removes metadata, trackers, pending auto-adds and playing entries whose pid
// has no settings; the total removed.
asio::awaitable<std::size_t> repair_invariants(const state::shared::SharedState& state);

inline constexpr std::uint32_t MAX_RECREATION_ATTEMPTS = 3;

// The audio health monitor's private memory and its tick.
class AudioHealthMonitor {
 public:
  AudioHealthMonitor(state::shared::SharedState state, notifications::DriverNotificationSender driver_tx)
      : state_(std::move(state)), driver_tx_(std::move(driver_tx)) {}

  asio::awaitable<void> tick();

  std::uint32_t ticks() const { return tick_; }
  std::uint32_t recreation_attempts() const { return recreation_attempts_; }
  std::uint32_t stagnant_ticks() const { return stagnant_ticks_; }

 private:
  asio::awaitable<void> check_driver_communication();
  asio::awaitable<void> check_callback_stall();
  asio::awaitable<void> check_ring_session();
  asio::awaitable<void> check_ring_stagnation();
  asio::awaitable<bool> check_stale_device();
  asio::awaitable<void> check_default_device();
  asio::awaitable<void> periodic_format_sync();
  asio::awaitable<void> check_bluetooth_phantom();
  asio::awaitable<void> check_silence();
  asio::awaitable<void> check_consumer_ready();
  asio::awaitable<void> check_io_without_output();
  void request_reattach();

  state::shared::SharedState state_;
  notifications::DriverNotificationSender driver_tx_;
  std::uint32_t tick_ = 0;
  // Rounds in a row that found consumer_ready cleared under a running output.
  int ready_cleared_rounds_ = 0;
  bool driver_silence_warned_ = false;
  bool callback_stall_warned_ = false;
  std::optional<std::uint64_t> last_total_written_;
  std::uint32_t stagnant_ticks_ = 0;
  bool reattach_requested_ = false;
  bool default_mismatch_warned_ = false;
  std::uint32_t recreation_attempts_ = 0;
  bool io_without_output_warned_ = false;
  std::uint32_t io_without_output_attempt_tick_ = 0;
};

}  // namespace kestrella_daemon::network::monitors

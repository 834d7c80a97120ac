#pragma once
// The audio health monitor: the checks of the plug-in link, the ring and the
// output device that run on each tick. AudioHealthMonitor lets tests drive
// single ticks.

#include <cstdint>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/network/notifications.hpp"
#include "kestrella_daemon/shutdown.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::network::monitors {

inline constexpr std::uint32_t MAX_RECREATION_ATTEMPTS = 3;

// The audio health monitor's private memory and its tick.
class AudioHealthMonitor {
 public:
  // With `client_tx`, the system default output is read every second and
  // the clients hear each change of whether it is Kestrella.
  AudioHealthMonitor(state::shared::SharedState state, notifications::DriverNotificationSender driver_tx,
                     std::optional<notifications::ClientNotificationSender> client_tx = std::nullopt)
      : state_(std::move(state)), driver_tx_(std::move(driver_tx)), client_tx_(std::move(client_tx)) {}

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
  asio::awaitable<void> follow_system_default();
  asio::awaitable<void> periodic_format_sync();
  asio::awaitable<void> check_bluetooth_phantom();
  asio::awaitable<void> check_silence();
  asio::awaitable<void> check_consumer_ready();
  asio::awaitable<void> check_io_without_output();
  void request_reattach();

  state::shared::SharedState state_;
  notifications::DriverNotificationSender driver_tx_;
  std::optional<notifications::ClientNotificationSender> client_tx_;
  std::uint32_t tick_ = 0;
  // Rounds in a row that found consumer_ready cleared under a running output.
  int ready_cleared_rounds_ = 0;
  bool driver_silence_warned_ = false;
  bool callback_stall_warned_ = false;
  std::optional<std::uint64_t> last_total_written_;
  std::uint32_t stagnant_ticks_ = 0;
  bool reattach_requested_ = false;
  bool default_mismatch_warned_ = false;
  std::optional<bool> last_default_is_kestrella_;
  std::uint32_t recreation_attempts_ = 0;
  bool io_without_output_warned_ = false;
  std::uint32_t io_without_output_attempt_tick_ = 0;
};

asio::awaitable<void> audio_health_monitor(state::shared::SharedState state,
                                           notifications::DriverNotificationSender driver_tx,
                                           notifications::ClientNotificationSender client_tx,
                                           ShutdownReceiver shutdown);

}  // namespace kestrella_daemon::network::monitors

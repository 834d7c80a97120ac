// The Bluetooth grace periods: the poll that settles them.

#include "kestrella_daemon/device_manager/grace_period.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrella_daemon/device_manager/device_info.hpp"
#include "kestrella_daemon/device_manager/removal.hpp"
#include "kestrella_daemon/device_state.hpp"
#include "kestrella_daemon/network/driver_handler.hpp"
#include "kestrella_daemon/network/notifications.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::device_manager::grace_period {

namespace {

auto grace_log() { return kestrella_logging::logger("kestrella_daemon::device_manager::grace_period"); }

using network::notifications::ClientNotification;
using Clock = std::chrono::steady_clock;

}  // namespace

// Reads the clock once and hands it on, so every entry in the pass is judged against the same
// instant.
asio::awaitable<void> poll_grace_periods(task::DeviceManagerContext& context) {
  co_await poll_grace_periods(context, Clock::now());
}

// Settles the table in two passes: devices that are back are dropped first, then the rest are
// tested for expiry. A device that returned late therefore counts as back: with a 10 s period, a
// return found by a poll at 12 s still brings no fallback.
asio::awaitable<void> poll_grace_periods(task::DeviceManagerContext& context, Clock::time_point now) {
  auto& table = *context.grace_periods;
  if (table.empty()) co_return;

  // The matches are copied out first because erasing an entry inside the range-for would
  // invalidate its iterator.
  std::vector<std::pair<std::string, std::string>> back;
  for (const auto& [uid, entry] : table) {
    if (is_device_back(uid)) back.emplace_back(uid, entry.device_name);
  }
  for (auto& [uid, name] : back) {
    table.erase(uid);
    grace_log()->info("Bluetooth device {} reconnected within grace period (detected via poll)", uid);
    network::notifications::notify_clients(context.notify.client_tx, ClientNotification::DeviceReconnected{uid, name});
    network::notifications::notify_clients(context.notify.client_tx,
                                           ClientNotification::DeviceListChanged{"device_added"});
  }

  std::vector<std::pair<std::string, std::string>> expired;
  for (const auto& [uid, entry] : table) {
    if (now - entry.started_at >= entry.duration) expired.emplace_back(uid, entry.device_name);
  }
  for (auto& [uid, name] : expired) {
    // The entry leaves the table before the first co_await below, so code that runs while the
    // fallback is suspended no longer finds this device waiting.
    table.erase(uid);
    grace_log()->info("Bluetooth grace period expired for {}, triggering fallback", uid);
    // The user may have chosen another device meanwhile: the fallback is for
    // the output device that went away, never over a choice made since.
    std::optional<std::string> output;
    {
      // The inner scope drops the config lock before the removal is awaited.
      auto config = co_await context.state.device_config->lock();
      output = config->output_device;
    }
    // With no output device configured the test fails and the fallback still runs.
    if (output && *output != uid) {
      grace_log()->info("Output device is now {}, no fallback needed for {}", *output, uid);
      continue;
    }
    co_await removal::handle_device_removal(
        context.state, uid, name, network::driver_handler::switch_deps(context.notify), "grace_period_expired");
  }
  // One refresh covers the whole pass, and a pass that settled nothing skips it.
  if (!back.empty() || !expired.empty()) co_await removal::refresh_device_record(context);
}

}  // namespace kestrella_daemon::device_manager::grace_period

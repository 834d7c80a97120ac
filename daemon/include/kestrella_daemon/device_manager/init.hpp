#pragma once
// The device manager's launch-time initialisation: on a fresh install it
// waits for the devices to settle, then chooses or follows the output
// device.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/monitor_traits.hpp"
#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/shutdown.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::device_manager::init {

// How long a fresh install waits for devices to settle: never beyond
// `max_wait`; done once `quiet` passed since the last addition, at least
// `min_wait` passed in all and at least one device was added.
struct SettleTiming {
  std::chrono::steady_clock::duration max_wait = std::chrono::seconds(6);
  std::chrono::steady_clock::duration quiet = std::chrono::milliseconds(500);
  std::chrono::steady_clock::duration min_wait = std::chrono::seconds(2);
};

// The settle rule on its own, apart from the timers: it is told the instants
// of the additions and says how long to wait next, so that it can be followed
// step by step with any clock.
class SettleWait {
 public:
  using Clock = std::chrono::steady_clock;

  SettleWait(SettleTiming timing, Clock::time_point started)
      : timing_(timing), started_(started), last_change_(started) {}

  // A device was added at `at`.
  void added(Clock::time_point at) {
    ++seen_;
    last_change_ = at;
  }

  // At `now`: how long to wait for the next addition, never past the limit;
  // nothing once the wait is over.
  std::optional<Clock::duration> next_wait(Clock::time_point now) const;

  bool at_limit(Clock::time_point now) const { return now - started_ >= timing_.max_wait; }
  std::uint32_t seen() const { return seen_; }

 private:
  SettleTiming timing_;
  Clock::time_point started_;
  Clock::time_point last_change_;
  std::uint32_t seen_ = 0;
};

// Returns the number of devices added meanwhile.
asio::awaitable<std::uint32_t> wait_for_devices_to_settle(monitor_traits::DeviceAddedEvents& added,
                                                          SettleTiming timing = {});

struct LaunchOutcome {
  // The UID of the device chosen or followed.
  std::optional<std::string> launch_device_uid;
  // The daemon began shutting down during the fresh-install wait; nothing
  // was chosen.
  bool stopped = false;
};

// The launch-time initialisation. A stop message that arrives while a fresh
// install waits for devices ends it at once, so that the daemon can shut
// down in time during its first seconds.
asio::awaitable<LaunchOutcome> initialize(const state::shared::SharedState& state,
                                          const network::NotificationContext& notify,
                                          monitor_traits::EventSources& sources, bool fresh_install,
                                          ShutdownReceiver& shutdown, SettleTiming timing = {});

}  // namespace kestrella_daemon::device_manager::init

#pragma once
// The power manager: stops the audio output before the machine sleeps and
// brings the whole audio path back after it wakes (ring, plug-in
// attachment, the virtual device as system default, the real output device,
// the audio output, the applications' streams and their metadata). Real
// power events and the "inject_sleep" / "inject_wake" commands arrive on the
// same channel and run the same sequences.

#include <chrono>
#include <optional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/state/debounce.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::power_manager {

// The pauses and limits of the two sequences.
struct PowerTiming {
  std::chrono::milliseconds sleep_settle{50};
  std::chrono::milliseconds wake_settle{500};
  std::chrono::milliseconds reattach_ack_limit{2000};
  std::chrono::milliseconds data_flow_window{5000};
  std::chrono::milliseconds data_flow_poll{500};
  std::chrono::milliseconds second_metadata_pass_delay{2000};
};

// The power manager's task with chosen timings.
asio::awaitable<void> run_power_manager_with(state::shared::SharedState state, PowerEventReceiver events,
                                             ShutdownReceiver shutdown, network::NotificationContext context,
                                             PowerTiming timing);

// The same with the production timings.
asio::awaitable<void> run_power_manager(state::shared::SharedState state, PowerEventReceiver events,
                                        ShutdownReceiver shutdown, network::NotificationContext context);

}  // namespace kestrella_daemon::power_manager

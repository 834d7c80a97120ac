// Audio health ticks without an audio output: only the checks that need none
// act, each warning pair logs once on entering and once on leaving, and a
// fresh output silences the whole tick.

#include <gtest/gtest.h>

#include "kestrella_async/broadcast.hpp"
#include "kestrella_async/runtime.hpp"
#include "kestrella_daemon/monitors.hpp"
#include "kestrella_daemon/state/shared/ring_buffer.hpp"
#include "support.hpp"

namespace {

using namespace power_test;
namespace shared = kestrella_daemon::state::shared;
namespace monitors = kestrella_daemon::network::monitors;
using kestrella_driver_protocol::DriverNotification;

constexpr const char* kTarget = "kestrella_daemon::network::monitors";
const std::string kSilent = "Audio health monitor: No driver communication for 61 seconds - driver may be disconnected";
const std::string kRestored = "Audio health monitor: Driver communication restored (last message 0 seconds ago)";

class AudioHealth : public ::testing::Test {
 protected:
  void ticks(int n) {
    for (int i = 0; i < n; ++i) runtime.block_on(monitor.tick());
  }
  std::size_t driver_pushes() {
    std::size_t n = 0;
    while (auto next = driver_rx.try_recv()) n += next->has_value() ? 1 : 0;
    return n;
  }

  kestrella_async::Runtime runtime{kestrella_async::RuntimeOptions{1, 1}};
  shared::SharedState state = shared::SharedState::create();
  kestrella_async::BroadcastChannel<DriverNotification>::Sender driver_tx =
      kestrella_async::BroadcastChannel<DriverNotification>::create(64);
  kestrella_async::BroadcastChannel<DriverNotification>::Receiver driver_rx = driver_tx.subscribe();
  monitors::AudioHealthMonitor monitor{state, driver_tx};
};

TEST_F(AudioHealth, PluginSilenceIsReportedOnceAndItsEndOnce) {
  LogCapture logs({kTarget});
  ticks(240);  // never heard from the plug-in: no warning
  EXPECT_FALSE(logs->has("No driver communication"));

  state.last_driver_message_ms->store(shared::ring_buffer::unix_time_ms() - 61'000);
  ticks(240);
  EXPECT_EQ(logs->count(kSilent), 1u);

  state.last_driver_message_ms->store(shared::ring_buffer::unix_time_ms());
  ticks(120);
  EXPECT_EQ(logs->count(kRestored), 1u);
  ticks(120);
  EXPECT_EQ(logs->count(kRestored), 1u);
  // Nothing plays and there is no output: nothing to repair, nothing sent.
  EXPECT_EQ(driver_pushes(), 0u);
  EXPECT_EQ(monitor.stagnant_ticks(), 0u);
  EXPECT_EQ(monitor.recreation_attempts(), 0u);
}

TEST_F(AudioHealth, FreshOutputOrSuspensionSkipsEveryCheck) {
  LogCapture logs({kTarget});
  state.last_driver_message_ms->store(shared::ring_buffer::unix_time_ms() - 61'000);
  runtime.block_on([](shared::SharedState s) -> asio::awaitable<bool> {
    auto output = co_await s.audio_output->lock();
    output->last_created = s.clock->now();
    co_return true;
  }(state));
  ticks(120);
  EXPECT_FALSE(logs->has("No driver communication"));

  runtime.block_on([](shared::SharedState s) -> asio::awaitable<bool> {
    auto output = co_await s.audio_output->lock();
    output->last_created.reset();
    co_return true;
  }(state));
  state.health_check_suspended_at_ms->store(shared::ring_buffer::unix_time_ms());
  ticks(120);
  EXPECT_FALSE(logs->has("No driver communication"));

  state.health_check_suspended_at_ms->store(shared::ring_buffer::unix_time_ms() - 6'000);
  ticks(120);
  EXPECT_EQ(logs->count(kSilent), 1u);
}

}  // namespace

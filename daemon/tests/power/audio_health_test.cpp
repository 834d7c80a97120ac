// Audio health ticks without an audio output: only the checks that need none
// act, each warning pair logs once on entering and once on leaving, and a
// fresh output silences the whole tick.

#include <gtest/gtest.h>

#include "audio/support.hpp"
#include "kestrella_async/broadcast.hpp"
#include "kestrella_async/runtime.hpp"
#include "kestrella_daemon/monitors/audio_health.hpp"
#include "kestrella_daemon/state/shared/ring_buffer.hpp"
#include "support.hpp"

namespace {

using namespace power_test;
namespace shared = kestrella_daemon::state::shared;
namespace monitors = kestrella_daemon::network::monitors;
using kestrella_daemon::network::notifications::ClientNotification;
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

// Applications play into the plug-in (open streams, or activity just heard)
// while the daemon has no output: one round makes it, or tries to (here
// creation fails for want of a ring), with one warning, and retries every
// 5 s. Asleep, disabled, without a device, with the device away or without
// anything playing, a missing output is as it should be.
TEST_F(AudioHealth, DriverIoWithoutAnOutputIsRepairedInOneRound) {
  struct Case {
    const char* what;
    bool stream = false;
    bool heard = false;
    bool sleeping = false;
    bool enabled = true;
    const char* device = "spk";
    bool acts;
  };
  const Case cases[] = {
      {"an open stream", true, false, false, true, "spk", true},
      {"activity just heard", false, true, false, true, "spk", true},
      {"nothing playing", false, false, false, true, "spk", false},
      {"asleep", true, true, true, true, "spk", false},
      {"disabled", true, true, false, false, "spk", false},
      {"no output device", true, true, false, true, nullptr, false},
      {"the device away", true, true, false, true, "gone", false},
  };
  platform::hal::SystemConfig machine;
  machine.devices = {audio_test::device("spk")};
  machine.default_output_uid = "spk";
  audio_test::InProcessAudioSystem::reset(machine);
  const std::string warning = "Audio health monitor: Driver I/O is running (";
  const std::string failed = "Audio health monitor: Failed to create AudioOutput for running driver I/O";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shared::SharedState s = shared::SharedState::create();
    // Half a second a round, as the monitor runs; a plug-in that is heard
    // keeps reporting.
    auto clock = std::make_shared<ManualClock>();
    s.clock = clock;
    monitors::AudioHealthMonitor m{s, driver_tx};
    const auto round = [&] {
      clock->advance(500ms);
      if (c.heard) {
        runtime.block_on([](shared::SharedState s) -> asio::awaitable<bool> {
          auto apps = co_await s.apps->lock();
          apps->activity[4343].last_audio = s.clock->now();
          co_return true;
        }(s));
      }
      runtime.block_on(m.tick());
    };
    runtime.block_on([](shared::SharedState s, Case c) -> asio::awaitable<bool> {
      {
        auto config = co_await s.device_config->lock();
        config->enabled = c.enabled;
        if (c.device) config->output_device = c.device;
      }
      auto apps = co_await s.apps->lock();
      if (c.stream) apps->currently_playing.insert(4242);
      if (c.heard) apps->activity[4343].last_audio = s.clock->now();
      co_return true;
    }(s, c));
    s.system_sleeping->store(c.sleeping);
    LogCapture logs({kTarget});
    runtime.block_on(m.tick());
    EXPECT_EQ(logs->count_level(spdlog::level::warn, warning), c.acts ? 1u : 0u);
    EXPECT_EQ(logs->count_level(spdlog::level::warn, failed), c.acts ? 1u : 0u);
    for (int i = 0; i < 9; ++i) round();
    EXPECT_EQ(logs->count_level(spdlog::level::warn, failed), c.acts ? 1u : 0u) << "retried before 5 s";
    round();
    EXPECT_EQ(logs->count_level(spdlog::level::warn, failed), c.acts ? 2u : 0u) << "not retried after 5 s";
    EXPECT_EQ(logs->count_level(spdlog::level::warn, warning), c.acts ? 1u : 0u) << "warned twice";
  }
  audio_test::InProcessAudioSystem::reset();
}

// Whether Kestrella is the system output reaches the interface whoever made
// the change and whether or not its event was heard: the monitor reads the
// default every second and pushes each change of it once. It only reports:
// the default it found stays, and without clients it reads nothing.
TEST_F(AudioHealth, EachChangeOfWhetherKestrellaIsTheDefaultIsPushedOnce) {
  platform::hal::SystemConfig machine;
  machine.devices = {audio_test::device("io.kestrella.device"), audio_test::device("spk")};
  machine.default_output_uid = "io.kestrella.device";
  audio_test::InProcessAudioSystem::reset(machine);
  auto& model = audio_test::InProcessAudioSystem::model();
  auto client_tx = kestrella_async::BroadcastChannel<ClientNotification>::create(64);
  auto client_rx = client_tx.subscribe();
  monitors::AudioHealthMonitor m{state, driver_tx, client_tx};
  const auto pushes = [&] {
    std::vector<std::string> out;
    while (auto next = client_rx.try_recv()) {
      if (!*next) continue;
      auto json = nlohmann::json::parse((*next)->to_json());
      out.push_back(json.value("notification", std::string()) + ":" + json.value("device_uid", std::string()) + ":" +
                    (json.value("is_kestrella", false) ? "on" : "off"));
    }
    return out;
  };
  const auto seconds = [&](int n) {
    for (int i = 0; i < 2 * n; ++i) runtime.block_on(m.tick());
  };
  using Pushes = std::vector<std::string>;

  seconds(2);
  EXPECT_EQ(pushes(), Pushes{}) << "the first reading is what the client was told on connecting";
  ASSERT_TRUE(model.set_default_output("spk"));
  seconds(1);
  EXPECT_EQ(pushes(), Pushes{"system_default_device_changed:spk:off"});
  seconds(3);
  EXPECT_EQ(pushes(), Pushes{});
  EXPECT_EQ(model.uid_of(model.default_output()), "spk") << "switched behind the user's back";
  ASSERT_TRUE(model.set_default_output("io.kestrella.device"));
  seconds(1);
  EXPECT_EQ(pushes(), Pushes{"system_default_device_changed:io.kestrella.device:on"});

  // Without clients (a monitor made for its other checks) the default is not read.
  LogCapture logs({kTarget});
  ASSERT_TRUE(model.set_default_output("spk"));
  ticks(4);
  EXPECT_FALSE(logs->has("System default is now"));
  audio_test::InProcessAudioSystem::reset();
}

}  // namespace

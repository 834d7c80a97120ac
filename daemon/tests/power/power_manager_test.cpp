// Sleep and wake sequences on an in-process machine, the power monitor thread
// against the machine's power notifications, and the injected events through
// the real daemon's socket.

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "kestrella_async/broadcast.hpp"
#include "kestrella_async/channel.hpp"
#include "kestrella_async/runtime.hpp"
#include "kestrella_daemon/power_manager.hpp"
#include "kestrella_daemon/power_manager/task.hpp"
#include "kestrella_daemon/power_monitor.hpp"
#include "kestrella_daemon/state/shared/ring_buffer.hpp"
#include "platform_coreaudio/testing.hpp"
#include "support.hpp"
#include "support/daemon_process.hpp"

namespace {

using namespace power_test;
using kestrella_daemon::power_manager::PowerEvent;
using kestrella_driver_protocol::DriverNotification;
namespace shared = kestrella_daemon::state::shared;

// Feeds PowerEvents to the power manager task and checks what comes out: log lines, flags in the
// shared state and plug-in notifications. Harness holds the runtime, ring and channels the task
// works on; a test calls start(), sends an event and waits for the log line that ends the sequence
// before it reads the results. The monitor-thread test starts one step earlier and turns the
// machine's sleep and wake into PowerEvents on a channel. The last test sends the events as JSON
// commands to a daemon process and judges by its log.
constexpr const char* kManagerTarget = "kestrella_daemon::power_manager::task";

struct Harness {
  Harness() {
    platform::testing::InProcessAudioSystem::reset();
    // The pid keeps test processes that run side by side on separate rings. Within one process the
    // name repeats from harness to harness, which is why the destructor unlinks it.
    ring_name = "/kdpw_" + std::to_string(::getpid()) + "_ring";
    auto ring = shared::RingBuffer::create(ring_name);
    EXPECT_TRUE(ring.has_value());
    if (ring) state.set_ring_buffer(std::move(*ring));
    // Starts as ready so that the sleep test's later check for not ready proves a change made by
    // the sleep sequence.
    shared::ring_buffer::set_consumer_ready(state.ring_slot(), true);
    auto [tx, rx] = kestrella_async::UnboundedChannel<PowerEvent>::create();
    power_tx.emplace(std::move(tx));
    power_rx.emplace(std::move(rx));
    auto [save, save_rx_] = kestrella_async::BoundedChannel<kestrella_daemon::state::debounce::SaveRequest>::create(8);
    save_rx.emplace(std::move(save_rx_));
    context.emplace(kestrella_daemon::network::NotificationContext{
        driver_tx, client_tx, save, nullptr, nullptr, std::make_shared<kestrella_async::Notify>(), std::nullopt});
  }
  ~Harness() {
    // The runtime goes first, since the spawned task works with the state and channels that are
    // destroyed after this body.
    runtime.shutdown();
    ::shm_unlink(ring_name.c_str());
  }

  void start() {
    kestrella_daemon::power_manager::PowerTiming timing;
    timing.sleep_settle = 10ms;
    timing.wake_settle = 20ms;
    // This limit appears in the expected timeout line, "after 200ms", so the two must change
    // together.
    timing.reattach_ack_limit = 200ms;
    timing.data_flow_window = 200ms;
    timing.data_flow_poll = 50ms;
    timing.second_metadata_pass_delay = 50ms;
    // Moves the receiver out of power_rx, so start() works once per harness.
    task = runtime.spawn(kestrella_daemon::power_manager::run_power_manager_with(
        state, std::move(*power_rx), shutdown_tx.subscribe(), *context, timing));
  }

  // Every plug-in notification sent so far, by tag.
  std::vector<std::string> driver_tags() {
    // Empties the receiver, so a second call returns what arrived after the first: the sleep check
    // takes its one tag and leaves the wake check with the wake tags.
    std::vector<std::string> tags;
    while (auto next = driver_rx.try_recv()) {
      if (!*next) continue;
      const auto json = (*next)->to_json();
      // Cuts at the first comma. With more fields the tag loses its closing brace, as in
      // {"notification":"request_reattach_ring_buffer"; with none, find gives npos and the whole
      // object stays, brace included. The expected strings follow this.
      tags.push_back(json.substr(0, json.find(',')));
      if (std::holds_alternative<DriverNotification::RequestReattachRingBuffer>((*next)->value)) {
        reattach_pid = std::get<DriverNotification::RequestReattachRingBuffer>((*next)->value).daemon_pid;
      }
    }
    return tags;
  }

  kestrella_async::Runtime runtime{kestrella_async::RuntimeOptions{2, 2}};
  shared::SharedState state = shared::SharedState::create();
  std::string ring_name;
  kestrella_async::BroadcastChannel<std::monostate>::Sender shutdown_tx =
      kestrella_async::BroadcastChannel<std::monostate>::create(1);
  kestrella_async::BroadcastChannel<DriverNotification>::Sender driver_tx =
      kestrella_async::BroadcastChannel<DriverNotification>::create(64);
  // Subscribed before start() can run, so the task's first notification is not missed; it needs
  // driver_tx to be declared above.
  kestrella_async::BroadcastChannel<DriverNotification>::Receiver driver_rx = driver_tx.subscribe();
  kestrella_daemon::network::notifications::ClientNotificationSender client_tx =
      kestrella_async::BroadcastChannel<kestrella_daemon::network::notifications::ClientNotification>::create(64);
  std::optional<kestrella_daemon::power_manager::PowerEventSender> power_tx;
  std::optional<kestrella_daemon::power_manager::PowerEventReceiver> power_rx;
  std::optional<kestrella_async::BoundedChannel<kestrella_daemon::state::debounce::SaveRequest>::Receiver> save_rx;
  std::optional<kestrella_daemon::network::NotificationContext> context;
  std::optional<kestrella_async::JoinHandle<void>> task;
  std::uint32_t reattach_pid = 0;
};

struct WakeCase {
  const char* name;
  bool acknowledged;
  const char* ack_line;
};

class SleepWake : public ::testing::TestWithParam<WakeCase> {};

TEST_P(SleepWake, SleepStopsTheOutputAndWakeRestoresThePathInOrder) {
  const auto& c = GetParam();
  // Built before the harness, to catch the start line, and destroyed after it, when the runtime is
  // already down.
  LogCapture logs({kManagerTarget});
  Harness h;
  {
    // The state is a parameter because parameters live in the coroutine frame, while captures stay
    // in the lambda object. The setting is made before start(), so the task finds it from its
    // first event.
    auto config = h.runtime.block_on([](shared::SharedState s) -> asio::awaitable<bool> {
      auto locked = co_await s.device_config->lock();
      locked->auto_manage_output_device = false;  // the user's choice of default stays
      co_return true;
    }(h.state));
    (void)config;
  }
  h.start();
  ASSERT_TRUE(wait_for([&] { return logs->has("Power manager started - monitoring sleep/wake events"); }));

  ASSERT_TRUE(h.power_tx->send(PowerEvent::WillSleep).has_value());
  // The task runs on the runtime's threads, so the log line is the signal that flags and
  // notifications can be read.
  ASSERT_TRUE(wait_for([&] { return logs->has("Audio output stopped for sleep"); }));
  EXPECT_TRUE(h.state.system_sleeping->load());
  EXPECT_FALSE(h.state.ring_slot()->ring->is_consumer_ready());
  EXPECT_EQ(h.driver_tags(), std::vector<std::string>{R"({"notification":"system_will_sleep"})"});

  // The signal is given before the wake event, so this row counts on the Notify holding it until
  // the task waits. In the other row nobody signals and the 200 ms run out.
  if (c.acknowledged) h.context->reattach_ack->notify_one();
  ASSERT_TRUE(h.power_tx->send(PowerEvent::DidWake).has_value());
  ASSERT_TRUE(wait_for([&] { return logs->has("Audio system ready after wake"); }));
  EXPECT_FALSE(h.state.system_sleeping->load());
  EXPECT_NE(h.state.last_reattach_request_ms->load(), 0u);
  // Vector equality also checks the order: the plug-in is asked to reattach before it hears of the
  // wake, and the request to wake apps comes last.
  EXPECT_EQ(h.driver_tags(), (std::vector<std::string>{R"({"notification":"request_reattach_ring_buffer")",
                                                       R"({"notification":"system_did_wake"})",
                                                       R"({"notification":"request_wake_apps"})"}));
  EXPECT_EQ(h.reattach_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(logs->count(c.ack_line), 1u);
  // Nothing was playing: no output is created and no data-flow check runs.
  EXPECT_EQ(logs->count("No active audio streams - AudioOutput will be created on demand"), 1u);
  EXPECT_FALSE(logs->has("Verifying data flow"));

  (void)h.shutdown_tx.send(std::monostate{});
  ASSERT_TRUE(wait_for([&] { return logs->has("Power manager stopped"); }));
  EXPECT_EQ(logs->count("Power manager received shutdown signal"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Ack, SleepWake,
    ::testing::Values(WakeCase{"acknowledged", true, "Ring buffer reattach acknowledged by driver"},
                      WakeCase{"timeout", false, "Ring buffer reattach ack timeout after 200ms - continuing anyway"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SleepWake, WakeWithAutoManageTriesToMakeTheVirtualDeviceDefaultAgain) {
  LogCapture logs({kManagerTarget});
  Harness h;
  const auto before = h.runtime.block_on([](shared::SharedState s) -> asio::awaitable<bool> {
    auto locked = co_await s.device_config->lock();
    locked->auto_manage_output_device = true;
    // The re-assertion is expected even under Manual, and after a wake with no sleep before it.
    locked->device_switching_strategy = shared::DeviceSwitchingStrategy::Manual;
    co_return true;
  }(h.state));
  (void)before;
  h.start();
  ASSERT_TRUE(h.power_tx->send(PowerEvent::DidWake).has_value());
  ASSERT_TRUE(wait_for([&] { return logs->has("Audio system ready after wake"); }));
  // The in-process machine has no virtual device, so the re-assertion fails
  // and is only logged; the sequence still ends.
  EXPECT_TRUE(logs->has("during sleep, re-asserting Kestrella"));
  EXPECT_EQ(logs->count_level(spdlog::level::err, "Failed to re-assert Kestrella as default after wake: "), 1u);
}

TEST(PowerMonitorThread, ForwardsSleepAndWakeAndAcknowledgesAtOnce) {
  platform::testing::InProcessAudioSystem::reset();
  LogCapture logs({"kestrella_daemon::power_monitor"});
  auto [tx, rx] = kestrella_async::UnboundedChannel<PowerEvent>::create();
  ASSERT_TRUE(kestrella_daemon::power_monitor::start_power_monitor_thread(tx).has_value());
  ASSERT_TRUE(wait_for([&] { return platform::testing::InProcessAudioSystem::power_registrations() == 1; }));
  // Registered is not yet listening: the thread adds its run-loop source
  // just before it logs this line.
  ASSERT_TRUE(wait_for([&] { return logs->count("Started monitoring system power state changes") == 1; }));

  const auto report = platform::testing::InProcessAudioSystem::sleep(2000ms, true);
  EXPECT_FALSE(report.vetoed);
  EXPECT_EQ(report.acknowledged.size(), 1u);
  EXPECT_TRUE(report.timed_out.empty());
  // An empty channel counts as DidWake, the event not waited for, so the poll goes on until
  // WillSleep arrives. The wake check below swaps the two for the same reason.
  ASSERT_TRUE(wait_for([&] { return rx.try_recv().value_or(PowerEvent::DidWake) == PowerEvent::WillSleep; }));

  platform::testing::InProcessAudioSystem::wake();
  ASSERT_TRUE(wait_for([&] { return rx.try_recv().value_or(PowerEvent::WillSleep) == PowerEvent::DidWake; }));
  EXPECT_EQ(logs->count("Power: System asking if we can sleep - allowing"), 1u);
  EXPECT_EQ(logs->count("Power: System will sleep"), 1u);
  EXPECT_EQ(logs->count("Power: System woke from sleep"), 1u);
  EXPECT_EQ(logs->count("Power: Received message type: 0xe0000320"), 1u);  // will power on
  platform::testing::InProcessAudioSystem::reset();
}

TEST(PowerMonitorThread, CallbackIgnoresAMissingContext) {
  // No assertion is needed: the test passes if the call returns.
  kestrella_daemon::power_monitor::power_callback(nullptr, 0, kIOMessageSystemWillSleep, nullptr);
}

TEST(InjectedPowerEvents, RunTheSameSequencesInTheDaemon) {
  daemon_test::DaemonProcess daemon("inject");
  ASSERT_TRUE(daemon.start());
  daemon_test::SocketClient client;
  ASSERT_TRUE(client.connect(daemon.socket()));
  ASSERT_TRUE(client.send_line(R"({"command":"inject_sleep"})"));
  ASSERT_TRUE(client.read_until([](const std::string& line) { return line.find("\"status\"") != std::string::npos; }));
  // The sleep sequence must have ended before the wake is injected, or the two could overlap.
  ASSERT_TRUE(wait_for([&] { return daemon.log_has("Audio output stopped for sleep"); }));
  ASSERT_TRUE(client.send_line(R"({"command":"inject_wake"})"));
  // The daemon runs on its own timing, not the harness's milliseconds; the acknowledgement wait
  // alone takes 2 s, hence the longer limit.
  ASSERT_TRUE(wait_for([&] { return daemon.log_has("Audio system ready after wake"); }, 15s));
  const std::string log = daemon.log_text();
  EXPECT_TRUE(log.contains("System going to sleep - stopping audio output"));
  EXPECT_TRUE(log.contains("Requested ring buffer reattach after wake"));
  // No plug-in is connected: the acknowledgement wait runs out.
  EXPECT_TRUE(log.contains("Ring buffer reattach ack timeout after 2s - continuing anyway"));
}

}  // namespace

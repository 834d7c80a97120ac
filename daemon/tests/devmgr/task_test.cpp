// The device manager's loop and its launch-time initialisation, with fake
// device monitors.

#include <gtest/gtest.h>

#include "coreaudio_utils/devices/control.hpp"
#include "devmgr/support.hpp"
#include "kestrella_async/time.hpp"
#include "kestrella_daemon/device_manager/init.hpp"
#include "kestrella_daemon/device_manager/task.hpp"
#include "kestrella_daemon/network/client_handler.hpp"

namespace {

using namespace std::chrono_literals;
using audio_test::device;
using audio_test::MachineTest;
using audio_test::TestContext;
using devmgr_test::of_kind;
namespace traits = kestrella_daemon::monitor_traits;
namespace dm = kestrella_daemon::device_manager;

template <class T>
using Channel = kestrella_async::UnboundedChannel<T>;

// Fakes of the five sources; a source whose sender is dropped is closed.
struct FakeVolume final : traits::VolumeEvents {
  asio::awaitable<std::optional<traits::VolumeEvent>> recv() override { co_return co_await rx.recv(); }
  std::expected<void, std::string> switch_device(std::optional<std::uint32_t> id, bool) override {
    *switched_to = id;
    return {};
  }
  void suppress_next_change(std::uint64_t) override {}
  FakeVolume(Channel<traits::VolumeEvent>::Receiver r, std::optional<std::uint32_t>* record)
      : rx(std::move(r)), switched_to(record) {}
  Channel<traits::VolumeEvent>::Receiver rx;
  std::optional<std::uint32_t>* switched_to;  // owned by the test: the fake dies with the manager
};

struct FakeFormat final : traits::FormatEvents {
  asio::awaitable<std::optional<traits::FormatEvent>> recv() override { co_return co_await rx.recv(); }
  std::expected<void, std::string> switch_device(std::optional<std::uint32_t> id) override {
    *switched_to = id;
    return {};
  }
  FakeFormat(Channel<traits::FormatEvent>::Receiver r, std::optional<std::uint32_t>* record)
      : rx(std::move(r)), switched_to(record) {}
  Channel<traits::FormatEvent>::Receiver rx;
  std::optional<std::uint32_t>* switched_to;
};

template <class Fake>
std::unique_ptr<Fake> ids(std::optional<Channel<std::uint32_t>::Sender>* keep) {
  auto [tx, rx] = Channel<std::uint32_t>::create();
  if (keep) *keep = std::move(tx);
  return std::make_unique<Fake>(std::move(rx));
}

struct DefaultFake final : traits::DefaultDeviceEvents {
  explicit DefaultFake(Channel<std::uint32_t>::Receiver r) : rx(std::move(r)) {}
  asio::awaitable<std::optional<std::uint32_t>> recv() override { co_return co_await rx.recv(); }
  Channel<std::uint32_t>::Receiver rx;
};
struct AddedFake final : traits::DeviceAddedEvents {
  explicit AddedFake(Channel<std::uint32_t>::Receiver r) : rx(std::move(r)) {}
  asio::awaitable<std::optional<std::uint32_t>> recv() override { co_return co_await rx.recv(); }
  Channel<std::uint32_t>::Receiver rx;
};
struct RemovedFake final : traits::DeviceRemovedEvents {
  explicit RemovedFake(Channel<std::uint32_t>::Receiver r) : rx(std::move(r)) {}
  asio::awaitable<std::optional<std::uint32_t>> recv() override { co_return co_await rx.recv(); }
  Channel<std::uint32_t>::Receiver rx;
};

class DeviceManagerTest : public MachineTest {
 protected:
  void SetUp() override { machine({device("spk"), device("usb")}, "spk"); }

  // Sources whose senders the test holds; `added_closed` drops that sender.
  traits::EventSources sources(bool added_closed) {
    traits::EventSources s;
    s.default_device = ids<DefaultFake>(&default_tx);
    s.device_added = ids<AddedFake>(added_closed ? nullptr : &added_tx);
    s.device_removed = ids<RemovedFake>(&removed_tx);
    auto [vtx, vrx] = Channel<traits::VolumeEvent>::create();
    volume_tx = std::move(vtx);
    volume_device.reset();
    s.volume = std::make_unique<FakeVolume>(std::move(vrx), &volume_device);
    auto [ftx, frx] = Channel<traits::FormatEvent>::create();
    format_tx = std::move(ftx);
    format_device.reset();
    s.format = std::make_unique<FakeFormat>(std::move(frx), &format_device);
    return s;
  }

  TestContext t;
  std::optional<Channel<std::uint32_t>::Sender> default_tx, added_tx, removed_tx;
  std::optional<Channel<traits::VolumeEvent>::Sender> volume_tx;
  std::optional<Channel<traits::FormatEvent>::Sender> format_tx;
  std::optional<std::uint32_t> volume_device, format_device;
};

// Runs the manager until `done` holds for the pushes seen, then stops it;
// returns every push.
std::vector<std::string> run_until(TestContext& t, traits::EventSources sources,
                                   const std::function<bool(const std::vector<std::string>&)>& done) {
  auto shutdown_tx = kestrella_async::BroadcastChannel<kestrella_daemon::ShutdownSignal>::create(1);
  std::vector<std::string> seen;
  t.run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto task = kestrella_async::spawn(executor,
                                       dm::task::run_device_manager(t.context.state, t.context.notify,
                                                                    std::move(sources), false, shutdown_tx.subscribe()),
                                       "device_manager");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& line : t.client_pushes()) seen.push_back(std::move(line));
      if (done(seen)) break;
      co_await kestrella_async::sleep(10ms);
    }
    (void)shutdown_tx.send(kestrella_daemon::ShutdownSignal{});
    (void)co_await kestrella_async::timeout(5s, std::move(task).join());
  }());
  for (auto& line : t.client_pushes()) seen.push_back(std::move(line));
  return seen;
}

bool has_first_round(const std::vector<std::string>& pushes) {
  return !of_kind(pushes, "device_state_snapshot").empty() && !of_kind(pushes, "app_list_snapshot").empty() &&
         !of_kind(pushes, "heartbeat").empty() && !of_kind(pushes, "full_state_snapshot").empty();
}

TEST_F(DeviceManagerTest, EveryPeriodicJobRunsOnceRightAfterStartAndShutdownEndsTheLoop) {
  for (const bool added_closed : {false}) {
    SCOPED_TRACE(added_closed ? "added-device source closed" : "all sources open");
    const auto pushes = run_until(t, sources(added_closed), has_first_round);
    ASSERT_TRUE(has_first_round(pushes));
    EXPECT_EQ(of_kind(pushes, "app_list_snapshot")[0]["sequence"], 1);
    EXPECT_EQ(of_kind(pushes, "app_list_snapshot")[0]["reason"], "periodic");
    EXPECT_EQ(of_kind(pushes, "heartbeat")[0]["sequence"], 1);
    EXPECT_EQ(of_kind(pushes, "full_state_snapshot")[0]["sequence"], 1);
    EXPECT_EQ(of_kind(pushes, "device_state_snapshot")[0]["reason"], "periodic");
    // Not a fresh install: the manager follows the system default and points
    // both monitors at it.
    EXPECT_TRUE(volume_device.has_value());
    EXPECT_EQ(volume_device, format_device);
  }
}

TEST_F(DeviceManagerTest, HeartbeatListsApplicationsByPidWithTheirGainBits) {
  t.run([&]() -> asio::awaitable<void> {
    auto apps = co_await t.context.state.apps->lock();
    for (std::uint32_t pid : {30u, 10u, 20u}) apps->settings[pid] = {};
  }());
  const auto pushes =
      run_until(t, sources(false), [](const auto& seen) { return !of_kind(seen, "heartbeat").empty(); });
  const auto beats = of_kind(pushes, "heartbeat");
  ASSERT_FALSE(beats.empty());
  const auto& apps = beats[0]["apps"];
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0]["pid"], 10);
  EXPECT_EQ(apps[1]["pid"], 20);
  EXPECT_EQ(apps[2]["pid"], 30);
  EXPECT_EQ(apps[0]["gain_bits"], 1065353216u);
}

// A source closed at start answers at once on every turn until it is
// dropped; the first tick raced against it must not be lost on the way.
TEST_F(DeviceManagerTest, FirstRoundComesAtOnceWithAClosedSource) {
  const auto pushes = run_until(t, sources(true), has_first_round);
  ASSERT_TRUE(has_first_round(pushes));
  EXPECT_EQ(of_kind(pushes, "heartbeat")[0]["sequence"], 1);
}

TEST_F(DeviceManagerTest, VolumeAndMuteChangedOnTheDeviceReachThePluginAndTheClients) {
  auto s = sources(false);
  auto driver = t.context.notify.driver_tx.subscribe();
  // The device changes arrive once the launch sync has announced the
  // device's own values, as they would from outside.
  bool sent = false;
  const auto pushes = run_until(t, std::move(s), [&](const std::vector<std::string>& seen) {
    if (!sent && has_first_round(seen)) {
      (void)volume_tx->send(traits::VolumeEvent::Volume{1, 0.25f});
      (void)volume_tx->send(traits::VolumeEvent::Mute{1, true});
      sent = true;
    }
    const auto volumes = of_kind(seen, "master_volume_changed");
    const auto mutes = of_kind(seen, "master_mute_changed");
    return !volumes.empty() && volumes.back()["volume"].get<float>() == 0.25f && !mutes.empty() &&
           mutes.back()["mute"] == true;
  });
  // The launch sync announces the device's own values first; the events'
  // values come after them.
  EXPECT_FLOAT_EQ(of_kind(pushes, "master_volume_changed").back()["volume"].get<float>(), 0.25f);
  EXPECT_EQ(of_kind(pushes, "master_mute_changed").back()["mute"], true);
  std::vector<std::string> to_plugin;
  while (auto got = driver.try_recv()) {
    if (*got) to_plugin.push_back((*got)->to_json());
  }
  ASSERT_FALSE(of_kind(to_plugin, "volume_sync").empty());
  EXPECT_FLOAT_EQ(of_kind(to_plugin, "volume_sync").back()["volume"].get<float>(), 0.25f);
  ASSERT_FALSE(of_kind(to_plugin, "mute_sync").empty());
  EXPECT_EQ(of_kind(to_plugin, "mute_sync").back()["mute"], true);
}

TEST_F(DeviceManagerTest, StopMessageDuringTheFreshInstallWaitEndsTheManagerAtOnce) {
  auto shutdown_tx = kestrella_async::BroadcastChannel<kestrella_daemon::ShutdownSignal>::create(1);
  // No device is ever added, so only the stop can end the wait before its
  // limit, and a wait that ran to its limit would have chosen a device.
  t.run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto task = kestrella_async::spawn(
        executor,
        dm::task::run_device_manager(t.context.state, t.context.notify, sources(false), true, shutdown_tx.subscribe()),
        "device_manager");
    co_await kestrella_async::sleep(100ms);
    (void)shutdown_tx.send(kestrella_daemon::ShutdownSignal{});
    (void)co_await std::move(task).join();
  }());
  // Nothing was chosen.
  EXPECT_FALSE(t.run([&]() -> asio::awaitable<bool> {
    auto config = co_await t.context.state.device_config->lock();
    co_return config->fresh_install_complete;
  }()));
}

// A fresh install waits for devices before it chooses one; an output device
// the user picks in that wait stands, and is not switched back to the
// system default when the wait ends.
TEST_F(DeviceManagerTest, AFreshInstallKeepsTheDeviceTheUserPickedWhileItWaited) {
  namespace cli = kestrella_daemon::network::client_handler;
  using kestrella_daemon::network::request::Request;
  struct Case {
    const char* name;
    std::optional<std::string> picked;  // during the wait
    std::string playing_after;
    std::optional<std::string> set_before = std::nullopt;  // not by the user (the plug-in's first request)
  };
  // UIDs too long to live inside a string object: their copies are freed.
  const std::string speakers = "built-in-speakers-of-this-machine";
  const std::string headphones = "usb-headphones-plugged-in-later";
  const Case cases[] = {
      {"nothing picked: the system default", std::nullopt, speakers},
      {"another device picked: that one", headphones, headphones},
      {"another device set, not by the user: the selection", std::nullopt, speakers, headphones},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine({device(speakers), device(headphones)}, speakers);
    TestContext ctx;
    if (c.set_before) {
      ctx.run([&]() -> asio::awaitable<void> {
        auto config = co_await ctx.context.state.device_config->lock();
        config->output_device = c.set_before;
      }());
    }
    auto shutdown_tx = kestrella_async::BroadcastChannel<kestrella_daemon::ShutdownSignal>::create(1);
    auto shutdown = shutdown_tx.subscribe();
    auto events = sources(false);
    // No device is added, so the wait runs to its limit, with the pick
    // well inside it.
    const dm::init::SettleTiming timing{1500ms, 50ms, 200ms};
    std::string reply_device;
    const auto launch = ctx.run([&]() -> asio::awaitable<dm::init::LaunchOutcome> {
      auto executor = co_await asio::this_coro::executor;
      auto init = kestrella_async::spawn(
          executor, dm::init::initialize(ctx.context.state, ctx.context.notify, events, true, shutdown, timing),
          "device_manager_init");
      if (c.picked) {
        co_await kestrella_async::sleep(100ms);
        Request request{Request::SetOutputDevice{*c.picked}};
        auto reply = co_await cli::handle_client_request(std::move(request), ctx.context);
        if (reply) reply_device = reply->data["device_uid"].get<std::string>();
      }
      auto ended = co_await std::move(init).join();
      co_return ended ? *ended : dm::init::LaunchOutcome{};
    }());
    if (c.picked) {
      EXPECT_EQ(reply_device, *c.picked);
    }
    EXPECT_EQ(launch.launch_device_uid, c.playing_after);
    const auto [configured, complete] = ctx.run([&]() -> asio::awaitable<std::pair<std::optional<std::string>, bool>> {
      auto config = co_await ctx.context.state.device_config->lock();
      co_return std::pair{config->output_device, config->fresh_install_complete};
    }());
    EXPECT_EQ(configured, c.playing_after);
    EXPECT_TRUE(complete);
  }
}

// The rule followed step by step on a clock of the test's own, as the wait
// follows it with its timers: each step waits for the next addition at most
// as long as the rule says; an addition due at the same instant as the end
// of that wait still counts.
TEST(FreshInstallSettle, WaitEndsAtTheLimitOrOnceAddedDevicesSettle) {
  const dm::init::SettleTiming timing{};  // 6 s limit, 500 ms quiet, 2 s minimum
  using Instant = dm::init::SettleWait::Clock::time_point;
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> additions;  // offsets from the start
    std::uint32_t seen;
    std::chrono::milliseconds ends_at_least, ends_at_most;
  };
  std::vector<std::chrono::milliseconds> steady, burst;
  for (auto at = 0ms; at <= 5600ms; at += 400ms) steady.push_back(at);
  for (auto at = 0ms; at <= 2400ms; at += 100ms) burst.push_back(at);
  const std::vector<Case> cases{
      {"nothing added: the limit", {}, 0, 6000ms, 6000ms},
      {"one early addition: the minimum, once quiet", {300ms}, 1, 2000ms, 2500ms},
      {"one addition just before the minimum: quiet after it", {1900ms}, 1, 2400ms, 2400ms},
      {"a burst past the minimum: quiet after the last", burst, 25, 2900ms, 2900ms},
      {"additions closer than the quiet time: the limit", steady, 15, 6000ms, 6000ms},
      {"additions up to the limit count, none after it", {5999ms, 6000ms, 6100ms}, 2, 6000ms, 6000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Instant started{};
    dm::init::SettleWait wait(timing, started);
    auto now = started;
    std::size_t next = 0;
    int steps = 0;
    while (const auto nap = wait.next_wait(now)) {
      ASSERT_GT(*nap, std::chrono::steady_clock::duration::zero());
      ASSERT_LT(++steps, 1000) << "the wait never ends";
      if (next < c.additions.size() && started + c.additions[next] <= now + *nap) {
        now = std::max(now, started + c.additions[next++]);
        wait.added(now);
      } else {
        now += *nap;
      }
    }
    EXPECT_EQ(wait.seen(), c.seen);
    EXPECT_GE(now - started, c.ends_at_least);
    EXPECT_LE(now - started, c.ends_at_most);
    EXPECT_EQ(wait.at_limit(now), c.ends_at_least == timing.max_wait);
  }
}

// The wait itself, on real timers: it counts what the source delivers, open
// or closed, and never ends before the rule allows. (When it ends at the
// latest is the rule's, above: a loaded machine may wake it late.)
TEST_F(DeviceManagerTest, FreshInstallWaitCountsAdditionsFromAnOpenOrClosedSource) {
  const dm::init::SettleTiming timing{600ms, 50ms, 200ms};
  struct Case {
    const char* name;
    std::uint32_t queued;
    bool closed;
    std::chrono::milliseconds at_least;
  };
  const std::vector<Case> cases{
      {"nothing added, source open: the limit", 0, false, 600ms},
      {"nothing added, source closed: the limit", 0, true, 600ms},
      {"three added, source open: the minimum", 3, false, 200ms},
      {"two added, then the source closed: the minimum", 2, true, 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = Channel<std::uint32_t>::create();
    AddedFake added(std::move(rx));
    for (std::uint32_t id = 1; id <= c.queued; ++id) (void)tx.send(id);
    if (c.closed) {
      auto dropped = std::move(tx);
    }
    const auto started = std::chrono::steady_clock::now();
    const auto seen = t.run(dm::init::wait_for_devices_to_settle(added, timing));
    EXPECT_EQ(seen, c.queued);
    EXPECT_GE(std::chrono::steady_clock::now() - started, c.at_least);
  }
}

}  // namespace

// Reload and reset of the whole state against a private HOME, through the
// dispatcher's maintenance handler, and the grace period's duration.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_async/broadcast.hpp"
#include "kestrella_async/channel.hpp"
#include "kestrella_async/runtime.hpp"
#include "kestrella_daemon/network/client_handler.hpp"
#include "kestrella_daemon/network/device_handlers.hpp"
#include "kestrella_daemon/network/maintenance_handlers.hpp"
#include "kestrella_daemon/state/persistence.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = kestrella_daemon::network;
namespace shared = kestrella_daemon::state::shared;
using net::request::Request;
using namespace std::chrono_literals;

// Drives reload, reset and the injected power events through the client request handler, and
// checks the reply, the live state, the state file and the pushed notifications. HOME points to a
// folder private to the test, so the state file is written and deleted there and not in the user's
// own home. The helpers change or copy the state under its lock, and both notification receivers
// are subscribed before a test starts. A test drains them before the command it judges, so that
// earlier messages are not counted. The grace period test needs none of this and only checks
// duration arithmetic.
class DiagMaintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run side by side apart; removing the folder
    // first clears what a crashed run with the same id may have left.
    home_ = fs::temp_directory_path() / ("diag-home-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    // The value is copied into a string before setenv, since the pointer from getenv may no longer
    // be valid once the variable changes.
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    fs::remove_all(home_);
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    // Blocks until the task is done. The helpers rely on this: their coroutine lambdas capture by
    // reference and are temporaries, which live only until the end of the call expression.
    return runtime_.block_on(std::move(task));
  }

  net::client_handler::HandlerResult command(Request::Variant request) {
    return run(net::client_handler::handle_client_request(Request{std::move(request)}, context_));
  }

  // The lock is held only while the change runs, so a test can follow it directly with a command
  // that takes the same lock.
  template <typename F>
  void edit_config(F change) {
    run([&]() -> asio::awaitable<void> {
      auto config = co_await context_.state.device_config->lock();
      change(*config);
    }());
  }

  // Returns a copy, so the lock is free again before the caller looks at the values. Calling it
  // while the test itself holds the lock would block.
  shared::DeviceConfig config() {
    return run([&]() -> asio::awaitable<shared::DeviceConfig> {
      auto config = co_await context_.state.device_config->lock();
      co_return *config;
    }());
  }

  std::vector<std::string> drain(auto& receiver) {
    std::vector<std::string> out;
    // The outer test ends the loop when nothing is waiting; the inner one skips an item that
    // carries no notification instead of dereferencing it.
    while (auto got = receiver.try_recv()) {
      if (*got) out.push_back((*got)->to_json());
    }
    return out;
  }

  fs::path home_;
  std::optional<std::string> old_home_;
  kestrella_async::Runtime runtime_{kestrella_async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  // Must be declared before context_, which takes the sending half in its initialiser; members are
  // initialised in declaration order. The receiving half stays here so a test can see whether a
  // save was requested.
  std::pair<kestrella_async::BoundedChannel<kestrella_daemon::state::debounce::SaveRequest>::Sender,
            kestrella_async::BoundedChannel<kestrella_daemon::state::debounce::SaveRequest>::Receiver>
      save_ = kestrella_async::BoundedChannel<kestrella_daemon::state::debounce::SaveRequest>::create(64);
  net::ServerContext context_{
      shared::SharedState::create(),
      net::NotificationContext{
          net::notifications::DriverNotificationSender(
              kestrella_async::BroadcastChannel<net::notifications::DriverNotification>::create(64)),
          net::notifications::ClientNotificationSender(
              kestrella_async::BroadcastChannel<net::notifications::ClientNotification>::create(64)),
          save_.first, nullptr, nullptr, nullptr, std::nullopt}};
  // Both receivers subscribe through context_ and so have to be declared after it.
  net::notifications::ClientNotificationReceiver clients_{context_.notify.client_tx.subscribe()};
  net::notifications::DriverNotificationReceiver driver_{context_.notify.driver_tx.subscribe()};
};

TEST_F(DiagMaintenance, ReloadReplacesTheWholeStateOrNothing) {
  // The file: a configured device and the manual strategy.
  edit_config([](auto& c) {
    c.output_device = "file-device";
    c.device_switching_strategy = shared::DeviceSwitchingStrategy::Manual;
  });
  // Puts "file-device" and Manual on disk. The edits that follow change only memory, so file and
  // live state differ and a reload can be told from no reload.
  ASSERT_TRUE(run(kestrella_daemon::state::persistence::save_state(context_.state)).has_value());

  // The live state moves on.
  edit_config([](auto& c) {
    c.output_device = "live-device";
    c.device_switching_strategy = shared::DeviceSwitchingStrategy::Auto;
  });
  run([&]() -> asio::awaitable<void> {
    auto apps = co_await context_.state.apps->lock();
    // The app is both in the settings and marked as playing, so the test can tell whether the
    // reload touched either half of the registry.
    apps->settings[4242] = kestrella_core::AppSettings{0.25f, true, false, false, false};
    apps->currently_playing.insert(4242);
  }());

  // While the configuration is held elsewhere the reload cannot complete:
  // nothing is replaced, not even the registry whose lock was free.
  {
    // The test holds the configuration lock itself, so the reload gives up after its 300 ms limit.
    // The enclosing block releases the lock again; config() right after it would otherwise never
    // get it.
    auto held = context_.state.device_config->try_lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(run(net::maintenance_handlers::reload_state(context_, 300ms)).has_value());
  }
  EXPECT_EQ(config().output_device, "live-device");
  run([&]() -> asio::awaitable<void> {
    auto apps = co_await context_.state.apps->lock();
    EXPECT_TRUE(apps->settings.contains(4242));
    EXPECT_TRUE(apps->currently_playing.contains(4242));
  }());

  // Through the command: the file's state, the audio half reset, both resets
  // pushed, no save requested.
  drain(clients_);
  drain(driver_);
  const auto reply = command(Request::Reload{});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->data.dump(), R"({"reloaded":true})");
  EXPECT_EQ(config().output_device, "file-device");
  EXPECT_EQ(config().device_switching_strategy, shared::DeviceSwitchingStrategy::Manual);
  run([&]() -> asio::awaitable<void> {
    auto apps = co_await context_.state.apps->lock();
    // The saved file was written before app 4242 was added, so a full replacement must drop it.
    EXPECT_FALSE(apps->settings.contains(4242));
    EXPECT_TRUE(apps->currently_playing.empty());
  }());
  EXPECT_EQ(drain(clients_), std::vector<std::string>{R"({"notification":"all_settings_reset"})"});
  EXPECT_EQ(drain(driver_), std::vector<std::string>{R"({"notification":"all_settings_reset"})"});
  EXPECT_FALSE(save_.second.try_recv().has_value());
}

// SetUp gives an empty home and nothing is saved here, so there is no file to load. That is a
// successful reply with reloaded false, not an error, and no reset is announced.
TEST_F(DiagMaintenance, ReloadWithoutAFileKeepsTheLiveState) {
  edit_config([](auto& c) {
    c.output_device = "live-device";
    c.bluetooth_grace_period_secs = 9;
  });
  drain(clients_);
  const auto reply = command(Request::Reload{});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->data.dump(), R"({"reloaded":false})");
  EXPECT_EQ(config().output_device, "live-device");
  EXPECT_EQ(config().bluetooth_grace_period_secs, 9u);
  EXPECT_TRUE(drain(clients_).empty());
}

TEST_F(DiagMaintenance, ResetSaysNoWhenTheFileStays) {
  // The path has to be asked for after SetUp has changed HOME, so that it lies in the private
  // folder.
  const fs::path file = kestrella_daemon::state::persistence::state_file_path();
  edit_config([](auto& c) { c.output_device = "live-device"; });

  // A folder where the file should be cannot be deleted as a file.
  fs::create_directories(file / "blocker");
  auto reply = command(Request::Reset{});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->data.dump(), R"({"reset":false})");
  // The live state is reset all the same, and announced.
  EXPECT_FALSE(config().output_device.has_value());
  EXPECT_EQ(drain(clients_), std::vector<std::string>{R"({"notification":"all_settings_reset"})"});
  EXPECT_EQ(drain(driver_), std::vector<std::string>{R"({"notification":"all_settings_reset"})"});

  // Clears the obstructing folder so that save_state can write a regular file at the same path,
  // which the next reset is then able to delete.
  fs::remove_all(file);
  ASSERT_TRUE(run(kestrella_daemon::state::persistence::save_state(context_.state)).has_value());
  ASSERT_TRUE(fs::exists(file));
  reply = command(Request::Reset{});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->data.dump(), R"({"reset":true})");
  EXPECT_FALSE(fs::exists(file));

  // Nothing to delete is a reset done.
  reply = command(Request::Reset{});
  EXPECT_EQ(reply->data.dump(), R"({"reset":true})");
}

TEST_F(DiagMaintenance, InjectedPowerEventsNeedAListeningPowerManager) {
  EXPECT_EQ(command(Request::InjectSleep{})->data.dump(), R"({"success":false})");

  auto [power_tx, power_rx] = kestrella_async::UnboundedChannel<kestrella_daemon::power_manager::PowerEvent>::create();
  // The handler reports success only with a sender in place; the first command above ran without
  // one.
  context_.notify.power_tx = power_tx;
  EXPECT_EQ(command(Request::InjectSleep{})->data.dump(), R"({"success":true})");
  EXPECT_EQ(command(Request::InjectWake{})->data.dump(), R"({"success":true})");
  // The events must arrive in the order of the commands, sleep before wake.
  EXPECT_EQ(power_rx.try_recv(), kestrella_daemon::power_manager::PowerEvent::WillSleep);
  EXPECT_EQ(power_rx.try_recv(), kestrella_daemon::power_manager::PowerEvent::DidWake);

  { auto gone = std::move(power_rx); }
  // The sender is still set, but its receiver was moved into the inner block and destroyed there,
  // so the send fails and the reply must say so.
  EXPECT_EQ(command(Request::InjectWake{})->data.dump(), R"({"success":false})");
}

TEST(DiagGracePeriod, AnyStoredValueGivesADurationThatCanBeAddedToNow) {
  using Duration = std::chrono::steady_clock::duration;
  shared::DeviceConfig config;
  // The values rise, so comparing each with the previous one shows that a longer setting never
  // gives a shorter period. With a nanosecond clock, 9,223,372,036 s just fits a 64-bit count but
  // exceeds half of it, about 4,611,686,018 s, so it must already be capped; the largest value
  // would overflow if converted directly.
  const std::uint64_t values[] = {0, 2, 86400, 9'223'372'036ull, std::numeric_limits<std::uint64_t>::max()};
  Duration previous = Duration::zero();
  for (const auto seconds : values) {
    config.bluetooth_grace_period_secs = seconds;
    const Duration period = config.bluetooth_grace_period();
    EXPECT_GE(period, previous) << seconds;
    // Half the clock's range leaves the other half for the current time, which keeps the sum below
    // from overflowing.
    EXPECT_LE(period, Duration::max() / 2) << seconds;
    previous = period;
    // The deadline arithmetic the device manager does must not overflow.
    const auto now = std::chrono::steady_clock::now();
    EXPECT_GE(now + period, now) << seconds;
  }
  // The cap must leave ordinary values exact, and zero must stay zero instead of becoming some
  // minimum.
  config.bluetooth_grace_period_secs = 2;
  EXPECT_EQ(config.bluetooth_grace_period(), std::chrono::seconds(2));
  config.bluetooth_grace_period_secs = 0;
  EXPECT_EQ(config.bluetooth_grace_period(), Duration::zero());
}

}  // namespace

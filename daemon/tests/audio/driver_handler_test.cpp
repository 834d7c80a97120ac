// One reply per plug-in message: registration, queries, audio-output
// requests, format, ring and diagnostics messages, events, and the named
// side tasks.

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "coreaudio_utils/devices/control.hpp"
#include "kestrella_async/time.hpp"
#include "kestrella_daemon/network/driver_handler.hpp"
#include "kestrella_daemon/network/driver_handler/audio_output.hpp"
#include "kestrella_daemon/state/shared/audio_output.hpp"
#include "kestrella_daemon/state/shared/known_devices.hpp"
#include "kestrella_daemon/state/shared/registry_ops.hpp"
#include "kestrella_logging/logger.hpp"
#include "support.hpp"
#include "support/common.hpp"

namespace {

namespace dh = kestrella_daemon::network::driver_handler;
namespace shared = kestrella_daemon::state::shared;
using audio_test::device;
using audio_test::InProcessAudioSystem;
using kestrella_driver_protocol::AudioFormat;
using kestrella_driver_protocol::DriverEvent;
using kestrella_driver_protocol::DriverMessage;
using kestrella_driver_protocol::DriverResponse;

// Builds a device with neither a master volume nor a master mute control, so its volume is
// reachable only through the virtual main volume and its mute cannot be read at all. The
// registration test relies on both.
platform::hal::DeviceConfig bluetooth(std::string uid, float volume) {
  auto config = device(std::move(uid), kAudioDeviceTransportTypeBluetooth);
  config.master_volume = false;
  config.virtual_main_volume = true;
  config.master_mute = false;
  config.volume = volume;
  return config;
}

// gtest constructs `ctx` before SetUp installs the machine, and resets the machine in TearDown
// before `ctx` is destroyed. A test that stores an audio output therefore still holds it when the
// machine goes away.
class DriverHandler : public audio_test::MachineTest {
 protected:
  void SetUp() override { machine({device("spk", kAudioDeviceTransportTypeBuiltIn), device("usb")}, "spk"); }

  // Runs the handler to completion on the calling thread, so its direct effects can be checked as
  // soon as this returns. A missing reply is recorded as a failure and replaced by a default
  // response, which keeps the test from reading an empty result.
  DriverResponse send(DriverMessage::Variant message) {
    auto reply = ctx.run(dh::handle_driver_message(DriverMessage{std::move(message)}, ctx.context));
    EXPECT_TRUE(reply);
    return reply ? *reply : DriverResponse{};
  }
  // The coroutine lambda captures by reference, which holds only because run() blocks until it has
  // finished, while the temporary closure is still alive. `edit` runs with the config lock held,
  // so it must not call send() or configure() itself. Tests also pass checks as `edit` to read the
  // config under the lock.
  void configure(std::function<void(shared::DeviceConfig&)> edit) {
    ctx.run([&]() -> asio::awaitable<void> {
      auto config = co_await ctx.context.state.device_config->lock();
      edit(*config);
    }());
  }
  bool has_output() {
    return ctx.run([&]() -> asio::awaitable<bool> {
      auto record = co_await ctx.context.state.audio_output->lock();
      co_return record->output != nullptr;
    }());
  }
  // A wrong alternative fails the test under the response's own name and yields a default T, so
  // callers can read fields without a null check. EXPECT is used because gtest's ASSERT macros
  // cannot return from a function that yields a value.
  template <class T>
  static T as(const DriverResponse& response) {
    const T* value = std::get_if<T>(&response.value);
    EXPECT_NE(value, nullptr) << response.debug_name();
    return value ? *value : T{};
  }

  audio_test::TestContext ctx;
};

TEST_F(DriverHandler, RegistrationWithoutDeviceFallsBackToThePluginsValues) {
  // Read before the message goes out, so the strict comparison below shows that this registration
  // moved the time stamp.
  const auto before = ctx.context.state.last_driver_message_ms->load();
  auto reply = as<DriverResponse::Register>(send(DriverMessage::DriverRegister{"KestrellaDriver", "1.0", {}, {}}));
  EXPECT_TRUE(reply.registered);
  EXPECT_EQ(reply.driver_name, "KestrellaDriver");
  // The handler runs inside the test process, so the daemon's pid is the test's own.
  EXPECT_EQ(reply.daemon_pid, static_cast<std::uint32_t>(::getpid()));
  // The message carries neither volume nor mute, yet the reply must hold usable values: half
  // volume and not muted.
  EXPECT_EQ(reply.master_volume, 0.5f);
  EXPECT_FALSE(reply.master_mute);
  EXPECT_GT(ctx.context.state.last_driver_message_ms->load(), before);
  // No device configured: the fallback device is chosen, but no format sync.
  EXPECT_FALSE(audio_test::contains(ctx.driver_pushes(), "audio_format_sync"));
}

TEST_F(DriverHandler, RegistrationReadsTheDeviceAndARememberedBluetoothVolume) {
  struct Row {
    float reported;
    std::optional<float> remembered;
    float expected;
  };
  // The remembered volume replaces the reported one only when the device reads almost exactly 0.5.
  // At 0.5005 it is 0.0005 off and 0.3 is used; at 0.502 it is 0.002 off and the device's own
  // value stays. With nothing remembered, 0.5 is kept as it is.
  const Row rows[] = {{0.5f, 0.3f, 0.3f}, {0.5005f, 0.3f, 0.3f}, {0.502f, 0.3f, 0.502f}, {0.5f, std::nullopt, 0.5f}};
  for (const auto& row : rows) {
    // The result is ignored because the first row finds no such device. Later rows need the old
    // one gone before they add it again with another volume.
    InProcessAudioSystem::model().remove_device("BT-1");
    ASSERT_TRUE(InProcessAudioSystem::model().add_device(bluetooth("BT-1", row.reported)));
    configure([&](shared::DeviceConfig& config) {
      config.output_device = "BT-1";
      // Without this, the last row, which remembers nothing, would still find the 0.3 left by the
      // rows before it.
      config.known_devices.clear();
      if (row.remembered) {
        shared::record_known_device(config, "BT-1", "Phones", false, 1);  // not Bluetooth: no background task
        config.known_devices["BT-1"].last_known_volume = row.remembered;
      }
    });
    // The plug-in sends 0.9, a volume that no row expects, so a reply that preferred the plug-in's
    // volume over the device's would fail. Its mute does count, since the device offers none.
    auto reply = as<DriverResponse::Register>(send(DriverMessage::DriverRegister{"drv", "1", 0.9f, true}));
    EXPECT_NEAR(reply.master_volume, row.expected, 1e-4) << row.reported;
    EXPECT_TRUE(reply.master_mute) << "no readable mute: the plug-in's own";
    // Reading the pushes also takes them out of the queue, so each row must see the sync sent by
    // its own registration.
    EXPECT_TRUE(audio_test::contains(ctx.driver_pushes(), "\"notification\":\"audio_format_sync\""));
  }
}

// An output is opened on "usb", the device is pulled, and the next registration has to clear the
// output, lower the ring's consumer flag and move the configuration to the default device.
TEST_F(DriverHandler, RegistrationDropsAStaleOutputWhenTheDeviceIsGone) {
  configure([](shared::DeviceConfig& config) { config.output_device = "usb"; });
  auto accepted = as<DriverResponse::RequestAudioOutput>(send(DriverMessage::DriverRequestAudioOutput{}));
  ASSERT_TRUE(accepted.accepted);
  // Nothing tells the handler about the removal; the registration has to find out by itself that
  // the configured device no longer exists.
  ASSERT_TRUE(InProcessAudioSystem::model().remove_device("usb"));
  (void)send(DriverMessage::DriverRegister{"drv", "1", {}, {}});
  EXPECT_FALSE(has_output());
  EXPECT_FALSE(ctx.ring().is_consumer_ready());
  configure([](shared::DeviceConfig& config) { EXPECT_EQ(config.output_device, "spk"); });
}

// Three processes cover the cases: 10 has plain settings, 11 is ignored and 12 is unknown. Only 10
// may appear in a reply.
TEST_F(DriverHandler, QueriesLeaveOutUnknownAndIgnoredApplications) {
  ctx.run([&]() -> asio::awaitable<void> {
    auto apps = co_await ctx.context.state.apps->lock();
    apps->settings[10] = kestrella_core::AppSettings{.gain = 0.5f};
    apps->settings[11] = kestrella_core::AppSettings{.ignored = true};
  }());
  auto query = as<DriverResponse::Query>(send(DriverMessage::DriverQuery{{10, 11, 12}}));
  ASSERT_EQ(query.settings.size(), 1u);
  EXPECT_EQ(query.settings.at(10).gain, 0.5f);
  // This query names no pids, so the ignored entry has to be filtered out of the stored settings
  // themselves: two are stored and one is returned.
  EXPECT_EQ(as<DriverResponse::Query>(send(DriverMessage::DriverQueryAll{})).settings.size(), 1u);
  // "usb" is not the system default, so the answer can only match if it comes from the
  // configuration.
  configure([](shared::DeviceConfig& config) { config.output_device = "usb"; });
  EXPECT_EQ(as<DriverResponse::QueryOutputDevice>(send(DriverMessage::DriverQueryOutputDevice{})).device_uid, "usb");
}

// The plug-in asks for "spk" while the configuration says "usb". The configured device wins, and
// the request is still accepted.
TEST_F(DriverHandler, AudioOutputRequestPlaysOnTheDaemonsDeviceOnce) {
  configure([](shared::DeviceConfig& config) { config.output_device = "usb"; });
  auto reply = as<DriverResponse::RequestAudioOutput>(send(DriverMessage::DriverRequestAudioOutput{"spk"}));
  EXPECT_TRUE(reply.accepted);
  EXPECT_TRUE(ctx.ring().is_consumer_ready());
  // Copies the uid out while the lock is held, so the check afterwards does not touch an output
  // that is no longer protected.
  const auto uid = ctx.run([&]() -> asio::awaitable<std::string> {
    auto record = co_await ctx.context.state.audio_output->lock();
    co_return record->output->device_uid();
  }());
  EXPECT_EQ(uid, "usb");
  // Kept in a variable because a second read would come back empty, and two checks need the same
  // pushes.
  auto pushes = ctx.driver_pushes();
  EXPECT_EQ(std::count_if(pushes.begin(), pushes.end(),
                          [](const std::string& p) { return p.find("audio_format_sync") != std::string::npos; }),
            1);
  EXPECT_FALSE(audio_test::contains(pushes, "request_reattach_ring_buffer")) << "our own ring is attached";
  // With an output already installed the answer is still yes, but no new format sync may follow,
  // as the empty queue shows.
  EXPECT_TRUE(as<DriverResponse::RequestAudioOutput>(send(DriverMessage::DriverRequestAudioOutput{})).accepted);
  EXPECT_TRUE(ctx.driver_pushes().empty()) << "a second request leaves the queue alone";
}

// With no device left, each failed try is followed by a wait that doubles: 200, 400, 800 and 1600
// ms, 3000 ms in all. The fifth try has a delay of zero, since no further one follows. Only a
// lower bound on the time is checked, because a busy machine may take longer.
TEST_F(DriverHandler, AudioOutputRequestWithoutAnyDeviceGivesUpAfterTheBackOff) {
  InProcessAudioSystem::model().remove_device("spk");
  InProcessAudioSystem::model().remove_device("usb");
  const auto start = std::chrono::steady_clock::now();
  auto reply = as<DriverResponse::RequestAudioOutput>(send(DriverMessage::DriverRequestAudioOutput{}));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(reply.accepted);
  EXPECT_GE(took, std::chrono::milliseconds(200 + 400 + 800 + 1600));
  EXPECT_EQ(dh::audio_output_retry_delay_for(1), std::chrono::milliseconds(200));
  EXPECT_EQ(dh::audio_output_retry_delay_for(4), std::chrono::milliseconds(1600));
  EXPECT_EQ(dh::audio_output_retry_delay_for(5), std::chrono::milliseconds(0));
}

TEST_F(DriverHandler, AudioOutputRequestUsesADeviceThatAppearsDuringTheBackOff) {
  InProcessAudioSystem::model().remove_device("spk");
  InProcessAudioSystem::model().remove_device("usb");
  std::thread plug([] {
    // 300 ms falls between the end of the first wait at 200 ms and the end of the second at about
    // 600 ms. The early tries find nothing and a later one finds the device, well before the 3000
    // ms are used up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)InProcessAudioSystem::model().add_device(device("late"));
  });
  auto reply = as<DriverResponse::RequestAudioOutput>(send(DriverMessage::DriverRequestAudioOutput{}));
  // Joined before the checks, because destroying a thread that is still joinable ends the whole
  // process.
  plug.join();
  EXPECT_TRUE(reply.accepted);
  // The device found during the wait is also written to the configuration, so later requests start
  // from it.
  configure([](shared::DeviceConfig& config) { EXPECT_EQ(config.output_device, "late"); });
  EXPECT_TRUE(has_output());
}

TEST_F(DriverHandler, FormatChangesAreValidatedBeforeTheyReachTheRingOrTheOutput) {
  configure([](shared::DeviceConfig& config) { config.output_device = "usb"; });
  ASSERT_TRUE(as<DriverResponse::RequestAudioOutput>(send(DriverMessage::DriverRequestAudioOutput{})).accepted);
  // Held, so that a rebuilt output cannot get the old context's address.
  auto output_context = [&] {
    return ctx.run([&]() -> asio::awaitable<std::shared_ptr<const void>> {
      auto record = co_await ctx.context.state.audio_output->lock();
      // The pointer serves only as an identity: an equal one means the same output, a different
      // one means it was rebuilt. Null stands for no output.
      co_return record->output ? std::shared_ptr<const void>(record->output->context()) : nullptr;
    }());
  };
  const auto original = output_context();
  ASSERT_NE(original, nullptr);
  // Each entry sets a single field and leaves the others at their defaults, so every refusal can
  // be traced to that field.
  const AudioFormat refused[] = {{.sample_rate = 12345},
                                 {.channels = 0},
                                 {.channels = 4000},
                                 {.buffer_size = 1u << 30}};
  for (const auto& format : refused) {
    // A refused format is acknowledged all the same: the reply confirms that the message was
    // handled, not that the format was applied. The ring's unchanged rate and channel count show
    // the refusal.
    EXPECT_TRUE(as<DriverResponse::Notify>(send(DriverMessage::DriverAudioFormatChanged{format})).acknowledged);
    EXPECT_EQ(ctx.ring().get_sample_rate(), 48000u) << format.debug_name();
    EXPECT_EQ(ctx.ring().get_channel_count(), 2u) << format.debug_name();
  }
  (void)send(DriverMessage::DriverAudioFormatChanged{AudioFormat{.sample_rate = 48000, .channels = 2}});
  EXPECT_EQ(output_context(), original) << "a matching format keeps the output";

  // A rate the output does not have: the ring follows, the output is rebuilt
  // (at the configured rate, which the host's request had set).
  configure([](shared::DeviceConfig& config) { config.sample_rate = 44100; });
  (void)send(DriverMessage::DriverAudioFormatChanged{AudioFormat{.sample_rate = 44100, .channels = 2}});
  EXPECT_NE(output_context(), original);
  EXPECT_EQ(ctx.ring().get_sample_rate(), 44100u);
  // The output keeps a rate of its own beside the ring's, so the rebuilt output is asked directly
  // as well.
  const auto rate = ctx.run([&]() -> asio::awaitable<double> {
    auto record = co_await ctx.context.state.audio_output->lock();
    co_return record->output->sample_rate();
  }());
  EXPECT_EQ(rate, 44100.0);
}

// Setting a rate only takes hold once native mode is off, so clients must hear of the two changes
// in that order. The configuration and the ring both end up at the requested 96000.
TEST_F(DriverHandler, HostFormatRequestTurnsNativeModeOffThenSetsTheRate) {
  configure([](shared::DeviceConfig& config) { config.native_sample_rate = true; });
  (void)ctx.client_pushes();
  auto reply = as<DriverResponse::Notify>(send(DriverMessage::DriverHostFormatChangeRequest{
      AudioFormat{.sample_rate = 96000}, kestrella_driver_protocol::FormatChangeTrigger::SampleRate}));
  EXPECT_TRUE(reply.acknowledged);
  const auto clients = ctx.client_pushes();
  // Fatal on a mismatch, because the next lines index both entries.
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_NE(clients[0].find("native_sample_rate_changed"), std::string::npos);
  EXPECT_NE(clients[1].find("\"sample_rate_changed\",\"sample_rate\":96000"), std::string::npos);
  EXPECT_EQ(ctx.ring().get_sample_rate(), 96000u);

  (void)send(DriverMessage::DriverHostFormatChangeRequest{AudioFormat{.sample_rate = 1},
                                                          kestrella_driver_protocol::FormatChangeTrigger::SampleRate});
  EXPECT_TRUE(ctx.client_pushes().empty()) << "an invalid request changes nothing";
  // The configuration still holds the rate from the valid request, so the refused rate of 1 was
  // not stored either.
  configure([](shared::DeviceConfig& config) { EXPECT_EQ(config.sample_rate, 96000u); });
}

TEST_F(DriverHandler, ReattachAcknowledgementWakesALaterWaiterAndReportsAreStored) {
  // Sent before anyone waits. The signal has to keep the acknowledgement for the next waiter, or a
  // reply arriving early would be lost.
  auto reply = send(DriverMessage::RingBufferReattached{false});
  EXPECT_TRUE(as<DriverResponse::RingBufferReattached>(reply).acknowledged);
  auto woke = ctx.run([&]() -> asio::awaitable<bool> {
    auto waited =
        co_await kestrella_async::timeout(std::chrono::milliseconds(500), ctx.context.notify.reattach_ack->notified());
    // Empty means that the 500 ms ran out, so a lost signal shows up as a failed check instead of
    // a hang.
    co_return waited.has_value();
  }());
  EXPECT_TRUE(woke);

  kestrella_core::diagnostics::DriverExtendedDiagnostics first;
  first.io_client_count = 1;
  // The two reports differ in client count and client list, so the comparison below tells whether
  // the later one fully replaced the first.
  auto second = first;
  second.io_client_count = 2;
  second.active_clients = {{1000, 42}, {1001, 43}};
  EXPECT_TRUE(as<DriverResponse::Notify>(send(DriverMessage::DriverReportExtendedDiagnostics{first})).acknowledged);
  (void)send(DriverMessage::DriverReportExtendedDiagnostics{second});
  EXPECT_EQ(ctx.run(shared::driver_diagnostics(ctx.context.state)), second);
  EXPECT_TRUE(as<DriverResponse::Notify>(send(DriverMessage::DriverReportDiagnostics{})).acknowledged);
}

TEST_F(DriverHandler, VolumeEventsAreCheckedThenMirroredOntoTheRealDevice) {
  configure([](shared::DeviceConfig& config) { config.output_device = "usb"; });
  struct Row {
    float sent;
    std::optional<float> applied;
  };
  // Finite values outside 0 to 1 are clamped, so 1.7 becomes 1.0 and -0.2 becomes 0.0. NaN and
  // infinity are dropped; infinity is not treated as a very loud 1.0.
  const Row rows[] = {{0.4f, 0.4f},
                      {1.7f, 1.0f},
                      {-0.2f, 0.0f},
                      {std::numeric_limits<float>::quiet_NaN(), std::nullopt},
                      {std::numeric_limits<float>::infinity(), std::nullopt}};
  // No row expects 0.75 as its applied volume, so a device still at 0.75 shows that nothing was
  // written.
  ASSERT_TRUE(coreaudio_utils::devices::control::set_device_volume_by_uid("usb", 0.75f));
  for (const auto& row : rows) {
    auto reply = send(DriverMessage::DriverNotify{DriverEvent{DriverEvent::VolumeChanged{row.sent}}});
    EXPECT_TRUE(as<DriverResponse::Notify>(reply).acknowledged);
    const auto clients = ctx.client_pushes();
    const auto device_volume = *coreaudio_utils::devices::control::get_device_volume_by_uid("usb");
    if (row.applied) {
      EXPECT_NEAR(device_volume, *row.applied, 1e-5);
      ASSERT_EQ(clients.size(), 1u);
      EXPECT_NE(clients[0].find("master_volume_changed"), std::string::npos);
      // Restores the starting value for the next row. Otherwise the NaN row would find the 0.0
      // left by the clamped -0.2 and fail its check for 0.75.
      ASSERT_TRUE(coreaudio_utils::devices::control::set_device_volume_by_uid("usb", 0.75f));
    } else {
      EXPECT_NEAR(device_volume, 0.75f, 1e-5) << "a non-finite volume never reaches the device";
      EXPECT_TRUE(clients.empty());
    }
  }
  (void)send(DriverMessage::DriverNotify{DriverEvent{DriverEvent::MuteChanged{true}}});
  EXPECT_TRUE(*coreaudio_utils::devices::control::get_device_mute_by_uid("usb"));
}

TEST_F(DriverHandler, StreamEventsTrackPlayingApplicationsAndFeedThePlugin) {
  // A process without settings gets them from its metadata lookup task (its
  // application may hold settings under another process), so the plug-in is
  // told once that task has run.
  ctx.run([&]() -> asio::awaitable<void> {
    auto apps = co_await ctx.context.state.apps->lock();
    apps->metadata[77].app_name = "Player";
  }());
  (void)send(DriverMessage::DriverNotify{DriverEvent{DriverEvent::AudioStreamStarted{77, "1000"}}});
  auto playing = [&] {
    const auto pids = ctx.run(shared::playing_pids(ctx.context.state));
    return std::find(pids.begin(), pids.end(), 77u) != pids.end();
  };
  EXPECT_TRUE(playing());
  // The push comes from a task that may still be running when the reply arrives, so the queue is
  // polled. Each poll empties it, which does no harm because a match ends the wait at once.
  EXPECT_TRUE(daemon_test::wait_for(
      [&] { return audio_test::contains(ctx.driver_pushes(), "\"notification\":\"settings_updated\",\"pid\":77"); }));
  (void)send(DriverMessage::DriverNotify{DriverEvent{DriverEvent::AudioStreamStopped{77, "1000"}}});
  EXPECT_FALSE(playing());
  // Checked without waiting, since stopping queues this push before the reply. The closing brace
  // in the pattern pins the pid to exactly 77.
  EXPECT_TRUE(audio_test::contains(ctx.driver_pushes(), "{\"notification\":\"settings_removed\",\"pid\":77}"));
  EXPECT_TRUE(audio_test::contains(ctx.client_pushes(), "audio_stopped"));
}

TEST(NamedTasks, FailuresAreLoggedUnderTheTaskName) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
  auto logger = kestrella_logging::logger("kestrella_daemon::network::driver_handler");
  // The sink list is changed only before the runtime starts and after it has ended, so no worker
  // of this runtime logs while the list changes.
  logger->sinks().push_back(sink);
  const auto level = logger->level();
  logger->set_level(spdlog::level::warn);
  {
    kestrella_async::Runtime runtime(kestrella_async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    // The unreachable co_return is what makes the lambda a coroutine. Without it the exception
    // would leave the call fails() in the test itself and never reach the task wrapper.
    auto fails = []() -> asio::awaitable<void> {
      throw std::runtime_error("lookup exploded");
      co_return;
    };
    // Throws something that is not a std::exception and so has no message, which is why the log
    // line says "unknown panic".
    auto odd = []() -> asio::awaitable<void> {
      throw 42;
      co_return;
    };
    // The runtime must end while this task waits, not before it ever ran:
    // a loaded machine may leave it unstarted after the other two failed.
    std::atomic<bool> waiting{false};
    // The flag is passed as a parameter because a capture would live in the closure, which is
    // destroyed before the runtime. The task touches the flag once, before it sleeps, so it no
    // longer needs it when the block ends.
    auto forever = [](std::atomic<bool>& started) -> asio::awaitable<void> {
      started = true;
      co_await kestrella_async::sleep(std::chrono::hours(1));
    };
    dh::spawn_named(runtime.executor(), "metadata_lookup", fails());
    dh::spawn_named(runtime.executor(), "late_discovery_metadata", odd());
    dh::spawn_named(runtime.executor(), "bluetooth_reconnect", forever(waiting));
    // Only a guard against a hang: the checks below hold once both are true.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // Two lines for the two failing tasks, plus the flag for the waiting one. The third line
    // cannot appear yet, as it is logged when the runtime ends.
    while ((sink->last_formatted().size() < 2 || !waiting) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(waiting);
  }  // the runtime ends with one task still waiting
  // Must come after the block, since the cancellation line is logged while the runtime shuts down.
  // The logger is shared by name, so its sink and level are put back for other tests.
  logger->sinks().pop_back();
  logger->set_level(level);
  const auto lines = sink->last_formatted();
  EXPECT_TRUE(audio_test::contains(lines, "metadata_lookup task panicked: lookup exploded"));
  EXPECT_TRUE(audio_test::contains(lines, "late_discovery_metadata task panicked: unknown panic"));
  EXPECT_TRUE(audio_test::contains(lines, "bluetooth_reconnect task was cancelled"));
}

}  // namespace

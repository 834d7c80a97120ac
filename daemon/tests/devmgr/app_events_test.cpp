// The plug-in's stream and activity events as the applications see them:
// the system default once anything plays, playback per process over its
// streams, the playing/idle/stopped states, late set-up and pid reuse.

#include <gtest/gtest.h>

#include "coreaudio_utils/devices/control.hpp"
#include "devmgr/support.hpp"
#include "kestrella_daemon/network/handlers/app_events.hpp"
#include "kestrella_daemon/network/metadata.hpp"
#include "kestrella_daemon/network/system_process.hpp"
#include "kestrella_daemon/state/shared/registry_ops.hpp"
#include "kestrella_daemon/state/shared/serialization.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using audio_test::device;
using audio_test::MachineTest;
using audio_test::TestContext;
using devmgr_test::of_kind;
using kestrella_driver_protocol::DriverEvent;
namespace events = kestrella_daemon::network::handlers::events;
namespace ops = kestrella_daemon::state::shared;

constexpr std::string_view KESTRELLA = "io.kestrella.device";

class AppEventsTest : public MachineTest {
 protected:
  void SetUp() override {
    kestrella_daemon::network::system_process::clear_system_process_cache();
    machine({device("spk"), device(std::string(KESTRELLA), kAudioDeviceTransportTypeVirtual)}, "spk");
    t.context.state.process_lookup = lookup;
    t.context.state.clock = clock;
  }

  // A pid with a named application, so that no lookup runs.
  void known_app(std::uint32_t pid, std::string name, std::string bundle, kestrella_core::AppSettings settings = {}) {
    lookup->app(pid, name, bundle);
    t.run([&]() -> asio::awaitable<void> {
      auto apps = co_await t.context.state.apps->lock();
      apps->settings[pid] = settings;
      auto& metadata = apps->metadata[pid];
      metadata.app_name = name;
      metadata.bundle_id = bundle;
    }());
  }

  void start(std::uint32_t pid, std::string stream) {
    t.run(events::handle_stream_started(DriverEvent::AudioStreamStarted{pid, std::move(stream)}, t.context));
  }
  void stop(std::uint32_t pid, std::string stream) {
    t.run(events::handle_stream_stopped(DriverEvent::AudioStreamStopped{pid, std::move(stream)}, t.context));
  }
  std::vector<std::uint32_t> playing() { return t.run(ops::playing_pids(t.context.state)); }
  kestrella_daemon::state::shared::DeviceConfig config() {
    return t.run([&]() -> asio::awaitable<kestrella_daemon::state::shared::DeviceConfig> {
      auto config = co_await t.context.state.device_config->lock();
      co_return *config;
    }());
  }

  TestContext t;
  std::shared_ptr<devmgr_test::ScriptedLookup> lookup = std::make_shared<devmgr_test::ScriptedLookup>();
  std::shared_ptr<devmgr_test::ManualClock> clock = std::make_shared<devmgr_test::ManualClock>();
};

// The virtual device stays the default through a quiet moment: an
// application started after it plays into Kestrella too.
TEST_F(AppEventsTest, FirstStreamSwitchesDefaultAndItStaysWhenTheLastStreamEnds) {
  known_app(101, "Player", "com.example.player");
  start(101, "1");
  EXPECT_EQ(coreaudio_utils::devices::control::get_default_output_device_uid(), std::string(KESTRELLA));
  EXPECT_EQ(config().previous_output_device, "spk");
  EXPECT_EQ(config().output_device, "spk");
  auto switched = of_kind(t.client_pushes(), "device_auto_switched");
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0]["previous_device_uid"], "spk");
  EXPECT_EQ(switched[0]["reason"], "audio_started");

  // A second stream of the same process, then the first one ends: the
  // process still plays, nothing is removed.
  start(101, "2");
  (void)t.client_pushes();
  (void)t.driver_pushes();
  stop(101, "1");
  EXPECT_EQ(playing(), std::vector<std::uint32_t>{101});
  EXPECT_EQ(coreaudio_utils::devices::control::get_default_output_device_uid(), std::string(KESTRELLA));
  EXPECT_TRUE(t.client_pushes().empty());
  EXPECT_TRUE(of_kind(t.driver_pushes(), "settings_removed").empty());

  stop(101, "2");
  EXPECT_TRUE(playing().empty());
  EXPECT_EQ(coreaudio_utils::devices::control::get_default_output_device_uid(), std::string(KESTRELLA));
  // Still remembered, for the shutdown to give back.
  EXPECT_EQ(config().previous_output_device, "spk");
  EXPECT_TRUE(config().enabled);
  const auto pushes = t.client_pushes();
  EXPECT_EQ(of_kind(pushes, "audio_stopped").size(), 1u);
  EXPECT_TRUE(of_kind(pushes, "device_auto_switched").empty());
  EXPECT_EQ(of_kind(t.driver_pushes(), "settings_removed").size(), 1u);
  // The settings stay for the next start.
  EXPECT_TRUE(t.run(ops::get_settings(t.context.state, 101)).has_value());

  // The next application's first stream finds the virtual device the
  // default already.
  known_app(102, "Game", "com.example.game");
  start(102, "3");
  EXPECT_EQ(coreaudio_utils::devices::control::get_default_output_device_uid(), std::string(KESTRELLA));
  EXPECT_EQ(config().previous_output_device, "spk");
}

// A first stream while Kestrella is turned off (the user had picked another
// device) takes the default back and turns it on again: the virtual device
// is the default by the daemon's doing.
TEST_F(AppEventsTest, FirstStreamWhileDisabledEnablesKestrellaAgain) {
  t.run([&]() -> asio::awaitable<void> {
    auto config = co_await t.context.state.device_config->lock();
    config->enabled = false;
  }());
  known_app(103, "Player", "com.example.player");
  start(103, "1");
  EXPECT_EQ(coreaudio_utils::devices::control::get_default_output_device_uid(), std::string(KESTRELLA));
  EXPECT_TRUE(config().enabled);
  EXPECT_GT(t.save_requests(), 0u);
}

TEST_F(AppEventsTest, WithoutAutomaticManagementTheDefaultStaysButPlaybackIsTracked) {
  t.run([&]() -> asio::awaitable<void> {
    auto config = co_await t.context.state.device_config->lock();
    config->auto_manage_output_device = false;
  }());
  known_app(102, "Player", "com.example.player");
  start(102, "1");
  EXPECT_EQ(playing(), std::vector<std::uint32_t>{102});
  EXPECT_EQ(coreaudio_utils::devices::control::get_default_output_device_uid(), "spk");
  stop(102, "1");
  EXPECT_TRUE(playing().empty());
  EXPECT_TRUE(of_kind(t.client_pushes(), "device_auto_switched").empty());
}

TEST_F(AppEventsTest, ActivityReportsMoveAnApplicationThroughPlayingIdleAndStopped) {
  known_app(7, "Player", "com.example.player");
  struct Step {
    std::chrono::milliseconds after;
    bool reported;
    std::vector<std::string> expected;  // pushes of the audio_* kinds, in order
  };
  const std::vector<Step> steps{
      {0ms, true, {}},                    // first report: warming up
      {1000ms, true, {"audio_started"}},  // one second of activity
      {1500ms, false, {"audio_idle"}},    // a second and a half of silence
      {3000ms, true, {"audio_started"}},  // back within ten seconds: resumed
      {1500ms, false, {"audio_idle"}},
      // Paused for longer than the resume window with no report in between:
      // heard again, it plays again and is announced as such.
      {12000ms, true, {"audio_started"}},
      {1500ms, false, {"audio_idle"}},
      {10000ms, false, {"audio_stopped"}},  // ten seconds of silence: hidden
      {1000ms, true, {}},                   // needs another second to show again
      {1000ms, true, {"audio_started"}},
  };
  int index = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(index++);
    clock->advance(step.after);
    std::vector<std::uint32_t> pids;
    if (step.reported) pids.push_back(7);
    t.run(events::handle_audio_activity(pids, t.context));
    std::vector<std::string> got;
    for (const auto& line : t.client_pushes()) {
      const auto value = nlohmann::json::parse(line);
      const std::string tag = value["notification"];
      if (tag.starts_with("audio_")) {
        EXPECT_EQ(value["pid"], 7);
        got.push_back(tag);
      }
    }
    EXPECT_EQ(got, step.expected);
  }
}

TEST_F(AppEventsTest, ActivityOfAnUnknownProcessSetsItUpLateUnlessItIsASystemDaemon) {
  lookup->app(300, "Recorder", "com.example.recorder");
  t.run(events::handle_audio_activity(std::vector<std::uint32_t>{300}, t.context));
  EXPECT_TRUE(t.run(ops::get_settings(t.context.state, 300)).has_value());
  EXPECT_EQ(playing(), std::vector<std::uint32_t>{300});
  EXPECT_EQ(of_kind(t.driver_pushes(), "settings_updated").size(), 1u);
  // The lookup task fills in the name.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::optional<std::string> name;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto metadata = t.run(ops::get_metadata(t.context.state, 300)); metadata && metadata->app_name) {
      name = metadata->app_name;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(name, "Recorder");
  // No switch of the default for a process found this way.
  EXPECT_EQ(coreaudio_utils::devices::control::get_default_output_device_uid(), "spk");

  lookup->app(301, "replayd", "com.apple.replayd");
  t.run(events::handle_audio_activity(std::vector<std::uint32_t>{301}, t.context));
  EXPECT_FALSE(t.run(ops::get_settings(t.context.state, 301)).has_value());
}

TEST_F(AppEventsTest, ClientListAfterReconnectionReconcilesPlayingProcesses) {
  known_app(50, "Same", "com.example.same");
  known_app(51, "Gone", "com.example.gone");
  known_app(53, "Old", "com.example.old");
  start(50, "1");
  start(51, "2");
  start(53, "3");
  lookup->app(52, "New", "com.example.new");
  lookup->app(53, "Other", "com.example.other");  // pid 53 now runs another application
  (void)t.client_pushes();
  (void)t.driver_pushes();

  t.run(events::handle_client_list(DriverEvent::ClientList{{{50, "50"}, {52, "52"}, {53, "53"}}}, t.context));

  auto sorted = playing();
  std::ranges::sort(sorted);
  EXPECT_EQ(sorted, (std::vector<std::uint32_t>{50, 52, 53}));
  const auto pushes = t.client_pushes();
  const auto stopped = of_kind(pushes, "audio_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["pid"], 51);
  const auto removed = of_kind(pushes, "settings_removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["pid"], 53);
  // The reused pid starts again from default settings, like the new one.
  EXPECT_TRUE(t.run(ops::get_settings(t.context.state, 52)).has_value());
  EXPECT_TRUE(t.run(ops::get_settings(t.context.state, 53)).has_value());
  EXPECT_TRUE(t.run(ops::get_settings(t.context.state, 50)).has_value());
}

// A restarted daemon hears no stream starts: the plug-in's client list tells
// it who has streams open, the known processes (settings kept from before)
// as much as the ones it sets up late. They count as playing from then on,
// and their streams' ends lead to the all-stopped handling as usual.
TEST_F(AppEventsTest, ClientListClientsAreOpenStreamsForARestartedDaemon) {
  known_app(60, "Kept", "com.example.kept");
  lookup->app(61, "Late", "com.example.late");
  t.run(events::handle_client_list(DriverEvent::ClientList{{{60, "60"}, {61, "61"}}}, t.context));
  auto sorted = playing();
  std::ranges::sort(sorted);
  EXPECT_EQ(sorted, (std::vector<std::uint32_t>{60, 61}));

  (void)t.client_pushes();
  stop(60, "60");
  EXPECT_EQ(playing(), (std::vector<std::uint32_t>{61}));
  EXPECT_EQ(of_kind(t.client_pushes(), "audio_stopped").size(), 1u);
  stop(61, "999");  // not one of its streams: it keeps playing
  stop(61, "61");
  EXPECT_TRUE(playing().empty());
}

TEST_F(AppEventsTest, NewProcessOfAConfiguredApplicationInheritsItsSettings) {
  struct Case {
    const char* name;
    bool old_alive;
    bool same_bundle;
    bool old_touched;
    const char* expected_push;  // to the clients for the new pid
    float expected_gain;
    bool old_keeps_settings;
  };
  const std::vector<Case> cases{
      {"second instance", true, true, true, "settings_updated", 0.5f, true},
      {"restarted", false, true, true, "settings_migrated", 0.5f, false},
      {"other application", false, false, true, "settings_updated", 1.0f, true},
      {"untouched settings", false, true, false, "settings_updated", 1.0f, true},
  };
  std::uint32_t pid = 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t old_pid = pid++;
    const std::uint32_t new_pid = pid++;
    kestrella_core::AppSettings old_settings;
    old_settings.gain = 0.5f;
    old_settings.added = c.old_touched;
    // Each case has a bundle of its own, so earlier cases are no source.
    const std::string bundle = "com.example.player" + std::to_string(old_pid);
    const std::string new_bundle = c.same_bundle ? bundle : bundle + ".other";
    known_app(old_pid, "Player", bundle, old_settings);
    if (!c.old_alive) lookup->kill(old_pid);
    lookup->app(new_pid, "Player2", new_bundle);
    (void)t.client_pushes();
    (void)t.driver_pushes();

    t.run(events::run_metadata_lookup(new_pid, t.context));

    const auto pushes = t.client_pushes();
    const auto announced = of_kind(pushes, c.expected_push);
    ASSERT_EQ(announced.size(), 1u);
    if (std::string_view(c.expected_push) == "settings_migrated") {
      EXPECT_EQ(announced[0]["old_pid"], old_pid);
      EXPECT_EQ(announced[0]["new_pid"], new_pid);
      EXPECT_EQ(announced[0]["metadata"]["bundle_id"], new_bundle);
      const auto removed = of_kind(t.driver_pushes(), "settings_removed");
      ASSERT_EQ(removed.size(), 1u);
      EXPECT_EQ(removed[0]["pid"], old_pid);
    } else {
      EXPECT_EQ(announced[0]["pid"], new_pid);
    }
    const auto settings = t.run(ops::get_settings(t.context.state, new_pid));
    ASSERT_TRUE(settings.has_value());
    EXPECT_FLOAT_EQ(settings->gain, c.expected_gain);
    EXPECT_EQ(t.run(ops::get_settings(t.context.state, old_pid)).has_value(), c.old_keeps_settings);
    EXPECT_EQ(t.run(ops::get_metadata(t.context.state, new_pid))->bundle_id, new_bundle);
  }
}

// A restarted daemon knows the processes of a muted call only from its
// file, which kept one of them (a process that still runs or one that is
// gone, its metadata settled or still waiting for its refresh). Whichever
// way it meets the call's other processes, each takes the call's settings
// and the plug-in is told them; no process of the call gets defaults, and
// the next save still keeps the mute.
TEST_F(AppEventsTest, AProcessMetAfterARestartTakesItsApplicationsSavedSettings) {
  enum class Route { StreamStart, ClientList, Activity };
  struct Case {
    const char* name;
    Route route;
    bool saved_alive;    // the process the file kept still runs
    bool saved_waiting;  // its metadata was saved while waiting for a refresh
  };
  const std::vector<Case> cases{
      {"stream start, saved process runs", Route::StreamStart, true, false},
      {"stream start, saved process gone", Route::StreamStart, false, false},
      {"stream start, saved entry waiting for its refresh", Route::StreamStart, false, true},
      {"client list, saved process runs", Route::ClientList, true, false},
      {"client list, saved process gone", Route::ClientList, false, false},
      {"client list, saved entry waiting for its refresh", Route::ClientList, true, true},
      {"activity, saved process runs", Route::Activity, true, false},
      {"activity, saved process gone", Route::Activity, false, false},
      {"activity, saved entry waiting for its refresh", Route::Activity, false, true},
  };
  daemon_test::LogCapture logs({"kestrella_daemon::network::handlers::events", "kestrella_daemon::network::server"});
  std::uint32_t pid = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has an application of its own.
    const std::string bundle = "com.example.call" + std::to_string(pid);
    const std::uint32_t saved = pid++;
    const std::vector<std::uint32_t> met{pid++, pid++};
    kestrella_core::AppSettings muted;
    muted.gain = 0.4f;
    muted.mute = true;
    muted.added = true;
    t.run([&]() -> asio::awaitable<void> {
      auto apps = co_await t.context.state.apps->lock();
      apps->settings[saved] = muted;
      auto& metadata = apps->metadata[saved];
      metadata.app_name = "Video call";
      metadata.bundle_id = bundle;
      metadata.last_seen = 1'700'000'000;
      metadata.pending_refresh = c.saved_waiting;
    }());
    lookup->app(saved, "Video call", bundle);
    if (!c.saved_alive) lookup->kill(saved);
    for (const auto p : met) lookup->app(p, "Video call", bundle);
    (void)t.client_pushes();
    (void)t.driver_pushes();
    logs->clear();

    switch (c.route) {
      case Route::StreamStart:
        for (const auto p : met) {
          start(p, "1");
          // The lookup task settles the settings.
          const auto deadline = std::chrono::steady_clock::now() + 10s;
          while (std::chrono::steady_clock::now() < deadline) {
            const auto metadata = t.run(ops::get_metadata(t.context.state, p));
            if (metadata && metadata->app_name && !metadata->pending_refresh) break;
            std::this_thread::sleep_for(5ms);
          }
        }
        break;
      case Route::ClientList:
        t.run(events::handle_client_list(DriverEvent::ClientList{{{met[0], "1"}, {met[1], "2"}}}, t.context));
        break;
      case Route::Activity:
        t.run(events::handle_audio_activity(met, t.context));
        break;
    }

    for (const auto p : met) {
      SCOPED_TRACE(p);
      const auto settings = t.run(ops::get_settings(t.context.state, p));
      ASSERT_TRUE(settings.has_value());
      EXPECT_TRUE(settings->mute);
      EXPECT_FLOAT_EQ(settings->gain, 0.4f);
      EXPECT_EQ(logs->count_level(spdlog::level::info, "Creating default settings for PID " + std::to_string(p)), 0u);
    }
    // What the plug-in applies to each process's audio: the mute, never
    // the defaults on the way.
    std::map<std::uint32_t, std::vector<bool>> told;
    for (const auto& push : of_kind(t.driver_pushes(), "settings_updated")) {
      told[push["pid"].get<std::uint32_t>()].push_back(push["settings"]["mute"].get<bool>());
    }
    for (const auto p : met) EXPECT_EQ(told[p], std::vector<bool>{true}) << p;
    // The saved process runs on with its settings; one that is gone has
    // handed them over.
    EXPECT_EQ(t.run(ops::get_settings(t.context.state, saved)).has_value(), c.saved_alive);

    // The next save keeps the call muted, whichever of its processes it keeps.
    const nlohmann::json file = t.run([&]() -> asio::awaitable<nlohmann::json> {
      auto apps = co_await t.context.state.apps->lock();
      auto config = co_await t.context.state.device_config->lock();
      co_return nlohmann::json::parse(
          kestrella_daemon::state::shared::serialization::write_snapshot_json(*apps, *config));
    }());
    int kept = 0;
    for (const auto& [key, metadata] : file["metadata"].items()) {
      if (metadata.value("bundle_id", "") != bundle) continue;
      ++kept;
      EXPECT_TRUE(file["settings"][key]["mute"].get<bool>()) << file.dump();
    }
    EXPECT_EQ(kept, 1) << file.dump();
  }
}

// The daemon's file kept the call under a pid that now runs another
// application; the call's other process comes later in the plug-in's list.
// It takes the call's settings before the reused pid's entry is cleared, and
// the reused pid starts afresh with its own application's.
TEST_F(AppEventsTest, AReusedSavedPidLeavesItsApplicationsSettingsToTheApplicationsOtherProcess) {
  kestrella_core::AppSettings muted;
  muted.mute = true;
  muted.added = true;
  known_app(600, "Video call", "com.example.call", muted);
  lookup->app(600, "Editor", "com.example.editor");  // pid 600 was reused
  lookup->app(601, "Video call", "com.example.call");
  t.run(events::handle_client_list(DriverEvent::ClientList{{{600, "1"}, {601, "2"}}}, t.context));

  const auto call = t.run(ops::get_settings(t.context.state, 601));
  ASSERT_TRUE(call.has_value());
  EXPECT_TRUE(call->mute);
  EXPECT_EQ(t.run(ops::get_metadata(t.context.state, 601))->bundle_id, "com.example.call");
  const auto editor = t.run(ops::get_settings(t.context.state, 600));
  ASSERT_TRUE(editor.has_value());
  EXPECT_FALSE(editor->mute);
  EXPECT_EQ(t.run(ops::get_metadata(t.context.state, 600))->bundle_id, "com.example.editor");
}

// A process met late before it can be named (it has just started) plays
// with the defaults until a later lookup finds its application; from then
// on it has the application's settings, and the plug-in is told.
TEST_F(AppEventsTest, AProcessNamedOnlyLaterTakesItsApplicationsSettingsOnceNamed) {
  kestrella_core::AppSettings muted;
  muted.mute = true;
  muted.added = true;
  known_app(700, "Video call", "com.example.call", muted);
  t.run(events::handle_audio_activity(std::vector<std::uint32_t>{701}, t.context));
  ASSERT_TRUE(t.run(ops::get_settings(t.context.state, 701)).has_value());
  lookup->app(701, "Video call", "com.example.call");

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool muted_now = false;
  while (!muted_now && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    muted_now = t.run(ops::get_settings(t.context.state, 701))->mute;
  }
  EXPECT_TRUE(muted_now);
  const auto told = of_kind(t.driver_pushes(), "settings_updated");
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back()["pid"], 701);
  EXPECT_TRUE(told.back()["settings"]["mute"].get<bool>());
}

// Activity of a process whose lookup is under way (its stream start began
// it) gives it no settings of its own: the lookup settles them. It is shown
// as playing meanwhile; once the lookup ends it is added, announced as
// playing, and the plug-in has its settings.
TEST_F(AppEventsTest, ActivityWhileTheLookupRunsLeavesTheSettingsToTheLookup) {
  kestrella_core::AppSettings muted;
  muted.mute = true;
  muted.added = true;
  known_app(800, "Video call", "com.example.call", muted);
  lookup->app(801, "Video call", "com.example.call");
  ASSERT_TRUE(kestrella_daemon::network::metadata::try_begin_lookup(801));  // the stream start's lookup
  t.run(events::handle_audio_activity(std::vector<std::uint32_t>{801}, t.context));
  clock->advance(1000ms);
  t.run(events::handle_audio_activity(std::vector<std::uint32_t>{801}, t.context));
  EXPECT_TRUE(t.run(ops::is_playing(t.context.state, 801)));
  EXPECT_FALSE(t.run(ops::get_settings(t.context.state, 801)).has_value());
  EXPECT_TRUE(of_kind(t.driver_pushes(), "settings_updated").empty());

  t.run(events::run_metadata_lookup(801, t.context));
  const auto settings = t.run(ops::get_settings(t.context.state, 801));
  ASSERT_TRUE(settings.has_value());
  EXPECT_TRUE(settings->mute);
  EXPECT_TRUE(settings->added);
  EXPECT_EQ(of_kind(t.client_pushes(), "audio_started").size(), 1u);
  const auto told = of_kind(t.driver_pushes(), "settings_updated");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0]["settings"]["mute"].get<bool>());
}

}  // namespace

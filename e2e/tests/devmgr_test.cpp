// The system default while players play through the virtual device and
// after they end, and a restarted application keeping its settings.

#include <signal.h>

#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "kestrella_e2e/stack.hpp"

namespace {

using namespace kestrella_e2e;
using namespace std::chrono_literals;
using kestrella_client_protocol::Request;

constexpr const char* kDevmgrVirtual = "io.kestrella.device";

// Streams started before the plug-in's link is up are found late, without
// the switch of the default; the scenarios start their players after it.
bool plugin_linked(Stack& stack) {
  return wait_until([&] { return stack.daemon_log_has("Driver registered"); }, 15s);
}

// The host, the daemon and a client of it, once the plug-in's link is up.
std::optional<LineClient> linked_client(Stack& stack) {
  if (!stack.start_host() || !stack.start_daemon()) return std::nullopt;
  auto client = LineClient::connect(stack.socket());
  if (!client || !plugin_linked(stack)) return std::nullopt;
  return std::move(*client);
}

PlayerOptions into_virtual_device(std::string bundle_id, std::string app_name) {
  return {.bundle_id = std::move(bundle_id),
          .app_name = std::move(app_name),
          .frequency = 440.0,
          .amplitude = 0.25,
          .device = kDevmgrVirtual,
          .extra_args = {}};
}

TEST(DeviceManagerE2E, FirstPlayerMakesTheVirtualDeviceTheDefaultAndItStaysWhenPlayersEnd) {
  Stack stack;
  auto client = linked_client(stack);
  ASSERT_TRUE(client.has_value()) << stack.daemon_log();
  // Its own queue of pushes, which the waits on the other one do not drain.
  auto watcher = LineClient::connect(stack.socket());
  ASSERT_TRUE(watcher.has_value());
  const auto before = stack.default_device();
  ASSERT_TRUE(before.has_value());
  ASSERT_NE(*before, kDevmgrVirtual);
  // A first player makes sure the plug-in's link is complete: one that
  // starts while the link comes up is only found late, without a switch,
  // and the next player's start makes it.
  auto& warm_up = stack.start_player(into_virtual_device("org.example.warmup", "WarmUpTone"));
  const auto warm_pid = static_cast<std::uint32_t>(warm_up.pid());
  ASSERT_TRUE(
      client->wait_push("settings_updated", 15s, [&](const Json& j) { return j.value("pid", 0u) == warm_pid; }));
  stack.stop_players();
  ASSERT_TRUE(client->wait_push("audio_stopped", 10s, [&](const Json& j) { return j.value("pid", 0u) == warm_pid; }));

  stack.start_player(into_virtual_device("org.example.first", "FirstTone"));
  const auto switched = watcher->wait_push(
      "device_auto_switched", 15s, [](const Json& j) { return j.value("reason", std::string()) == "audio_started"; });
  ASSERT_TRUE(switched.has_value()) << stack.daemon_log();
  EXPECT_EQ(switched->value("device_uid", std::string()), kDevmgrVirtual);
  // The device given back at the shutdown is the real device the mix plays on.
  const std::string real = switched->value("previous_device_uid", std::string());
  EXPECT_FALSE(real.empty());
  EXPECT_NE(real, kDevmgrVirtual);
  EXPECT_TRUE(wait_until([&] { return stack.default_device() == kDevmgrVirtual; }));

  // A quiet moment: the default stays, watched for a while.
  stack.stop_players();
  ASSERT_TRUE(wait_until([&] { return stack.daemon_log_has("All audio stopped"); }, 10s)) << stack.daemon_log();
  EXPECT_FALSE(wait_until([&] { return stack.default_device() != kDevmgrVirtual; }, 2s)) << stack.daemon_log();
  EXPECT_FALSE(watcher->wait_push("device_auto_switched", 1s).has_value());

  // Given back when the daemon stops.
  stack.stop_daemon();
  EXPECT_EQ(stack.default_device(), real) << stack.daemon_log();
}

// Two simulated devices; the headphones are the system default at first.
Json devmgr_speakers_and_headphones() {
  auto device = [](const std::string& uid, const std::string& name, const std::string& transport) {
    return Json{{"uid", uid},    {"name", name},          {"transport", transport},
                {"channels", 2}, {"nominal_rate", 48000}, {"buffer_frames", 512}};
  };
  return Json{{"default_output", "bt"},
              {"capture_seconds", 3},
              {"devices", Json::array({device("spk", "Speakers", "bltn"), device("bt", "Headphones", "blue")})}};
}

// The device a player's stream plays to, according to the audio host.
std::optional<std::string> devmgr_route_of(Stack& stack, pid_t pid) {
  const Json status = stack.hostctl({"status"});
  if (!status.is_object()) return std::nullopt;
  for (const auto& route : status.value("routes", Json::array())) {
    if (route.value("pid", 0) == pid) return route.value("device_uid", std::string());
  }
  return std::nullopt;
}

std::optional<Json> devmgr_saved_state(Stack& stack) {
  Json saved = Json::parse(read_file(stack.state_file()), nullptr, false);
  if (saved.is_discarded()) return std::nullopt;
  return saved;
}

// Kestrella manages the output device. A muted game ends, nothing plays for
// a moment, and the game starts again as a new process that plays to the
// system default, as applications do: the virtual device is still the
// default, so the new process plays into it, is listed with the game's
// mute, and is not heard. The daemon took none of its own changes of the
// default for the user's. A user who then picks the speakers by hand turns
// Kestrella off, as before.
TEST(DeviceManagerE2E, AQuietMomentKeepsKestrellaInThePathAndTheUsersOwnPickStillTurnsItOff) {
  constexpr double kGameTone = 880.0;
  constexpr double kSilentDb = -60.0;
  StackOptions options;
  options.host_config = devmgr_speakers_and_headphones();
  Stack stack(std::move(options));
  stack.write_saved_state({{"output_device", "bt"}});
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  const auto daemon_started = std::chrono::steady_clock::now();
  auto client = LineClient::connect(stack.socket());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(plugin_linked(stack)) << stack.daemon_log();
  ASSERT_TRUE(wait_until([&] { return stack.default_device() == kDevmgrVirtual; }, 15s)) << stack.daemon_log();

  const PlayerOptions game{.bundle_id = "org.example.game",
                           .app_name = "Game",
                           .frequency = kGameTone,
                           .amplitude = 0.25,
                           .device = std::nullopt,
                           .extra_args = {}};
  auto& first = stack.start_player(game);
  const auto first_pid = static_cast<std::uint32_t>(first.pid());
  ASSERT_TRUE(client->wait_push("metadata_updated", 20s, [&](const Json& j) {
    return j.value("pid", 0u) == first_pid;
  })) << stack.daemon_log();
  auto muted =
      client->command(Request{Request::Set{.pid = first_pid, .gain = {}, .mute = true, .pinned = {}, .ignored = {}}});
  ASSERT_TRUE(muted.has_value());
  ASSERT_EQ(muted->value("status", std::string()), "ok") << muted->dump();
  ASSERT_TRUE(wait_until([&] { return stack.tone_dbfs("bt", kGameTone).value_or(0.0) < kSilentDb; }, 10s));

  // Every application ends, and the daemon has dealt with the quiet.
  stack.stop_players();
  ASSERT_TRUE(client->wait_push("audio_stopped", 10s, [&](const Json& j) { return j.value("pid", 0u) == first_pid; }));
  ASSERT_TRUE(wait_until([&] { return stack.daemon_log_has("All audio stopped"); }, 10s)) << stack.daemon_log();

  auto& second = stack.start_player(game);
  const auto second_pid = static_cast<std::uint32_t>(second.pid());
  const auto listed_muted = [&] {
    const auto list = client->command(Request{Request::List{}});
    if (!list) return false;
    const auto& data = (*list)["data"];
    const auto key = std::to_string(second_pid);
    return data.is_object() && data.contains(key) && data[key]["settings"].value("mute", false);
  };
  EXPECT_TRUE(wait_until(listed_muted, 15s)) << stack.daemon_log();
  const auto listed_at = std::chrono::steady_clock::now();
  EXPECT_EQ(devmgr_route_of(stack, second.pid()), kDevmgrVirtual);
  // Heard on neither device, looked at for two seconds while it plays, in
  // captures made wholly after it was listed muted (the chain's latency and
  // one capture window later): the moments before its application is known
  // are not what this looks at.
  std::this_thread::sleep_until(listed_at + 600ms);
  std::optional<std::string> heard;
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (!heard && std::chrono::steady_clock::now() < until) {
    for (const std::string uid : {"bt", "spk"}) {
      const auto level = stack.tone_dbfs(uid, kGameTone);
      if (!level || *level >= kSilentDb) heard = uid + " at " + (level ? std::to_string(*level) : "?") + " dBFS";
    }
  }
  EXPECT_FALSE(heard.has_value()) << "the game is heard on " << heard.value_or("");
  EXPECT_EQ(stack.default_device(), kDevmgrVirtual);
  EXPECT_FALSE(stack.daemon_log_has("User manually switched")) << stack.daemon_log();
  const auto saved_then = devmgr_saved_state(stack);
  ASSERT_TRUE(saved_then.has_value());
  EXPECT_TRUE(saved_then->value("enabled", false)) << saved_then->dump();

  // The user's own pick, past the daemon's start-up grace (in which a new
  // default is taken for the start-up settling).
  std::this_thread::sleep_until(daemon_started + 11s);
  ASSERT_FALSE(stack.hostctl({"default", "spk"}).is_null());
  EXPECT_TRUE(
      wait_until([&] { return stack.daemon_log_has("User manually switched to spk, disabling Kestrella"); }, 10s))
      << stack.daemon_log();
  EXPECT_TRUE(wait_until(
      [&] {
        const auto saved = devmgr_saved_state(stack);
        return saved && !saved->value("enabled", true);
      },
      10s))
      << read_file(stack.state_file());
  EXPECT_EQ(stack.default_device(), "spk");
  // The user's pick stands when the daemon stops.
  stack.stop_daemon();
  EXPECT_EQ(stack.default_device(), "spk") << stack.daemon_log();
}

TEST(DeviceManagerE2E, RestartedApplicationInheritsItsSettingsUnderTheNewPid) {
  Stack stack;
  auto client = linked_client(stack);
  ASSERT_TRUE(client.has_value()) << stack.daemon_log();

  auto& first = stack.start_player(into_virtual_device("org.example.keep", "KeepTone"));
  const auto old_pid = static_cast<std::uint32_t>(first.pid());
  // Once it is known by name the user pins it at half volume.
  ASSERT_TRUE(client->wait_push("metadata_updated", 15s, [&](const Json& j) { return j.value("pid", 0u) == old_pid; }))
      << stack.daemon_log();
  auto reply =
      client->command(Request{Request::Set{.pid = old_pid, .gain = 0.5f, .mute = {}, .pinned = true, .ignored = {}}});
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->value("status", std::string()), "ok") << reply->dump();

  stack.stop_players();
  ASSERT_TRUE(client->wait_push("audio_stopped", 10s, [&](const Json& j) { return j.value("pid", 0u) == old_pid; }));
  ASSERT_TRUE(wait_until([&] { return ::kill(static_cast<pid_t>(old_pid), 0) != 0; }));

  auto& second = stack.start_player(into_virtual_device("org.example.keep", "KeepTone"));
  const auto new_pid = static_cast<std::uint32_t>(second.pid());
  const auto migrated = client->wait_push("settings_migrated", 15s);
  ASSERT_TRUE(migrated.has_value()) << stack.daemon_log();
  EXPECT_EQ(migrated->value("old_pid", 0u), old_pid);
  EXPECT_EQ(migrated->value("new_pid", 0u), new_pid);
  EXPECT_NEAR((*migrated)["settings"].value("gain", 0.0), 0.5, 1e-6);
}

TEST(DeviceManagerE2E, AChosenSampleRateIsTheOneTheDaemonStartsWithAfterARestart) {
  Stack stack;
  // A user who has used Kestrella before, with automatic output management:
  // the daemon makes the virtual device the default at launch, and one that
  // comes back after a crash finds it so, with no switch to make before the
  // plug-in registers. (Silent until the rate is chosen: a rate change
  // restarts the device's IO, which a player would see as its stream
  // stopping.)
  stack.write_saved_state(Json::object());
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  ASSERT_TRUE(plugin_linked(stack));
  ASSERT_TRUE(wait_until([&] { return stack.default_device() == kDevmgrVirtual; }, 15s)) << stack.daemon_log();
  ASSERT_TRUE(
      wait_until([&] { return stack.daemon_log().find("Driver registered, volume") != std::string::npos; }, 15s))
      << stack.daemon_log();
  {
    auto client = LineClient::connect(stack.socket());
    ASSERT_TRUE(client.has_value());
    ASSERT_EQ(
        client->request({{"command", "setsamplerate"}, {"sample_rate", 96000}}).value_or(Json()).value("status", ""),
        "ok");
  }
  ASSERT_TRUE(wait_until([&] {
    std::ifstream in(stack.state_file());
    const auto saved = Json::parse(in, nullptr, false);
    return !saved.is_discarded() && saved.value("sample_rate", 0u) == 96000u;
  }));
  const auto earlier = stack.daemon_log().size();
  const auto since_restart = [&](const std::string& text) {
    const auto log = stack.daemon_log();
    return log.size() > earlier && log.find(text, earlier) != std::string::npos;
  };

  // Gone without its orderly shutdown (the default stays on the virtual
  // device), and started again.
  stack.kill_daemon();
  ASSERT_TRUE(stack.start_daemon());
  // The plug-in registers again and is told the stored rate, and what it
  // reports back leaves the choice as it was.
  ASSERT_TRUE(wait_until([&] { return since_restart("Sending initial AudioFormatSync to driver: "); }, 20s))
      << stack.daemon_log();
  EXPECT_TRUE(since_restart("Sending initial AudioFormatSync to driver: 96000 Hz")) << stack.daemon_log();
  // Sound makes the plug-in ask for the output, which sets the ring's format.
  stack.start_player(into_virtual_device("org.example.rate", "RateTone"));
  ASSERT_TRUE(wait_until([&] { return since_restart("Driver audio format changed to "); }, 15s)) << stack.daemon_log();
  EXPECT_TRUE(since_restart("Driver audio format changed to 96000 Hz")) << stack.daemon_log();
  auto client = LineClient::connect(stack.socket());
  ASSERT_TRUE(client.has_value());
  const auto full = client->wait_push("full_state_snapshot", 5s);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->value("sample_rate", 0u), 96000u) << full->dump();
  EXPECT_EQ(client->request({{"command", "getsamplerate"}}).value_or(Json())["data"].value("sample_rate", 0u), 96000u);
  EXPECT_FALSE(since_restart("Set ring buffer format: 48000 Hz")) << stack.daemon_log();
  EXPECT_FALSE(since_restart("at 48000 Hz")) << stack.daemon_log();
}

// Players that end are gone from "playing" for good, while another app plays
// on: the plug-in's last activity report for them (their final cycles, sent
// after their stop) must not bring them back as started, then idle, for the
// ten seconds it takes to call them silent.
TEST(DeviceManagerE2E, PlayersThatEndAreNotShownAsPlayingAgain) {
  Stack stack;
  auto client = linked_client(stack);
  ASSERT_TRUE(client.has_value()) << stack.daemon_log();

  // One app plays on throughout, so the plug-in keeps reporting activity.
  stack.start_player(into_virtual_device("org.example.staying", "StayingTone"));
  constexpr int kPlayers = 20;
  std::set<std::uint32_t> pids;
  for (int i = 0; i < kPlayers; ++i) {
    const std::string n = std::to_string(i);
    auto& player = stack.start_player(into_virtual_device("org.example.ending" + n, "EndingTone" + n));
    pids.insert(static_cast<std::uint32_t>(player.pid()));
  }
  auto of_ours = [&](const Json& j) { return pids.contains(j.value("pid", 0u)); };
  std::set<std::uint32_t> started;
  while (started.size() < pids.size()) {
    const auto push = client->wait_push("audio_started", 20s, of_ours);
    ASSERT_TRUE(push.has_value()) << started.size() << " of " << pids.size() << " started\n" << stack.daemon_log();
    started.insert(push->value("pid", 0u));
  }

  for (const auto pid : pids) ::kill(static_cast<pid_t>(pid), SIGKILL);
  std::set<std::uint32_t> stopped;
  while (stopped.size() < pids.size()) {
    const auto push = client->wait_push("audio_stopped", 10s, of_ours);
    if (!push) {
      std::string missing;
      for (auto pid : pids)
        if (!stopped.contains(pid)) missing += std::to_string(pid) + " ";
      FAIL() << stopped.size() << " of " << pids.size() << " stopped; not: " << missing << "\n" << stack.daemon_log();
    }
    stopped.insert(push->value("pid", 0u));
  }

  // A stale report comes within one report period; its promotion a second
  // later, the idle mark a second after that.
  auto shown_again = [&](const Json& j) {
    const auto kind = j.contains("type") ? j["type"] : j.value("notification", Json());
    return kind.is_string() && (kind == "audio_started" || kind == "audio_idle") && of_ours(j);
  };
  for (const auto& push : client->pushes()) EXPECT_FALSE(shown_again(push)) << push.dump();
  const auto until = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < until) {
    const auto line = client->read_line(200ms);
    if (!line) continue;
    const Json push = Json::parse(*line, nullptr, false);
    EXPECT_FALSE(shown_again(push)) << "an ended player is shown again: " << push.dump();
  }
  const auto list = client->command(Request{Request::List{}});
  ASSERT_TRUE(list.has_value()) << kestrella_e2e::read_file(stack.daemon().err_path()) << stack.daemon_log();
  for (const auto& [key, info] : (*list)["data"].items()) {
    if (!pids.contains(static_cast<std::uint32_t>(std::stoul(key)))) continue;
    EXPECT_EQ(info.value("audio_state", std::string()), "inactive") << key << ": " << info.dump();
  }
}

}  // namespace

// The system default while players play through the virtual device, and a
// restarted application keeping its settings.

#include <signal.h>

#include <fstream>
#include <set>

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

TEST(DeviceManagerE2E, FirstPlayerMakesTheVirtualDeviceTheDefaultAndTheLastGivesItBack) {
  Stack stack;
  auto client = linked_client(stack);
  ASSERT_TRUE(client.has_value()) << stack.daemon_log();
  const auto before = stack.default_device();
  ASSERT_TRUE(before.has_value());
  ASSERT_NE(*before, kDevmgrVirtual);
  // A first player makes sure the plug-in's link is complete: one that
  // starts while the link comes up is only found late, without a switch.
  auto& warm_up = stack.start_player(into_virtual_device("org.example.warmup", "WarmUpTone"));
  const auto warm_pid = static_cast<std::uint32_t>(warm_up.pid());
  ASSERT_TRUE(
      client->wait_push("settings_updated", 15s, [&](const Json& j) { return j.value("pid", 0u) == warm_pid; }));
  stack.stop_players();
  ASSERT_TRUE(client->wait_push("audio_stopped", 10s, [&](const Json& j) { return j.value("pid", 0u) == warm_pid; }));

  stack.start_player(into_virtual_device("org.example.first", "FirstTone"));
  const auto switched = client->wait_push(
      "device_auto_switched", 15s, [](const Json& j) { return j.value("reason", std::string()) == "audio_started"; });
  ASSERT_TRUE(switched.has_value()) << stack.daemon_log();
  EXPECT_EQ(switched->value("device_uid", std::string()), kDevmgrVirtual);
  EXPECT_EQ(switched->value("reason", std::string()), "audio_started");
  // The device given back later is the real device the mix plays on.
  const std::string real = switched->value("previous_device_uid", std::string());
  EXPECT_FALSE(real.empty());
  EXPECT_NE(real, kDevmgrVirtual);
  EXPECT_TRUE(wait_until([&] { return stack.default_device() == kDevmgrVirtual; }));

  stack.stop_players();
  EXPECT_TRUE(wait_until([&] { return stack.default_device() == real; }, 10s)) << stack.daemon_log();
  const auto restored = client->wait_push(
      "device_auto_switched", 10s, [](const Json& j) { return j.value("reason", std::string()) == "audio_stopped"; });
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->value("device_uid", std::string()), real);
  EXPECT_EQ(restored->value("previous_device_uid", std::string()), kDevmgrVirtual);
  EXPECT_EQ(restored->value("reason", std::string()), "audio_stopped");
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

// The plug-in's link to the daemon with the real processes: the request for
// audio output with no usable device, the volume given at registration, the
// system volume keys on the virtual device, and native-rate mode following
// the real device; heartbeats and snapshots along the way.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_e2e/stack.hpp"

namespace {

using namespace kestrella_e2e;
using namespace std::chrono_literals;
using kestrella_client_protocol::Request;

constexpr const char* kLinkVirtual = "io.kestrella.device";
constexpr double kLinkTone = 440.0;

Json speaker(const std::string& uid, const std::string& transport = "usb ") {
  return Json{{"uid", uid},
              {"name", uid + " speaker"},
              {"transport", transport},
              {"channels", 2},
              {"nominal_rate", 48000},
              {"buffer_frames", 512},
              {"available_rates", Json::array({44100, 48000})}};
}

StackOptions with_devices(Json devices, std::optional<std::string> default_uid) {
  Json config{{"capture_seconds", 4}, {"devices", std::move(devices)}};
  if (default_uid) config["default_output"] = *default_uid;
  StackOptions options;
  options.host_config = std::move(config);
  return options;
}

PlayerOptions tone_into_virtual_device(std::string bundle_id) {
  return {.bundle_id = std::move(bundle_id),
          .app_name = std::nullopt,
          .frequency = kLinkTone,
          .amplitude = 0.25,
          .device = kLinkVirtual,
          .extra_args = {}};
}

std::size_t link_count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A device of `audiohostctl list` by UID; null when absent.
Json device_entry(Stack& stack, const std::string& uid) {
  const Json list = stack.hostctl({"list"});
  if (!list.is_object()) return nullptr;
  for (const auto& d : list.value("devices", Json::array())) {
    if (d.value("uid", std::string()) == uid) return d;
  }
  return nullptr;
}

std::string base64(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    std::uint32_t group = std::uint32_t(bytes[i]) << 16;
    if (i + 1 < size) group |= std::uint32_t(bytes[i + 1]) << 8;
    if (i + 2 < size) group |= bytes[i + 2];
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= size - i ? kDigits[(group >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return out;
}

// What the system's volume keys do: a property write of the virtual device's
// output volume through the audio host, which hands it to the plug-in.
Json press_volume_keys(Stack& stack, float volume) {
  const Json device = device_entry(stack, kLinkVirtual);
  if (!device.is_object()) return nullptr;
  auto host = LineClient::connect(stack.host_socket());
  if (!host) return nullptr;
  std::uint8_t bytes[sizeof volume];
  std::memcpy(bytes, &volume, sizeof volume);
  constexpr std::uint32_t kVolumeScalar = 0x766f6c6d;  // 'volm'
  constexpr std::uint32_t kScopeOutput = 0x6f757470;   // 'outp'
  const auto reply = host->request({{"id", 1},
                                    {"op", "set"},
                                    {"object", device["id"]},
                                    {"address", {kVolumeScalar, kScopeOutput, 0}},
                                    {"qualifier", Json::object()},
                                    {"data", base64(bytes, sizeof bytes)},
                                    {"hw", false}});
  return reply.value_or(Json());
}

std::string kind_of(const Json& push) {
  const Json kind = push.contains("type") ? push["type"] : push.value("notification", Json());
  return kind.is_string() ? kind.get<std::string>() : std::string();
}

// Every push, those already queued first, until `done` holds for the list
// or the limit passes.
std::vector<Json> pushes_until(LineClient& client, std::chrono::milliseconds limit,
                               const std::function<bool(const std::vector<Json>&)>& done) {
  std::vector<Json> seen(client.pushes().begin(), client.pushes().end());
  client.pushes().clear();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(seen)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    const auto line = client.read_line(left);
    if (!line) break;
    Json push = Json::parse(*line, nullptr, false);
    if (!push.is_discarded()) seen.push_back(std::move(push));
  }
  return seen;
}

bool plugin_registered(Stack& stack) {
  return wait_until([&] { return stack.daemon_log_has("Driver registered, volume:"); }, 15s);
}

// The plug-in's side of the registration: until it has read the daemon's
// reply it has no connection, and drops what it would announce (a volume
// key pressed in that moment is not lost by the daemon).
bool plugin_connected(Stack& stack) {
  return wait_until(
      [&] {
        std::error_code ec;
        for (const auto& file : std::filesystem::directory_iterator(stack.log_dir(), ec)) {
          if (!file.path().filename().string().starts_with("driver.")) continue;
          std::ifstream in(file.path());
          const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          if (text.find("IPC connected to daemon") != std::string::npos) return true;
        }
        return false;
      },
      15s);
}

bool tone_reaches(Stack& stack, const std::string& uid, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        const auto level = stack.tone_dbfs(uid, kLinkTone, 0.25);
        return level && *level > -30.0;
      },
      limit);
}

// Heartbeats every 10 s, device-state snapshots at the start and on a device
// change, sequences rising; the scenario runs long enough for two beats.
TEST(AudioLinkE2E, NoUsableDeviceGivesUpAfterTheBackOffAndALateDeviceIsUsed) {
  Stack stack(with_devices(Json::array(), std::nullopt));
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  auto client = stack.client();
  ASSERT_TRUE(plugin_registered(stack)) << stack.daemon_log();

  // Nothing to play on: five attempts with the four waits between them,
  // then the plug-in is told no.
  stack.start_player(tone_into_virtual_device("org.example.nowhere"));
  ASSERT_TRUE(wait_until(
      [&] {
        return stack.daemon_log_has("Failed to create AudioOutput after 5 attempts: No valid output device available");
      },
      15s))
      << stack.daemon_log();
  const std::string gave_up = stack.daemon_log();
  for (const char* wait : {"(attempt 1/5), retrying in 200ms", "(attempt 2/5), retrying in 400ms",
                           "(attempt 3/5), retrying in 800ms", "(attempt 4/5), retrying in 1600ms"}) {
    EXPECT_NE(gave_up.find(std::string("No valid output device ") + wait), std::string::npos) << wait;
  }
  stack.stop_players();

  // Again, and a device is plugged in while the request waits: it is used.
  const auto tries_before = link_count_of(stack.daemon_log(), "No valid output device (attempt 1/5)");
  stack.start_player(tone_into_virtual_device("org.example.late"));
  ASSERT_TRUE(wait_until(
      [&] { return link_count_of(stack.daemon_log(), "No valid output device (attempt 1/5)") > tries_before; }, 15s))
      << stack.daemon_log();
  ASSERT_TRUE(stack.hostctl({"add", speaker("late").dump()}).is_object());
  EXPECT_TRUE(tone_reaches(stack, "late", 10s)) << stack.daemon_log();
  EXPECT_TRUE(stack.daemon_log_has("Device format: 48000Hz")) << "whole hertz in the log";

  // Two heartbeats ten seconds apart, and the snapshot of the added device
  // after the first periodic one, sequences rising.
  const auto seen = pushes_until(client, 12s, [&](const std::vector<Json>& so_far) {
    return std::count_if(so_far.begin(), so_far.end(), [](const Json& j) { return kind_of(j) == "heartbeat"; }) >= 2;
  });
  // Device state comes alone and inside the full snapshots (on connect and
  // periodic); its sequence rises from one snapshot to the next.
  std::vector<Json> beats;
  std::vector<std::uint64_t> device_sequences;
  for (const auto& j : seen) {
    if (kind_of(j) == "heartbeat") beats.push_back(j);
    if (kind_of(j) == "device_state_snapshot") device_sequences.push_back(j.value("sequence", 0u));
    if (kind_of(j) == "full_state_snapshot") device_sequences.push_back(j["device_state"].value("sequence", 0u));
  }
  ASSERT_GE(beats.size(), 2u) << "no second heartbeat";
  EXPECT_EQ(beats[0].value("sequence", 0u), 1u);
  EXPECT_EQ(beats[1].value("sequence", 0u), 2u);
  EXPECT_GE(beats[1].value("daemon_uptime_secs", 0u), beats[0].value("daemon_uptime_secs", 0u) + 9);
  ASSERT_GE(device_sequences.size(), 3u);
  EXPECT_TRUE(std::is_sorted(device_sequences.begin(), device_sequences.end(), std::less_equal<>()) &&
              std::adjacent_find(device_sequences.begin(), device_sequences.end()) == device_sequences.end())
      << ::testing::PrintToString(device_sequences);
}

TEST(AudioLinkE2E, RegistrationGivesARememberedBluetoothVolumeOverTheDevicesDefault) {
  Json phones = speaker("bt-phones", "blue");
  phones["volume"] = {{"master", false}, {"virtual_main", true}, {"initial", 0.5}};
  Stack stack(with_devices(Json::array({phones}), "bt-phones"));
  // The daemon remembers these headphones at 30 %; they come back at the
  // 0.5 that such headphones report after a reconnection.
  stack.write_saved_state({{"output_device", "bt-phones"},
                           {"known_devices",
                            {{"bt-phones",
                              {{"device_uid", "bt-phones"},
                               {"device_name", "bt-phones speaker"},
                               {"is_bluetooth", true},
                               {"first_seen", 1},
                               {"last_known_volume", 0.3}}}}}});
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  ASSERT_TRUE(plugin_registered(stack)) << stack.daemon_log();

  // Whichever comes first, the daemon's start-up sync or the plug-in's
  // registration, finds the headphones at their default and gives 30 %.
  const std::string log = stack.daemon_log();
  EXPECT_TRUE(
      log.find("Bluetooth device bt-phones has persisted volume 30%, device reports 50%, restoring persisted") !=
          std::string::npos ||
      log.find("Bluetooth device bt-phones returned default 0.5, using persisted volume: 30%") != std::string::npos)
      << log;
  EXPECT_NE(log.find("Driver registered, volume: 30%"), std::string::npos) << log;
  // The headphones are set to it, the virtual device shows it, clients read it.
  auto near = [](const Json& value, double expected) {
    return value.is_number() && std::abs(value.get<double>() - expected) < 0.01;
  };
  EXPECT_TRUE(wait_until([&] { return near(device_entry(stack, "bt-phones")["virtual_main_volume"], 0.3); }, 5s))
      << device_entry(stack, "bt-phones").dump();
  EXPECT_TRUE(wait_until([&] { return near(device_entry(stack, kLinkVirtual)["master_volume"], 0.3); }, 5s))
      << device_entry(stack, kLinkVirtual).dump();
  auto client = stack.client();
  const auto reply = client.command(Request{Request::GetMasterVolume{}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(near((*reply)["data"]["volume"], 0.3)) << reply->dump();
}

TEST(AudioLinkE2E, VolumeKeysOnTheVirtualDeviceSetTheRealDeviceOnceWithoutAnEcho) {
  Stack stack(with_devices(Json::array({speaker("spk")}), "spk"));
  stack.write_saved_state({{"output_device", "spk"}});
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  auto client = stack.client();
  ASSERT_TRUE(plugin_registered(stack)) << stack.daemon_log();
  ASSERT_TRUE(plugin_connected(stack));
  // The real device's volume is watched (an echo would show) and whatever
  // the start-up announced is behind us.
  ASSERT_TRUE(wait_until([&] { return stack.daemon_log_has("VolumeMonitor now watching device"); }, 5s));
  (void)client.command(Request{Request::Ping{}});
  client.pushes().clear();

  const Json pressed = press_volume_keys(stack, 0.4f);
  ASSERT_EQ(pressed.value("status", -1), 0) << pressed.dump();
  const auto changed = client.wait_push("master_volume_changed", 5s);
  ASSERT_TRUE(changed.has_value()) << stack.daemon_log();
  EXPECT_NEAR(changed->value("volume", 0.0), 0.4, 1e-3);
  EXPECT_TRUE(wait_until(
      [&] {
        const Json spk = device_entry(stack, "spk");
        return spk["master_volume"].is_number() && std::abs(spk["master_volume"].get<double>() - 0.4) < 1e-3;
      },
      3s))
      << device_entry(stack, "spk").dump();
  // The real device's own change event is the daemon's doing: not a second
  // announcement.
  EXPECT_FALSE(client.wait_push("master_volume_changed", 400ms).has_value()) << stack.daemon_log();
  EXPECT_TRUE(stack.daemon_log_has("Master volume changed via system controls: 0.40"));
  EXPECT_FALSE(stack.daemon_log_has("Physical device volume changed externally"));
}

TEST(AudioLinkE2E, NativeRateModeFollowsTheRealDevicesRate) {
  Stack stack(with_devices(Json::array({speaker("spk")}), "spk"));
  stack.write_saved_state({{"output_device", "spk"}});
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  auto client = stack.client();
  ASSERT_TRUE(plugin_registered(stack)) << stack.daemon_log();
  // The device manager follows the device's format once its loop runs.
  ASSERT_TRUE(wait_until([&] { return stack.daemon_log_has("FormatMonitor now watching device"); }, 5s));
  const auto enabled = client.command(Request{Request::SetNativeSampleRate{true}});
  ASSERT_TRUE(enabled.has_value());
  ASSERT_EQ(enabled->value("status", std::string()), "ok") << enabled->dump();

  stack.start_player(tone_into_virtual_device("org.example.native"));
  ASSERT_TRUE(tone_reaches(stack, "spk", 15s)) << stack.daemon_log();
  // Recreations of the output closer together than 300 ms are refused: the
  // tone first plays steadily for half a second on the output made last.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto level = stack.tone_dbfs("spk", kLinkTone, 0.5);
        return level && *level > -12.3;  // the full -12 dBFS of the tone
      },
      5s));

  ASSERT_TRUE(stack.hostctl({"rate", "spk", "44100"}).is_object());
  // (Turning the mode on announced the rate in use before.)
  const auto rate =
      client.wait_push("sample_rate_changed", 5s, [](const Json& j) { return j.value("sample_rate", 0u) == 44100u; });
  ASSERT_TRUE(rate.has_value()) << stack.daemon_log();
  EXPECT_TRUE(wait_until(
      [&] { return stack.daemon_log_has("Requesting driver to force reinit apps after sample rate change"); }, 5s));
  EXPECT_TRUE(stack.daemon_log_has("creating AudioQueue output to Some(\"spk\") at 44100 Hz")) << stack.daemon_log();
  EXPECT_TRUE(stack.daemon_log_has("Device format: 44100Hz"));
  // The plug-in had the applications start over; the tone plays on.
  EXPECT_TRUE(wait_until([&] { return stack.driver_log_has("Force reinit complete"); }, 5s));
  ASSERT_TRUE(stack.hostctl({"clear-capture", "spk"}).is_object());
  EXPECT_TRUE(tone_reaches(stack, "spk", 10s)) << stack.daemon_log();
}

// The daemon slow to answer the plug-in, as a loaded machine makes it: the
// plug-in gives up on a link that says nothing for a few seconds and
// registers again. Whether the daemon was stopped or its handling of a new
// player waited on slow application lookups, the plug-in is back with its
// players listed, and the daemon never turns it away.
struct SlowDaemonCase {
  std::string name;
  // Makes the daemon slow once the first player is listed; `stack` started.
  std::function<void(Stack&)> slow_down;
  // A second player started while it is slow must be listed too.
  bool new_player_while_slow;
};

bool link_lists(LineClient& client, std::uint32_t pid) {
  const auto list = client.command(Request{Request::List{}}, 10s);
  if (!list || !list->contains("data")) return false;
  const auto& data = (*list)["data"];
  const auto key = std::to_string(pid);
  return data.is_object() && data.contains(key) && data[key].value("audio_state", std::string()) != "inactive";
}

TEST(AudioLinkE2E, ThePluginIsBackWithItsPlayersAfterTheDaemonWasSlowToAnswer) {
  const std::vector<SlowDaemonCase> cases{
      {"DaemonStoppedPastThePluginsReadTimeout",
       [](Stack& stack) {
         const auto lost_before = link_count_of(stack.driver_log(), "Connection lost");
         StoppedProcess stopped(stack.daemon().pid());
         ASSERT_TRUE(stopped.stopped);
         ASSERT_TRUE(
             wait_until([&] { return link_count_of(stack.driver_log(), "Connection lost") > lost_before; }, 60s))
             << stack.driver_log();
       },
       false},
      // Every application lookup waits on the property-list tool, which now
      // answers only after the daemon's time-out for it: a new player's
      // start is handled many seconds later.
      {"ApplicationLookupsSlow",
       [](Stack& stack) {
         const auto tool = stack.root() / "usr/libexec/PlistBuddy";
         std::filesystem::remove(tool);
         {
           std::ofstream script(tool);
           script << "#!/bin/sh\nsleep 20\nexec '" << binaries::plist_tool().string() << "' \"$@\"\n";
         }
         std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stack stack(with_devices(Json::array({speaker("spk")}), "spk"));
    ASSERT_TRUE(stack.start_host());
    ASSERT_TRUE(stack.start_daemon());
    auto client = stack.client();
    ASSERT_TRUE(plugin_registered(stack)) << stack.daemon_log();
    auto& first = stack.start_player({.bundle_id = "org.example.steady",
                                      .app_name = "Steady",
                                      .frequency = kLinkTone,
                                      .amplitude = 0.25,
                                      .device = kLinkVirtual,
                                      .extra_args = {}});
    const auto first_pid = static_cast<std::uint32_t>(first.pid());
    ASSERT_TRUE(wait_until([&] { return link_lists(client, first_pid); }, 60s)) << stack.daemon_log();

    const auto registered_before = link_count_of(stack.daemon_log(), "Driver registered, volume:");
    c.slow_down(stack);
    std::optional<std::uint32_t> second_pid;
    if (c.new_player_while_slow) {
      auto& second = stack.start_player({.bundle_id = "org.example.late",
                                         .app_name = "Latecomer",
                                         .frequency = 660.0,
                                         .amplitude = 0.25,
                                         .device = kLinkVirtual,
                                         .extra_args = {}});
      second_pid = static_cast<std::uint32_t>(second.pid());
    }

    if (!c.new_player_while_slow) {
      // The plug-in registered again once the daemon answered.
      EXPECT_TRUE(wait_until(
          [&] { return link_count_of(stack.daemon_log(), "Driver registered, volume:") > registered_before; }, 60s))
          << stack.daemon_log();
    }
    EXPECT_TRUE(wait_until([&] { return link_lists(client, first_pid); }, 60s)) << stack.daemon_log();
    if (second_pid) {
      EXPECT_TRUE(wait_until([&] { return link_lists(client, *second_pid); }, 120s)) << stack.daemon_log();
    }
    // The plug-in was never turned away when it registered again.
    EXPECT_EQ(stack.driver_log().find("Registration response is not Ok"), std::string::npos) << stack.driver_log();
  }
}

}  // namespace

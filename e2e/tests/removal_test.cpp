// The playing output device goes away: a wired device is replaced at once,
// Bluetooth headphones under the Auto strategy are waited for during their
// grace period. The tone must reach whichever device plays afterwards.

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kestrella_e2e/stack.hpp"

namespace {

using namespace kestrella_e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kRemovalTone = 440.0;
const std::string kRemovalSpeakers = "BuiltInSpeakerDevice";
const std::string kRemovalUsb = "USB-DAC-0001";
const std::string kPhones = "BT-HEADPHONES-01";

Json speakers() {
  return {{"uid", kRemovalSpeakers},
          {"name", "Built-in Speakers"},
          {"transport", "bltn"},
          {"channels", 2},
          {"nominal_rate", 48000}};
}
Json usb_dac() {
  return {{"uid", kRemovalUsb},
          {"name", "USB Audio DAC"},
          {"transport", "usb "},
          {"channels", 2},
          {"nominal_rate", 48000}};
}
Json headphones() {
  return {{"uid", kPhones},
          {"name", "Bluetooth Headphones"},
          {"transport", "blue"},
          {"channels", 2},
          {"nominal_rate", 48000},
          {"available_rates", {48000}},
          {"volume", {{"master", false}, {"virtual_main", true}}},
          {"mute", {{"master", false}}}};
}

StackOptions machine(Json playing, Json other) {
  StackOptions options;
  options.host_config = Json{{"default_output", playing["uid"]},
                             {"capture_seconds", 3},
                             {"devices", Json::array({std::move(other), std::move(playing)})}};
  return options;
}

bool tone_on(Stack& stack, const std::string& uid, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        const auto db = stack.tone_dbfs(uid, kRemovalTone, 0.25);
        return db && *db > -30.0;
      },
      limit);
}

bool silent(Stack& stack, const std::string& uid) {
  return stack.tone_dbfs(uid, kRemovalTone, 0.25).value_or(0) < -60.0;
}

Json request(LineClient& client, const Json& body) {
  auto reply = client.request(body);
  return reply.value_or(Json());
}

class RemovalE2E : public ::testing::Test {
 protected:
  // A user who ran the daemon before, playing on `output`.
  void up(StackOptions options, const std::string& output) {
    stack.emplace(std::move(options));
    stack->write_saved_state({{"output_device", output}});
    ASSERT_TRUE(stack->start_host());
    ASSERT_TRUE(stack->start_daemon());
    auto connected = LineClient::connect(stack->socket());
    ASSERT_TRUE(connected.has_value()) << connected.error();
    client.emplace(std::move(*connected));
  }
  void play() {
    stack->start_player({.bundle_id = "org.example.removal",
                         .app_name = "RemovalTone",
                         .frequency = kRemovalTone,
                         .amplitude = 0.25,
                         .device = "io.kestrella.device",
                         .extra_args = {}});
  }
  std::optional<Json> push(const std::string& type, std::chrono::milliseconds limit, const std::string& uid) {
    return client->wait_push(type, limit, [&](const Json& j) { return j.value("device_uid", std::string()) == uid; });
  }

  std::optional<Stack> stack;
  std::optional<LineClient> client;
};

TEST_F(RemovalE2E, UnpluggedWiredDeviceHandsTheSoundToTheBuiltInSpeakers) {
  up(machine(usb_dac(), speakers()), kRemovalUsb);
  play();
  ASSERT_TRUE(tone_on(*stack, kRemovalUsb, 20s)) << stack->daemon_log();
  ASSERT_TRUE(silent(*stack, kRemovalSpeakers));

  ASSERT_FALSE(stack->hostctl({"remove", kRemovalUsb}).is_null());
  const auto unavailable = push("device_unavailable", 5s, kRemovalUsb);
  ASSERT_TRUE(unavailable.has_value()) << stack->daemon_log();
  EXPECT_FALSE(unavailable->value("awaiting_reconnect", true));
  EXPECT_FALSE(unavailable->value("is_bluetooth", true));
  // Announced after the loss: the queue up to the loss is gone.
  const auto changed = push("output_device_changed", 10s, kRemovalSpeakers);
  ASSERT_TRUE(changed.has_value()) << stack->daemon_log();
  EXPECT_TRUE(tone_on(*stack, kRemovalSpeakers, 10s)) << stack->daemon_log();
}

TEST_F(RemovalE2E, BluetoothHeadphonesAreWaitedForUntilTheirGraceRunsOut) {
  up(machine(headphones(), speakers()), kPhones);
  ASSERT_EQ(request(*client, {{"command", "setdeviceswitchingstrategy"}, {"strategy", "auto"}}).value("status", ""),
            "ok");
  ASSERT_EQ(request(*client, {{"command", "setbluetoothgraceperiod"}, {"seconds", 5}}).value("status", ""), "ok");
  play();
  ASSERT_TRUE(tone_on(*stack, kPhones, 20s)) << stack->daemon_log();
  // The plug-in's registration gives Bluetooth output a moment to settle and
  // then checks it once more; the headphones go away only after that.
  ASSERT_TRUE(wait_until([&] { return stack->daemon_log_has("Bluetooth stabilization: device "); }, 10s));

  // Out of range for a moment: waited for, back within the grace, and the
  // tone plays on the headphones again.
  ASSERT_FALSE(stack->hostctl({"remove", kPhones}).is_null());
  const auto waiting = push("device_unavailable", 5s, kPhones);
  ASSERT_TRUE(waiting.has_value()) << stack->daemon_log();
  EXPECT_TRUE(waiting->value("awaiting_reconnect", false));
  EXPECT_TRUE(waiting->value("is_bluetooth", false));
  ASSERT_FALSE(stack->hostctl({"add", headphones().dump()}).is_null());
  ASSERT_TRUE(push("device_reconnected", 4s, kPhones).has_value()) << stack->daemon_log();
  EXPECT_TRUE(tone_on(*stack, kPhones, 10s)) << stack->daemon_log();

  // Gone for good: nothing happens before the grace has run out, then the
  // fallback takes the speakers, which carry the tone.
  ASSERT_TRUE(silent(*stack, kRemovalSpeakers));
  const auto gone_at = Clock::now();
  ASSERT_FALSE(stack->hostctl({"remove", kPhones}).is_null());
  ASSERT_TRUE(push("device_unavailable", 5s, kPhones).has_value()) << stack->daemon_log();
  const auto selected = client->wait_push("fallback_device_selected", 10s);
  ASSERT_TRUE(selected.has_value()) << stack->daemon_log();
  EXPECT_GE(Clock::now() - gone_at, 5s) << "the first reconnection must not leave a grace behind";
  EXPECT_EQ(selected->value("device_uid", ""), kRemovalSpeakers);
  EXPECT_EQ(selected->value("disconnected_device_uid", ""), kPhones);
  const auto reason = selected->value("reason", "");
  EXPECT_TRUE(reason == "grace_period_expired" || reason == "last_resort_fallback") << reason;
  EXPECT_TRUE(tone_on(*stack, kRemovalSpeakers, 10s)) << stack->daemon_log();
  const auto log = stack->daemon_log();
  std::size_t expiries = 0;
  for (auto at = log.find("Bluetooth grace period expired"); at != std::string::npos;
       at = log.find("Bluetooth grace period expired", at + 1)) {
    ++expiries;
  }
  EXPECT_EQ(expiries, 1u);
}

TEST_F(RemovalE2E, UnderManualAnUnpluggedOutputIsReportedGoneInEverySnapshotUntilItReturns) {
  up(machine(usb_dac(), speakers()), kRemovalUsb);
  ASSERT_EQ(request(*client, {{"command", "setdeviceswitchingstrategy"}, {"strategy", "manual"}}).value("status", ""),
            "ok");
  play();
  ASSERT_TRUE(tone_on(*stack, kRemovalUsb, 20s)) << stack->daemon_log();

  ASSERT_FALSE(stack->hostctl({"remove", kRemovalUsb}).is_null());
  ASSERT_TRUE(push("device_unavailable", 5s, kRemovalUsb).has_value()) << stack->daemon_log();
  // The user chose this device: nothing else takes over, and every
  // snapshot says so, whatever raised it.
  const auto gone = [&](const Json& j) {
    return j.value("output_device_uid", std::string()) == kRemovalUsb && j.contains("output_device_name") &&
           j["output_device_name"] == "USB Audio DAC" && j.value("output_device_unavailable", false);
  };
  const auto snapshot = [&](const std::string& reason, std::chrono::milliseconds limit) {
    return client->wait_push("device_state_snapshot", limit,
                             [&](const Json& j) { return j.value("reason", std::string()) == reason; });
  };
  const auto removed = snapshot("device_removed", 5s);
  ASSERT_TRUE(removed.has_value()) << stack->daemon_log();
  EXPECT_TRUE(gone(*removed)) << removed->dump();
  // Another device plugged in meanwhile changes nothing of that.
  ASSERT_FALSE(stack->hostctl({"add", headphones().dump()}).is_null());
  const auto added = snapshot("device_added", 5s);
  ASSERT_TRUE(added.has_value()) << stack->daemon_log();
  EXPECT_TRUE(gone(*added)) << added->dump();
  // The routine snapshot (every 30 s) neither.
  const auto periodic = snapshot("periodic", 35s);
  ASSERT_TRUE(periodic.has_value()) << stack->daemon_log();
  EXPECT_TRUE(gone(*periodic)) << periodic->dump();
  EXPECT_EQ(request(*client, {{"command", "getoutputdevice"}})["data"].value("device_uid", ""), kRemovalUsb);
  // A client that connects now is told as well.
  auto late = LineClient::connect(stack->socket());
  ASSERT_TRUE(late.has_value()) << late.error();
  const auto full = late->wait_push("full_state_snapshot", 5s);
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(gone((*full)["device_state"])) << full->dump();
  EXPECT_TRUE(silent(*stack, kRemovalSpeakers));
  EXPECT_TRUE(silent(*stack, kPhones));

  // Back: it plays again and the snapshots say so.
  ASSERT_FALSE(stack->hostctl({"add", kRemovalUsb}).is_null());
  const auto back = client->wait_push("device_state_snapshot", 10s, [&](const Json& j) {
    return j.value("output_device_uid", std::string()) == kRemovalUsb && !j.value("output_device_unavailable", true);
  });
  ASSERT_TRUE(back.has_value()) << stack->daemon_log();
  EXPECT_TRUE(tone_on(*stack, kRemovalUsb, 10s)) << stack->daemon_log();
}

}  // namespace

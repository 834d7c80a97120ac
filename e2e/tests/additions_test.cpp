// Devices plugged in while a player plays: the Auto strategy's priorities,
// and Bluetooth headphones that need a moment before they can play. The
// tone is measured on the real devices after every switch.

#include <filesystem>

#include <gtest/gtest.h>

#include "kestrella_e2e/stack.hpp"

namespace {

using namespace kestrella_e2e;
using namespace std::chrono_literals;
using kestrella_client_protocol::Request;

// Both tests run the real audio host and daemon with one built-in speaker, play a 440 Hz tone into
// the virtual device and then add devices through hostctl. What the daemon did is judged from
// three sides: the pushes the client receives, the lines in the daemon log and the tone level
// measured on each device. The fixture's start() has to come first, since the other helpers use
// the stack and client it creates. Pushes collect on the client across steps, so each check
// depends on what was read or cleared before it.
constexpr double kAdditionsTone = 440.0;
constexpr const char* kAdditionsSpeaker = "spk-a";

// Transports are four-character codes, which is why "usb " carries a trailing space.
Json device(const std::string& uid, const char* transport) {
  return Json{{"uid", uid},    {"name", uid + " out"},  {"transport", transport},
              {"channels", 2}, {"nominal_rate", 48000}, {"buffer_frames", 512}};
}

// A push's kind, whichever key carries it.
std::string kind(const Json& push) { return push.value("type", push.value("notification", std::string())); }

StackOptions options(std::vector<std::string> env = {}) {
  StackOptions o;
  o.host_config = Json{{"default_output", kAdditionsSpeaker},
                       {"capture_seconds", 4},
                       {"devices", Json::array({device(kAdditionsSpeaker, "bltn")})}};
  o.env = std::move(env);
  return o;
}

class Additions : public ::testing::Test {
 protected:
  // A user who ran the daemon before with the speaker as output device.
  void start(StackOptions o) {
    stack.emplace(std::move(o));
    stack->write_saved_state({{"output_device", kAdditionsSpeaker}});
    // A failed ASSERT returns from this method only, so the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(stack->start_host());
    ASSERT_TRUE(stack->start_daemon());
    auto connected = LineClient::connect(stack->socket());
    ASSERT_TRUE(connected.has_value()) << connected.error();
    client.emplace(std::move(*connected));
  }

  void play() {
    stack->start_player({.bundle_id = "org.example.tone",
                         .app_name = std::nullopt,
                         .frequency = kAdditionsTone,
                         .amplitude = 0.25,
                         .device = "io.kestrella.device",
                         .extra_args = {}});
  }

  bool tone_on(const std::string& uid, std::chrono::milliseconds limit = 15s) {
    // Amplitude 0.25 is about -12 dBFS, so -30 leaves some 18 dB of margin. A missing measurement
    // counts as -200 and the polling goes on.
    return wait_until([&] { return stack->tone_dbfs(uid, kAdditionsTone, 0.25).value_or(-200) > -30; }, limit);
  }
  bool silent(const std::string& uid) {
    // Here a missing measurement counts as 0 dBFS, the opposite of tone_on, so silence has to be
    // really measured. A level between -60 and -30 satisfies neither helper.
    return wait_until([&] { return stack->tone_dbfs(uid, kAdditionsTone, 0.25).value_or(0) < -60; }, 5s);
  }

  void ok(const Json& request) {
    const auto reply = client->request(request);
    ASSERT_TRUE(reply.has_value()) << request.dump();
    ASSERT_EQ(reply->value("status", std::string()), "ok") << reply->dump();
  }

  // Success means only that the host took the device. The daemon reacts on its own time, so
  // callers wait for a push or a log line afterwards.
  void plug(const Json& device_json) {
    const Json reply = stack->hostctl({"add", device_json.dump()});
    ASSERT_FALSE(reply.is_null()) << device_json.dump();
  }

  // Members are destroyed in reverse order, so the client goes before the stack it is connected
  // to.
  std::optional<Stack> stack;
  std::optional<LineClient> client;
};

TEST_F(Additions, AutoStrategyMovesTheToneOnlyToABetterDevice) {
  ASSERT_NO_FATAL_FAILURE(start(options()));
  ok({{"command", "setdeviceswitchingstrategy"}, {"strategy", "auto"}});
  // A lower number wins: 1 beats the speaker's 2, which beats 3. Both DACs get their priority
  // before they are plugged in, so it is in place when they appear.
  for (const auto& [uid, priority] :
       {std::pair{kAdditionsSpeaker, 2}, std::pair{"dac-worse", 3}, std::pair{"dac-better", 1}}) {
    ok({{"command", "updateknowndevice"},
        {"device_uid", uid},
        {"device_name", std::string(uid) + " out"},
        {"priority", priority},
        {"excluded", false}});
  }
  play();
  ASSERT_TRUE(tone_on(kAdditionsSpeaker)) << stack->daemon_log();

  // A worse device: the list changes, nothing moves.
  plug(device("dac-worse", "usb "));
  ASSERT_TRUE(client->wait_push("device_list_changed", 10s, [](const Json& j) {
    return j.value("reason", std::string()) == "device_added";
  })) << stack->daemon_log();
  ASSERT_TRUE(client->wait_push("device_state_snapshot", 5s,
                                [](const Json& j) { return j.value("reason", std::string()) == "device_added"; }));
  // Checked after the snapshot for the addition has arrived, so that the daemon has had its chance
  // to switch.
  for (const auto& push : client->pushes()) EXPECT_NE(kind(push), "device_auto_switched");
  EXPECT_TRUE(tone_on(kAdditionsSpeaker, 2s));

  // A better one: switched, and the tone follows it.
  plug(device("dac-better", "usb "));
  const auto switched = client->wait_push("device_auto_switched", 10s);
  ASSERT_TRUE(switched.has_value()) << stack->daemon_log();
  EXPECT_EQ(switched->value("device_uid", std::string()), "dac-better");
  // Still the speaker, which also shows that dac-worse was not used in between.
  EXPECT_EQ(switched->value("previous_device_uid", std::string()), kAdditionsSpeaker);
  EXPECT_EQ(switched->value("reason", std::string()), "higher_priority_available");
  EXPECT_TRUE(tone_on("dac-better")) << stack->daemon_log();
  EXPECT_TRUE(silent(kAdditionsSpeaker));
}

TEST_F(Additions, SlowBluetoothHeadphonesGetTheToneOnceReadyAndNeverReadyOnesNothing) {
  ASSERT_NO_FATAL_FAILURE(start(options({"SPDLOG_LEVEL=debug"})));
  play();
  ASSERT_TRUE(tone_on(kAdditionsSpeaker)) << stack->daemon_log();

  auto headphones = [](const std::string& uid) {
    auto json = device(uid, "blue");
    // Both headphones start as "never"; bt-phones is made ready by a separate hostctl call, so its
    // delay does not run while the daemon is still noticing the device.
    json["ready_after_ms"] = "never";
    return json;
  };
  const auto added_line = [](const std::string& uid) {
    return "Bluetooth device " + uid + " not ready yet, deferring handling";
  };

  // Never ready: the daemon answers meanwhile and tells nobody about it.
  plug(headphones("bt-never"));
  ASSERT_TRUE(wait_until([&] { return stack->daemon_log_has(added_line("bt-never")); }, 10s));
  // Answered while the device is still awaited: before the daemon gives
  // up on it, not within some wall-clock bound a loaded machine may miss.
  const auto pong = client->command(Request{Request::Ping{}});
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->value("status", std::string()), "ok");
  EXPECT_FALSE(stack->daemon_log_has("Bluetooth device bt-never did not become ready within timeout"))
      << stack->daemon_log();
  ASSERT_TRUE(wait_until(
      [&] { return stack->daemon_log_has("Bluetooth device bt-never did not become ready within timeout"); }, 10s));
  (void)client->command(Request{Request::Ping{}});  // every push sent so far is queued before its reply
  for (const auto& push : client->pushes()) {
    const auto type = kind(push);
    EXPECT_NE(type, "device_list_changed") << push.dump();
    EXPECT_NE(type, "device_reconnected") << push.dump();
    EXPECT_NE(push.value("reason", std::string()), "deferred_bt_add") << push.dump();
  }
  // The loop further down takes lines straight from the connection, not from this queue. A client
  // command or wait_push added before it could queue pushes that would then be missing from
  // `seen`.
  client->pushes().clear();
  EXPECT_TRUE(tone_on(kAdditionsSpeaker, 2s));

  // Ready 700 ms after it appeared: switched to, announced in order, and
  // the tone plays on it.
  plug(headphones("bt-phones"));
  // The deferral must be logged before the headphones become ready, or they might not take the
  // deferred path under test.
  ASSERT_TRUE(wait_until([&] { return stack->daemon_log_has(added_line("bt-phones")); }, 10s));
  ASSERT_FALSE(stack->hostctl({"ready", "bt-phones", "--after-ms", "700"}).is_null());
  // Every push in arrival order until the deferred addition's snapshot.
  std::vector<Json> seen;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Short reads let the loop recheck its deadline. Running out of time is not reported here but
    // by the position checks below.
    const auto line = client->read_line(500ms);
    if (!line) continue;
    seen.push_back(Json::parse(*line, nullptr, false));
    if (seen.back().value("reason", std::string()) == "deferred_bt_add") break;
  }
  // Position of the first push of that type, or -1 if there is none; an empty reason matches any.
  const auto index = [&](const std::string& type, const std::string& reason = {}) {
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (kind(seen[i]) == type && (reason.empty() || seen[i].value("reason", std::string()) == reason)) {
        return static_cast<long>(i);
      }
    }
    return -1L;
  };
  const long changed = index("output_device_changed", "follow_system_default");
  const long reconnected = index("device_reconnected");
  const long listed = index("device_list_changed", "device_added");
  const long snapshot = index("device_state_snapshot", "deferred_bt_add");
  ASSERT_GE(changed, 0) << Json(seen).dump();
  EXPECT_EQ(seen[static_cast<std::size_t>(changed)].value("device_uid", std::string()), "bt-phones");
  // Positions must rise strictly from a non-negative start, for example 0, 2, 3, 5, so a missing
  // push at -1 breaks the chain too.
  EXPECT_LT(changed, reconnected);
  EXPECT_LT(reconnected, listed);
  EXPECT_LT(listed, snapshot);
  EXPECT_EQ(seen[static_cast<std::size_t>(reconnected)].value("device_uid", std::string()), "bt-phones");
  EXPECT_TRUE(tone_on("bt-phones")) << stack->daemon_log();
  EXPECT_TRUE(silent(kAdditionsSpeaker));
}

}  // namespace

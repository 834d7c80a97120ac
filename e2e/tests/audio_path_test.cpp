// The main road: players -> audio host -> plug-in (per-app gain) -> ring ->
// daemon audio output -> real device. Levels are measured in what the
// simulated devices played.

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "kestrella_e2e/stack.hpp"

namespace {

using namespace kestrella_e2e;

constexpr double kToneA = 440.0;
constexpr double kToneB = 660.0;
constexpr double kWindow = 0.25;  // seconds of capture per measurement

Json two_devices() {
  auto speaker = [](const char* uid, const char* transport) {
    return Json{{"uid", uid},
                {"name", std::string(uid) + " speaker"},
                {"transport", transport},
                {"channels", 2},
                {"nominal_rate", 48000},
                {"buffer_frames", 512}};
  };
  return Json{{"default_output", "spk-a"},
              {"capture_seconds", 4},
              {"devices", Json::array({speaker("spk-a", "bltn"), speaker("spk-b", "usb ")})}};
}

class AudioPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stack.start_host());
    ASSERT_TRUE(stack.start_daemon());
    auto connected = LineClient::connect(stack.socket());
    ASSERT_TRUE(connected.has_value()) << connected.error();
    client.emplace(std::move(*connected));
  }

  pid_t play(const std::string& bundle_id, double frequency) {
    PlayerOptions options;
    options.bundle_id = bundle_id;
    options.frequency = frequency;
    options.amplitude = 0.25;
    options.device = "io.kestrella.device";
    return stack.start_player(options).pid();
  }

  std::map<double, double> levels(const std::string& uid) { return stack.tones_dbfs(uid, {kToneA, kToneB}, kWindow); }

  Json request(Json body) {
    auto reply = client->request(body);
    EXPECT_TRUE(reply.has_value()) << body.dump();
    return reply.value_or(Json());
  }

  // Waits (up to `limit`) until `check` holds for the levels of `uid`; the
  // last levels seen.
  std::map<double, double> wait_levels(const std::string& uid, const std::function<bool(double, double)>& check,
                                       std::chrono::milliseconds limit, bool* held) {
    std::map<double, double> seen;
    *held = wait_until(
        [&] {
          seen = levels(uid);
          return seen.size() == 2 && check(seen[kToneA], seen[kToneB]);
        },
        limit);
    return seen;
  }

  static StackOptions options() {
    StackOptions o;
    o.host_config = two_devices();
    return o;
  }

  Stack stack{options()};
  std::optional<LineClient> client;
};

TEST_F(AudioPath, PerApplicationGainMuteAndOutputDeviceReachTheRealDevice) {
  const pid_t a = play("org.example.tone-a", kToneA);
  const pid_t b = play("org.example.tone-b", kToneB);

  bool held = false;
  auto base = wait_levels(
      "spk-a", [](double la, double lb) { return la > -30 && lb > -30; }, 20s, &held);
  ASSERT_TRUE(held) << "no mix on spk-a: " << base[kToneA] << " / " << base[kToneB] << "\n" << stack.daemon_log();
  // Let the levels settle, then take the reference.
  std::this_thread::sleep_for(500ms);
  base = levels("spk-a");
  const double ref_a = base[kToneA];
  const double ref_b = base[kToneB];
  auto b_unchanged = [&](double lb) { return std::abs(lb - ref_b) < 0.5; };

  struct Step {
    Json change;
    double expected_delta;  // of tone A, dB; below -60 means gone
    const char* what;
  };
  const Step steps[] = {
      {{{"command", "set"}, {"pid", a}, {"gain", 0.5}}, -6.02, "gain 0.5"},
      {{{"command", "set"}, {"pid", a}, {"mute", true}}, -100, "mute"},
      {{{"command", "set"}, {"pid", a}, {"mute", false}}, -6.02, "unmute"},
      {{{"command", "set"}, {"pid", a}, {"gain", 2.0}}, 6.02, "gain 2.0"},
  };
  for (const auto& step : steps) {
    const Json reply = request(step.change);
    ASSERT_EQ(reply.value("status", ""), "ok") << reply.dump();
    auto seen = wait_levels(
        "spk-a",
        [&](double la, double lb) {
          const bool a_ok =
              step.expected_delta < -60 ? la < ref_a - 60 : std::abs(la - ref_a - step.expected_delta) < 0.5;
          return a_ok && b_unchanged(lb);
        },
        10s, &held);
    // How soon it is heard is a figure of the chain benchmark, not of this
    // test: a loaded machine decides that, not the code.
    EXPECT_TRUE(held) << step.what << ": A " << seen[kToneA] << " (ref " << ref_a << "), B " << seen[kToneB] << " (ref "
                      << ref_b << ")";
  }

  // Another real output device: the first goes silent, the second carries both.
  const Json moved = request({{"command", "setoutputdevice"}, {"device_uid", "spk-b"}});
  ASSERT_EQ(moved.value("status", ""), "ok") << moved.dump();
  auto on_b = wait_levels(
      "spk-b", [](double la, double lb) { return la > -30 && lb > -30; }, 10s, &held);
  EXPECT_TRUE(held) << "spk-b: " << on_b[kToneA] << " / " << on_b[kToneB];
  auto on_a = wait_levels(
      "spk-a", [](double la, double lb) { return la < -60 && lb < -60; }, 5s, &held);
  EXPECT_TRUE(held) << "spk-a still plays: " << on_a[kToneA] << " / " << on_a[kToneB]
                    << "\nthe host: " << stack.hostctl({"status"}).dump() << "\nthe daemon's log:\n"
                    << stack.daemon_log();
  (void)b;
}

}  // namespace

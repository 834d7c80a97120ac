// The audio server crashes and comes back (kill -9, restarted with its own
// arguments) under a running daemon and interface: Kestrella is still the
// system output with the master volume the user set, a new application's
// sound goes through it (its mute holds), and when the default device is
// changed by hand afterwards, or the server comes back without what it kept,
// the power button says so, and one press restores Kestrella.
#include <gtest/gtest.h>

#include <signal.h>

#include <QCoroTask>
#include <QElapsedTimer>
#include <QTest>

#include <cmath>
#include <filesystem>
#include <iostream>

#include "../support.hpp"
#include "kestrella_e2e/stack.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/toggle_view_model.hpp"
#include "stack_ui.hpp"

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;
using kestrella_e2e::Json;
using kestrella_e2e::LineClient;
using kestrella_e2e::Stack;
using kestrella_e2e::wait_until;
using namespace std::chrono_literals;

constexpr const char* kKestrella = "io.kestrella.device";
constexpr const char* kSpeakers = "BuiltInSpeakerDevice";

struct RestartUi : StackUi {
  using StackUi::StackUi;
  QString powerButton() { return state.toggleVM().buttonTitle(); }
};

// The speakers' main volume according to the audio host.
std::optional<double> speakerVolume(Stack& stack) {
  const Json list = stack.hostctl({"list"});
  for (const auto& d : list.value("devices", Json::array())) {
    if (d.value("uid", std::string()) == kSpeakers && d.contains("master_volume") && d["master_volume"].is_number()) {
      return d["master_volume"].get<double>();
    }
  }
  return std::nullopt;
}

std::optional<Json> data(LineClient& control, const Json& request) {
  const auto reply = control.request(request);
  if (!reply || reply->value("status", std::string()) != "ok") return std::nullopt;
  return reply->value("data", Json());
}

bool near(std::optional<double> value, double wanted) { return value && std::abs(*value - wanted) < 0.005; }

TEST(AudioServerRestartE2E, KestrellaStaysTheOutputWithItsVolumeAndThePowerButtonFollowsTheDefault) {
  Stack stack;  // the built-in machine: speakers (the default), a USB DAC, headphones
  // What the audio server keeps across its restarts.
  const std::filesystem::path hostSettings = stack.root() / "Library/Preferences/Audio/audio-host.json";
  stack.write_saved_state({{"output_device", kSpeakers}});
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  ASSERT_TRUE(wait_until([&] { return stack.default_device() == kKestrella; }, 20s)) << stack.daemon_log();
  auto connected = LineClient::connect(stack.socket());
  ASSERT_TRUE(connected.has_value()) << connected.error();
  LineClient control = std::move(*connected);
  ASSERT_TRUE(data(control, {{"command", "setmastervolume"}, {"volume", 0.45}}));
  ASSERT_TRUE(wait_until([&] { return near(speakerVolume(stack), 0.45); }, 10s)) << stack.daemon_log();

  RestartUi ui(stack);
  ASSERT_TRUE(ui.connect());
  ASSERT_TRUE(QTest::qWaitFor([&] { return ui.powerButton() == QStringLiteral("Disable Kestrella"); }, 10000));

  // The audio server crashes; the system starts it again as it was started.
  stack.host().signal(SIGKILL);
  ASSERT_TRUE(stack.host().wait(10s).has_value());
  ASSERT_TRUE(stack.start_host());

  // Kestrella is still the output, with the master volume the user chose,
  // in the host, the daemon and the interface alike.
  ASSERT_TRUE(wait_until([&] { return stack.default_device() == kKestrella; }, 20s))
      << "default: " << stack.default_device().value_or("none") << "\n"
      << stack.daemon_log();
  EXPECT_TRUE(near(speakerVolume(stack), 0.45)) << speakerVolume(stack).value_or(-1);
  EXPECT_TRUE(wait_until(
      [&] {
        const auto answer = data(control, {{"command", "iskestrellasystemdefault"}});
        return answer && answer->value("is_default", false);
      },
      10s));
  EXPECT_TRUE(wait_until(
      [&] {
        const auto master = data(control, {{"command", "getmastervolume"}});
        return master && near(master->value("volume", -1.0), 0.45);
      },
      10s))
      << data(control, {{"command", "getmastervolume"}}).value_or(Json()).dump();
  EXPECT_TRUE(QTest::qWaitFor([&] { return ui.state.isKestrellaDefault(); }, 15000));
  EXPECT_EQ(ui.powerButton(), QStringLiteral("Disable Kestrella"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return std::abs(ui.state.masterVolume() - 0.45f) < 0.005f; }, 15000))
      << ui.state.masterVolume();

  // A new application plays to the system output: through Kestrella, so the
  // mute set for it there holds on the speakers, while another is heard.
  auto player = [&](const char* bundle, const char* app, double tone) {
    return stack
        .start_player({.bundle_id = bundle,
                       .app_name = app,
                       .frequency = tone,
                       .amplitude = 0.25,
                       .device = {},
                       .extra_args = {}})
        .pid();
  };
  const pid_t heard = player("org.example.radio", "Radio", 660.0);
  const pid_t muted = player("org.example.chime", "Chime", 880.0);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto apps = data(control, {{"command", "list"}});
        return apps && apps->contains(std::to_string(heard)) && apps->contains(std::to_string(muted));
      },
      20s))
      << stack.daemon_log();
  ASSERT_TRUE(data(control, {{"command", "set"}, {"pid", muted}, {"mute", true}}));
  EXPECT_TRUE(wait_until(
      [&] {
        const auto levels = stack.device_levels(kSpeakers, {660.0, 880.0});
        return levels && levels->tones.at(660.0).given > -40.0 && levels->tones.at(880.0).given < -90.0;
      },
      20s))
      << stack.daemon_log();
  stack.stop_players();

  // The default changed by hand: the power button and its accessible name
  // (the same title) say Kestrella is off.
  QElapsedTimer shown;
  ASSERT_TRUE(stack.hostctl({"default", kSpeakers}).value("status", -1) == 0);
  shown.start();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return !ui.state.isKestrellaDefault() && ui.powerButton() == QStringLiteral("Enable Kestrella"); }, 10000))
      << stack.daemon_log();
  std::cout << "power button showed the hand-made default after " << shown.elapsed() << " ms\n";

  // One press restores Kestrella.
  const auto pressPowerButton = [&] {
    ASSERT_TRUE(ui.state.toggleVM().canToggle());
    QCoro::waitFor(ui.state.toggleVM().toggle());
    EXPECT_TRUE(wait_until([&] { return stack.default_device() == kKestrella; }, 10s));
    EXPECT_TRUE(QTest::qWaitFor([&] { return ui.powerButton() == QStringLiteral("Disable Kestrella"); }, 15000));
  };
  pressPowerButton();

  // A server that comes back without what it kept (a fresh machine): the
  // sound bypasses Kestrella, and the power button says so.
  ASSERT_TRUE(
      wait_until([&] { return kestrella_e2e::read_file(hostSettings).find(kKestrella) != std::string::npos; }, 10s));
  stack.host().signal(SIGKILL);
  ASSERT_TRUE(stack.host().wait(10s).has_value());
  std::filesystem::remove(hostSettings);
  ASSERT_TRUE(stack.start_host());
  shown.restart();
  EXPECT_EQ(stack.default_device(), kSpeakers);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return !ui.state.isKestrellaDefault() && ui.powerButton() == QStringLiteral("Enable Kestrella"); }, 10000))
      << stack.daemon_log();
  std::cout << "power button showed the restarted server's default after " << shown.elapsed() << " ms\n";
  pressPowerButton();
}

}  // namespace

// The harness itself: the host plays a player's tone on a simulated device,
// the plug-in's device appears, and the daemon comes up and goes down cleanly.

#include <gtest/gtest.h>
#include <signal.h>

#include "kestrella_e2e/stack.hpp"

namespace {

using namespace kestrella_e2e;

bool has_device(Stack& stack, const std::string& uid) {
  const Json list = stack.hostctl({"list"});
  if (!list.is_object()) return false;
  for (const auto& d : list.value("devices", Json::array())) {
    if (d.value("uid", std::string()) == uid) return true;
  }
  return false;
}

TEST(Stack, HostPlaysAPlayersToneAndPublishesThePluginDevice) {
  Stack stack;
  ASSERT_TRUE(stack.start_host());
  EXPECT_TRUE(wait_until([&] { return has_device(stack, "io.kestrella.device"); }));

  stack.start_player({.bundle_id = "org.example.tone", .app_name = {}, .frequency = 440, .amplitude = 0.25,
                      .device = "BuiltInSpeakerDevice", .extra_args = {}});
  // A sine of amplitude 0.25 is 12 dB below full scale.
  EXPECT_TRUE(wait_until([&] {
    const auto db = stack.tone_dbfs("BuiltInSpeakerDevice", 440, 0.5);
    return db && std::abs(*db + 12.04) < 1.0;
  })) << stack.tone_dbfs("BuiltInSpeakerDevice", 440, 0.5).value_or(-999);
}

TEST(Stack, DaemonServesItsSocketAndStopsCleanly) {
  Stack stack;
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  EXPECT_TRUE(LineClient::connect(stack.socket()).has_value());
  stack.stop_daemon();
  EXPECT_EQ(stack.daemon().wait(), 0) << read_file(stack.daemon().err_path());
  EXPECT_FALSE(std::filesystem::exists(stack.socket()));
}

}  // namespace

namespace {

TEST(Stack, SupervisorStartsTheInstalledDaemonAndRestartsItAfterAKill) {
  kestrella_e2e::Stack stack;
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_supervised_daemon());
  const auto first = stack.supervised_daemon_pid();
  ASSERT_TRUE(first.has_value());
  ::kill(*first, SIGKILL);
  std::optional<pid_t> second;
  EXPECT_TRUE(kestrella_e2e::wait_until(
      [&] {
        second = stack.supervised_daemon_pid();
        return second && *second != *first && kestrella_e2e::LineClient::connect(stack.socket(), 0ms).has_value();
      },
      20s));
}

}  // namespace

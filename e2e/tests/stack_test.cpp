// The harness itself: the host plays a player's tone on a simulated device,
// the plug-in's device appears, and the daemon comes up and goes down cleanly.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>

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

  stack.start_player({.bundle_id = "org.example.tone",
                      .app_name = {},
                      .frequency = 440,
                      .amplitude = 0.25,
                      .device = "BuiltInSpeakerDevice",
                      .extra_args = {}});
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

namespace {

// The string under `key` in a property list's top-level dictionary.
std::optional<std::string> plist_string(const std::string& text, const std::string& key) {
  const std::string key_tag = "<key>" + key + "</key>";
  auto at = text.find(key_tag);
  if (at == std::string::npos) return std::nullopt;
  at = text.find_first_not_of(" \t\r\n", at + key_tag.size());
  const std::string open = "<string>";
  if (at == std::string::npos || text.compare(at, open.size(), open) != 0) return std::nullopt;
  const auto begin = at + open.size();
  const auto end = text.find("</string>", begin);
  if (end == std::string::npos) return std::nullopt;
  return text.substr(begin, end - begin);
}

// Seven lower-case hexadecimal characters, or "dev".
bool is_build_identifier(const std::string& id) {
  if (id == "dev") return true;
  return id.size() == 7 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The interface compares the components' versions and build identifiers:
// the plug-in (its Info.plist and its registration) and the daemon (its
// snapshot and its diagnostics) report one version and one identifier of
// seven hexadecimal characters, or "dev" from a tree without git.
TEST(Stack, PluginAndDaemonReportOneVersionAndBuildIdentifier) {
  const std::string plist = kestrella_e2e::read_file(kestrella_e2e::binaries::plugin_bundle() / "Contents/Info.plist");
  const auto plugin_version = plist_string(plist, "CFBundleShortVersionString");
  const auto plugin_sha = plist_string(plist, "KestrellaGitSHA");
  ASSERT_TRUE(plugin_version && plugin_sha) << plist;
  EXPECT_TRUE(is_build_identifier(*plugin_sha)) << *plugin_sha;

  kestrella_e2e::Stack stack;
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  auto client = kestrella_e2e::LineClient::connect(stack.socket());
  ASSERT_TRUE(client.has_value());
  const auto snapshot = client->wait_push("full_state_snapshot", 10s);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ((*snapshot)["daemon_build_sha"], *plugin_sha) << snapshot->dump().substr(0, 400);
  EXPECT_EQ((*snapshot)["daemon_version"], *plugin_version);
  const auto reply = client->request({{"command", "diagnostics"}}, 20s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["data"]["dump"]["build_hash"], *plugin_sha) << reply->dump().substr(0, 400);
  EXPECT_EQ((*reply)["data"]["dump"]["version"], *plugin_version);
  EXPECT_TRUE(kestrella_e2e::wait_until(
      [&] { return stack.daemon_log_has("Driver registered: KestrellaDriver version " + *plugin_version + ","); }, 15s))
      << stack.daemon_log();
}

}  // namespace

namespace {

// A stack whose clean-up cannot run a tool (here `audiohostctl quit`: its
// output folder has become a file, so it cannot even be started) still stops
// its processes and removes its tree, and the test program goes on instead
// of ending in std::terminate.
TEST(Stack, ACleanUpStepThatFailsLeavesTheOthersToRun) {
  auto stack = std::make_unique<Stack>();
  ASSERT_TRUE(stack->start_host());
  ASSERT_TRUE(stack->start_daemon());
  const pid_t host = stack->host().pid();
  const pid_t daemon = stack->daemon().pid();
  const auto root = stack->root();
  const auto out = root / "out";
  std::filesystem::rename(out, root / "out.moved");
  std::ofstream(out) << "not a folder";
  stack.reset();
  EXPECT_NE(::kill(host, 0), 0) << "the audio host is still running";
  EXPECT_NE(::kill(daemon, 0), 0) << "the daemon is still running";
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace

// The audio host's control CLI as a person uses it: short text by default,
// JSON only when asked, plain words for what it cannot use, a removed device
// plugged back by its UID, and meters that tell what comes out of a device.

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "host_fixture.hpp"
#include "kestrella_testing/build_tree.hpp"

namespace {

using namespace host_test;
using namespace platform_test;

struct CliResult {
  int status = -1;
  std::string text;  // stdout and stderr
};

class ControlCliTest : public HostTest {
 protected:
  // Goes through the shell with each argument in single quotes, so the spaces and double quotes of
  // device JSON arrive unchanged. No argument may hold a single quote of its own.
  CliResult run(const std::vector<std::string>& args) {
    std::string command = kestrella_testing::build_tree_path(AUDIOHOSTCTL_BIN) + " --socket '" + socket + "'";
    for (const auto& a : args) command += " '" + a + "'";
    // Unlike the fixture's ctl(), which returns stdout alone, this folds stderr in, so refusals
    // can be checked the same way as answers.
    command += " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    CliResult result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.text.append(buffer, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  // With exceptions off, a failed parse gives a discarded value instead of throwing. A bare number
  // or quoted string also counts as JSON here.
  static bool is_json(const std::string& text) { return !Json::parse(text, nullptr, false).is_discarded(); }
};

TEST_F(ControlCliTest, PrintsShortTextByDefaultAndJsonOnlyWithTheFlag) {
  start_host();
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // The order matters, since all cases act on one host: status names the device that the default
  // case chose, and the list after the loop shows the volume and mute set here.
  const std::vector<Case> cases{
      {{"list"}, "BuiltInSpeakerDevice"},
      {{"default", "USB-DAC-0001"}, "default output: USB-DAC-0001"},
      {{"volume", "BuiltInSpeakerDevice", "0.5"}, "BuiltInSpeakerDevice volume 50 %"},
      {{"mute", "BuiltInSpeakerDevice", "on"}, "BuiltInSpeakerDevice muted"},
      {{"rate", "USB-DAC-0001", "96000"}, "USB-DAC-0001 at 96000 Hz"},
      {{"status"}, "default output USB-DAC-0001"},
      {{"sleep"}, "asleep"},
      {{"wake"}, "awake"},
      {{"levels", "BuiltInSpeakerDevice", "--freq", "440"}, "440 Hz"},
      {{"clear-capture", "BuiltInSpeakerDevice"}, "capture of BuiltInSpeakerDevice cleared"},
      {{"replug", "BT-HEADPHONES-01"}, "BT-HEADPHONES-01 plugged in (object id"},
  };
  for (const auto& c : cases) {
    const auto shown = run(c.args);
    EXPECT_EQ(shown.status, 0) << c.args[0] << ": " << shown.text;
    EXPECT_NE(shown.text.find(c.says), std::string::npos) << c.args[0] << ": " << shown.text;
    EXPECT_FALSE(is_json(shown.text)) << c.args[0] << ": " << shown.text;
    // is_json() is false for a text that merely contains an object among other words, so a brace
    // is looked for separately.
    EXPECT_EQ(shown.text.find('{'), std::string::npos) << c.args[0] << ": " << shown.text;
  }
  // The table shows what a user changed from outside.
  const auto table = run({"list"}).text;
  EXPECT_NE(table.find("50 % muted"), std::string::npos) << table;

  auto with_flag = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    return run(args);
  };
  const auto listed = with_flag({"list"});
  ASSERT_EQ(listed.status, 0) << listed.text;
  ASSERT_TRUE(is_json(listed.text)) << listed.text;
  // Replugging BT-HEADPHONES-01 above adds no entry: the count is still the three built-in
  // devices.
  EXPECT_EQ(Json::parse(listed.text)["devices"].size(), 3u);
  const auto set = with_flag({"default", "BuiltInSpeakerDevice"});
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(Json::parse(set.text), Json({{"status", 0}}));
  // A refusal: a line on stderr without --json, the host's reply with it.
  const auto refused = run({"default", "no-such-device"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.text.find("no device no-such-device"), std::string::npos) << refused.text;
  const auto refused_json = with_flag({"default", "no-such-device"});
  EXPECT_EQ(refused_json.status, 1);
  EXPECT_TRUE(is_json(refused_json.text)) << refused_json.text;
}

TEST_F(ControlCliTest, AddSaysWhatItCannotUseAndPlugsARemovedDeviceBackByUid) {
  start_host();
  struct Case {
    std::string argument;
    int status;
    std::string says;
  };
  // Status 2 marks an argument that cannot be used as given; status 1 marks one taken as a UID
  // that names no removed device. None of them adds a device, which the count at the end relies
  // on.
  const std::vector<Case> cases{
      {"not json at all", 2, "neither device JSON, @file, nor the UID of a removed device"},
      {R"({"uid": "usb-2", )", 2, "not device JSON"},
      {R"(["usb-2"])", 2, "device JSON is an object"},
      {"@" + (root / "missing.json").string(), 2, "cannot read"},
      {"usb-never-seen", 1, "no removed device usb-never-seen"},
      {"USB-DAC-0001", 1, "USB-DAC-0001 is plugged in"},
  };
  for (const auto& c : cases) {
    const auto shown = run({"add", c.argument});
    EXPECT_EQ(shown.status, c.status) << c.argument << ": " << shown.text;
    EXPECT_NE(shown.text.find(c.says), std::string::npos) << c.argument << ": " << shown.text;
    EXPECT_EQ(shown.text.find("no reply"), std::string::npos) << c.argument << ": " << shown.text;
  }

  // A built-in device unplugged, then plugged back by its UID.
  const AudioObjectID before = translate_uid("USB-DAC-0001");
  // With 0, which stands for an absent device, the wait for its removal would pass at once and
  // prove nothing.
  ASSERT_NE(before, 0u);
  const auto removed = run({"remove", "USB-DAC-0001"});
  EXPECT_EQ(removed.status, 0) << removed.text;
  EXPECT_NE(removed.text.find("add USB-DAC-0001"), std::string::npos) << removed.text;
  EXPECT_TRUE(eventually([&] { return translate_uid("USB-DAC-0001") == 0; }));
  const auto back = run({"add", "USB-DAC-0001"});
  EXPECT_EQ(back.status, 0) << back.text;
  EXPECT_NE(back.text.find("USB-DAC-0001 plugged in"), std::string::npos) << back.text;
  EXPECT_TRUE(eventually([&] { return translate_uid("USB-DAC-0001") != 0; }));
  // The device returns under a new object id, so an id kept from before the removal does not name
  // it.
  EXPECT_NE(translate_uid("USB-DAC-0001"), before);
  // Device JSON still works, from the command line and from a file.
  EXPECT_EQ(run({"add", R"({"uid": "usb-2", "transport": "usb "})"}).status, 0);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the CLI opens it.
  std::ofstream(root / "device.json") << R"({"uid": "usb-3"})";
  EXPECT_EQ(run({"add", "@" + (root / "device.json").string()}).status, 0);
  // Three built-in devices, with USB-DAC-0001 back in its place, plus usb-2 and usb-3 make five.
  EXPECT_EQ(device_ids().size(), 5u);
}

TEST_F(ControlCliTest, LevelsTellWhatComesOutAfterTheDevicesVolumeAndMute) {
  start_host(R"({"devices": [{"uid": "spk", "name": "Speakers", "volume": {"initial": 1.0}}],
                 "default_output": "spk"})");
  // The player runs only as long as this object lives, since its destructor stops it. Amplitude
  // 0.5 is 20*log10(0.5) = -6.02 dBFS.
  Child tone = player("org.example.metered", 440, {"--amplitude", "0.5"});
  auto reading = [&] {
    Json reply = ask({{"op", "levels"}, {"uid", "spk"}, {"frequencies", {440}}, {"seconds", 0.5}});
    const auto& t = reply["tones"][0];
    return std::make_pair(t["dbfs"][0].get<double>(), t["output_dbfs"][0].get<double>());
  };
  ASSERT_TRUE(eventually([&] { return reading().first > -7; }, 10s));
  struct Case {
    std::vector<std::string> change;
    double out_db;  // the tone of amplitude 0.5 reads -6 dBFS as given
  };
  // Each row starts from the state the one before left. Volume 0.5 halves the tone again: 0.5 *
  // 0.5 = 0.25, and 20*log10(0.25) = -12.04. Unmuting brings back the volume of 0.5, not full
  // level.
  const std::vector<Case> cases{
      {{"volume", "spk", "0.5"}, -12.04},
      {{"mute", "spk", "on"}, -200.0},
      {{"mute", "spk", "off"}, -12.04},
      {{"volume", "spk", "1"}, -6.02},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(run(c.change).status, 0);
    EXPECT_TRUE(eventually([&] {
      // Polled because the half-second window can still hold sound from before the change. The
      // given level has to stay at -6.02 even when muted: volume and mute may move only the output
      // level.
      const auto [given, out] = reading();
      return std::abs(given + 6.02) < 0.5 && std::abs(out - c.out_db) < 0.5;
    })) << c.change[0]
        << " " << c.change[2] << ": given " << reading().first << ", out " << reading().second;
  }
  const auto shown = run({"levels", "spk", "--freq", "440"});
  EXPECT_NE(shown.text.find("let through 100 %"), std::string::npos) << shown.text;
}

}  // namespace

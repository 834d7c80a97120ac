// The device, audio-setting and diagnostics commands as a client sees them:
// the real daemon on a private audio host with a known device set.

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/audio_host.hpp"
#include "support/daemon_process.hpp"

namespace {

using daemon_test::AudioHost;
using daemon_test::DaemonProcess;
using daemon_test::SocketClient;
using daemon_test::wait_for;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* DEVICES = R"({"default_output": "spk", "devices": [
  {"uid": "spk", "name": "Speakers", "transport": "bltn", "manufacturer": "Acme",
   "volume": {"master": true, "initial": 0.75}, "mute": {"master": true}},
  {"uid": "dac", "name": "USB DAC", "transport": "usb ", "manufacturer": "Acme",
   "available_rates": [44100, 48000, 88200, 96000, 176400, 192000],
   "volume": {"master": true, "initial": 0.5}, "mute": {"master": true}}]})";

// Sends one request and returns its reply; pushes before it are skipped.
OrderedJson ask(SocketClient& client, const std::string& line, std::chrono::milliseconds limit = 10s) {
  EXPECT_TRUE(client.send_line(line));
  const auto reply = client.read_until([](const std::string& l) { return l.starts_with(R"({"status")"); }, limit);
  EXPECT_TRUE(reply.has_value()) << "no reply to " << line;
  return reply ? OrderedJson::parse(*reply) : OrderedJson();
}

// The next push of this kind on a listening connection.
std::optional<Json> next_push(SocketClient& client, const std::string& kind, std::chrono::milliseconds limit = 5s) {
  const std::string prefix = R"({"notification":")" + kind + "\"";
  const auto line = client.read_until([&](const std::string& l) { return l.starts_with(prefix); }, limit);
  if (!line) return std::nullopt;
  return Json::parse(*line);
}

bool keys_ascending(const OrderedJson& value) {
  if (value.is_array()) {
    for (const auto& element : value) {
      if (!keys_ascending(element)) return false;
    }
    return true;
  }
  if (!value.is_object()) return true;
  std::string previous;
  bool first = true;
  for (const auto& [key, element] : value.items()) {
    if (!first && key <= previous) return false;
    first = false;
    previous = key;
    if (!keys_ascending(element)) return false;
  }
  return true;
}

// A daemon that has chosen its device before: no first-run device search
// races the test's own choices.
void settled_state(const DaemonProcess& daemon) {
  const auto folder = daemon.root() / "home/Library/Application Support/Kestrella";
  fs::create_directories(folder);
  std::ofstream(folder / "daemon_state.json")
      << R"({"settings": {}, "output_device": "spk", "fresh_install_complete": true})";
}

std::string utc_date() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[16] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

// A host with two simulated devices and no plug-in, and a daemon on it.
class DiagDaemonCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tag = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    host_ = std::make_unique<AudioHost>(tag, DEVICES);
    ASSERT_TRUE(host_->start());
    daemon_ = std::make_unique<DaemonProcess>(tag, host_->daemon_env());
    settled_state(*daemon_);
    ASSERT_TRUE(daemon_->start()) << daemon_->output();
    ASSERT_TRUE(client_.connect(daemon_->socket()));
    ASSERT_TRUE(listener_.connect(daemon_->socket()));
    // A connection hears pushes once its snapshot has come.
    for (auto* connection : {&client_, &listener_}) {
      const auto snapshot = connection->read_line();
      ASSERT_TRUE(snapshot && snapshot->starts_with(R"({"notification":"full_state_snapshot")"))
          << (snapshot ? *snapshot : std::string("(none)")) << daemon_->output();
    }
  }
  void TearDown() override {
    client_.close();
    listener_.close();
    daemon_.reset();
    host_.reset();
  }

  std::unique_ptr<AudioHost> host_;
  std::unique_ptr<DaemonProcess> daemon_;
  SocketClient client_;
  SocketClient listener_;
};

TEST_F(DiagDaemonCommands, ListsAndSelectsHostDevicesAndDrivesTheirVolume) {
  auto reply = ask(client_, R"({"command":"listdevices"})");
  EXPECT_EQ(reply.dump(), R"({"status":"ok","data":{"devices":[)"
                          R"({"is_default":true,"manufacturer":"Acme","name":"Speakers","uid":"spk"},)"
                          R"({"is_default":false,"manufacturer":"Acme","name":"USB DAC","uid":"dac"}]}})");

  reply = ask(client_, R"({"command":"setoutputdevice","device_uid":"default"})");
  EXPECT_EQ(reply["status"], "err");
  EXPECT_EQ(reply["message"],
            "Cannot set output device to 'default' - must specify a physical device UID to prevent circular routing");

  reply = ask(client_, R"({"command":"setoutputdevice","device_uid":"dac"})", 20s);
  EXPECT_EQ(reply.dump(), R"({"status":"ok","data":{"device_uid":"dac","success":true}})");
  EXPECT_EQ(ask(client_, R"({"command":"getoutputdevice"})")["data"].dump(), R"({"device_uid":"dac"})");

  // The master volume reaches the real device (clamped), and every client.
  reply = ask(client_, R"({"command":"setmastervolume","volume":0.3})");
  EXPECT_EQ(reply.dump(), R"({"status":"ok","data":{"success":true}})");
  EXPECT_TRUE(wait_for([&] {
    const auto dac = host_->device("dac");
    return dac.is_object() && dac["master_volume"].is_number() &&
           std::abs(dac["master_volume"].get<double>() - 0.3) < 1e-4;
  })) << host_->device("dac").dump();
  // The switch announced the new device's own volume before.
  EXPECT_TRUE(listener_.read_until(
      [](const std::string& line) { return line == R"({"notification":"master_volume_changed","volume":0.3})"; }));

  ask(client_, R"({"command":"setmastervolume","volume":1.5})");
  EXPECT_TRUE(wait_for([&] { return host_->device("dac")["master_volume"] == 1.0; }));

  ask(client_, R"({"command":"setmastermute","mute":true})");
  EXPECT_TRUE(wait_for([&] { return host_->device("dac")["master_mute"] == true; }));
}

// Only the rates the plug-in itself runs are taken: 176400, which a device
// may offer but the plug-in refuses, is turned down like 22050.
TEST_F(DiagDaemonCommands, SampleRatesThePlugInCannotRunAreRefused) {
  for (const char* rate : {"22050", "176400", "0"}) {
    SCOPED_TRACE(rate);
    EXPECT_EQ(ask(client_, std::string(R"({"command":"setsamplerate","sample_rate":)") + rate + "}").dump(),
              R"({"status":"ok","data":{"success":false}})");
    EXPECT_EQ(ask(client_, R"({"command":"getsamplerate"})")["data"].dump(), R"({"sample_rate":48000})");
  }
  EXPECT_FALSE(next_push(listener_, "sample_rate_changed", 300ms).has_value());

  EXPECT_EQ(ask(client_, R"({"command":"setsamplerate","sample_rate":96000})").dump(),
            R"({"status":"ok","data":{"success":true}})");
  const auto push = next_push(listener_, "sample_rate_changed");
  ASSERT_TRUE(push.has_value());
  EXPECT_EQ((*push)["sample_rate"], 96000);
  EXPECT_EQ(ask(client_, R"({"command":"getsamplerate"})")["data"].dump(), R"({"sample_rate":96000})");
}

// A choice that names no present output device, or the virtual device
// itself, fails with the reason and leaves the output where it was.
TEST_F(DiagDaemonCommands, OutputDeviceChoicesThatCannotPlayAreRefused) {
  struct Case {
    const char* uid;
    const char* message;
  };
  const Case cases[] = {
      {"NOPE", "device not found: NOPE"},
      {"USB DAC", "device not found: USB DAC"},
      {"io.kestrella.device",
       "Cannot set output device to 'io.kestrella.device' - must specify a physical device UID to prevent circular "
       "routing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    const auto reply = ask(client_, std::string(R"({"command":"setoutputdevice","device_uid":")") + c.uid + "\"}", 20s);
    EXPECT_EQ(reply["status"], "err") << reply.dump();
    EXPECT_EQ(reply["message"], c.message) << reply.dump();
    EXPECT_EQ(ask(client_, R"({"command":"getoutputdevice"})")["data"].dump(), R"({"device_uid":"spk"})");
  }
  EXPECT_FALSE(next_push(listener_, "output_device_changed", 300ms).has_value());
}

// A device recorded by "updateknowndevice" (as the interface does for every
// listed device) carries its transport's Bluetooth flag while it is present;
// an absent one cannot tell and is recorded as not Bluetooth.
TEST_F(DiagDaemonCommands, KnownDevicesTakeTheirBluetoothFlagFromThePresentDevice) {
  const auto update = [&](const std::string& uid) {
    const auto reply = ask(client_, R"({"command":"updateknowndevice","device_uid":")" + uid +
                                        R"(","device_name":"Headphones","priority":2,"excluded":false})");
    EXPECT_EQ(reply.dump(), R"({"status":"ok","data":{"success":true}})");
    const auto push = next_push(listener_, "known_device_changed");
    return push ? (*push)["device"]["is_bluetooth"] : Json();
  };
  EXPECT_EQ(update("bt"), false) << "absent";
  const auto [status, text] =
      host_->ctl({"add", R"({"uid": "bt", "name": "Headphones", "transport": "blue", "manufacturer": "Acme"})"});
  ASSERT_EQ(status, 0) << text;
  EXPECT_EQ(update("bt"), true) << "present, first stored while absent";
  EXPECT_EQ(update("dac"), false) << "present, wired";
  ASSERT_EQ(host_->ctl({"remove", "bt"}).first, 0);
  EXPECT_EQ(update("bt"), true) << "gone again: the flag learnt stays";
}

TEST_F(DiagDaemonCommands, KnownDevicesAreUpdatedListedAndRemovedWithPushes) {
  auto reply = ask(client_, R"({"command":"updateknowndevice","device_uid":"dac","device_name":"USB DAC","priority":1,)"
                            R"("excluded":false})");
  EXPECT_EQ(reply.dump(), R"({"status":"ok","data":{"success":true}})");
  auto push = next_push(listener_, "known_device_changed");
  ASSERT_TRUE(push.has_value());
  EXPECT_EQ((*push)["device_uid"], "dac");
  EXPECT_EQ((*push)["device"]["priority"], 1);
  EXPECT_EQ((*push)["device"]["is_bluetooth"], false);

  // Devices the daemon used itself may be listed beside it.
  const auto find_dac = [&](const OrderedJson& list) {
    for (const auto& entry : list["data"]["devices"]) {
      if (entry["device_uid"] == "dac") return entry;
    }
    return OrderedJson();
  };
  reply = ask(client_, R"({"command":"getknowndevices"})");
  const auto known = find_dac(reply);
  ASSERT_TRUE(known.is_object()) << reply.dump();
  EXPECT_EQ(known["device_name"], "USB DAC");
  EXPECT_EQ(known["priority"], 1);
  EXPECT_EQ(known["excluded"], false);
  EXPECT_TRUE(keys_ascending(reply["data"]));

  reply = ask(client_, R"({"command":"removeknowndevice","device_uid":"dac"})");
  EXPECT_EQ(reply.dump(), R"({"status":"ok","data":{"success":true}})");
  push = next_push(listener_, "known_device_changed");
  ASSERT_TRUE(push.has_value());
  EXPECT_TRUE((*push)["device"].is_null());
  EXPECT_TRUE(find_dac(ask(client_, R"({"command":"getknowndevices"})")).is_null());

  // Settings of the grace period are stored as given, up to the largest.
  EXPECT_EQ(ask(client_, R"({"command":"setbluetoothgraceperiod","seconds":18446744073709551615})").dump(),
            R"({"status":"ok","data":{"success":true}})");
  EXPECT_EQ(ask(client_, R"({"command":"getbluetoothgraceperiod"})")["data"].dump(),
            R"({"seconds":18446744073709551615})");
}

TEST_F(DiagDaemonCommands, DiagnosticsWithoutThePluginComeAtOnce) {
  // Today's interface log (named by the UTC date) in the one log folder
  // every component writes to, the daemon's.
  const auto log_dir = daemon_->log_dir();
  fs::create_directories(log_dir);
  std::ofstream(log_dir / ("ui." + utc_date() + ".log"), std::ios::binary) << "first\r\nsecond\r\n";

  const auto reply = ask(client_, R"({"command":"diagnostics"})");
  ASSERT_EQ(reply["status"], "ok");
  // With no plug-in to ask, the dump does not wait for its report: the
  // daemon says so, and never that the wait ran out.
  EXPECT_TRUE(wait_for([&] { return daemon_->log_has("No driver connected to receive diagnostics request"); }))
      << daemon_->log_text();
  EXPECT_FALSE(daemon_->log_has("Timed out waiting for driver diagnostics")) << daemon_->log_text();
  const auto& dump = reply["data"]["dump"];
  EXPECT_TRUE(keys_ascending(reply["data"])) << reply.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : dump.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"build_hash", "daemon", "driver", "issues", "logs", "system", "timestamp",
                                            "version"}));
  EXPECT_TRUE(dump["driver"].is_null());
  EXPECT_EQ(dump["version"], "0.1.37");
  EXPECT_EQ(dump["build_hash"].get<std::string>().size(), 7u);
  ASSERT_FALSE(dump["issues"].empty());
  EXPECT_EQ(dump["issues"][0]["code"], "DRIVER_NOT_CONNECTED");
  EXPECT_EQ(dump["issues"][0]["severity"], "error");
  EXPECT_EQ(dump["daemon"]["running"], true);
  EXPECT_EQ(dump["daemon"]["pid"], daemon_->pid());
  EXPECT_EQ(dump["daemon"]["ring_buffer"]["consumer_ready"].is_boolean(), true);
  EXPECT_EQ(dump["daemon"]["ring_buffer"]["session_valid"], true);
  EXPECT_FALSE(dump["daemon"].contains("invariant_violations"));
  EXPECT_EQ(dump["system"]["current_default_device"], "Speakers");
  EXPECT_EQ(dump["system"]["output_devices"].size(), 2u);
  EXPECT_EQ(dump["system"]["macos_version"], "unknown");
  EXPECT_EQ(dump["logs"]["ui_log"], (Json::array({"first", "second"})));
  EXPECT_EQ(dump["logs"]["coreaudiod_log"], Json::array());
  EXPECT_EQ(dump["logs"]["collection_errors"], Json::array());
}

// The plug-in loaded into the host and connected to the daemon: the master
// volume makes the round trip through it.
TEST(DiagDaemonWithPlugin, MasterVolumeRoundTripsThroughThePlugin) {
  AudioHost host("plugin-volume", DEVICES, /*with_plugin=*/true);
  DaemonProcess running("plugin-volume", host.daemon_env());
  host.set_daemon_socket(running.socket());
  settled_state(running);
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(running.start()) << running.output();
  SocketClient client;
  ASSERT_TRUE(client.connect(running.socket()));

  // The virtual device is there and the plug-in has registered.
  ASSERT_TRUE(wait_for([&] { return host.device("io.kestrella.device").is_object(); }, 10s));
  ASSERT_TRUE(wait_for([&] { return running.log_has("Client upgraded to driver type"); }, 15s)) << running.log_text();

  // The first dump already knows the plug-in is connected (before it has
  // ever answered a diagnostics request).
  auto reply = ask(client, R"({"command":"diagnostics"})", 15s);
  ASSERT_EQ(reply["status"], "ok");
  EXPECT_EQ(reply["data"]["dump"]["daemon"]["driver_connected"], true) << reply["data"]["dump"]["daemon"].dump();

  reply = ask(client, R"({"command":"setoutputdevice","device_uid":"dac"})", 20s);
  ASSERT_EQ(reply["status"], "ok") << reply.dump();
  ask(client, R"({"command":"setmastervolume","volume":0.4})");
  EXPECT_TRUE(wait_for([&] {
    const auto r = ask(client, R"({"command":"getmastervolume"})");
    return r["status"] == "ok" && r["data"]["volume"].is_number() &&
           std::abs(r["data"]["volume"].get<double>() - 0.4) < 1e-4;
  })) << ask(client, R"({"command":"getmastervolume"})").dump();
  EXPECT_TRUE(wait_for([&] {
    const auto dac = host.device("dac");
    return dac.is_object() && dac["master_volume"].is_number() &&
           std::abs(dac["master_volume"].get<double>() - 0.4) < 1e-4;
  }));

  // With the plug-in answering, the dump carries its section.
  reply = ask(client, R"({"command":"diagnostics"})", 15s);
  ASSERT_EQ(reply["status"], "ok");
  EXPECT_EQ(reply["data"]["dump"]["driver"]["connected"], true) << reply["data"]["dump"]["issues"].dump();
  EXPECT_EQ(reply["data"]["dump"]["daemon"]["driver_connected"], true);
}

}  // namespace

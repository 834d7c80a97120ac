// The typed commands against a scripted daemon: what each sends and what it
// makes of the reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_test_support.hpp"
#include "kestrella_ui/client/daemon_client.hpp"

namespace kestrella_ui {
namespace {

using testing::LogCapture;
using testing::ScriptedServer;
using testing::start;
using testing::waitUntil;

// Connects a client to a scripted server before each test. Both ends run on the test's thread, so
// a request is started first, then its line is read and answered, and only then is its outcome
// awaited.
struct Commands : ::testing::Test {
  ScriptedServer server;
  // Declared after the server because members are initialised in order and the client needs the
  // server's path.
  DaemonClient client{server.path()};

  void SetUp() override {
    // Started without waiting for it: the server still has to accept, and both need the event loop
    // that accept() runs.
    auto connecting = start(client.connect());
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(waitUntil([&] { return connecting->done; }));
  }

  // Runs `task`, expects `request` on the socket, answers `reply`.
  template <class T>
  std::shared_ptr<testing::Started<T>> call(QCoro::Task<T>&& task, const std::string& request,
                                            const std::string& reply) {
    // The outcome is held in shared state, so the caller can still look at value or error after
    // the task has ended.
    auto started = start(std::move(task));
    const auto line = server.readLine();
    EXPECT_TRUE(line);
    // A request that never came is reported above; the check keeps the missing line from being
    // dereferenced.
    if (line) {
      EXPECT_EQ(line->toStdString(), request);
    }
    // The line feed ends the reply for the client's line framing.
    server.write(QByteArray::fromStdString(reply + "\n"));
    EXPECT_TRUE(waitUntil([&] { return started->done; }));
    return started;
  }
  // The data is joined in as raw JSON text, so a test can also pass "null", "[]" or a field of the
  // wrong type.
  static std::string ok(const std::string& data) { return R"({"status":"ok","data":)" + data + "}"; }
};

TEST_F(Commands, ListKeepsTheGoodEntriesAndWarnsWhenMostAreBad) {
  struct Case {
    std::string data;
    std::size_t kept;
    const char* warning;  // nullptr: none
  };
  const std::string good = R"({"settings":{"gain":1,"mute":false}})";
  // Bad because it has no mute, while the good entry has both fields.
  const std::string bad = R"({"settings":{"gain":1}})";
  // Good entries come first and keys count up from 100, so entries(1, 1) has a good "100" and a
  // bad "101".
  auto entries = [&](int goodCount, int badCount) {
    std::string out = "{";
    for (int i = 0; i < goodCount + badCount; ++i) {
      if (i) out += ",";
      out += "\"" + std::to_string(100 + i) + "\":" + (i < goodCount ? good : bad);
    }
    return out + "}";
  };
  // The warning needs more than half of the entries to be bad: 6 of 10 warns and 5 of 10 does not.
  // One bad entry alone is all of them and warns; an empty list has nothing to drop and stays
  // quiet.
  const std::vector<Case> cases = {
      {entries(4, 6), 4, "list: dropped 6/10 entries - possible protocol version mismatch"},
      {entries(5, 5), 5, nullptr},
      {entries(0, 1), 0, "list: dropped 1/1 entries - possible protocol version mismatch"},
      {"{}", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // A new capture for each case, so that a warning from one case cannot satisfy or spoil the
    // next.
    LogCapture log;
    auto r = call(client.list(), R"({"command":"list"})", ok(c.data));
    ASSERT_FALSE(r->error) << *r->error;
    EXPECT_EQ(r->value->size(), c.kept);
    // Lines about single skipped entries are left out by the filter; only the summary is compared,
    // along with its level.
    const auto warnings = log.lines().filter(QStringLiteral("warning: list: dropped"));
    if (c.warning) {
      EXPECT_EQ(warnings, QStringList{QStringLiteral("warning: ") + QString::fromUtf8(c.warning)});
    } else {
      EXPECT_TRUE(warnings.isEmpty());
    }
  }
}

// Leading zeros are accepted, so "0042" becomes 42. Letters and a minus sign are refused, and
// 4294967296 is 2^32, one more than 32 unsigned bits can hold. Only one of the four entries
// remains.
TEST_F(Commands, ListKeysAreDecimalProcessIdentifiers) {
  LogCapture log;
  const std::string s = R"({"settings":{"gain":0.5,"mute":true},"audio_state":"idle","metadata":{"app_name":"A"}})";
  auto r = call(client.list(), R"({"command":"list"})",
                ok(R"({"0042":)" + s + R"(,"4a":)" + s + R"(,"-7":)" + s + R"(,"4294967296":)" + s + "}"));
  ASSERT_FALSE(r->error) << *r->error;
  ASSERT_EQ(r->value->size(), 1u);
  const AppInfo& info = r->value->at(42);
  EXPECT_EQ(info.settings, (AppSettings{0.5f, true}));
  EXPECT_EQ(info.audioState, AudioState::idle);
  EXPECT_EQ(info.metadata->appName, "A");
  EXPECT_TRUE(log.contains(QStringLiteral("list: skipping malformed entry for key '4a'")));
  EXPECT_TRUE(log.contains(QStringLiteral("list: skipping malformed entry for key '-7'")));
}

TEST_F(Commands, ReadersOfSingleValues) {
  auto strategy = call(client.getDeviceSwitchingStrategy(), R"({"command":"getdeviceswitchingstrategy"})",
                       ok(R"({"strategy":"priority"})"));
  // The wire word differs from the enumerator: "priority" reads as automatic.
  EXPECT_EQ(strategy->value, DeviceSwitchingStrategy::automatic);
  auto rate = call(client.getSampleRate(), R"({"command":"getsamplerate"})", ok(R"({"sample_rate":48000})"));
  EXPECT_EQ(rate->value, 48000u);
  // A rate must be a whole number; 4.5 is an error and is not rounded.
  auto fractional = call(client.getSampleRate(), R"({"command":"getsamplerate"})", ok(R"({"sample_rate":4.5})"));
  EXPECT_EQ(fractional->error, "Invalid response from daemon");
  // Null, a missing field and a wrong type all read as no device, not as an error.
  for (const char* data : {R"({"device_uid":null})", "{}", R"({"device_uid":5})"}) {
    auto device = call(client.getOutputDevice(), R"({"command":"getoutputdevice"})", ok(data));
    ASSERT_TRUE(device->value);
    // Two optionals are nested here: the outer one says that the task gave a value, the inner one
    // that there is no device.
    EXPECT_EQ(*device->value, std::nullopt);
  }
  auto grace = call(client.getBluetoothGracePeriod(), R"({"command":"getbluetoothgraceperiod"})",
                    ok(R"({"seconds":18446744073709551615})"));
  // This is 2^64 - 1, the largest unsigned 64-bit value; a detour through a double would not
  // preserve it.
  EXPECT_EQ(grace->value, 18446744073709551615ull);
  auto master = call(client.getMasterVolume(), R"({"command":"getmastervolume"})",
                     ok(R"({"volume":0.699999988079071,"mute":true})"));
  // The long decimal is the float nearest to 0.7 written with double precision, so it must come
  // back as exactly 0.7f.
  EXPECT_EQ(master->value, (DaemonClient::MasterVolume{0.7f, true}));
  // The status is ok and the JSON is valid, but the data is an array where an object is needed.
  auto notAnObject = call(client.getAllowVirtualDevices(), R"({"command":"getallowvirtualdevices"})", ok("[]"));
  EXPECT_EQ(notAnObject->error, "Invalid response from daemon");
}

// The reply has "b" before "a" and "z" before "a" inside it; both levels come back sorted,
// indented by two spaces a level, without the surrounding "dump".
TEST_F(Commands, DiagnosticsComesBackIndentedWithSortedKeys) {
  auto r =
      call(client.diagnostics(), R"({"command":"diagnostics"})", ok(R"({"dump":{"b":{"z":1,"a":[true]},"a":"x"}})"));
  ASSERT_FALSE(r->error) << *r->error;
  EXPECT_EQ(*r->value, "{\n  \"a\": \"x\",\n  \"b\": {\n    \"a\": [\n      true\n    ],\n    \"z\": 1\n  }\n}");
}

TEST_F(Commands, SetReadsWhatItCanAndNeverThrowsForMissingFields) {
  auto full = call(client.set(7, 0.5f), R"({"command":"set","pid":7,"gain":0.5})",
                   ok(R"({"pid":7,"gain":0.5,"mute":false,"added":true})"));
  // The outer optional is the task's outcome and the inner one is the parsed reply; both must be
  // present before the pair is read.
  ASSERT_TRUE(full->value && *full->value);
  EXPECT_EQ((*full->value)->first, 7u);
  // The reply has no fields for the last two flags, and they read as false.
  EXPECT_EQ((*full->value)->second, (AppSettings{0.5f, false, true, false, false}));
  // A gain that is not given is left out of the request, and one missing from the reply reads as
  // 1.0.
  auto noGain =
      call(client.set(7, {}, true), R"({"command":"set","pid":7,"mute":true})", ok(R"({"pid":7,"mute":true})"));
  EXPECT_EQ((*noGain->value)->second.gain, 1.0f);
  LogCapture log;
  auto noMute = call(client.set(7, {}, true), R"({"command":"set","pid":7,"mute":true})", ok(R"({"pid":7})"));
  ASSERT_TRUE(noMute->value);
  // Without mute the call still succeeds, with an empty result and a log line in place of an
  // error.
  EXPECT_EQ(*noMute->value, std::nullopt);
  EXPECT_TRUE(log.contains(QStringLiteral("set: response missing required fields (mute or pid)")));
}

TEST_F(Commands, ListsOfDevicesSkipMalformedEntries) {
  auto devices = call(
      client.listDevices(), R"({"command":"listdevices"})",
      ok(R"({"devices":[{"uid":"a","name":"A","manufacturer":"M","is_default":true},{"uid":"b","name":"B","is_default":false}]})"));
  // The second device has no manufacturer, so it alone is dropped and the first is kept.
  ASSERT_EQ(devices->value->size(), 1u);
  EXPECT_EQ(devices->value->at(0), (AudioDevice{"a", "A", "M", true}));
  LogCapture log;
  auto known = call(
      client.getKnownDevices(), R"({"command":"getknowndevices"})",
      ok(R"({"devices":[{"device_uid":"a","device_name":"A","is_bluetooth":false,"first_seen":5,"excluded":false,"last_known_volume":0.5},{"device_uid":"b"}]})"));
  ASSERT_EQ(known->value->size(), 1u);
  // A known device without a priority is still a good entry; the field is simply empty.
  EXPECT_EQ(known->value->at(0).priority, std::nullopt);
  EXPECT_EQ(known->value->at(0).lastKnownVolume, std::nullopt);
  // The log line quotes the whole entry that was skipped.
  EXPECT_TRUE(log.contains(QStringLiteral(R"(getKnownDevices: skipping malformed entry: {"device_uid":"b"})")));
}

// Fault: an ok reply {"success": false} used to count as success.
TEST_F(Commands, ErrorsAndUnsuccessfulReplies) {
  auto err = call(client.setOutputDevice("default"), R"({"command":"setoutputdevice","device_uid":"default"})",
                  R"({"status":"err","message":"exactly this"})");
  // The daemon's message reaches the caller unchanged, with nothing added around it.
  EXPECT_EQ(err->error, "exactly this");
  auto unsupported = call(client.setSampleRate(22050), R"({"command":"setsamplerate","sample_rate":22050})",
                          ok(R"({"success":false})"));
  // The reply carries no message, so the client words the error itself and names the rate that was
  // asked for.
  EXPECT_EQ(unsupported->error, "Sample rate 22050 Hz was refused");
  auto restore = call(client.disableKestrella(), R"({"command":"disablekestrella"})", ok(R"({"success":false})"));
  EXPECT_EQ(restore->error, "The system output could not be given back to a real device");
  // The same command with success true ends without an error, which shows that the flag decides
  // the outcome and not the ok status alone.
  auto fine = call(client.disableKestrella(), R"({"command":"disablekestrella"})", ok(R"({"success":true})"));
  EXPECT_FALSE(fine->error);
  // For remove the ok status is enough: even null data is accepted.
  auto anyShape = call(client.remove(3), R"({"command":"remove","pid":3})", ok("null"));
  EXPECT_FALSE(anyShape->error);
}

}  // namespace
}  // namespace kestrella_ui

// The daemon socket as its peers see it: the real binary, real connections.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestrella_testing/other_user.hpp"
#include "support/daemon_process.hpp"

namespace {

using daemon_test::DaemonProcess;
using daemon_test::SocketClient;
using daemon_test::wait_for;
using namespace std::chrono_literals;

const std::string PONG = R"({"status":"ok","data":{"pong":true}})";

// A live process whose pid the tests give settings to, so that no clean-up
// of dead processes can take them away mid-test.
class LivePid {
 public:
  LivePid() : pid_(::fork()) {
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  LivePid(const LivePid&) = delete;
  LivePid& operator=(const LivePid&) = delete;
  ~LivePid() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string text() const { return std::to_string(pid_); }

 private:
  pid_t pid_;
};

bool is_reply(const std::string& line) { return line.starts_with(R"({"status")"); }

// One daemon for the tests that only need an ordinary one.
class SocketProtocolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = new DaemonProcess("protocol");
    ASSERT_TRUE(daemon_->start()) << daemon_->output();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }

  // A connection whose snapshot has been read.
  static SocketClient connect_client() {
    SocketClient client;
    EXPECT_TRUE(client.connect(daemon_->socket()));
    auto snapshot = client.read_line();
    EXPECT_TRUE(snapshot && snapshot->starts_with(R"({"notification":"full_state_snapshot")")) << snapshot.value_or("");
    return client;
  }

  static inline DaemonProcess* daemon_ = nullptr;
};

TEST_F(SocketProtocolTest, NewConnectionGetsExactlyOneSnapshotNumberedZero) {
  SocketClient client;
  ASSERT_TRUE(client.connect(daemon_->socket()));
  auto line = client.read_line();
  ASSERT_TRUE(line);
  const auto snapshot = nlohmann::json::parse(*line);
  EXPECT_EQ(snapshot["notification"], "full_state_snapshot");
  EXPECT_EQ(snapshot["sequence"], 0);
  EXPECT_EQ(snapshot["device_state"]["reason"], "connect");
  EXPECT_EQ(snapshot["device_state"]["sequence"], 0);
  EXPECT_EQ(snapshot["daemon_version"], "0.1.37");
  EXPECT_EQ(snapshot["sample_rate"], 48000);  // from the ring
  EXPECT_TRUE(snapshot["apps"].is_array());
  EXPECT_TRUE(snapshot["device_state"]["output_device_uid"].is_null());
  EXPECT_EQ(snapshot["supported_sample_rates"], nlohmann::json::array());
  // Nothing else follows on its own; the next line is the reply to ping.
  ASSERT_TRUE(client.send("{\"command\":\"ping\"}\r\n"));
  EXPECT_EQ(client.read_line(), PONG);
}

struct LineCase {
  const char* name;
  std::string line;
  // Exact reply, or its start when `prefix`; empty: no reply at all.
  std::string reply;
  bool prefix = false;
  bool closes = false;
};

std::vector<LineCase> line_cases() {
  const std::string words =
      "`list`, `get`, `set`, `remove`, `save`, `reload`, `reset`, `ping`, `version`, `listdevices`, "
      "`setoutputdevice`, `getoutputdevice`, `getautomanageoutputdevice`, `setautomanageoutputdevice`, "
      "`setkestrellaassystemdefault`, `disablekestrella`, `iskestrellasystemdefault`, `diagnostics`, "
      "`getmastervolume`, `setmastervolume`, `setmastermute`, `getknowndevices`, `updateknowndevice`, "
      "`removeknowndevice`, `getdeviceswitchingstrategy`, `setdeviceswitchingstrategy`, `getbluetoothgraceperiod`, "
      "`setbluetoothgraceperiod`, `getallowvirtualdevices`, `setallowvirtualdevices`, `getnativesamplerate`, "
      "`setnativesamplerate`, `getsamplerate`, `setsamplerate`, `resetkestrellas`, `clearapphistory`, "
      "`resetdevicesettings`, `clearknowndevices`, `inject_sleep`, `inject_wake`";
  return {
      {"invalid_json", "{ invalid json }",
       R"({"status":"err","message":"invalid json: key must be a string at line 1 column 3"})"},
      {"unknown_word", R"({"command":"Get","pid":1})",
       R"({"status":"err","message":"invalid json: unknown variant `Get`, expected one of )" + words +
           R"( at line 1 column 16"})"},
      {"missing_field", R"({"command":"get"})", R"({"status":"err","message":"invalid json: missing field `pid`"})"},
      {"wrong_type", R"({"command":"get","pid":"7"})",
       R"({"status":"err","message":"invalid json: invalid type: string \"7\", expected u32"})"},
      {"array_form", R"(["get",1])", R"({"status":"ok","data":{"info":null,"pid":1}})"},
      {"array_too_long", R"(["get",1,2])",
       R"({"status":"err","message":"invalid json: invalid length 2, expected 1 element in sequence"})"},
      {"blank_line", " \t \r", ""},
      {"line_of_20_kb", R"({"command":"ping","pad":")" + std::string(20000, 'x') + "\"}", PONG},
      {"invalid_utf8", "{\"command\":\"ping\",\"x\":\"\xff\"}", "", false, true},
      {"line_over_1_mib", std::string(1024 * 1024 + 10, ' '),
       R"({"status":"err","message":"line exceeds the maximum length of 1048576 bytes"})", false, true},
  };
}

class LineReplyTest : public SocketProtocolTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineReplyTest, GetsTheReplyAndConnectionFate) {
  const LineCase& c = GetParam();
  SocketClient client = connect_client();
  // A connection that is closed for the line may stop reading it early.
  const bool sent = client.send(c.line + "\n");
  if (!c.closes) {
    ASSERT_TRUE(sent);
  }
  if (!c.reply.empty()) {
    auto reply = client.read_line();
    ASSERT_TRUE(reply);
    if (c.prefix) {
      EXPECT_TRUE(reply->starts_with(c.reply)) << *reply;
    } else {
      EXPECT_EQ(*reply, c.reply);
    }
  }
  if (c.closes) {
    EXPECT_TRUE(client.closed_within(5s));
  } else {
    // Still served, and nothing was left over from the line.
    ASSERT_TRUE(client.send_line(R"({"command":"ping"})"));
    EXPECT_EQ(client.read_line(), PONG);
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, LineReplyTest, ::testing::ValuesIn(line_cases()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(SocketProtocolTest, SetClampsRefusesInfinityAndPushesTheStoredGainToOtherClients) {
  LivePid app;
  const std::string pid = app.text();
  SocketClient setter = connect_client();
  SocketClient watcher = connect_client();
  const auto is_update = [&](const std::string& line) {
    return line.starts_with(R"({"notification":"settings_updated","pid":)" + pid + ",");
  };

  ASSERT_TRUE(setter.send_line(R"({"command":"set","pid":)" + pid + R"(,"gain":5})"));
  EXPECT_EQ(setter.read_until(is_reply),
            R"({"status":"ok","data":{"added":false,"gain":2.0,"ignored":false,"mute":false,"pid":)" + pid +
                R"(,"pinned":false}})");
  EXPECT_EQ(watcher.read_until(is_update),
            R"({"notification":"settings_updated","pid":)" + pid +
                R"(,"settings":{"gain":2.0,"mute":false,"added":false,"pinned":false,"ignored":false}})");

  ASSERT_TRUE(setter.send_line(R"({"command":"set","pid":)" + pid + R"(,"gain":1e39})"));
  EXPECT_EQ(setter.read_until(is_reply), R"x({"status":"err","message":"Invalid gain value: inf (must be finite)"})x");

  ASSERT_TRUE(setter.send_line(R"({"command":"set","pid":)" + pid + R"(,"gain":0.7,"mute":true})"));
  EXPECT_EQ(setter.read_until(is_reply),
            R"({"status":"ok","data":{"added":false,"gain":0.699999988079071,"ignored":false,"mute":true,"pid":)" +
                pid + R"(,"pinned":false}})");
  // The refused gain changed nothing and sent nothing: the next push is 0.7.
  EXPECT_EQ(watcher.read_until(is_update),
            R"({"notification":"settings_updated","pid":)" + pid +
                R"(,"settings":{"gain":0.7,"mute":true,"added":false,"pinned":false,"ignored":false}})");

  ASSERT_TRUE(setter.send_line(R"({"command":"get","pid":)" + pid + "}"));
  const auto got = setter.read_until(is_reply);
  ASSERT_TRUE(got);
  const auto info = nlohmann::json::parse(*got)["data"]["info"];
  EXPECT_EQ(info["settings"]["gain"].get<double>(), static_cast<double>(0.7f));
  EXPECT_EQ(info["settings"]["mute"], true);
  EXPECT_TRUE(info.contains("audio_state"));
}

// Fault: a client that gave up waiting on a stopped daemon and closed had
// its request applied once the daemon went on (a mute pressed then came a
// minute later). A request whose client has gone is dropped.
TEST_F(SocketProtocolTest, ARequestWhoseClientHasGoneIsNotApplied) {
  LivePid app;
  const std::string pid = app.text();
  SocketClient setter = connect_client();
  ASSERT_TRUE(setter.send_line(R"({"command":"set","pid":)" + pid + R"(,"gain":1.0,"mute":false})"));
  ASSERT_TRUE(setter.read_until(is_reply));

  ASSERT_EQ(::kill(daemon_->pid(), SIGSTOP), 0);
  ASSERT_TRUE(setter.send_line(R"({"command":"set","pid":)" + pid + R"(,"mute":true})"));
  setter.close();
  ASSERT_EQ(::kill(daemon_->pid(), SIGCONT), 0);
  // Once going again the daemon either reads the line and drops it (and
  // says so) or meets the end of the stream first; either way the mute
  // must not be applied, and a wrongly applied one shows within this wait.
  wait_for([] { return daemon_->log_has("Dropping a request whose client has closed the connection"); }, 3s);

  SocketClient reader = connect_client();
  ASSERT_TRUE(reader.send_line(R"({"command":"get","pid":)" + pid + "}"));
  const auto got = reader.read_until(is_reply);
  ASSERT_TRUE(got);
  EXPECT_EQ(nlohmann::json::parse(*got)["data"]["info"]["settings"]["mute"], false) << *got;

  // A client that only shut its writing side still gets its request served.
  SocketClient half = connect_client();
  ASSERT_TRUE(half.send_line(R"({"command":"set","pid":)" + pid + R"(,"mute":true})"));
  half.shutdown_write();
  EXPECT_TRUE(half.read_until(is_reply));
}

TEST_F(SocketProtocolTest, PluginMessageUpgradesConnectionToKeepalivesAndPluginPushes) {
  SocketClient plugin = connect_client();
  ASSERT_TRUE(
      plugin.send_line(R"({"command":"driver_register","driver_name":"KestrellaDriver","driver_version":"0.1.37"})"));
  auto reply = plugin.read_line();
  ASSERT_TRUE(reply);
  const auto registered = nlohmann::json::parse(*reply);
  EXPECT_EQ(registered["status"], "ok");
  EXPECT_EQ(registered["data"]["registered"], true);
  EXPECT_EQ(registered["data"]["daemon_pid"], daemon_->pid());
  EXPECT_TRUE(wait_for([] { return daemon_->log_has("Client upgraded to driver type"); }));

  // A change made by a client reaches the plug-in twice: as a client push
  // and as a plug-in push (same form).
  LivePid app;
  SocketClient setter = connect_client();
  ASSERT_TRUE(setter.send_line(R"({"command":"set","pid":)" + app.text() + R"(,"gain":0.25,"mute":true})"));
  const std::string update = R"({"notification":"settings_updated","pid":)" + app.text() +
                             R"(,"settings":{"gain":0.25,"mute":true,"added":false,"pinned":false,"ignored":false}})";
  ASSERT_TRUE(setter.read_until(is_reply));
  EXPECT_EQ(plugin.read_until([&](const std::string& l) { return l == update; }), update);
  EXPECT_EQ(plugin.read_until([&](const std::string& l) { return l == update; }), update);

  // Client requests are still served on the plug-in's connection, and the
  // keepalive comes 3 s after the upgrade.
  ASSERT_TRUE(plugin.send_line(R"({"command":"ping"})"));
  EXPECT_EQ(plugin.read_until(is_reply), PONG);
  EXPECT_EQ(plugin.read_until([](const std::string& l) { return l == R"({"notification":"keepalive"})"; }, 4500ms),
            R"({"notification":"keepalive"})");
  // An ordinary client never gets one.
  ASSERT_TRUE(setter.send_line(R"({"command":"ping"})"));
  EXPECT_EQ(
      setter.read_until([](const std::string& l) { return is_reply(l) || l == R"({"notification":"keepalive"})"; }),
      PONG);
}

TEST_F(SocketProtocolTest, SubscriberThatFallsBehindGetsResetThenNewestPushes) {
  SocketClient slow = connect_client();
  // Keep the slow reader's socket buffers small so that its connection
  // blocks early and its subscription overflows.
  int small = 4096;
  ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  LivePid app;
  SocketClient setter = connect_client();
  constexpr int COUNT = 1500;
  for (int i = 0; i < COUNT; ++i) {
    ASSERT_TRUE(
        setter.send_line(R"({"command":"set","pid":)" + app.text() + R"(,"gain":)" + std::to_string(i % 100) + "e-2}"));
    ASSERT_TRUE(setter.read_until(is_reply));
  }
  // It is told to read everything again, once, and goes on with the pushes
  // sent from then on (the ones it missed are what the reset stands for).
  std::size_t resets = 0;
  const std::string reset = R"({"notification":"all_settings_reset"})";
  ASSERT_TRUE(slow.read_until([&](const std::string& l) { return l == reset; }, 20s));
  ++resets;
  ASSERT_TRUE(setter.send_line(R"({"command":"set","pid":)" + app.text() + R"(,"gain":1.75,"mute":true})"));
  ASSERT_TRUE(setter.read_until(is_reply));
  const std::string last = R"({"notification":"settings_updated","pid":)" + app.text() +
                           R"(,"settings":{"gain":1.75,"mute":true,"added":false,"pinned":false,"ignored":false}})";
  auto found = slow.read_until(
      [&](const std::string& l) {
        if (l == reset) ++resets;
        return l == last;
      },
      20s);
  EXPECT_TRUE(found);
  EXPECT_EQ(resets, 1u);
  EXPECT_TRUE(wait_for([] { return daemon_->log_has("Client lagged, skipped "); }));
  // And it is served normally afterwards.
  ASSERT_TRUE(slow.send_line(R"({"command":"ping"})"));
  EXPECT_EQ(slow.read_until(is_reply), PONG);
}

// Connections from a user other than the daemon's, root or the audio
// server's are closed before anything is written.
TEST(SocketPeerTest, OtherUsersAreTurnedAwayUnlessTheyRunTheAudioServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const auto outcome_as_other_user = [](const DaemonProcess& daemon) {
    return kestrella_testing::as_other_user([&] {
      SocketClient client;
      if (!client.connect(daemon.socket())) return 4;
      auto line = client.read_line(5s);
      return line ? 0 : (client.closed_within(1s) ? 1 : 2);
    });
  };

  DaemonProcess strict("peer-strict");
  ASSERT_TRUE(strict.start());
  EXPECT_EQ(outcome_as_other_user(strict), 1);  // closed without a line
  EXPECT_TRUE(wait_for([&] { return strict.log_has("Rejected connection from uid 65534"); }));

  DaemonProcess shared("peer-audio", {"KESTRELLA_AUDIO_SERVER_USER=65534"});
  ASSERT_TRUE(shared.start());
  EXPECT_EQ(outcome_as_other_user(shared), 0);  // served: the snapshot came
}

}  // namespace

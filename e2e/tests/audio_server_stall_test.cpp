// The audio server hangs (its process stopped) under the running daemon:
// the daemon keeps answering every request that needs no audio server,
// refuses in time those that need it, tells its clients (and its
// diagnostics) that the audio system does not respond, and carries on as
// before, the same process, once the server answers again. And a change of
// whether Kestrella is the system output reaches the clients once.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_e2e/stack.hpp"

namespace {

using namespace kestrella_e2e;
using namespace std::chrono_literals;
using kestrella_client_protocol::Request;
using Clock = std::chrono::steady_clock;

constexpr const char* kStallVirtual = "io.kestrella.device";
constexpr double kStallTone = 440.0;
// A sine of amplitude 0.25 sits 12 dB below full scale; half the gain 6 dB lower.
constexpr double kStallUnity = -12.04;
constexpr double kStallHalf = kStallUnity - 6.02;

// How long a stopped audio server stays stopped: long enough that a daemon
// blocked by it answers visibly late (or never, within a client's limits),
// and that the daemon notices and says so.
constexpr auto kStopped = 10s;
// The bound for a request that needs no audio server. An unblocked daemon
// answers in milliseconds; the bound leaves room for a loaded machine while
// staying far below the stall, so it still tells a daemon that answers from
// one that waits for the audio server.
constexpr auto kAnswered = 2500ms;

Json stall_device(const std::string& uid, const std::string& name) {
  return Json{{"uid", uid},    {"name", name},          {"transport", "usb "},
              {"channels", 2}, {"nominal_rate", 48000}, {"buffer_frames", 512}};
}

StackOptions stall_machine() {
  StackOptions options;
  options.host_config =
      Json{{"default_output", "spk"},
           {"capture_seconds", 3},
           {"devices", Json::array({stall_device("spk", "Speakers"), stall_device("usb", "USB DAC")})}};
  return options;
}

std::string tag_of(const Json& push) {
  const auto& tag = push.contains("notification") ? push["notification"] : push.value("type", Json());
  return tag.is_string() ? tag.get<std::string>() : std::string();
}

bool tone_near(Stack& stack, double dbfs, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        const auto level = stack.tone_dbfs("spk", kStallTone, 0.5);
        return level && std::abs(*level - dbfs) < 1.0;
      },
      limit);
}

// One fresh connection's round: its snapshot, then requests that need no
// audio server. The slowest step, or none when a step got no answer.
struct Round {
  std::optional<Clock::duration> slowest;
  std::string failed;
};

Round fresh_connection_round(Stack& stack, std::uint32_t pid, float gain) {
  Round round;
  Clock::duration slowest{};
  auto step = [&](const std::string& what, const std::function<bool()>& run) {
    if (!round.failed.empty()) return;
    const auto began = Clock::now();
    if (!run()) {
      round.failed = what;
      return;
    }
    slowest = std::max(slowest, Clock::now() - began);
  };
  std::optional<LineClient> client;
  step("connect and snapshot", [&] {
    auto connected = LineClient::connect(stack.socket(), kAnswered);
    if (!connected) return false;
    client.emplace(std::move(*connected));
    return client->wait_push("full_state_snapshot", kAnswered).has_value();
  });
  auto ok = [&](const Request& request) {
    const auto reply = client->command(request, kAnswered);
    return reply && reply->value("status", std::string()) == "ok";
  };
  step("ping", [&] { return ok(Request{Request::Ping{}}); });
  step("list", [&] { return ok(Request{Request::List{}}); });
  step("get", [&] { return ok(Request{Request::Get{pid}}); });
  step("set",
       [&] { return ok(Request{Request::Set{.pid = pid, .gain = gain, .mute = {}, .pinned = {}, .ignored = {}}}); });
  if (round.failed.empty()) round.slowest = slowest;
  return round;
}

TEST(AudioServerStallE2E, AStoppedAudioServerLeavesTheDaemonAnsweringAndSaysSoUntilItAnswersAgain) {
  Stack stack(stall_machine());
  stack.write_saved_state({{"output_device", "spk"}});
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  auto watcher = LineClient::connect(stack.socket(), 20s);
  ASSERT_TRUE(watcher.has_value()) << watcher.error();
  auto& player = stack.start_player({.bundle_id = "org.example.stall",
                                     .app_name = "StallTone",
                                     .frequency = kStallTone,
                                     .amplitude = 0.25,
                                     .device = kStallVirtual,
                                     .extra_args = {}});
  const auto pid = static_cast<std::uint32_t>(player.pid());
  ASSERT_TRUE(watcher->wait_push("metadata_updated", 20s, [&](const Json& j) { return j.value("pid", 0u) == pid; }))
      << stack.daemon_log();
  ASSERT_TRUE(tone_near(stack, kStallUnity, 15s)) << stack.daemon_log();
  // Shown as playing before the stall, as an app playing for a while is.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto list = watcher->command(Request{Request::List{}}, 10s);
        const auto key = std::to_string(pid);
        return list && list->contains("data") && (*list)["data"].contains(key) &&
               (*list)["data"][key].value("audio_state", std::string()) == "playing";
      },
      15s))
      << stack.daemon_log();
  const pid_t daemon_pid = stack.daemon().pid();
  // A first report of the plug-in's, as the interface's diagnostics view
  // would have asked for; the stopped plug-in can send no new one.
  ASSERT_TRUE(watcher->command(Request{Request::Diagnostics{}}, 30s).has_value());

  kestrella_e2e::StoppedProcess host(stack.host().pid());
  ASSERT_TRUE(host.stopped);
  const auto stopped_at = Clock::now();

  // Fresh connections all through the stall, one after another.
  Clock::duration slowest{};
  int rounds = 0;
  while (Clock::now() - stopped_at < kStopped) {
    const auto round = fresh_connection_round(stack, pid, rounds % 2 == 0 ? 0.7f : 0.8f);
    ASSERT_TRUE(round.slowest.has_value())
        << "no answer within " << std::chrono::duration_cast<std::chrono::milliseconds>(kAnswered).count() << " ms to "
        << round.failed << " at +"
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped_at).count() << " ms";
    slowest = std::max(slowest, *round.slowest);
    ++rounds;
    std::this_thread::sleep_for(200ms);  // pacing only
  }
  std::cout << "[ stall    ] " << rounds << " fresh connections while stopped; slowest step "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms" << std::endl;

  // The daemon noticed, and told the client that was connected.
  const auto status = watcher->wait_push("audio_system_status_changed", 10s);
  ASSERT_TRUE(status.has_value()) << stack.daemon_log();
  EXPECT_FALSE(status->value("responding", true)) << status->dump();
  EXPECT_GE(status->value("stalled_ms", 0u), 2000u) << status->dump();

  // A client that connects now learns it right after its snapshot.
  {
    auto late = LineClient::connect(stack.socket(), kAnswered);
    ASSERT_TRUE(late.has_value());
    const auto first = late->read_line(kAnswered);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(tag_of(Json::parse(*first)), "full_state_snapshot");
    const auto second = late->read_line(kAnswered);
    ASSERT_TRUE(second.has_value()) << "no status after the snapshot";
    const Json told = Json::parse(*second);
    EXPECT_EQ(tag_of(told), "audio_system_status_changed") << told.dump();
    EXPECT_FALSE(told.value("responding", true)) << told.dump();

    // A request that needs the audio server is refused, in time and saying why.
    const auto began = Clock::now();
    const auto refused = late->command(Request{Request::GetMasterVolume{}}, 10s);
    ASSERT_TRUE(refused.has_value());
    EXPECT_LT(Clock::now() - began, 5s);
    EXPECT_EQ(refused->value("status", std::string()), "err") << refused->dump();
    EXPECT_NE(refused->dump().find("The audio system is not responding"), std::string::npos) << refused->dump();

    // The diagnostics answer and name the cause.
    const auto diagnostics = late->command(Request{Request::Diagnostics{}}, kAnswered);
    ASSERT_TRUE(diagnostics.has_value());
    EXPECT_NE(diagnostics->dump().find("AUDIO_SYSTEM_NOT_RESPONDING"), std::string::npos);
    EXPECT_EQ(diagnostics->dump().find("DEVICE_NOT_INSTALLED"), std::string::npos);
    // The playing app is held idle by the stall, not lost to Kestrella.
    EXPECT_EQ(diagnostics->dump().find("ORPHAN_CLIENT_MISMATCH"), std::string::npos) << diagnostics->dump();
  }

  host.resume();
  const auto answered = watcher->wait_push("audio_system_status_changed", 15s);
  ASSERT_TRUE(answered.has_value()) << stack.daemon_log();
  EXPECT_TRUE(answered->value("responding", false)) << answered->dump();

  // The same daemon carries on as before: a change is heard on the device.
  EXPECT_EQ(stack.daemon().pid(), daemon_pid);
  EXPECT_TRUE(stack.daemon().running());
  const auto volume = watcher->command(Request{Request::GetMasterVolume{}}, 10s);
  ASSERT_TRUE(volume.has_value());
  EXPECT_EQ(volume->value("status", std::string()), "ok") << volume->dump();
  const auto set =
      watcher->command(Request{Request::Set{.pid = pid, .gain = 0.5f, .mute = {}, .pinned = {}, .ignored = {}}}, 10s);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->value("status", std::string()), "ok");
  EXPECT_TRUE(tone_near(stack, kStallHalf, 15s)) << stack.daemon_log();
}

// The system's calls into a hung audio server give up after a limit (30 s;
// shortened here): a stop several limits long is one stall. The clients are
// told once that the server does not answer, never that it answers again
// before it does, and the time they are told only grows, counted from the
// first call it left unanswered.
TEST(AudioServerStallE2E, AStopLongerThanTheCallLimitIsOneStallUntilTheServerAnswers) {
  constexpr auto kCallLimit = 4s;
  StackOptions options = stall_machine();
  options.env.push_back("PLATFORM_AUDIO_CALL_TIMEOUT_MS=" +
                        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit).count()));
  Stack stack(options);
  stack.write_saved_state({{"output_device", "spk"}});
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  auto watcher = LineClient::connect(stack.socket(), 20s);
  ASSERT_TRUE(watcher.has_value()) << watcher.error();
  ASSERT_TRUE(watcher->wait_push("full_state_snapshot", 20s).has_value());

  kestrella_e2e::StoppedProcess host(stack.host().pid());
  ASSERT_TRUE(host.stopped);
  const auto stopped_at = Clock::now();
  const auto noticed = watcher->wait_push("audio_system_status_changed", 10s);
  ASSERT_TRUE(noticed.has_value()) << stack.daemon_log();
  ASSERT_FALSE(noticed->value("responding", true)) << noticed->dump();

  // Through three of the calls' limits, fresh clients learn after their
  // snapshot that the server has not answered for longer each time.
  std::uint64_t last_ms = noticed->value("stalled_ms", std::uint64_t{0});
  int clients = 0;
  while (Clock::now() - stopped_at < 3 * kCallLimit) {
    auto late = LineClient::connect(stack.socket(), 10s);
    ASSERT_TRUE(late.has_value()) << late.error();
    const auto first = late->read_line(10s);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(tag_of(Json::parse(*first)), "full_state_snapshot");
    const auto second = late->read_line(10s);
    const auto at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped_at).count();
    ASSERT_TRUE(second.has_value()) << "no status after the snapshot at +" << at_ms << " ms\n" << stack.daemon_log();
    const Json told = Json::parse(*second);
    ASSERT_EQ(tag_of(told), "audio_system_status_changed") << "at +" << at_ms << " ms: " << told.dump();
    EXPECT_FALSE(told.value("responding", true)) << "at +" << at_ms << " ms: " << told.dump();
    const auto stalled_ms = told.value("stalled_ms", std::uint64_t{0});
    EXPECT_GE(stalled_ms, last_ms) << "at +" << at_ms << " ms: the stall was counted afresh";
    last_ms = std::max(last_ms, stalled_ms);
    ++clients;
    std::this_thread::sleep_for(500ms);  // pacing only
  }
  EXPECT_GT(last_ms,
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit).count()))
      << "the stall was not counted past a failed call";
  std::cout << "[ stall    ] " << clients << " clients told of one stall; the last " << last_ms << " ms" << std::endl;

  // Nothing said the server answers while it was stopped.
  const auto early = watcher->wait_push("audio_system_status_changed", 100ms);
  EXPECT_FALSE(early.has_value()) << "told while stopped: " << early->dump();
  EXPECT_FALSE(stack.daemon_log_has("The audio server answers again")) << stack.daemon_log();

  host.resume();
  const auto answered = watcher->wait_push("audio_system_status_changed", 15s);
  ASSERT_TRUE(answered.has_value()) << stack.daemon_log();
  EXPECT_TRUE(answered->value("responding", false)) << answered->dump();
}

// Whether the daemon logged, after `from`, that a change it took up was
// not applied (or was put back) because its client had been told the audio
// system does not respond.
bool told_not_responding(Stack& stack, std::size_t from) {
  return stack.daemon_log().find("its client was told the audio system is not responding", from) != std::string::npos;
}

// The master as the output device has it and as the daemon reads it back
// (the virtual device's, which the plug-in keeps).
struct StallMaster {
  bool device_muted = false;
  double device_volume = 0.0;
  bool muted = false;
  double volume = 0.0;
};

std::ostream& operator<<(std::ostream& out, const StallMaster& m) {
  return out << "device " << (m.device_muted ? "muted" : "unmuted") << " at " << m.device_volume << ", master "
             << (m.muted ? "muted" : "unmuted") << " at " << m.volume;
}

bool same_master(const StallMaster& a, const StallMaster& b) {
  return a.device_muted == b.device_muted && a.muted == b.muted && std::abs(a.device_volume - b.device_volume) < 0.01 &&
         std::abs(a.volume - b.volume) < 0.01;
}

std::optional<StallMaster> read_stall_master(Stack& stack, LineClient& client) {
  StallMaster master;
  bool listed = false;
  const Json list = stack.hostctl({"list"});
  if (!list.is_object()) return std::nullopt;
  for (const auto& device : list.value("devices", Json::array())) {
    if (device.value("uid", std::string()) != "spk") continue;
    if (!device["master_mute"].is_boolean() || !device["master_volume"].is_number()) return std::nullopt;
    master.device_muted = device["master_mute"].get<bool>();
    master.device_volume = device["master_volume"].get<double>();
    listed = true;
  }
  const auto reply = client.command(Request{Request::GetMasterVolume{}}, 10s);
  if (!listed || !reply || reply->value("status", std::string()) != "ok") return std::nullopt;
  const Json& data = reply->contains("data") ? (*reply)["data"] : *reply;
  master.muted = data.value("mute", true);
  master.volume = data.value("volume", -1.0);
  return master;
}

bool stall_master_becomes(Stack& stack, LineClient& client, const StallMaster& expected,
                          std::chrono::milliseconds limit, std::optional<StallMaster>& last) {
  return wait_until(
      [&] {
        last = read_stall_master(stack, client);
        return last && same_master(*last, expected);
      },
      limit);
}

// A change of the master made just after the audio server stopped is
// refused ("The audio system is not responding"); its call into the server
// was already under way and completes when the server goes on, and then it
// must not take effect: the output device and the master stay as they were.
// The same change made afterwards works.
TEST(AudioServerStallE2E, AMasterChangeRefusedDuringAStallDoesNotTakeEffectWhenTheServerGoesOn) {
  Stack stack(stall_machine());
  stack.write_saved_state({{"output_device", "spk"}});
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  // The plug-in gives the master its own values when it registers: the
  // changes come after that.
  ASSERT_TRUE(wait_until([&] { return stack.driver_log_has("Driver IPC: Connected to daemon successfully"); }, 30s))
      << stack.driver_log();
  auto client = LineClient::connect(stack.socket(), 20s);
  ASSERT_TRUE(client.has_value()) << client.error();
  auto ok = [&](const Request& request) {
    const auto reply = client->command(request, 10s);
    return reply && reply->value("status", std::string()) == "ok";
  };
  const StallMaster start{false, 0.5, false, 0.5};
  std::optional<StallMaster> seen;

  struct Case {
    const char* name;
    Request change;
    StallMaster changed;
    Request undo;
  };
  const std::vector<Case> cases{
      {"mute", Request{Request::SetMasterMute{true}}, StallMaster{true, 0.5, true, 0.5},
       Request{Request::SetMasterMute{false}}},
      {"volume", Request{Request::SetMasterVolume{0.2f}}, StallMaster{false, 0.2, false, 0.2},
       Request{Request::SetMasterVolume{0.5f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ok(Request{Request::SetMasterVolume{0.5f}}));
    ASSERT_TRUE(ok(Request{Request::SetMasterMute{false}}));
    ASSERT_TRUE(stall_master_becomes(stack, *client, start, 15s, seen))
        << (seen ? ::testing::PrintToString(*seen) : "");
    client->pushes().clear();
    const auto log_before = stack.daemon_log().size();

    kestrella_e2e::StoppedProcess host(stack.host().pid());
    ASSERT_TRUE(host.stopped);
    std::this_thread::sleep_for(200ms);  // pacing: the change comes just after the stop
    const auto refused = client->command(c.change, 10s);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->value("status", std::string()), "err") << refused->dump();
    EXPECT_NE(refused->dump().find("The audio system is not responding"), std::string::npos) << refused->dump();

    host.resume();
    ASSERT_TRUE(client->wait_push("audio_system_status_changed", 15s, [](const Json& j) {
      return j.value("responding", false);
    })) << stack.daemon_log();
    // The refused change's call returns now: it leaves the master as it was,
    // or (the fault) changes it.
    wait_until(
        [&] {
          if (told_not_responding(stack, log_before)) return true;
          seen = read_stall_master(stack, *client);
          return seen && !same_master(*seen, start);
        },
        15s);
    EXPECT_TRUE(stall_master_becomes(stack, *client, start, 5s, seen))
        << "the refused change took effect: " << (seen ? ::testing::PrintToString(*seen) : "") << "\n"
        << stack.daemon_log();

    // Made now, the same change works.
    ASSERT_TRUE(ok(c.change));
    EXPECT_TRUE(stall_master_becomes(stack, *client, c.changed, 15s, seen))
        << (seen ? ::testing::PrintToString(*seen) : "");
    ASSERT_TRUE(ok(c.undo));
  }
}

// The same for a sample rate or an output device chosen just after the
// stop: refused, and the setting stays as it was once the server goes on;
// chosen afterwards, it is taken.
TEST(AudioServerStallE2E, ASettingRefusedDuringAStallIsNotTakenWhenTheServerGoesOn) {
  Stack stack(stall_machine());
  stack.write_saved_state({{"output_device", "spk"}});
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  ASSERT_TRUE(wait_until([&] { return stack.driver_log_has("Driver IPC: Connected to daemon successfully"); }, 30s))
      << stack.driver_log();
  auto client = LineClient::connect(stack.socket(), 20s);
  ASSERT_TRUE(client.has_value()) << client.error();

  struct Case {
    const char* name;
    Json change;
    Json read;
    const char* field;
    Json before;
    Json after;
  };
  const std::vector<Case> cases{
      {"sample rate",
       {{"command", "setsamplerate"}, {"sample_rate", 96000}},
       {{"command", "getsamplerate"}},
       "sample_rate",
       48000,
       96000},
      {"output device",
       {{"command", "setoutputdevice"}, {"device_uid", "usb"}},
       {{"command", "getoutputdevice"}},
       "device_uid",
       "spk",
       "usb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = [&] {
      const auto reply = client->request(c.read, 10s);
      return reply && reply->contains("data") ? (*reply)["data"].value(c.field, Json()) : Json();
    };
    ASSERT_TRUE(wait_until([&] { return read() == c.before; }, 15s)) << read();
    client->pushes().clear();
    const auto log_before = stack.daemon_log().size();
    {
      kestrella_e2e::StoppedProcess host(stack.host().pid());
      ASSERT_TRUE(host.stopped);
      std::this_thread::sleep_for(200ms);  // pacing: the choice comes just after the stop
      const auto refused = client->request(c.change, 10s);
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(refused->value("status", std::string()), "err") << refused->dump();
      EXPECT_NE(refused->dump().find("The audio system is not responding"), std::string::npos) << refused->dump();
    }
    ASSERT_TRUE(client->wait_push("audio_system_status_changed", 15s, [](const Json& j) {
      return j.value("responding", false);
    })) << stack.daemon_log();
    // The refused choice's call returns now: it leaves the setting as it
    // was, or (the fault) takes it.
    wait_until([&] { return told_not_responding(stack, log_before) || read() != c.before; }, 15s);
    EXPECT_TRUE(wait_until([&] { return read() == c.before; }, 5s)) << "the refused choice was taken: " << read();

    const auto taken = client->request(c.change, 10s);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->value("status", std::string()), "ok") << taken->dump();
    EXPECT_TRUE(wait_until([&] { return read() == c.after; }, 15s)) << read();
  }
}

// Whether Kestrella is the system output, changed from outside: the clients
// hear each change once, although both the device manager (from the
// change's event) and the health monitor (reading the default) notice it.
TEST(AudioServerStallE2E, AChangeOfWhetherKestrellaIsTheDefaultIsPushedOnce) {
  Stack stack(stall_machine());
  // The manual strategy keeps the daemon from following the change.
  stack.write_saved_state({{"output_device", "spk"}, {"device_switching_strategy", "manual"}});
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  ASSERT_TRUE(wait_until([&] { return stack.default_device() == kStallVirtual; }, 15s)) << stack.daemon_log();
  auto client = LineClient::connect(stack.socket(), 20s);
  ASSERT_TRUE(client.has_value());
  // The health monitor reads the default once it has started.
  ASSERT_TRUE(wait_until([&] { return stack.daemon_log_has("Silence monitor started"); }, 15s));
  std::this_thread::sleep_for(4s);  // its start-up delay, after which it follows the default
  // What the launch's own switch pushed may come late on a busy machine:
  // the changes below start once no default push has come for a while.
  bool quiet = false;
  for (int round = 0; round < 10 && !quiet; ++round) {
    client->pushes().clear();
    quiet = !client->wait_push("system_default_device_changed", 4s).has_value();
  }
  ASSERT_TRUE(quiet) << "the daemon kept pushing the default before any change\n" << stack.daemon_log();
  client->pushes().clear();

  for (const auto& [uid, is_kestrella] :
       std::vector<std::pair<std::string, bool>>{{"spk", false}, {kStallVirtual, true}}) {
    ASSERT_TRUE(stack.hostctl({"default", uid}).is_object());
    const auto first = client->wait_push("system_default_device_changed", 10s);
    ASSERT_TRUE(first.has_value()) << uid << "\n" << stack.daemon_log();
    EXPECT_EQ(first->value("device_uid", std::string()), uid);
    EXPECT_EQ(first->value("is_kestrella", !is_kestrella), is_kestrella);
    // The health monitor reads the default every second: a second push
    // would come within that.
    const auto second = client->wait_push("system_default_device_changed", 3s);
    EXPECT_FALSE(second.has_value()) << uid << ": pushed again: " << second->dump();
  }
}

}  // namespace

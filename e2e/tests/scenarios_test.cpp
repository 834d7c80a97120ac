// The whole system, one scenario per row: simulated applications play
// through the plug-in, the daemon plays the mix on a simulated device, a
// client watches the daemon's pushes, and each row checks what the device
// really played and what the client was told after its action (a user's
// change, a device unplugged, the machine asleep, a daemon killed, ...).
//
// Rows start from a saved state (not a first launch) so that the daemon
// chooses the row's device at once instead of waiting for devices to settle.

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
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

// A sine of amplitude 0.25 sits 12 dB below full scale; gains move it by 20·log10(gain).
constexpr double kAmplitude = 0.25;
constexpr double kUnity = -12.04;
constexpr double kHalf = kUnity - 6.02;
constexpr double kDouble = kUnity + 6.02;
constexpr double kSilent = -60.0;
constexpr double kTolerance = 1.0;  // dB

const std::string kScenarioSpeakers = "spk";
const std::string kScenarioUsb = "usb";
const std::string kHeadphones = "bt";

Json device_json(const std::string& uid) {
  const std::map<std::string, std::pair<std::string, std::string>> kinds{{kScenarioSpeakers, {"Speakers", "bltn"}},
                                                                         {kScenarioUsb, {"USB DAC", "usb "}},
                                                                         {kHeadphones, {"Headphones", "blue"}}};
  const auto& [name, transport] = kinds.at(uid);
  return Json{{"uid", uid},    {"name", name},          {"transport", transport},
              {"channels", 2}, {"nominal_rate", 48000}, {"buffer_frames", 512}};
}

// --- What a row is made of ---

struct PlayerSpec {
  std::string name;       // also the placeholder "$<name>" for its pid in expected pushes
  std::string bundle_id;  // players sharing one are one application
  double frequency;
};

// A tone's expected level on the row's device; none = silent.
struct ToneLevel {
  std::string player;
  std::optional<double> dbfs;
};

// A push the watching client must receive: its tag and a subset of its
// fields ("$<player>" strings stand for that player's pid).
struct PushSpec {
  std::string notification;
  Json fields = Json::object();
};

// One application's settings (a subset of their fields) as they must read
// after the action, from a new client's snapshot and from a "get".
struct SettingsSpec {
  std::string player;
  Json settings;
};

class World;
using Step = std::function<void(World&)>;

struct Row {
  std::string name{};
  std::string device{};  // the system default and the saved output device at the start
  std::string strategy = "follow_system";
  int grace_secs = 2;
  bool supervised = false;  // the daemon runs under the service supervisor
  std::vector<PlayerSpec> players = {{"A", "org.example.alpha", 440.0}, {"B", "org.example.beta", 660.0}};
  Step setup{};   // after the start, before the action's pushes are counted
  Step action{};  // the fault or the user's change
  // After the action:
  std::string plays_on{};             // the device that must carry the tones
  std::vector<ToneLevel> tones{};     // their levels there
  std::vector<std::string> silent{};  // devices that must play nothing
  std::vector<PushSpec> pushes{};     // received in this order (or in any, below)
  bool any_order = false;
  std::vector<PushSpec> never{};  // must not arrive, watched for `hold` after the rest held
  std::chrono::milliseconds hold = 0ms;
  std::vector<SettingsSpec> survive{};  // read back from the daemon (snapshot and "get")
  Step check{};                         // anything else the row needs to see
};

// --- The running system for one row ---

bool subset_matches(const Json& expected, const Json& actual) {
  if (expected.is_object()) {
    if (!actual.is_object()) return false;
    for (const auto& [key, value] : expected.items()) {
      if (!actual.contains(key) || !subset_matches(value, actual[key])) return false;
    }
    return true;
  }
  if (expected.is_number() && actual.is_number()) {
    return std::abs(expected.get<double>() - actual.get<double>()) < 1e-4;
  }
  return expected == actual;
}

std::string tag_of(const Json& push) {
  const auto& tag = push.contains("notification") ? push["notification"] : push.value("type", Json());
  return tag.is_string() ? tag.get<std::string>() : std::string();
}

class World {
 public:
  explicit World(const Row& row) : row_(row), stack_(options(row)) {}

  Stack& stack() { return stack_; }
  std::uint32_t pid(const std::string& player) const { return pids_.at(player); }
  double frequency(const std::string& player) const {
    for (const auto& p : row_.players) {
      if (p.name == player) return p.frequency;
    }
    return 0;
  }

  // Host, daemon, players; returns once every player is known by its
  // application and plays at full level on the row's device.
  void start() {
    write_saved_state();
    ASSERT_TRUE(stack_.start_host());
    ASSERT_TRUE(row_.supervised ? stack_.start_supervised_daemon() : stack_.start_daemon());
    connect_watcher();
    // The players need not wait for the plug-in's link: it reports the
    // clients it already has once it is up.
    for (const auto& p : row_.players) {
      const auto app = p.bundle_id.substr(p.bundle_id.rfind('.') + 1);
      auto& process = stack_.start_player({.bundle_id = p.bundle_id,
                                           .app_name = app,
                                           .frequency = p.frequency,
                                           .amplitude = kAmplitude,
                                           .device = "io.kestrella.device",
                                           .extra_args = {}});
      pids_[p.name] = static_cast<std::uint32_t>(process.pid());
    }
    for (const auto& p : row_.players) {
      ASSERT_TRUE(wait_push("metadata_updated", {{"pid", pid(p.name)}}, 20s)) << p.name << "\n" << stack_.daemon_log();
    }
    std::vector<ToneLevel> full;
    for (const auto& p : row_.players) full.push_back({p.name, kUnity});
    ASSERT_TRUE(tones_hold(row_.device, full, 15s)) << "start: " << levels_text(row_.device);
  }

  void connect_watcher() {
    auto connected = LineClient::connect(stack_.socket(), 20s);
    ASSERT_TRUE(connected.has_value()) << connected.error();
    watcher_.emplace(std::move(*connected));
    cursor_ = seen_.size();
  }

  // The client's own reply to a request on the watcher's connection.
  Json request(const Json& body) {
    auto reply = watcher_->request(body, 10s);
    take_queued();
    EXPECT_TRUE(reply.has_value()) << body.dump();
    return reply.value_or(Json());
  }
  Json command(const Request& request) {
    auto reply = watcher_->command(request, 10s);
    take_queued();
    EXPECT_TRUE(reply.has_value()) << request.to_json();
    return reply.value_or(Json());
  }

  void set(const std::string& player, Json fields) {
    fields["command"] = "set";
    fields["pid"] = pid(player);
    const Json reply = request(fields);
    ASSERT_EQ(reply.value("status", ""), "ok") << reply.dump();
  }

  // Marks where the pushes of the row's action begin (those of the set-up
  // have had time to arrive).
  void mark() {
    pump(200ms);
    cursor_ = seen_.size();
  }

  // Reads whatever arrives within `limit`.
  void pump(std::chrono::milliseconds limit) {
    take_queued();
    const auto deadline = Clock::now() + limit;
    do {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto line = watcher_->read_line(std::max(left, 1ms));
      if (!line) continue;
      Json j = Json::parse(*line, nullptr, false);
      if (!j.is_discarded()) seen_.push_back(std::move(j));
    } while (Clock::now() < deadline);
  }

  Json resolve(const Json& spec) const {
    if (spec.is_object()) {
      Json out = Json::object();
      for (const auto& [k, v] : spec.items()) out[k] = resolve(v);
      return out;
    }
    if (spec.is_string()) {
      const auto text = spec.get<std::string>();
      if (text.starts_with("$") && pids_.contains(text.substr(1))) return pids_.at(text.substr(1));
    }
    return spec;
  }

  // The index of the first push at or after `from` matching the expectation.
  std::optional<std::size_t> find(const PushSpec& spec, std::size_t from) const {
    const Json fields = resolve(spec.fields);
    for (std::size_t i = from; i < seen_.size(); ++i) {
      if (tag_of(seen_[i]) == spec.notification && subset_matches(fields, seen_[i])) return i;
    }
    return std::nullopt;
  }

  std::optional<Json> wait_push(const std::string& notification, Json fields, std::chrono::milliseconds limit) {
    std::optional<std::size_t> at;
    wait_until(
        [&] {
          at = find({notification, fields}, 0);
          if (!at) pump(20ms);
          return at.has_value();
        },
        limit);
    if (!at) return std::nullopt;
    return seen_[*at];
  }

  // The pushes since the mark contain `specs`, in this order unless `any_order`.
  bool pushes_arrived(const std::vector<PushSpec>& specs, bool any_order, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
          std::size_t from = cursor_;
          for (const auto& spec : specs) {
            auto at = find(spec, from);
            if (!at) {
              pump(20ms);
              return false;
            }
            if (!any_order) from = *at + 1;
          }
          return true;
        },
        limit);
  }

  std::size_t mark_index() const { return cursor_; }

  std::string pushes_text() const {
    std::ostringstream out;
    for (std::size_t i = cursor_; i < seen_.size(); ++i) {
      if (tag_of(seen_[i]) == "heartbeat") continue;
      out << "  " << seen_[i].dump().substr(0, 300) << "\n";
    }
    return out.str();
  }

  std::map<double, double> levels(const std::string& device) {
    std::vector<double> frequencies;
    for (const auto& p : row_.players) frequencies.push_back(p.frequency);
    return stack_.tones_dbfs(device, frequencies, 0.3);
  }

  std::string levels_text(const std::string& device) {
    std::ostringstream out;
    out << device << ":";
    for (const auto& [f, db] : levels(device)) out << " " << f << " Hz " << db << " dB";
    return out.str();
  }

  bool tones_match(const std::string& device, const std::vector<ToneLevel>& tones) {
    const auto seen = levels(device);
    for (const auto& tone : tones) {
      const auto it = seen.find(frequency(tone.player));
      if (it == seen.end()) return false;
      if (tone.dbfs ? std::abs(it->second - *tone.dbfs) > kTolerance : it->second > kSilent) return false;
    }
    return true;
  }

  bool tones_hold(const std::string& device, const std::vector<ToneLevel>& tones, std::chrono::milliseconds limit) {
    return wait_until([&] { return tones_match(device, tones); }, limit);
  }

  // The tones match and keep matching for a while, in captures made wholly
  // after `since` plus the time the chain and the capture window need, so
  // that what the device played before a change cannot pass for its effect.
  bool tones_settle(const std::string& device, const std::vector<ToneLevel>& tones, Clock::time_point since,
                    std::chrono::milliseconds limit) {
    constexpr auto kStale = 600ms;   // the chain's latency plus one capture window
    constexpr auto kSteady = 400ms;  // how long the match must last
    std::optional<Clock::time_point> streak;
    return wait_until(
        [&] {
          const auto now = Clock::now();
          if (!tones_match(device, tones) || now < since + kStale) {
            streak.reset();
            return false;
          }
          if (!streak) streak = now;
          return now - *streak >= kSteady;
        },
        limit);
  }

  bool silent(const std::string& device) {
    for (const auto& [f, db] : levels(device)) {
      if (db > kSilent) return false;
    }
    return true;
  }

  // The settings the daemon holds for a player, from a fresh connection's
  // snapshot and from a "get".
  void expect_settings(const SettingsSpec& spec) {
    auto fresh = LineClient::connect(stack_.socket(), 10s);
    ASSERT_TRUE(fresh.has_value());
    const auto snapshot = fresh->wait_push("full_state_snapshot", 10s);
    ASSERT_TRUE(snapshot.has_value());
    bool listed = false;
    for (const auto& app : (*snapshot)["apps"]) {
      if (app.value("pid", 0u) != pid(spec.player)) continue;
      listed = true;
      EXPECT_TRUE(subset_matches(spec.settings, app["settings"])) << spec.player << " in the snapshot: " << app.dump();
    }
    EXPECT_TRUE(listed) << spec.player << " missing from the snapshot: " << snapshot->dump().substr(0, 2000);
    const auto got = fresh->command(Request{Request::Get{pid(spec.player)}});
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->value("status", ""), "ok") << got->dump();
    EXPECT_TRUE(subset_matches(spec.settings, (*got)["data"]["info"]["settings"])) << got->dump();
  }

 private:
  static StackOptions options(const Row& row) {
    StackOptions o;
    Json devices = Json::array({device_json(kScenarioSpeakers), device_json(kScenarioUsb), device_json(kHeadphones)});
    o.host_config = Json{{"default_output", row.device}, {"capture_seconds", 3}, {"devices", devices}};
    o.keep_root = std::getenv("KESTRELLA_E2E_KEEP") != nullptr;  // for looking at the logs afterwards
    return o;
  }

  // A user who has run the daemon before: the row's device chosen, its
  // strategy and grace period, no applications yet.
  void write_saved_state() {
    Json known = Json::object();
    for (const auto& uid : {kScenarioSpeakers, kScenarioUsb, kHeadphones}) {
      const Json d = device_json(uid);
      known[uid] = {{"device_uid", uid},
                    {"device_name", d["name"]},
                    {"is_bluetooth", uid == kHeadphones},
                    {"first_seen", 1700000000},
                    {"excluded", false}};
    }
    stack_.write_saved_state({{"output_device", row_.device},
                              {"known_devices", known},
                              {"device_switching_strategy", row_.strategy},
                              {"bluetooth_grace_period_secs", row_.grace_secs}});
  }

  void take_queued() {
    if (!watcher_) return;
    auto& queued = watcher_->pushes();
    while (!queued.empty()) {
      seen_.push_back(std::move(queued.front()));
      queued.pop_front();
    }
  }

  const Row& row_;
  Stack stack_;
  std::optional<LineClient> watcher_;
  std::map<std::string, std::uint32_t> pids_;
  std::vector<Json> seen_;
  std::size_t cursor_ = 0;
};

// --- The rows ---

// Lines a client might send by mistake or in malice, and what each must get:
// an error reply on a connection that stays open, nothing at all, or an end
// of the connection (after an error reply for an over-long line).
enum class Fate { ErrorReply, NoReply, Closed, ErrorThenClosed };

struct BadLine {
  std::string what;
  std::function<std::string(World&)> line;  // the bytes, "\n" included
  Fate fate;
  Json reply = {{"status", "err"}};  // for ErrorReply: what the reply holds
};

std::vector<BadLine> bad_lines() {
  auto text = [](std::string t) { return [t](World&) { return t + "\n"; }; };
  auto for_b = [](std::string before, std::string after) {
    return [before, after](World& w) { return before + std::to_string(w.pid("B")) + after + "\n"; };
  };
  return {
      {"not JSON", text("not json"), Fate::ErrorReply},
      {"cut short", for_b(R"({"command":"set","pid":)", R"(,"gain":0.1)"), Fate::ErrorReply},
      {"no command", text("{}"), Fate::ErrorReply},
      {"unknown command", text(R"({"command":"nosuchcommand"})"), Fate::ErrorReply},
      {"pid as text", text(R"({"command":"set","pid":"B","gain":0.1})"), Fate::ErrorReply},
      {"negative pid", text(R"({"command":"set","pid":-1,"gain":0.1})"), Fate::ErrorReply},
      {"pid beyond 32 bits", text(R"({"command":"set","pid":4294967296,"gain":0.1})"), Fate::ErrorReply},
      {"gain as text", for_b(R"({"command":"set","pid":)", R"(,"gain":"loud"})"), Fate::ErrorReply},
      {"infinite gain", for_b(R"({"command":"set","pid":)", R"(,"gain":1e999})"), Fate::ErrorReply},
      {"mute as text", for_b(R"({"command":"set","pid":)", R"(,"mute":"yes"})"), Fate::ErrorReply},
      {"two values on a line", for_b(R"({"command":"set","pid":)", R"(,"gain":0.1}{"command":"ping"})"),
       Fate::ErrorReply},
      {"array without arguments", text(R"(["set"])"), Fate::ErrorReply},
      {"null", text("null"), Fate::ErrorReply},
      {"number", text("42"), Fate::ErrorReply},
      {"a push sent back", for_b(R"({"notification":"settings_updated","pid":)", R"(,"settings":{"gain":0.1}})"),
       Fate::ErrorReply},
      {"NUL inside", [](World&) { return std::string(R"({"command":"ping"})") + '\0' + "x\n"; }, Fate::ErrorReply},
      // A device that is not there, or a device's name instead of its UID:
      // refused with the reason, and the sound stays where it was.
      {"unknown output device",
       text(R"({"command":"setoutputdevice","device_uid":"no-such-device"})"),
       Fate::ErrorReply,
       {{"status", "err"}, {"message", "device not found: no-such-device"}}},
      {"a device name as output",
       text(R"({"command":"setoutputdevice","device_uid":"USB DAC"})"),
       Fate::ErrorReply,
       {{"status", "err"}, {"message", "device not found: USB DAC"}}},
      {"the virtual default as output", text(R"({"command":"setoutputdevice","device_uid":"default"})"),
       Fate::ErrorReply},
      // The virtual device itself would play the mix into the mix.
      {"the virtual device as output",
       text(R"({"command":"setoutputdevice","device_uid":"io.kestrella.device"})"),
       Fate::ErrorReply,
       {{"status", "err"},
        {"message",
         "Cannot set output device to 'io.kestrella.device' - must specify a physical device UID to "
         "prevent circular routing"}}},
      // A rate the plug-in cannot run is refused like any unsupported one.
      {"a sample rate the plug-in cannot run",
       text(R"({"command":"setsamplerate","sample_rate":176400})"),
       Fate::ErrorReply,
       {{"status", "ok"}, {"data", {{"success", false}}}}},
      {"master volume as text", text(R"({"command":"setmastervolume","volume":"x"})"), Fate::ErrorReply},
      {"white space only", text(" \t "), Fate::NoReply},
      {"invalid UTF-8", text("{\"command\":\"\xff\xfe\"}"), Fate::Closed},
      {"over-long line", [](World&) { return std::string(1024 * 1024 + 16, 'x') + "\n"; }, Fate::ErrorThenClosed},
  };
}

// The next reply on the connection, pushes skipped.
std::optional<Json> next_reply(LineClient& client) {
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    auto line = client.read_line(5s);
    if (!line) return std::nullopt;
    Json j = Json::parse(*line, nullptr, false);
    if (j.is_object() && j.contains("status")) return j;
  }
  return std::nullopt;
}

// Sends every bad line (and a burst of them pipelined) and checks its fate;
// the connection that saw the errors then makes one valid change.
void send_bad_input(World& w) {
  auto client = w.stack().client();
  ASSERT_TRUE(client.wait_push("full_state_snapshot", 5s));
  for (const auto& bad : bad_lines()) {
    SCOPED_TRACE(bad.what);
    const std::string bytes = bad.line(w);
    if (bad.fate == Fate::Closed || bad.fate == Fate::ErrorThenClosed) {
      auto own = w.stack().client();
      ASSERT_TRUE(own.send_raw(bytes));
      if (bad.fate == Fate::ErrorThenClosed) {
        auto reply = next_reply(own);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->value("status", ""), "err") << reply->dump();
      }
      EXPECT_TRUE(own.closed_by_peer(5s));
      continue;
    }
    ASSERT_TRUE(client.send_raw(bytes));
    auto reply = client.command(Request{Request::Ping{}});
    ASSERT_TRUE(reply.has_value());
    if (bad.fate == Fate::ErrorReply) {
      EXPECT_TRUE(subset_matches(bad.reply, *reply)) << reply->dump();
      if (reply->value("status", "") == "err") {
        EXPECT_FALSE(reply->value("message", "").empty()) << reply->dump();
      }
      reply = next_reply(client);
      ASSERT_TRUE(reply.has_value());
    }
    EXPECT_EQ(reply->value("status", ""), "ok") << "the ping after it: " << reply->dump();
  }
  // A half line and a hang-up.
  {
    auto own = w.stack().client();
    ASSERT_TRUE(own.send_raw(R"({"command":"se)"));
  }
  // A burst, all answered in order.
  constexpr int kBurst = 200;
  std::string burst;
  for (int i = 0; i < kBurst; ++i) burst += "{\"command\":" + std::to_string(i) + "}\n";
  ASSERT_TRUE(client.send_raw(burst));
  int errors = 0;
  for (; errors < kBurst; ++errors) {
    const auto reply = next_reply(client);
    ASSERT_TRUE(reply.has_value()) << errors << " of " << kBurst << " answered";
    ASSERT_EQ(reply->value("status", ""), "err") << reply->dump();
  }
  auto reply =
      client.command(Request{Request::Set{.pid = w.pid("A"), .gain = 0.5f, .mute = {}, .pinned = {}, .ignored = {}}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->value("status", ""), "ok") << reply->dump();
}

// A supervised daemon killed outright comes back through the supervisor.
void kill_supervised_daemon(World& w) {
  const auto first = w.stack().supervised_daemon_pid();
  ASSERT_TRUE(first.has_value());
  ::kill(*first, SIGKILL);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto now = w.stack().supervised_daemon_pid();
        return now && *now != *first;
      },
      20s));
  w.connect_watcher();
}

// The daemon stops, nothing plays while it is away, and it comes back.
void restart_daemon(World& w, bool wait_for_silence) {
  w.stack().stop_daemon();
  if (wait_for_silence) {
    ASSERT_TRUE(wait_until([&] { return w.silent(kScenarioSpeakers); }, 5s)) << w.levels_text(kScenarioSpeakers);
  }
  ASSERT_TRUE(w.stack().start_daemon());
  w.connect_watcher();
}

// Waits until the saved file holds `gain` for the player: a kill loses only
// what was never written.
void wait_saved_gain(World& w, const std::string& player, double gain) {
  ASSERT_TRUE(wait_until(
      [&] {
        const Json saved = Json::parse(read_file(w.stack().state_file()), nullptr, false);
        if (saved.is_discarded()) return false;
        const auto key = std::to_string(w.pid(player));
        const auto& settings = saved.value("settings", Json::object());
        return settings.contains(key) && std::abs(settings[key].value("gain", -1.0) - gain) < 1e-4;
      },
      10s))
      << read_file(w.stack().state_file());
}

int scenario_count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The audio server stalls (stopped) while a flood of "set" for processes
// that can never exist goes out: the daemon's pushes to the plug-in pile up
// behind its full socket until the plug-in's channel has lost some, and the
// daemon resets the plug-in once it reads again.
void stall_plugin_through_a_flood(World& w) {
  constexpr std::uint32_t kSets = 4000;
  std::uint32_t pid_max = 4194304;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  // Connected first: the snapshot a new connection gets asks the host.
  auto flooder = w.stack().client();
  ASSERT_TRUE(flooder.wait_push("full_state_snapshot", 10s));
  const pid_t host = w.stack().host().pid();
  ASSERT_EQ(::kill(host, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{host};
  std::string burst;
  for (std::uint32_t i = 1; i <= kSets; ++i) {
    burst += Json{{"command", "set"}, {"pid", pid_max + i}, {"gain", 0.7}}.dump() + "\n";
  }
  ASSERT_TRUE(flooder.send_raw(burst));
  for (std::uint32_t i = 0; i < kSets; ++i) {
    ASSERT_TRUE(next_reply(flooder).has_value()) << i << " of " << kSets << " answered";
  }
}

std::vector<Row> rows() {
  std::vector<Row> r;
  const auto settings = [](std::string player, Json fields) {
    return PushSpec{"settings_updated", {{"pid", "$" + player}, {"settings", std::move(fields)}}};
  };

  r.push_back({.name = "GainHalf",
               .device = kScenarioSpeakers,
               .action =
                   [](World& w) {
                     w.set("A", {{"gain", 0.5}});
                   },
               .plays_on = kScenarioSpeakers,
               .tones = {{"A", kHalf}, {"B", kUnity}},
               .pushes = {settings("A", {{"gain", 0.5}, {"mute", false}})}});

  r.push_back({.name = "Mute",
               .device = kScenarioSpeakers,
               .action =
                   [](World& w) {
                     w.set("A", {{"mute", true}});
                   },
               .plays_on = kScenarioSpeakers,
               .tones = {{"A", std::nullopt}, {"B", kUnity}},
               .pushes = {settings("A", {{"gain", 1.0}, {"mute", true}})}});

  r.push_back({.name = "Boost",
               .device = kScenarioSpeakers,
               .action =
                   [](World& w) {
                     w.set("B", {{"gain", 2.0}});
                   },
               .plays_on = kScenarioSpeakers,
               .tones = {{"A", kUnity}, {"B", kDouble}},
               .pushes = {settings("B", {{"gain", 2.0}})}});

  // Two processes of one application: a change to one reaches both.
  r.push_back({.name = "SameBundle",
               .device = kScenarioSpeakers,
               .players = {{"A", "org.example.alpha", 440.0},
                           {"A2", "org.example.alpha", 550.0},
                           {"B", "org.example.beta", 660.0}},
               .action =
                   [](World& w) {
                     w.set("A", {{"gain", 0.5}});
                   },
               .plays_on = kScenarioSpeakers,
               .tones = {{"A", kHalf}, {"A2", kHalf}, {"B", kUnity}},
               .pushes = {settings("A", {{"gain", 0.5}}), settings("A2", {{"gain", 0.5}})},
               .never = {settings("B", {{"gain", 0.5}})}});

  r.push_back({.name = "DeviceSwitch",
               .device = kScenarioSpeakers,
               .action =
                   [](World& w) {
                     const Json reply = w.command(Request{Request::SetOutputDevice{kScenarioUsb}});
                     ASSERT_EQ(reply.value("status", ""), "ok") << reply.dump();
                   },
               .plays_on = kScenarioUsb,
               .tones = {{"A", kUnity}, {"B", kUnity}},
               .silent = {kScenarioSpeakers},
               .pushes = {{"output_device_changed",
                           {{"device_uid", kScenarioUsb}, {"previous_device_uid", kScenarioSpeakers}}}}});

  // Following the system: the wired device that plays goes away and the
  // built-in device takes over.
  r.push_back({.name = "WiredUnplugFallsBack",
               .device = kScenarioUsb,
               .strategy = "follow_system",
               .action =
                   [](World& w) {
                     ASSERT_FALSE(w.stack().hostctl({"remove", kScenarioUsb}).is_null());
                   },
               .plays_on = kScenarioSpeakers,
               .tones = {{"A", kUnity}, {"B", kUnity}},
               .pushes = {{"device_unavailable", {{"device_uid", kScenarioUsb}, {"awaiting_reconnect", false}}},
                          {"output_device_changed", {{"device_uid", kScenarioSpeakers}}}}});

  // Headphones that drop out and come back within the grace period keep the
  // sound: no fallback, not even after the period has run out.
  r.push_back({.name = "BluetoothGraceAndReturn",
               .device = kHeadphones,
               .strategy = "auto",
               .grace_secs = 3,
               // The plug-in's registration checks a Bluetooth output 2 s
               // later and switches away when it is missing then, grace or
               // not; the drop comes after that check.
               .setup =
                   [](World& w) {
                     const std::string checked = "Bluetooth stabilization: device Some(\"bt\") is available";
                     ASSERT_TRUE(wait_until([&] { return w.stack().daemon_log_has(checked); }, 10s))
                         << w.stack().daemon_log();
                   },
               .action =
                   [](World& w) {
                     ASSERT_FALSE(w.stack().hostctl({"remove", kHeadphones}).is_null());
                     ASSERT_TRUE(w.wait_push("device_unavailable", {{"device_uid", kHeadphones}}, 5s));
                     std::this_thread::sleep_for(1s);  // away for a while, well within the grace
                     ASSERT_FALSE(w.stack().hostctl({"add", device_json(kHeadphones).dump()}).is_null());
                   },
               .plays_on = kHeadphones,
               .tones = {{"A", kUnity}, {"B", kUnity}},
               .silent = {kScenarioSpeakers, kScenarioUsb},
               .pushes = {{"device_unavailable", {{"device_uid", kHeadphones}, {"awaiting_reconnect", true}}},
                          {"device_reconnected", {{"device_uid", kHeadphones}}}},
               .never = {{"fallback_device_selected"}, {"output_device_changed"}},
               .hold = 2500ms});

  // Both players are shown as playing before the machine sleeps: their
  // first "audio_started" is not a sign of the wake.
  r.push_back({.name = "SleepAndWake",
               .device = kScenarioSpeakers,
               .setup =
                   [](World& w) {
                     w.set("A", {{"gain", 0.5}});
                     ASSERT_TRUE(w.pushes_arrived(
                         {{"audio_started", {{"pid", "$A"}}}, {"audio_started", {{"pid", "$B"}}}}, true, 15s))
                         << w.pushes_text();
                   },
               .action =
                   [](World& w) {
                     ASSERT_FALSE(w.stack().hostctl({"sleep"}).is_null());
                     ASSERT_TRUE(wait_until([&] { return w.silent(kScenarioSpeakers); }, 5s))
                         << w.levels_text(kScenarioSpeakers);
                     ASSERT_FALSE(w.stack().hostctl({"wake"}).is_null());
                   },
               .plays_on = kScenarioSpeakers,
               .tones = {{"A", kHalf}, {"B", kUnity}},
               .survive = {{"A", {{"gain", 0.5}, {"mute", false}}}}});

  r.push_back(
      {.name = "DaemonKilledAndRestarted",
       .device = kScenarioSpeakers,
       .supervised = true,
       .setup =
           [](World& w) {
             w.set("A", {{"gain", 0.5}});
             w.set("B", {{"mute", true}});
             wait_saved_gain(w, "A", 0.5);
           },
       .action = kill_supervised_daemon,
       .plays_on = kScenarioSpeakers,
       .tones = {{"A", kHalf}, {"B", std::nullopt}},
       .pushes = {{"full_state_snapshot"}, {"audio_started", {{"pid", "$A"}}}, {"audio_started", {{"pid", "$B"}}}},
       .any_order = true,
       .survive = {{"A", {{"gain", 0.5}, {"mute", false}}}, {"B", {{"gain", 1.0}, {"mute", true}}}}});

  // A daemon that came back learns the playing applications from the
  // plug-in's client list, not from stream starts; the machine then sleeps
  // and wakes, and the sound must come back within 2 s of the wake.
  for (const bool changed_before : {false, true}) {
    r.push_back({.name = changed_before ? "RestartedDaemonThenSleepAndWakeWithSavedSettings"
                                        : "RestartedDaemonThenSleepAndWake",
                 .device = kScenarioSpeakers,
                 .supervised = true,
                 .setup =
                     [changed_before](World& w) {
                       if (!changed_before) return;
                       w.set("A", {{"gain", 0.5}});
                       wait_saved_gain(w, "A", 0.5);
                     },
                 .action =
                     [changed_before](World& w) {
                       kill_supervised_daemon(w);
                       const std::vector<ToneLevel> back{{"A", changed_before ? kHalf : kUnity}, {"B", kUnity}};
                       ASSERT_TRUE(w.tones_hold(kScenarioSpeakers, back, 15s))
                           << "after the restart: " << w.levels_text(kScenarioSpeakers);
                       ASSERT_FALSE(w.stack().hostctl({"sleep"}).is_null());
                       ASSERT_TRUE(wait_until([&] { return w.silent(kScenarioSpeakers); }, 5s))
                           << w.levels_text(kScenarioSpeakers);
                       ASSERT_FALSE(w.stack().hostctl({"wake"}).is_null());
                       EXPECT_TRUE(w.tones_hold(kScenarioSpeakers, back, 2s))
                           << "2 s after the wake: " << w.levels_text(kScenarioSpeakers) << "\n"
                           << w.stack().daemon_log();
                     },
                 .plays_on = kScenarioSpeakers,
                 .tones = {{"A", changed_before ? kHalf : kUnity}, {"B", kUnity}}});
  }

  // The plug-in loses the daemon, reconnects when it is back, and takes
  // changes over the new link.
  r.push_back({.name = "PluginReconnects",
               .device = kScenarioSpeakers,
               .setup =
                   [](World& w) {
                     w.set("A", {{"gain", 0.5}});
                   },
               .action =
                   [](World& w) {
                     restart_daemon(w, true);
                     ASSERT_TRUE(wait_until(
                         [&] { return scenario_count_of(w.stack().daemon_log(), "Driver registered") >= 2; }, 15s));
                     w.set("B", {{"gain", 2.0}});
                   },
               .plays_on = kScenarioSpeakers,
               .tones = {{"A", kHalf}, {"B", kDouble}},
               .pushes = {{"full_state_snapshot"}, settings("B", {{"gain", 2.0}})},
               .survive = {{"A", {{"gain", 0.5}, {"mute", false}}}, {"B", {{"gain", 2.0}, {"mute", false}}}}});

  r.push_back({.name = "SettingsSurviveRestart",
               .device = kScenarioSpeakers,
               .setup =
                   [](World& w) {
                     w.set("A", {{"gain", 1.5}, {"pinned", true}});
                     w.set("B", {{"mute", true}});
                     using kestrella_client_protocol::DeviceSwitchingStrategy;
                     for (const Request& c :
                          {Request{Request::SetDeviceSwitchingStrategy{DeviceSwitchingStrategy::Auto}},
                           Request{Request::SetBluetoothGracePeriod{7}},
                           Request{Request::UpdateKnownDevice{.device_uid = kScenarioSpeakers,
                           .device_name = "Speakers",
                           .priority = 1,
                           .excluded = false}}}) {
                       const Json reply = w.command(c);
                       ASSERT_EQ(reply.value("status", ""), "ok") << c.to_json() << " -> " << reply.dump();
                     }
                   },
               .action = [](World& w) { restart_daemon(w, false); },
               .plays_on = kScenarioSpeakers,
               .tones = {{"A", kUnity + 3.52}, {"B", std::nullopt}},
               .pushes = {{"full_state_snapshot", {{"switching_strategy", "auto"}, {"bluetooth_grace_period", 7}}}},
               .survive = {{"A", {{"gain", 1.5}, {"mute", false}, {"pinned", true}}},
                           {"B", {{"gain", 1.0}, {"mute", true}, {"pinned", false}}}},
               .check =
                   [](World& w) {
                     const Json known = w.command(Request{Request::GetKnownDevices{}});
                     ASSERT_EQ(known.value("status", ""), "ok") << known.dump();
                     EXPECT_NE(known.dump().find("\"priority\":1"), std::string::npos) << known.dump();
                   }});

  r.push_back({.name = "BadInputOnTheSocket",
               .device = kScenarioSpeakers,
               .action = send_bad_input,
               .plays_on = kScenarioSpeakers,
               .tones = {{"A", kHalf}, {"B", kUnity}},
               .pushes = {settings("A", {{"gain", 0.5}})},
               // Nothing a refused line asked for happens: no settings
               // changed, no device switched, no rate changed.
               .never = {settings("B", {{"gain", 0.1}}),
                         settings("B", {{"mute", true}}),
                         {"output_device_changed"},
                         {"sample_rate_changed"}},
               .survive = {{"A", {{"gain", 0.5}}}, {"B", {{"gain", 1.0}, {"mute", false}}}}});

  // A new rate right after a device switch: the output's recreation for it
  // comes too soon after the switch's own and is held back, then made when
  // its window ends; the tones keep their pitch on the new device (an output
  // left at the old rate plays them an octave off until the plug-in's next
  // periodic format report, many seconds later).
  r.push_back({.name = "SampleRateRightAfterDeviceSwitch",
               .device = kScenarioSpeakers,
               // The players restart their streams on the new rate; with the
               // system default left alone that restart moves nothing else.
               .setup =
                   [](World& w) {
                     const Json off = w.request({{"command", "setautomanageoutputdevice"}, {"enabled", false}});
                     ASSERT_EQ(off.value("status", ""), "ok") << off.dump();
                   },
               .action =
                   [](World& w) {
                     const Json moved = w.request({{"command", "setoutputdevice"}, {"device_uid", kScenarioUsb}});
                     ASSERT_EQ(moved.value("status", ""), "ok") << moved.dump();
                     const Json rate = w.request({{"command", "setsamplerate"}, {"sample_rate", 96000}});
                     ASSERT_EQ(rate.value("status", ""), "ok") << rate.dump();
                   },
               .plays_on = kScenarioUsb,
               .tones = {{"A", kUnity}, {"B", kUnity}},
               .silent = {kScenarioSpeakers},
               .check =
                   [](World& w) {
                     EXPECT_TRUE(w.stack().daemon_log_has("Running debounced AudioOutput recreation"))
                         << w.stack().daemon_log();
                   }});

  // Fifty naps in a row: the queued sleeps and wakes fold into the state the
  // machine ends in, and the sound is back within the usual wake time
  // instead of after every pair has been replayed.
  r.push_back({.name = "SleepWakeBurst",
               .device = kScenarioSpeakers,
               .setup =
                   [](World& w) {
                     w.set("A", {{"gain", 0.5}});
                   },
               .action =
                   [](World& w) {
                     for (int i = 0; i < 50; ++i) {
                       ASSERT_FALSE(w.stack().hostctl({"sleep"}).is_null());
                       ASSERT_FALSE(w.stack().hostctl({"wake"}).is_null());
                     }
                   },
               .plays_on = kScenarioSpeakers,
               .tones = {{"A", kHalf}, {"B", kUnity}},
               .survive = {{"A", {{"gain", 0.5}, {"mute", false}}}},
               .check =
                   [](World& w) {
                     // The machine has been awake since the action: the daemon is
                     // soon done with power events and takes the output down no more
                     // (replayed, a sleep would follow every wake for half a minute).
                     auto settled = [&] {
                       const std::string log = w.stack().daemon_log();
                       const auto ready = log.rfind("Audio system ready after wake");
                       const auto asleep = log.rfind("System going to sleep - stopping audio output");
                       return ready != std::string::npos && (asleep == std::string::npos || ready > asleep);
                     };
                     ASSERT_TRUE(wait_until(settled, 10s)) << w.stack().daemon_log();
                     const int sleeps =
                         scenario_count_of(w.stack().daemon_log(), "System going to sleep - stopping audio output");
                     w.pump(3s);
                     EXPECT_EQ(
                         scenario_count_of(w.stack().daemon_log(), "System going to sleep - stopping audio output"),
                         sleeps);
                     EXPECT_TRUE(w.tones_match(kScenarioSpeakers, {{"A", kHalf}, {"B", kUnity}}))
                         << w.levels_text(kScenarioSpeakers);
                     EXPECT_TRUE(w.stack().daemon_log_has("Folded ")) << w.stack().daemon_log();
                   }});

  // Every setting is sent to the plug-in again after a reset: whatever made
  // the daemon reset it (its channel lagged, or the settings were read back
  // from the file), applications keep their gain and mute instead of
  // playing at unity until their next change.
  const auto half_and_muted = [](World& w) {
    w.set("A", {{"gain", 0.5}});
    w.set("B", {{"mute", true}});
    ASSERT_TRUE(w.tones_hold(kScenarioSpeakers, {{"A", kHalf}, {"B", std::nullopt}}, 15s))
        << w.levels_text(kScenarioSpeakers);
  };
  const auto asked_again = [](World& w) {
    EXPECT_TRUE(wait_until([&] { return w.stack().driver_log_has("Settings cache refreshed after reset"); }, 10s))
        << w.stack().driver_log();
  };
  r.push_back({.name = "SettingsKeptWhenThePluginsLinkLags",
               .device = kScenarioSpeakers,
               .setup = half_and_muted,
               .action = stall_plugin_through_a_flood,
               .plays_on = kScenarioSpeakers,
               .tones = {{"A", kHalf}, {"B", std::nullopt}},
               .hold = 2000ms,
               .check = asked_again});
  r.push_back({.name = "SettingsKeptOverReload",
               .device = kScenarioSpeakers,
               .setup =
                   [half_and_muted](World& w) {
                     half_and_muted(w);
                     const Json saved = w.request({{"command", "save"}});
                     ASSERT_EQ(saved["data"].value("saved", false), true) << saved.dump();
                   },
               .action =
                   [](World& w) {
                     const Json reloaded = w.request({{"command", "reload"}});
                     ASSERT_EQ(reloaded["data"].value("reloaded", false), true) << reloaded.dump();
                   },
               .plays_on = kScenarioSpeakers,
               .tones = {{"A", kHalf}, {"B", std::nullopt}},
               .pushes = {{"all_settings_reset"}},
               .hold = 2000ms,
               .check = asked_again});

  // The user's own choice of device under the manual strategy survives a
  // restart, although the shutdown gave the system default back to the
  // speakers.
  r.push_back({.name = "ManualDeviceKeptOverRestart",
               .device = kScenarioSpeakers,
               .strategy = "manual",
               .setup =
                   [](World& w) {
                     const Json moved = w.request({{"command", "setoutputdevice"}, {"device_uid", kScenarioUsb}});
                     ASSERT_EQ(moved.value("status", ""), "ok") << moved.dump();
                     ASSERT_TRUE(wait_until(
                         [&] {
                           return w.tones_match(kScenarioUsb, {{"A", kUnity}, {"B", kUnity}});
                         },
                         15s))
                         << w.levels_text(kScenarioUsb);
                   },
               .action = [](World& w) { restart_daemon(w, false); },
               .plays_on = kScenarioUsb,
               .tones = {{"A", kUnity}, {"B", kUnity}},
               .silent = {kScenarioSpeakers},
               .never = {{"output_device_changed", {{"device_uid", kScenarioSpeakers}}}},
               .hold = 2000ms,
               .check =
                   [](World& w) {
                     EXPECT_TRUE(w.stack().daemon_log_has("Initial sync: keeping saved output device usb"))
                         << w.stack().daemon_log();
                   }});

  // The same under the default strategy (following the system): the
  // shutdown hands the system default back to the device the virtual device
  // first replaced (the speakers), and nobody picks another one while the
  // daemon is away, so the device the user chose last stays.
  r.push_back({.name = "ChosenDeviceKeptOverRestart",
               .device = kScenarioSpeakers,
               .setup =
                   [](World& w) {
                     const Json moved = w.request({{"command", "setoutputdevice"}, {"device_uid", kScenarioUsb}});
                     ASSERT_EQ(moved.value("status", ""), "ok") << moved.dump();
                     ASSERT_TRUE(wait_until(
                         [&] {
                           return w.tones_match(kScenarioUsb, {{"A", kUnity}, {"B", kUnity}});
                         },
                         15s))
                         << w.levels_text(kScenarioUsb);
                   },
               .action = [](World& w) { restart_daemon(w, false); },
               .plays_on = kScenarioUsb,
               .tones = {{"A", kUnity}, {"B", kUnity}},
               .silent = {kScenarioSpeakers},
               .never = {{"output_device_changed", {{"device_uid", kScenarioSpeakers}}}},
               .hold = 2000ms,
               .check =
                   [](World& w) {
                     EXPECT_TRUE(w.stack().daemon_log_has("Initial sync: keeping saved output device usb"))
                         << w.stack().daemon_log();
                   }});
  return r;
}

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class Scenario : public ::testing::TestWithParam<Row> {};

TEST_P(Scenario, DevicePlaysWhatTheClientIsTold) {
  const Row& row = GetParam();
  World world(row);
  const auto began = Clock::now();
  ASSERT_NO_FATAL_FAILURE(world.start());
  if (row.setup) {
    ASSERT_NO_FATAL_FAILURE(row.setup(world));
  }
  world.mark();
  ASSERT_NO_FATAL_FAILURE(row.action(world));
  const auto acted = Clock::now();

  EXPECT_TRUE(world.tones_settle(row.plays_on, row.tones, acted, 15s)) << world.levels_text(row.plays_on);
  for (const auto& uid : row.silent) {
    EXPECT_TRUE(wait_until([&] { return world.silent(uid); }, 5s)) << world.levels_text(uid);
  }
  EXPECT_TRUE(world.pushes_arrived(row.pushes, row.any_order, 15s)) << "pushes since the action:\n"
                                                                    << world.pushes_text();
  if (row.hold > 0ms) world.pump(row.hold);
  for (const auto& spec : row.never) {
    EXPECT_FALSE(world.find(spec, world.mark_index()).has_value()) << spec.notification << " arrived:\n"
                                                                   << world.pushes_text();
  }
  if (row.hold > 0ms) {
    EXPECT_TRUE(world.tones_match(row.plays_on, row.tones)) << "after the hold: " << world.levels_text(row.plays_on);
  }
  for (const auto& s : row.survive) ASSERT_NO_FATAL_FAILURE(world.expect_settings(s));
  if (row.check) {
    ASSERT_NO_FATAL_FAILURE(row.check(world));
  }
  std::cout << "[ row " << row.name << " ] "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count() << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(Rows, Scenario, ::testing::ValuesIn(rows()), [](const auto& info) { return info.param.name; });

}  // namespace

// The user's settings survive what happens to the daemon's state file: a
// disk that is full for a while, a file cut short or holding one bad value.
// Each daemon is ended with SIGKILL, as a crash or a forced quit would, so
// only what reached the disk counts.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_e2e/stack.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kestrella_e2e;

// A sine of amplitude 0.25 plays 12 dB below full scale; below -60 dBFS a
// tone counts as silent.
constexpr double kFullLevel = -12.04;
constexpr double kSilentBelow = -60.0;

// Video call (pid 7) muted at 0.4, Music (pid 8) pinned at 0.5, three
// remembered devices, a manual output choice.
Json saved_settings() {
  auto device = [](const std::string& uid, const std::string& name, std::int64_t first_seen) {
    return Json{{"device_uid", uid}, {"device_name", name}, {"is_bluetooth", false}, {"first_seen", first_seen}};
  };
  return Json{{"settings",
               {{"7", {{"gain", 0.4}, {"mute", true}, {"added", true}, {"pinned", false}, {"ignored", false}}},
                {"8", {{"gain", 0.5}, {"mute", false}, {"added", true}, {"pinned", true}, {"ignored", false}}}}},
              {"metadata",
               {{"7", {{"app_name", "Video call"}, {"bundle_id", "com.example.call"}}},
                {"8", {{"app_name", "Music"}, {"bundle_id", "com.example.music"}}}}},
              {"output_device", "BuiltInSpeakerDevice"},
              {"known_devices",
               {{"BuiltInSpeakerDevice", device("BuiltInSpeakerDevice", "Speakers", 10)},
                {"usb-dac", device("usb-dac", "USB DAC", 20)},
                {"hdmi-1", device("hdmi-1", "Monitor", 30)}}},
              {"device_switching_strategy", "manual"},
              {"allow_virtual_devices", true}};
}

std::optional<Json> settings_of(LineClient& client, int pid) {
  auto got = client.request(Json{{"command", "get"}, {"pid", pid}});
  if (!got || got->value("status", "") != "ok") return std::nullopt;
  const Json settings = got->value("data", Json::object()).value("info", Json::object()).value("settings", Json());
  if (!settings.is_object()) return std::nullopt;
  return settings;
}

// The daemon's own account of its saved settings, as a client reads them.
void expect_saved_settings_kept(Stack& stack, float music_gain, bool call_muted) {
  auto client = LineClient::connect(stack.socket());
  ASSERT_TRUE(client.has_value());
  const auto call = settings_of(*client, 7);
  const auto music = settings_of(*client, 8);
  ASSERT_TRUE(call && music);
  EXPECT_EQ(call->value("mute", !call_muted), call_muted) << call->dump();
  EXPECT_NEAR(music->value("gain", -1.0), music_gain, 1e-6) << music->dump();
  EXPECT_TRUE(music->value("pinned", false)) << music->dump();
  auto strategy = client->request(Json{{"command", "getdeviceswitchingstrategy"}});
  ASSERT_TRUE(strategy.has_value());
  EXPECT_EQ(strategy->dump().find("manual") != std::string::npos, true) << strategy->dump();
  auto known = client->request(Json{{"command", "getknowndevices"}});
  ASSERT_TRUE(known.has_value());
  for (const char* uid : {"BuiltInSpeakerDevice", "usb-dac", "hdmi-1"}) {
    EXPECT_NE(known->dump().find(uid), std::string::npos) << uid << " " << known->dump();
  }
}

std::vector<Json> issues_of(LineClient& client) {
  auto dump = client.request(Json{{"command", "diagnostics"}}, 20s);
  if (!dump || !dump->contains("data")) return {};
  return dump->at("data").value("dump", Json::object()).value("issues", std::vector<Json>{});
}

bool has_issue(LineClient& client, const std::string& code) {
  for (const auto& issue : issues_of(client)) {
    if (issue.value("code", "") == code) return true;
  }
  return false;
}

// The file-size limit of a running process (soft limit only).
bool limit_file_size(pid_t pid, rlim_t bytes) {
  rlimit current{};
  if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &current) != 0) return false;
  rlimit wanted{bytes, current.rlim_max};
  return ::prlimit(pid, RLIMIT_FSIZE, &wanted, nullptr) == 0;
}

// While the disk takes nothing, a change stays owed: the daemon says so
// (a push, a diagnostics issue) and writes it once there is room again,
// without being asked twice, so that a crash after that loses nothing.
TEST(SavedSettings, AChangeMadeWhileTheDiskIsFullIsKeptOnceThereIsRoom) {
  Stack stack;
  stack.write_saved_state(saved_settings());
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  auto client = LineClient::connect(stack.socket());
  ASSERT_TRUE(client.has_value());

  // The daemon started up first: its shared-memory ring is sized with a
  // file write too, and a daemon that cannot make it does not run at all.
  ASSERT_TRUE(wait_until([&] { return stack.daemon_log_has("Created shared memory ring buffer"); }))
      << stack.daemon_log();
  ASSERT_TRUE(client->request(Json{{"command", "ping"}}).has_value());
  // A full disk, as far as this daemon's writes go: every write that would
  // grow a file fails (EFBIG), and root cannot write around it.
  ASSERT_TRUE(limit_file_size(stack.daemon().pid(), 0));
  ASSERT_TRUE(client->request(Json{{"command", "set"}, {"pid", 8}, {"gain", 0.3}}).has_value())
      << kestrella_e2e::read_file(stack.daemon().err_path()) << stack.daemon_log();
  ASSERT_TRUE(client->request(Json{{"command", "set"}, {"pid", 7}, {"mute", false}}).has_value());

  const auto failing = client->wait_push("state_file_status_changed", 15s,
                                         [](const Json& j) { return j.value("save_error", Json()).is_string(); });
  ASSERT_TRUE(failing.has_value());
  EXPECT_EQ(failing->value("save_error", ""), "file too large");
  EXPECT_TRUE(has_issue(*client, "STATE_SAVE_FAILED"));

  // Room again; nobody asks for another save.
  ASSERT_TRUE(limit_file_size(stack.daemon().pid(), RLIM_INFINITY));
  ASSERT_TRUE(client->wait_push("state_file_status_changed", 60s,
                                [](const Json& j) { return j.value("save_error", Json()).is_null(); }));
  EXPECT_FALSE(has_issue(*client, "STATE_SAVE_FAILED"));

  stack.kill_daemon();
  ASSERT_TRUE(stack.start_daemon());
  expect_saved_settings_kept(stack, 0.3f, false);
}

// A file cut short is restored from the copy the last save kept; a file
// with one bad value keeps everything else. Neither start is taken for a
// first launch, and the damage is reported.
TEST(SavedSettings, ADamagedFileKeepsEveryOtherSettingAndIsNoFirstLaunch) {
  Stack stack;
  stack.write_saved_state(saved_settings());
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  {
    // The daemon writes the file itself once (and keeps its copy).
    auto client = LineClient::connect(stack.socket());
    ASSERT_TRUE(client.has_value());
    auto saved = client->request(Json{{"command", "save"}});
    ASSERT_TRUE(saved && saved->value("status", "") == "ok");
  }

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Case> cases{
      {"cut to half its length", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }},
      {"a gain that is text",
       [&](const fs::path&) {
         Json bad = saved_settings();
         bad["settings"]["7"]["gain"] = "loud";
         stack.write_saved_state(bad);
       }},
      {"a flag that is text",
       [&](const fs::path&) {
         Json bad = saved_settings();
         bad["allow_virtual_devices"] = "yes";
         stack.write_saved_state(bad);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage(stack.state_file());
    stack.kill_daemon();
    ASSERT_TRUE(stack.start_daemon());
    expect_saved_settings_kept(stack, 0.5f, true);
    EXPECT_FALSE(stack.daemon_log_has("Fresh install detected"));
    auto client = LineClient::connect(stack.socket());
    ASSERT_TRUE(client.has_value());
    // The connection's first snapshot carries the damage.
    const auto snapshot = client->wait_push("full_state_snapshot", 10s);
    ASSERT_TRUE(snapshot.has_value());
    const Json damage = snapshot->value("state_file", Json::object()).value("damage", Json());
    ASSERT_TRUE(damage.is_object()) << snapshot->dump();
    EXPECT_TRUE(damage.value("kept_as", "").starts_with("daemon_state.json.corrupt-")) << damage.dump();
    EXPECT_TRUE(fs::exists(stack.state_file().parent_path() / damage.value("kept_as", "")));
    EXPECT_TRUE(has_issue(*client, "STATE_FILE_DAMAGED"));
    // The damaged file is replaced by a whole one.
    ASSERT_TRUE(wait_until([&] {
      const Json now = Json::parse(read_file(stack.state_file()), nullptr, false);
      return now.is_object() && now.contains("settings") && now["settings"].size() == 2;
    }));
  }
}

// Two processes of one application share the user's settings; the file
// keeps one of them. Whichever of them a restarted daemon meets first (the
// plug-in's client list names both, the activity reports too), both keep
// the application's mute, on the device and in the file: after a crash
// (SIGKILL) and after a restart by the service manager (kickstart -k), and
// again after the second restart, which starts from the file the first one
// wrote.
TEST(SavedSettings, BothProcessesOfAMutedApplicationStayMutedOverRestarts) {
  const std::string speaker = "spk";
  Stack stack(one_device_machine(speaker));
  stack.write_saved_state(
      {{"output_device", speaker},
       {"known_devices",
        {{speaker,
          {{"device_uid", speaker}, {"device_name", "Speaker"}, {"is_bluetooth", false}, {"first_seen", 10}}}}}});
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_supervised_daemon());

  constexpr double kCall = 440.0, kSecondCall = 550.0, kMusic = 660.0;
  auto player = [&](const std::string& name, const std::string& bundle, double frequency) {
    return static_cast<int>(stack
                                .start_player({.bundle_id = bundle,
                                               .app_name = name,
                                               .frequency = frequency,
                                               .amplitude = 0.25,
                                               .device = "io.kestrella.device",
                                               .extra_args = {}})
                                .pid());
  };
  auto levels = [&] { return stack.tones_dbfs(speaker, {kCall, kSecondCall, kMusic}, 0.3); };
  auto levels_text = [&] {
    std::string text;
    for (const auto& [f, db] : levels()) text += " " + std::to_string(int(f)) + " Hz " + std::to_string(db) + " dB";
    return text;
  };
  // Music plays on at full level (the sound path works), each call tone is
  // silent or heard as `call_heard` says.
  auto sounds = [&](bool call_heard, bool second_heard) {
    const auto seen = levels();
    auto at = [&](double f) { return seen.contains(f) ? seen.at(f) : -200.0; };
    auto right = [&](double f, bool heard) {
      return heard ? std::abs(at(f) - kFullLevel) < 1.0 : at(f) < kSilentBelow;
    };
    return std::abs(at(kMusic) - kFullLevel) < 1.0 && right(kCall, call_heard) && right(kSecondCall, second_heard);
  };
  // The same for two seconds on end (a daemon that still had to meet a
  // process could let it be heard later). A restarted daemon's sound path
  // may drop out while it settles, which smears every tone's level: the two
  // seconds are counted again after such a capture.
  auto sounds_steadily = [&](bool call_heard, bool second_heard) {
    std::optional<std::chrono::steady_clock::time_point> since;
    return wait_until(
        [&] {
          const auto now = std::chrono::steady_clock::now();
          if (!sounds(call_heard, second_heard)) {
            since.reset();
            return false;
          }
          if (!since) since = now;
          return now - *since >= 2s;
        },
        30s);
  };
  auto named = [&](LineClient& client, int pid) {
    return wait_until(
        [&] {
          auto got = client.request(Json{{"command", "get"}, {"pid", pid}});
          if (!got) return false;
          const Json info = got->value("data", Json::object()).value("info", Json());
          return info.is_object() && info.value("metadata", Json::object()).contains("app_name");
        },
        20s);
  };
  // The file's entries of the application: every one muted, at least one.
  auto file_keeps_mute = [&] {
    const Json saved = Json::parse(read_file(stack.state_file()), nullptr, false);
    if (!saved.is_object()) return false;
    int muted = 0;
    const Json all_metadata = saved.value("metadata", Json::object());
    const Json all_settings = saved.value("settings", Json::object());
    for (const auto& [pid, metadata] : all_metadata.items()) {
      if (metadata.value("bundle_id", "") != "com.example.call") continue;
      const Json settings = all_settings.value(pid, Json());
      if (!settings.is_object() || !settings.value("mute", false)) return false;
      ++muted;
    }
    return muted > 0;
  };

  const int music = player("Music", "com.example.music", kMusic);
  const int call = player("Video call", "com.example.call", kCall);
  {
    auto client = LineClient::connect(stack.socket(), 10s);
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(named(*client, music) && named(*client, call)) << stack.daemon_log();
    ASSERT_TRUE(sounds_steadily(true, false)) << "before the mute:" << levels_text();
    auto muted = client->request(Json{{"command", "set"}, {"pid", call}, {"mute", true}});
    ASSERT_TRUE(muted && muted->value("status", "") == "ok");
    ASSERT_TRUE(wait_until(file_keeps_mute, 10s)) << read_file(stack.state_file());
  }
  // The second process of the call starts muted.
  const int second_call = player("Video call", "com.example.call", kSecondCall);
  ASSERT_TRUE(wait_until([&] { return stack.daemon_log_has("Copied settings for Video call"); }, 20s))
      << stack.daemon_log();
  ASSERT_TRUE(sounds_steadily(false, false)) << "both calls muted:" << levels_text();
  {
    auto client = LineClient::connect(stack.socket(), 10s);
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(named(*client, second_call));
    auto saved = client->request(Json{{"command", "save"}});
    ASSERT_TRUE(saved && saved->value("status", "") == "ok");
    ASSERT_TRUE(file_keeps_mute()) << read_file(stack.state_file());
  }

  // No restart takes either process for a new application.
  auto defaults_created = [&] {
    const std::string log = stack.daemon_log();
    int n = 0;
    for (const int pid : {call, second_call}) {
      const std::string line = "Creating default settings for PID " + std::to_string(pid);
      for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    }
    return n;
  };
  const int defaults_before = defaults_created();

  const std::string service = "gui/" + std::to_string(::getuid()) + "/io.kestrella.daemon";
  struct Restart {
    const char* how;
    std::function<void(pid_t)> run;
  };
  const std::vector<Restart> restarts{
      {"killed", [](pid_t daemon) { ::kill(daemon, SIGKILL); }},
      {"kickstart -k",
       [&](pid_t) {
         const auto done = run({(binaries::platform_bin() / "launchctl").string(), "kickstart", "-k", service},
                               stack.env(), stack.root() / "out", 30s);
         EXPECT_EQ(done.status, 0) << done.err;
       }},
  };
  for (const auto& restart : restarts) {
    SCOPED_TRACE(restart.how);
    const auto before = stack.supervised_daemon_pid();
    ASSERT_TRUE(before.has_value());
    restart.run(*before);
    ASSERT_TRUE(wait_until(
        [&] {
          const auto now = stack.supervised_daemon_pid();
          return now && *now != *before && LineClient::connect(stack.socket(), 0ms).has_value();
        },
        30s));
    auto client = LineClient::connect(stack.socket(), 10s);
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(named(*client, call) && named(*client, second_call)) << stack.daemon_log();
    for (const int pid : {call, second_call}) {
      const auto settings = settings_of(*client, pid);
      ASSERT_TRUE(settings.has_value()) << pid;
      EXPECT_TRUE(settings->value("mute", false)) << pid << " " << settings->dump();
    }
    EXPECT_TRUE(sounds_steadily(false, false)) << "after the restart:" << levels_text();
    auto saved = client->request(Json{{"command", "save"}});
    ASSERT_TRUE(saved && saved->value("status", "") == "ok");
    EXPECT_TRUE(file_keeps_mute()) << read_file(stack.state_file());
  }
  EXPECT_EQ(defaults_created(), defaults_before) << stack.daemon_log();
}

// Both files cut where a playing app's settings entry was whole but its
// name was not: the app keeps its settings (it plays at 150 % straight
// away) and its name is looked up again from its process, then saved.
TEST(SavedSettings, AnAppWhoseNameWasCutOffKeepsItsSettingsAndIsNamedAgain) {
  constexpr double kTone = 440.0;
  // A sine of amplitude 0.25 sits 12 dB below full scale; 150 % is 3.5 dB up.
  constexpr double kUnity = -12.04;
  const double boosted = kUnity + 20.0 * std::log10(1.5);
  Stack stack(one_device_machine("spk"));
  stack.write_saved_state({{"output_device", "spk"}});
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  auto& game = stack.start_player({.bundle_id = "org.example.game",
                                   .app_name = "Game",
                                   .frequency = kTone,
                                   .amplitude = 0.25,
                                   .device = "io.kestrella.device",
                                   .extra_args = {}});
  const auto pid = static_cast<std::uint32_t>(game.pid());
  auto tone_near = [&](double dbfs) {
    return wait_until(
        [&] {
          const auto level = stack.tone_dbfs("spk", kTone, 0.5);
          return level && std::abs(*level - dbfs) < 1.0;
        },
        20s);
  };
  // Near `dbfs` in every window for 3 s on end: what the device captured
  // before a change reached it does not count, nor a gap while the output
  // starts again.
  auto tone_settles_at = [&](double dbfs) {
    std::optional<std::chrono::steady_clock::time_point> near_since;
    return wait_until(
        [&] {
          const auto level = stack.tone_dbfs("spk", kTone, 0.5);
          if (!level || std::abs(*level - dbfs) >= 1.0) {
            near_since.reset();
            return false;
          }
          if (!near_since) near_since = std::chrono::steady_clock::now();
          return std::chrono::steady_clock::now() - *near_since >= 3s;
        },
        30s);
  };
  {
    auto client = LineClient::connect(stack.socket(), 20s);
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->wait_push("metadata_updated", 20s, [&](const Json& j) { return j.value("pid", 0u) == pid; }))
        << stack.daemon_log();
    auto set = client->request(Json{{"command", "set"}, {"pid", pid}, {"gain", 1.5}, {"pinned", true}});
    ASSERT_TRUE(set && set->value("status", "") == "ok") << (set ? set->dump() : "no reply");
    ASSERT_TRUE(tone_near(boosted)) << stack.daemon_log();
    auto saved = client->request(Json{{"command", "save"}});
    ASSERT_TRUE(saved && saved->value("status", "") == "ok");
  }
  stack.kill_daemon();
  // The first daemon met Game as a new process.
  const std::string created = "Creating default settings for PID " + std::to_string(pid);
  auto times_created = [&] {
    const std::string log = stack.daemon_log();
    std::size_t count = 0;
    for (auto at = log.find(created); at != std::string::npos; at = log.find(created, at + 1)) ++count;
    return count;
  };
  const std::size_t created_before = times_created();

  // Cut inside Game's metadata entry: its settings entry came before it.
  const std::string text = read_file(stack.state_file());
  const auto metadata = text.find("\"metadata\"");
  ASSERT_NE(metadata, std::string::npos) << text;
  const auto name = text.find("\"Game\"", metadata);
  ASSERT_NE(name, std::string::npos) << text;
  const std::string cut = text.substr(0, name);
  for (const fs::path& file : {stack.state_file(), fs::path(stack.state_file().string() + ".last-good")}) {
    std::ofstream(file, std::ios::trunc) << cut;
  }

  ASSERT_TRUE(stack.start_daemon());
  auto client = LineClient::connect(stack.socket(), 20s);
  ASSERT_TRUE(client.has_value());
  // Named again from the running process (the plug-in still plays it as
  // the old daemon left it until then)...
  ASSERT_TRUE(client->wait_push("metadata_updated", 60s, [&](const Json& j) {
    return j.value("pid", 0u) == pid && j.dump().find("\"Game\"") != std::string::npos;
  })) << stack.daemon_log();
  // ... with the settings it had, heard on the device.
  EXPECT_TRUE(tone_settles_at(boosted)) << stack.tone_dbfs("spk", kTone, 0.5).value_or(-200) << "\n"
                                        << stack.daemon_log();
  const auto settings = settings_of(*client, static_cast<int>(pid));
  ASSERT_TRUE(settings.has_value());
  EXPECT_NEAR(settings->value("gain", -1.0), 1.5, 1e-6) << settings->dump();
  EXPECT_TRUE(settings->value("pinned", false)) << settings->dump();
  EXPECT_EQ(times_created(), created_before) << stack.daemon_log();
  // And saved with its name.
  ASSERT_TRUE(wait_until(
      [&] {
        const Json now = Json::parse(read_file(stack.state_file()), nullptr, false);
        const std::string key = std::to_string(pid);
        return now.is_object() && now["settings"].contains(key) && now["metadata"].contains(key) &&
               now["metadata"][key].value("app_name", "") == "Game" && now["settings"][key].value("pinned", false);
      },
      20s))
      << read_file(stack.state_file());
}

}  // namespace

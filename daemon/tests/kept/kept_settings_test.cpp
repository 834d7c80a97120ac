// The user's settings as the real daemon keeps them: a state file it cannot
// use is set aside before anything is written over it, "reload" never
// swaps the live settings for defaults, a FIFO at the file's path does not
// hold start-up, and a flood of "set" for processes that do not exist
// neither holds up "save" nor stays in the registry.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemon_test::DaemonProcess;
using daemon_test::read_file;
using daemon_test::SocketClient;
using daemon_test::wait_for;
using daemon_test::write_file;
using Json = nlohmann::json;

// A returning user's file: an added application, a chosen device with a
// priority, the manual strategy and a grace period of 7 s.
Json saved_state() {
  return Json::parse(R"({
    "settings": {"4242": {"gain": 0.5, "mute": false, "added": true, "pinned": false, "ignored": false}},
    "metadata": {"4242": {"app_name": "Player", "bundle_id": "org.example.player"}},
    "output_device": "usb-dac",
    "enabled": true,
    "auto_manage_output_device": true,
    "known_devices": {"usb-dac": {"device_uid": "usb-dac", "device_name": "USB DAC", "is_bluetooth": false,
                                  "first_seen": 1700000000, "priority": 1, "excluded": false}},
    "device_switching_strategy": "manual",
    "bluetooth_grace_period_secs": 7,
    "allow_virtual_devices": false,
    "fresh_install_complete": true,
    "native_sample_rate": false,
    "sample_rate": 48000
  })");
}

std::string with(const std::function<void(Json&)>& change) {
  Json state = saved_state();
  change(state);
  return state.dump(2);
}

// The files set aside beside the state file.
std::vector<fs::path> set_aside(const fs::path& state_file) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(state_file.parent_path(), ec)) {
    if (entry.path().filename().string().starts_with("daemon_state.json.corrupt-")) found.push_back(entry.path());
  }
  return found;
}

class KeptSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.emplace(std::string("kept-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // Starts the daemon and connects; the connection's first push is taken.
  bool start() {
    if (!daemon_->start()) return false;
    if (!client_.connect(daemon_->socket())) return false;
    return client_
        .read_until([](const std::string& line) { return line.find("full_state_snapshot") != std::string::npos; }, 10s)
        .has_value();
  }

  // One request's reply (pushes skipped).
  std::optional<Json> request(const Json& body, std::chrono::milliseconds limit = 5s) {
    if (!client_.send_line(body.dump())) return std::nullopt;
    auto line =
        client_.read_until([](const std::string& l) { return l.find("\"status\"") != std::string::npos; }, limit);
    if (!line) return std::nullopt;
    return Json::parse(*line, nullptr, false);
  }

  std::optional<std::uint64_t> grace_period() {
    auto reply = request({{"command", "getbluetoothgraceperiod"}});
    if (!reply || !reply->contains("data")) return std::nullopt;
    return (*reply)["data"].value("seconds", std::uint64_t{0});
  }

  // SIGTERM and the whole shutdown, final save included.
  void stop() {
    client_.close();
    daemon_->terminate();
    ASSERT_TRUE(daemon_->wait_exit(20s).has_value()) << daemon_->log_text();
  }

  fs::path state_file() const { return daemon_->state_file(); }

  std::optional<DaemonProcess> daemon_;
  SocketClient client_;
};

// Each file differs from a good one in one field (or is cut short, or too
// large to read); the daemon starts on what it can still read, and the
// user's file is still there byte for byte under its own name (up to the
// size limit), also after the daemon has saved and stopped.
TEST_F(KeptSettings, AFileWithOneBadFieldIsSetAsideNotOverwritten) {
  struct Case {
    const char* name;
    std::string text;
    // The grace period the daemon then runs with: the file's 7 s wherever
    // the file still decodes around the bad value, the default 2 s where
    // nothing of it can be read (no earlier copy exists here).
    std::uint64_t grace;
  };
  const std::string good = saved_state().dump(2);
  std::string invalid_utf8 = good;
  invalid_utf8.replace(invalid_utf8.find("USB DAC"), 7, "USB \xff\xfe DAC");
  std::string oversized = std::string(16u << 20, ' ') + good;
  const std::vector<Case> cases{
      {"grace period as text", with([](Json& s) { s["bluetooth_grace_period_secs"] = "7"; }), 2},
      {"gain as a word", with([](Json& s) { s["settings"]["4242"]["gain"] = "loud"; }), 7},
      {"invalid UTF-8 in a name", invalid_utf8, 2},
      {"unknown strategy", with([](Json& s) { s["device_switching_strategy"] = "sometimes"; }), 7},
      {"negative priority", with([](Json& s) { s["known_devices"]["usb-dac"]["priority"] = -1; }), 7},
      {"output device as a number", with([](Json& s) { s["output_device"] = 5; }), 7},
      {"pid key not a number", with([](Json& s) {
         s["settings"]["42x"] = s["settings"]["4242"];
         s["settings"].erase("4242");
       }),
       7},
      {"no settings", with([](Json& s) { s.erase("settings"); }), 7},
      // Every member that ends before the cut is kept.
      {"cut short", good.substr(0, good.size() / 2), 7},
      {"over 16 MiB", oversized, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(state_file().parent_path(), ignored);
    write_file(state_file(), c.text);

    ASSERT_TRUE(start()) << daemon_->output() << daemon_->log_text();
    auto kept = set_aside(state_file());
    ASSERT_EQ(kept.size(), 1u) << daemon_->log_text();
    EXPECT_EQ(grace_period(), c.grace);
    auto saved = request({{"command", "save"}});
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ((*saved)["data"].value("saved", false), true) << saved->dump();
    ASSERT_NO_FATAL_FAILURE(stop());

    kept = set_aside(state_file());
    ASSERT_EQ(kept.size(), 1u);
    // A copy is kept within the size a state file may have.
    EXPECT_TRUE(read_file(kept[0]) == c.text.substr(0, 16u << 20)) << "the copy differs from what the user had";
    EXPECT_NE(daemon_->log_text().find(" state file kept as " + kept[0].string()), std::string::npos)
        << daemon_->log_text();
    // The daemon's own file beside it is whole again.
    EXPECT_FALSE(Json::parse(read_file(state_file()), nullptr, false).is_discarded());
  }
}

// A rate the output cannot run at is not worth losing every other setting
// for: it reads as 48000 and the rest of the file stays in force.
TEST_F(KeptSettings, AnUnsupportedSampleRateReadsAs48000) {
  for (const int rate : {0, 12345, 1000000}) {
    SCOPED_TRACE(rate);
    std::error_code ignored;
    fs::remove_all(state_file().parent_path(), ignored);
    write_file(state_file(), with([&](Json& s) { s["sample_rate"] = rate; }));
    ASSERT_TRUE(start()) << daemon_->output() << daemon_->log_text();
    EXPECT_TRUE(set_aside(state_file()).empty());
    EXPECT_EQ(grace_period(), 7u);
    auto saved = request({{"command", "save"}});
    ASSERT_TRUE(saved.has_value());
    const Json file = Json::parse(read_file(state_file()), nullptr, false);
    EXPECT_EQ(file.value("sample_rate", 0), 48000) << file.dump();
    EXPECT_EQ(file.value("bluetooth_grace_period_secs", 0), 7) << file.dump();
    ASSERT_NO_FATAL_FAILURE(stop());
  }
}

// "reload" of a missing or broken file says no and keeps what the daemon
// holds; a good file is taken.
TEST_F(KeptSettings, ReloadWithoutAUsableFileKeepsTheLiveSettings) {
  write_file(state_file(), saved_state().dump(2));
  ASSERT_TRUE(start()) << daemon_->output() << daemon_->log_text();
  ASSERT_EQ(grace_period(), 7u);

  fs::remove(state_file());
  auto reply = request({{"command", "reload"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["data"].value("reloaded", true), false) << reply->dump();
  EXPECT_EQ(grace_period(), 7u);

  const std::string broken = R"({"settings": {}, "bluetooth_grace_period_secs": "nine"})";
  write_file(state_file(), broken);
  reply = request({{"command", "reload"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["data"].value("reloaded", true), false) << reply->dump();
  EXPECT_EQ(grace_period(), 7u);
  const auto kept = set_aside(state_file());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), broken);

  write_file(state_file(), with([](Json& s) { s["bluetooth_grace_period_secs"] = 9; }));
  reply = request({{"command", "reload"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["data"].value("reloaded", false), true) << reply->dump();
  EXPECT_EQ(grace_period(), 9u);
}

// Nobody ever writes into the FIFO: opening it must not wait for a writer.
TEST_F(KeptSettings, AFifoAtTheStateFilePathDoesNotHoldStartUp) {
  fs::create_directories(state_file().parent_path());
  ASSERT_EQ(::mkfifo(state_file().c_str(), 0600), 0);
  ASSERT_TRUE(start()) << daemon_->output() << daemon_->log_text();
  EXPECT_EQ(grace_period(), 2u);
  const auto kept = set_aside(state_file());
  ASSERT_EQ(kept.size(), 1u);
  struct stat info {};
  ASSERT_EQ(::lstat(kept[0].c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  // The stop is heard and the state written as a regular file.
  ASSERT_NO_FATAL_FAILURE(stop());
  ASSERT_EQ(::lstat(state_file().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

// Pids that no process can have (above the kernel's limit).
std::vector<std::uint32_t> dead_pids(std::size_t count) {
  std::uint32_t limit = 4194304;
  std::ifstream("/proc/sys/kernel/pid_max") >> limit;
  std::vector<std::uint32_t> pids;
  for (std::size_t i = 0; i < count; ++i) pids.push_back(limit + 1 + static_cast<std::uint32_t>(i));
  return pids;
}

// Thousands of "set" for processes that do not exist: no metadata lookup
// runs for them (they would hold the lookup threads 300 ms each at every
// periodic scan), "save" keeps answering at once, and the entries go at
// the next clean-up since they hold nothing worth keeping.
TEST_F(KeptSettings, AFloodOfSetsForDeadPidsHoldsUpNothingAndExpires) {
  ASSERT_TRUE(start()) << daemon_->output() << daemon_->log_text();
  const auto pids = dead_pids(3000);
  std::string burst;
  // The last few also pinned: a flag on a pid that never had an application
  // name is not worth keeping either.
  for (const auto pid : pids) {
    Json set{{"command", "set"}, {"pid", pid}, {"gain", 0.5}};
    if (pid + 10 > pids.back()) set["pinned"] = true;
    burst += set.dump() + "\n";
  }
  ASSERT_TRUE(client_.send(burst));
  for (std::size_t i = 0; i < pids.size(); ++i) {
    ASSERT_TRUE(client_.read_until([](const std::string& l) { return l.find("\"status\"") != std::string::npos; }))
        << i << " of " << pids.size() << " answered";
  }
  auto listed = request({{"command", "list"}});
  ASSERT_TRUE(listed.has_value());
  ASSERT_NE(listed->dump().find(std::to_string(pids.back())), std::string::npos);

  // The device manager's periodic scan comes by (every 30 s) and skips them.
  const std::string skipped = "Metadata lookup skipped for PID " + std::to_string(pids.back());
  ASSERT_TRUE(wait_for([&] { return daemon_->log_has(skipped); }, 45s)) << "no periodic scan seen";
  auto saved = request({{"command", "save"}}, 5s);
  ASSERT_TRUE(saved.has_value()) << "save not answered while the scan ran";
  EXPECT_EQ((*saved)["data"].value("saved", false), true);
  EXPECT_FALSE(daemon_->log_has("Failed to get process path for PID " + std::to_string(pids.back())));

  // Gain alone, or a flag on a pid that was never named, does not make an
  // entry worth keeping once its process is gone: the playback monitor's
  // clean-up (once a minute) removes them.
  ASSERT_TRUE(wait_for(
      [&] {
        auto now = request({{"command", "list"}});
        return now && now->dump().find(std::to_string(pids.back())) == std::string::npos;
      },
      75s))
      << "the dead pids' entries stayed";
}

// A connection that reads more slowly than a flood of "set" comes in falls
// behind its pushes. It is told to read everything again (one
// "all_settings_reset") when it has fallen a whole channel behind, and goes
// on with the newest pushes: not reset again at every push that follows
// while it catches up (which kept it exactly a channel behind, thousands of
// resets in a few seconds), and the log says so in one line, not a line per
// reset.
TEST_F(KeptSettings, AReaderThatFallsBehindAFloodIsResetOncePerFallNotAtEveryPush) {
  ASSERT_TRUE(start()) << daemon_->output() << daemon_->log_text();
  SocketClient slow;
  ASSERT_TRUE(slow.connect(daemon_->socket()));
  // Small buffers: the daemon's writes to it stall early.
  int small = 4096;
  ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  ASSERT_TRUE(
      slow.read_until([](const std::string& l) { return l.find("full_state_snapshot") != std::string::npos; }, 10s));

  constexpr std::size_t SETS = 6000;
  constexpr std::size_t CHANNEL = 512;
  const auto pids = dead_pids(SETS + 1);
  const std::uint32_t marker = pids.back();
  const std::string reset = R"({"notification":"all_settings_reset"})";
  const std::string marker_push = "\"pid\":" + std::to_string(marker) + ",";

  // The slow reader starts once half the flood is in (its connection is far
  // behind by then) and reads a line a millisecond from then on.
  std::atomic<bool> reading{false};
  std::atomic<bool> marker_seen{false};
  std::atomic<std::size_t> resets{0};
  std::thread reader([&] {
    while (!reading.load()) std::this_thread::sleep_for(1ms);
    for (;;) {
      auto line = slow.read_line(60s);
      if (!line) return;
      if (*line == reset) ++resets;
      if (line->find("settings_updated") != std::string::npos && line->find(marker_push) != std::string::npos) {
        marker_seen = true;
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  });

  auto burst = [&](std::size_t from, std::size_t to) {
    std::string lines;
    for (std::size_t i = from; i < to; ++i) {
      lines += Json{{"command", "set"}, {"pid", pids[i]}, {"gain", 0.5}}.dump() + "\n";
    }
    if (!client_.send(lines)) return false;
    for (std::size_t i = from; i < to; ++i) {
      if (!client_.read_until([](const std::string& l) { return l.find("\"status\"") != std::string::npos; })) {
        return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(burst(0, SETS / 2));
  reading = true;
  const bool flooded = burst(SETS / 2, SETS);
  // Then a "set" on one more pid now and then until the reader has caught
  // up with the flood and seen it.
  std::size_t markers = 0;
  while (flooded && !marker_seen.load() && markers < 200) {
    ++markers;
    auto reply = request({{"command", "set"}, {"pid", marker}, {"gain", 0.25}});
    if (!reply) break;
    std::this_thread::sleep_for(50ms);
  }
  reader.join();
  ASSERT_TRUE(flooded);
  ASSERT_TRUE(marker_seen.load()) << "the slow reader never caught up; " << resets.load() << " resets";

  EXPECT_GE(resets.load(), 1u) << "the reader never fell behind: the case is not shown";
  // Each reset stands for at least a channel's worth of pushes it missed.
  EXPECT_LE(resets.load(), 1 + (SETS + markers) / CHANNEL + 1);

  // The lag lines: the first one, and the rest counted into a later line.
  std::size_t lag_lines = 0;
  const std::string log = daemon_->log_text();
  for (auto at = log.find(" lagged, skipped "); at != std::string::npos; at = log.find(" lagged, skipped ", at + 1)) {
    ++lag_lines;
  }
  EXPECT_GE(lag_lines, 1u);
  EXPECT_LE(lag_lines, 2u) << "lag lines are written at most once a minute";

  // And it is served as before.
  ASSERT_TRUE(slow.send_line(R"({"command":"ping"})"));
  EXPECT_TRUE(slow.read_until([](const std::string& l) { return l.find("\"pong\":true") != std::string::npos; }));
}

}  // namespace

// The settings files as the real daemon finds them at start: both the file
// and its last good copy damaged, a first launch that never finished,
// leftovers of saves killed half-way, a permissive file-creation mask, and
// a copy that another user planted.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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

// Another local user.
constexpr uid_t kOtherUid = 65534;

// A file as the daemon writes it (members in the writer's order): a muted
// call at half volume, a music player at 150 %, a chosen USB device, a
// grace period of 7 s.
const std::string kWrittenFile = R"({
  "settings": {
    "4242": {
      "gain": 0.5,
      "mute": true,
      "added": true,
      "pinned": false,
      "ignored": false
    },
    "4343": {
      "gain": 1.5,
      "mute": false,
      "added": true,
      "pinned": true,
      "ignored": false
    }
  },
  "metadata": {
    "4242": {
      "app_name": "Video call",
      "bundle_id": "org.example.call"
    },
    "4343": {
      "app_name": "Music",
      "bundle_id": "org.example.music"
    }
  },
  "output_device": "usb-dac",
  "enabled": true,
  "auto_manage_output_device": false,
  "known_devices": {
    "usb-dac": {
      "device_uid": "usb-dac",
      "device_name": "USB DAC",
      "is_bluetooth": false,
      "first_seen": 1700000000,
      "excluded": false
    }
  },
  "device_switching_strategy": "manual",
  "bluetooth_grace_period_secs": 7,
  "allow_virtual_devices": false,
  "fresh_install_complete": true,
  "native_sample_rate": false,
  "sample_rate": 48000
})";

// The text up to (not including) the first occurrence of `marker`.
std::string cut_before(const std::string& marker) {
  const auto at = kWrittenFile.find(marker);
  EXPECT_NE(at, std::string::npos) << marker;
  return kWrittenFile.substr(0, at);
}

// The first member named `key` anywhere in `value`.
const Json* find_member(const Json& value, const std::string& key) {
  if (value.is_object()) {
    if (auto it = value.find(key); it != value.end()) return &*it;
  }
  if (value.is_structured()) {
    for (const auto& child : value) {
      if (const Json* found = find_member(child, key)) return found;
    }
  }
  return nullptr;
}

std::vector<std::string> names_in(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) found.push_back(name);
  }
  return found;
}

class SettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.emplace(std::string("files-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // Starts the daemon and waits until start-up has run its launch step;
  // returns the connection's first push (the full snapshot).
  std::optional<Json> start() {
    if (!daemon_->start()) return std::nullopt;
    if (!wait_for(
            [&] { return daemon_->log_has("Auto-manage") || daemon_->log_has("Fresh install: skipping on_launch"); })) {
      return std::nullopt;
    }
    if (!client_.connect(daemon_->socket())) return std::nullopt;
    auto line = client_.read_until(
        [](const std::string& l) { return l.find("full_state_snapshot") != std::string::npos; }, 10s);
    if (!line) return std::nullopt;
    return Json::parse(*line, nullptr, false);
  }

  std::optional<Json> request(const Json& body, std::chrono::milliseconds limit = 10s) {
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

  void stop() {
    client_.close();
    daemon_->terminate();
    ASSERT_TRUE(daemon_->wait_exit(20s).has_value()) << daemon_->log_text();
  }

  // A fresh start: no files, no log of an earlier run.
  void clear() {
    std::error_code ignored;
    fs::remove_all(folder(), ignored);
    for (const auto& entry : fs::directory_iterator(daemon_->log_dir(), ignored)) fs::remove(entry.path(), ignored);
  }

  fs::path folder() const { return daemon_->support_dir(); }
  fs::path state_file() const { return daemon_->state_file(); }
  fs::path last_good() const { return fs::path(state_file().string() + ".last-good"); }

  std::optional<DaemonProcess> daemon_;
  SocketClient client_;
};

// Both the file and its copy cut short: the entries before the cut are
// kept, both damaged texts are kept aside (the first save writes a new
// copy), and the daemon says what it kept or that it had to reset.
TEST_F(SettingsFiles, BothFilesCutShortKeepEveryEntryBeforeTheCut) {
  struct Case {
    const char* name;
    std::string file;
    std::string copy;
    bool call_kept;   // the muted call stays muted at half volume
    bool music_kept;  // the pinned player stays at 150 %
    std::uint64_t grace;
  };
  const std::vector<Case> cases{
      {"cut in the devices, the copy in the second metadata entry", cut_before("\"first_seen\""),
       cut_before("\"app_name\": \"Music\""), true, true, 2},
      {"the file cut before the grace period, the copy emptied", cut_before("\"allow_virtual_devices\""), "", true,
       true, 7},
      {"the copy holds more than the file", cut_before("\"pinned\": true"), cut_before("\"device_switching_strategy\""),
       true, true, 2},
      {"both cut inside the first entry", cut_before("\"mute\": true"), cut_before("\"added\": true"), false, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    write_file(state_file(), c.file);
    write_file(last_good(), c.copy);
    const bool reset = !c.call_kept && !c.music_kept;

    auto snapshot = start();
    ASSERT_TRUE(snapshot && !snapshot->is_discarded()) << daemon_->output() << daemon_->log_text();
    const auto file_kept = names_in(folder(), "daemon_state.json.corrupt-");
    const auto copy_kept = names_in(folder(), "daemon_state.json.last-good.corrupt-");
    ASSERT_EQ(file_kept.size(), 1u) << daemon_->log_text();
    ASSERT_EQ(copy_kept.size(), 1u) << daemon_->log_text();
    EXPECT_EQ(read_file(folder() / file_kept[0]), c.file);
    EXPECT_EQ(read_file(folder() / copy_kept[0]), c.copy);

    // The interface is told both names, and how many settings were kept.
    const Json* damage = find_member(*snapshot, "damage");
    ASSERT_TRUE(damage != nullptr && damage->is_object()) << snapshot->dump();
    EXPECT_EQ((*damage)["kept_as"], file_kept[0] + " and " + copy_kept[0]);
    EXPECT_EQ((*damage)["restored"].get<int>() == 0, reset) << damage->dump();
    auto diagnostics = request({{"command", "diagnostics"}}, 20s);
    ASSERT_TRUE(diagnostics.has_value());
    const std::string wanted =
        reset ? "The settings files were damaged and the settings were reset; the damaged "
                "copies are kept as " +
                    file_kept[0] + " and " + copy_kept[0]
              : "settings were restored, the damaged copies are kept as " + file_kept[0] + " and " + copy_kept[0];
    EXPECT_NE(diagnostics->dump().find(wanted), std::string::npos) << diagnostics->dump();
    EXPECT_EQ(grace_period(), c.grace);

    auto saved = request({{"command", "save"}});
    ASSERT_TRUE(saved.has_value());
    ASSERT_NO_FATAL_FAILURE(stop());
    const Json written = Json::parse(read_file(state_file()), nullptr, false);
    ASSERT_FALSE(written.is_discarded());
    EXPECT_EQ(written["settings"].contains("4242"), c.call_kept) << written.dump();
    if (c.call_kept) {
      EXPECT_EQ(written["settings"]["4242"]["mute"], true);
      EXPECT_EQ(written["settings"]["4242"]["gain"], 0.5);
    }
    EXPECT_EQ(written["settings"].contains("4343"), c.music_kept) << written.dump();
    // The damaged texts are still there, beside a whole new copy.
    EXPECT_EQ(read_file(folder() / file_kept[0]), c.file);
    EXPECT_EQ(read_file(folder() / copy_kept[0]), c.copy);
    EXPECT_EQ(read_file(last_good()), read_file(state_file()));
  }
}

// A file that loads whole decides by its own values whether the first
// launch still has to run; a file that was repaired, restored or unreadable
// never starts it.
TEST_F(SettingsFiles, TheFirstLaunchRunsUntilAWholeFileSaysItFinished) {
  const std::string unfinished = R"({
  "settings": {},
  "metadata": {},
  "enabled": true,
  "auto_manage_output_device": true,
  "known_devices": {},
  "device_switching_strategy": "follow_system",
  "bluetooth_grace_period_secs": 2,
  "allow_virtual_devices": false,
  "fresh_install_complete": false,
  "native_sample_rate": false,
  "sample_rate": 48000
})";
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> copy;
    bool fresh;
  };
  const std::vector<Case> cases{
      {"no file at all", std::nullopt, std::nullopt, true},
      {"what a first start stopped during its settle wait wrote", unfinished, unfinished, true},
      {"settings alone, written by hand", R"({"settings": {}})", std::nullopt, true},
      {"a chosen output device", R"({"settings": {}, "output_device": "usb-dac"})", std::nullopt, false},
      {"the first launch finished", R"({"settings": {}, "fresh_install_complete": true})", std::nullopt, false},
      {"repaired around a bad value", R"({"settings": {}, "sample_rate": "fast"})", std::nullopt, false},
      {"restored from the copy", std::nullopt, R"({"settings": {}})", false},
      {"unreadable", "{\"sett", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    fs::create_directories(folder());
    if (c.file) write_file(state_file(), *c.file);
    if (c.copy) write_file(last_good(), *c.copy);
    ASSERT_TRUE(start().has_value()) << daemon_->output() << daemon_->log_text();
    EXPECT_EQ(daemon_->log_has("Fresh install detected - deferring device selection to allow Bluetooth to reconnect"),
              c.fresh)
        << daemon_->log_text();
    ASSERT_NO_FATAL_FAILURE(stop());
  }
}

// What saves killed half-way left is removed at the next start; other
// files in the folder stay.
TEST_F(SettingsFiles, TemporaryFilesOfUnfinishedSavesAreRemovedAtStart) {
  fs::create_directories(folder());
  write_file(state_file(), kWrittenFile);
  const std::vector<std::string> leftovers{"daemon_state.json.tmp.a1B2c3", "daemon_state.json.tmp.ZZZZZZ",
                                           "daemon_state.json.last-good.tmp.q9R8s7", "daemon_state.json.tmp"};
  const std::vector<std::string> others{"daemon_state.json.tmp.notes.txt", "notes.tmp.a1B2c3"};
  for (const auto& name : leftovers) write_file(folder() / name, "{\"settings\": {\"4242\": {\"ga");
  for (const auto& name : others) write_file(folder() / name, "mine");

  ASSERT_TRUE(start().has_value()) << daemon_->output() << daemon_->log_text();
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(folder() / name)) << name;
  for (const auto& name : others) EXPECT_EQ(read_file(folder() / name), "mine") << name;
  EXPECT_EQ(grace_period(), 7u);
}

// Under a file-creation mask of 000 no folder the daemon makes, nor its
// settings folder found open to everybody, is writable by others.
TEST_F(SettingsFiles, UnderAPermissiveMaskTheSettingsFolderIsNotWritableByOthers) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
  };
  const std::vector<Case> cases{
      {"made by the daemon", [](const fs::path&) {}},
      {"found with mode 0777",
       [](const fs::path& folder) {
         fs::create_directories(folder);
         fs::permissions(folder, fs::perms::all);
         write_file(folder / "daemon_state.json", kWrittenFile);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    fs::remove_all(daemon_->home() / "Library");
    c.prepare(folder());
    const mode_t mask = ::umask(0);
    auto started = start();
    ::umask(mask);
    ASSERT_TRUE(started.has_value()) << daemon_->output() << daemon_->log_text();
    auto saved = request({{"command", "save"}});
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ((*saved)["data"].value("saved", false), true) << saved->dump();
    for (const fs::path& made : {daemon_->home() / "Library", daemon_->home() / "Library" / "Application Support",
                                 folder(), state_file(), last_good()}) {
      struct stat info {};
      ASSERT_EQ(::lstat(made.c_str(), &info), 0) << made;
      EXPECT_EQ(info.st_mode & (S_IWGRP | S_IWOTH), 0u) << made << " mode " << std::oct << (info.st_mode & 07777);
    }
    ASSERT_NO_FATAL_FAILURE(stop());
  }
}

// A name in the settings folder that is a second name of a large file of
// the user's elsewhere is refused and set aside; that file stays as it was,
// byte for byte, whichever of the two names it had.
TEST_F(SettingsFiles, ASecondNameOfALargeFileElsewhereLeavesThatFileAsItWas) {
  // 20 MiB that no cut or copy leaves as they were.
  std::string content(20u << 20, '\0');
  std::uint32_t seed = 2463534242u;
  for (auto& byte : content) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    byte = static_cast<char>(seed);
  }
  struct Case {
    const char* name;
    bool the_copy;  // the last good copy's name, else the state file's
  };
  const std::vector<Case> cases{{"the state file", false}, {"the last good copy", true}};
  const fs::path theirs = daemon_->home() / "Movies" / "clip.mov";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    fs::remove_all(theirs.parent_path());
    fs::create_directories(theirs.parent_path());
    fs::create_directories(folder());
    write_file(theirs, content);
    if (c.the_copy) {
      // Nothing of the state file can be read: the copy is read next.
      write_file(state_file(), "{\"sett");
      fs::create_hard_link(theirs, last_good());
    } else {
      fs::create_hard_link(theirs, state_file());
      write_file(last_good(), kWrittenFile);
    }

    ASSERT_TRUE(start().has_value()) << daemon_->output() << daemon_->log_text();
    EXPECT_TRUE(daemon_->log_has("cannot be read: 2 names link to it")) << daemon_->log_text();
    EXPECT_EQ(grace_period(), c.the_copy ? 2u : 7u);
    auto saved = request({{"command", "save"}});
    ASSERT_TRUE(saved.has_value());
    ASSERT_NO_FATAL_FAILURE(stop());
    const std::string now = read_file(theirs);
    EXPECT_EQ(now.size(), content.size());
    EXPECT_TRUE(now == content) << "the file elsewhere changed";
    // Nothing the daemon keeps is larger than a state file may be.
    for (const auto& entry : fs::directory_iterator(folder())) {
      if (fs::is_regular_file(fs::symlink_status(entry.path()))) {
        EXPECT_LE(fs::file_size(entry.path()), 16u << 20) << entry.path();
      }
    }
  }
}

// A settings file the user keeps elsewhere (a folder of dotfiles) and
// linked in: its settings are applied, a change is saved into it, and the
// link is still a link.
TEST_F(SettingsFiles, ASettingsFileTheUserLinkedInIsAppliedAndSavedIntoIt) {
  const fs::path dotfiles = daemon_->home() / "dotfiles";
  const fs::path target = dotfiles / "kestrella" / "daemon_state.json";
  const fs::path link_text = "../../../dotfiles/kestrella/daemon_state.json";
  fs::create_directories(target.parent_path());
  fs::create_directories(folder());
  // One application's settings: Music, pinned at 150 %, and a grace period.
  const std::string mine = R"({
  "settings": {"4343": {"gain": 1.5, "mute": false, "added": true, "pinned": true, "ignored": false}},
  "metadata": {"4343": {"app_name": "Music", "bundle_id": "org.example.music"}},
  "bluetooth_grace_period_secs": 7,
  "fresh_install_complete": true
})";
  write_file(target, mine);
  fs::create_symlink(link_text, state_file());
  // What a save killed half-way left beside it goes at the start; the
  // user's other files stay.
  write_file(target.parent_path() / "daemon_state.json.tmp.a1B2c3", "{\"sett");
  write_file(target.parent_path() / "notes.txt", "mine");

  auto snapshot = start();
  ASSERT_TRUE(snapshot && !snapshot->is_discarded()) << daemon_->output() << daemon_->log_text();
  EXPECT_FALSE(daemon_->log_has("cannot be read")) << daemon_->log_text();
  const Json* damage = find_member(*snapshot, "damage");
  EXPECT_TRUE(damage == nullptr || damage->is_null()) << snapshot->dump();
  EXPECT_EQ(grace_period(), 7u);
  auto music = request({{"command", "get"}, {"pid", 4343}});
  ASSERT_TRUE(music.has_value());
  const Json* settings = find_member(*music, "settings");
  ASSERT_TRUE(settings != nullptr) << music->dump();
  EXPECT_EQ((*settings)["gain"], 1.5);
  EXPECT_EQ((*settings)["pinned"], true);

  auto changed = request({{"command", "set"}, {"pid", 4343}, {"gain", 0.5}});
  ASSERT_TRUE(changed.has_value());
  ASSERT_EQ(changed->value("status", ""), "ok") << changed->dump();
  auto saved = request({{"command", "save"}});
  ASSERT_TRUE(saved.has_value());
  ASSERT_NO_FATAL_FAILURE(stop());

  EXPECT_TRUE(fs::is_symlink(state_file()));
  EXPECT_EQ(fs::read_symlink(state_file()), link_text);
  const Json written = Json::parse(read_file(target), nullptr, false);
  ASSERT_FALSE(written.is_discarded()) << read_file(target);
  EXPECT_EQ(written["settings"]["4343"]["gain"], 0.5) << written.dump();
  EXPECT_EQ(written["settings"]["4343"]["pinned"], true) << written.dump();
  EXPECT_EQ(written["bluetooth_grace_period_secs"], 7);
  EXPECT_TRUE(names_in(folder(), "daemon_state.json.corrupt-").empty());
  auto left = names_in(target.parent_path(), "");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"daemon_state.json", "notes.txt"}));
}

// A copy that is not the user's own regular file with a single name is not
// read: the daemon starts on defaults rather than on another user's
// settings, and sets the planted entry aside without touching its target.
TEST_F(SettingsFiles, ACopyAnotherUserPlantedIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The other user's settings: a grace period of 9 s.
  const std::string theirs = R"({"settings": {}, "bluetooth_grace_period_secs": 9})";
  struct Case {
    const char* name;
    std::function<void(const fs::path& copy, const fs::path& their_file)> plant;
  };
  const std::vector<Case> cases{
      {"a hard link to their file",
       [](const fs::path& copy, const fs::path& their_file) { fs::create_hard_link(their_file, copy); }},
      {"a hard link to a file of the user's own elsewhere",
       [&theirs](const fs::path& copy, const fs::path& their_file) {
         const fs::path own = their_file.parent_path() / "own.json";
         write_file(own, theirs);
         fs::create_hard_link(own, copy);
       }},
      {"a symbolic link to their file",
       [](const fs::path& copy, const fs::path& their_file) { fs::create_symlink(their_file, copy); }},
      {"a FIFO", [](const fs::path& copy, const fs::path&) { ASSERT_EQ(::mkfifo(copy.c_str(), 0666), 0); }},
      {"a file of theirs",
       [&theirs](const fs::path& copy, const fs::path&) {
         write_file(copy, theirs);
         ASSERT_EQ(::chown(copy.c_str(), kOtherUid, kOtherUid), 0);
       }},
  };
  const fs::path their_dir = daemon_->root() / "theirs";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    fs::remove_all(their_dir);
    fs::create_directories(their_dir);
    const fs::path their_file = their_dir / "settings.json";
    write_file(their_file, theirs);
    ASSERT_EQ(::chown(their_file.c_str(), kOtherUid, kOtherUid), 0);
    fs::create_directories(folder());
    // Nothing of the state file can be read: only the copy could be used.
    write_file(state_file(), "{\"sett");
    c.plant(last_good(), their_file);

    ASSERT_TRUE(start().has_value()) << daemon_->output() << daemon_->log_text();
    EXPECT_EQ(grace_period(), 2u);
    EXPECT_TRUE(daemon_->log_has("Last good state file " + last_good().string() + " cannot be read"))
        << daemon_->log_text();
    EXPECT_EQ(names_in(folder(), "daemon_state.json.last-good.corrupt-").size(), 1u);
    ASSERT_NO_FATAL_FAILURE(stop());
    EXPECT_EQ(read_file(their_file), theirs);
    struct stat info {};
    ASSERT_EQ(::stat(their_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kOtherUid);
  }
}

}  // namespace

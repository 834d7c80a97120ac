// A damaged state file costs only what is damaged: the tolerant reader, the
// last good copy, and saves that fail and are tried again.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_async/broadcast.hpp"
#include "kestrella_async/runtime.hpp"
#include "kestrella_daemon/state/debounce.hpp"
#include "kestrella_daemon/state/persistence.hpp"
#include "kestrella_daemon/state/shared.hpp"
#include "kestrella_daemon/state/shared/serialization.hpp"
#include "persist/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kestrella_daemon::state;
using kestrella_daemon::state::shared::DeviceSwitchingStrategy;
using persist_test::LogCapture;
using persist_test::read_file;
using persist_test::TempHome;
using persist_test::wait_for;
using persist_test::write_file;

constexpr const char* kPersistence = "kestrella_daemon::state::persistence";
constexpr const char* kDebounce = "kestrella_daemon::state::debounce";

const shared::AppRegistry& apps_of(const shared::SharedState& state) { return **state.apps->try_lock(); }
const shared::DeviceConfig& config_of(const shared::SharedState& state) { return **state.device_config->try_lock(); }

// Two applications (7 muted at 0.3, 8 pinned at 1.5), two remembered devices,
// a manual choice of output device.
std::string good_file(const std::string& app7_gain = "0.3", const std::string& virtual_devices = "false") {
  return R"({
  "settings": {
    "7": {"gain": )" +
         app7_gain + R"(, "mute": true, "added": true, "pinned": false, "ignored": false},
    "8": {"gain": 1.5, "mute": false, "added": true, "pinned": true, "ignored": false}
  },
  "metadata": {
    "7": {"app_name": "Video call", "bundle_id": "com.example.call"},
    "8": {"app_name": "Music", "bundle_id": "com.example.music"}
  },
  "output_device": "usb-1",
  "enabled": true,
  "auto_manage_output_device": false,
  "known_devices": {
    "usb-1": {"device_uid": "usb-1", "device_name": "USB", "is_bluetooth": false, "first_seen": 10},
    "bt-1": {"device_uid": "bt-1", "device_name": "Phones", "is_bluetooth": true, "first_seen": 20}
  },
  "device_switching_strategy": "manual",
  "bluetooth_grace_period_secs": 5,
  "allow_virtual_devices": )" +
         virtual_devices + R"(,
  "fresh_install_complete": true,
  "native_sample_rate": false,
  "sample_rate": 44100
})";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// What every case keeps unless it names the value as the one lost.
struct Kept {
  bool app7 = true;
  bool app7_named = true;
  float app7_gain = 0.3f;
  bool app8 = true;
  bool manual = true;
  std::size_t devices = 2;
  std::uint64_t grace = 5;
  std::uint32_t rate = 44100;
};

TEST(TolerantStateReader, OneBadValueCostsOnlyItself) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> dropped;  // where each loss was, in order
    Kept kept;
  };
  const std::vector<Case> cases{
      {"a gain of the wrong type takes the default gain",
       good_file("\"loud\""),
       {"state.settings.7.gain"},
       Kept{.app7_gain = 1.0f}},
      {"a flag of the wrong type takes its default",
       good_file("0.3", "\"yes\""),
       {"state.allow_virtual_devices"},
       Kept{}},
      {"an unknown strategy takes the default strategy",
       replaced(good_file(), "\"manual\"", "\"sideways\""),
       {"state.device_switching_strategy"},
       Kept{.manual = false}},
      {"numbers out of range take their defaults",
       replaced(replaced(good_file(), "\"bluetooth_grace_period_secs\": 5", "\"bluetooth_grace_period_secs\": -1"),
                "\"sample_rate\": 44100", "\"sample_rate\": 4294967296"),
       {"state.bluetooth_grace_period_secs", "state.sample_rate"},
       Kept{.grace = 2, .rate = 48000}},
      {"a device without its first sighting is left out alone",
       replaced(good_file(), R"("is_bluetooth": true, "first_seen": 20)", R"("is_bluetooth": true)"),
       {"state.known_devices.bt-1.first_seen", "state.known_devices.bt-1"},
       Kept{.devices = 1}},
      {"a settings entry that is no record is left out alone",
       replaced(good_file(), R"("8": {"gain": 1.5, "mute": false, "added": true, "pinned": true, "ignored": false})",
                R"("8": "loud")"),
       {"state.settings.8"},
       Kept{.app8 = false}},
      {"a process number that is not one is left out alone",
       replaced(good_file(), R"("8": {"gain": 1.5)", R"("eight": {"gain": 1.5)"),
       {"state.settings.eight"},
       Kept{.app8 = false}},
      {"metadata of the wrong type loses only the name, which is looked up again",
       replaced(good_file(), R"("7": {"app_name": "Video call", "bundle_id": "com.example.call"})", R"("7": [1, 2])"),
       {"state.metadata.7"},
       Kept{.app7_named = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The strict reader rejects every one of them as a whole.
    ASSERT_FALSE(shared::SharedState::from_snapshot_json(c.text).has_value());
    auto repaired = shared::serialization::decode_damaged_snapshot(c.text);
    ASSERT_TRUE(repaired.has_value()) << repaired.error();
    ASSERT_EQ(repaired->dropped.size(), c.dropped.size()) << ::testing::PrintToString(repaired->dropped);
    for (std::size_t i = 0; i < c.dropped.size(); ++i) {
      EXPECT_TRUE(repaired->dropped[i].starts_with(c.dropped[i] + ": ")) << repaired->dropped[i];
    }
    const auto& apps = apps_of(repaired->state);
    const auto& config = config_of(repaired->state);
    EXPECT_EQ(apps.settings.contains(7), c.kept.app7);
    if (c.kept.app7) {
      EXPECT_FLOAT_EQ(apps.settings.at(7).gain, c.kept.app7_gain);
      EXPECT_TRUE(apps.settings.at(7).mute);
      ASSERT_TRUE(apps.metadata.contains(7));
      if (c.kept.app7_named) {
        EXPECT_EQ(apps.metadata.at(7).app_name, "Video call");
      } else {
        EXPECT_FALSE(apps.metadata.at(7).app_name.has_value());
        EXPECT_TRUE(apps.metadata.at(7).pending_refresh);
      }
    }
    EXPECT_EQ(apps.settings.contains(8), c.kept.app8);
    if (c.kept.app8) {
      EXPECT_TRUE(apps.settings.at(8).pinned);
      EXPECT_FLOAT_EQ(apps.settings.at(8).gain, 1.5f);
    }
    EXPECT_EQ(config.output_device, "usb-1");
    EXPECT_FALSE(config.auto_manage_output_device);
    EXPECT_TRUE(config.fresh_install_complete);
    EXPECT_FALSE(config.allow_virtual_devices);
    EXPECT_EQ(config.device_switching_strategy == DeviceSwitchingStrategy::Manual, c.kept.manual);
    EXPECT_EQ(config.known_devices.size(), c.kept.devices);
    EXPECT_EQ(config.bluetooth_grace_period_secs, c.kept.grace);
    EXPECT_EQ(config.sample_rate, c.kept.rate);
    // Applications, devices and the configuration values that were read.
    const std::uint32_t apps_kept = (c.kept.app7 ? 1 : 0) + (c.kept.app8 ? 1 : 0);
    const std::uint32_t values_lost =
        static_cast<std::uint32_t>(std::count_if(c.dropped.begin(), c.dropped.end(), [](const std::string& d) {
          return !d.starts_with("state.settings") && !d.starts_with("state.metadata") &&
                 !d.starts_with("state.known_devices");
        }));
    EXPECT_EQ(repaired->restored, apps_kept + c.kept.devices + 9 - values_lost);
  }
}

TEST(TolerantStateReader, TextThatIsNoObjectHasNothingToKeep) {
  const std::string good = good_file();
  const std::vector<std::pair<const char*, std::string>> cases{
      {"empty", ""},
      {"truncated", good.substr(0, good.size() / 2)},
      {"not JSON",
       "\x7f"
       "ELF\x02\x01\x01"},
      {"a number", "5"},
      {"nested too deep", std::string(100000, '[') + std::string(100000, ']')},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(shared::serialization::decode_damaged_snapshot(text).has_value());
  }
}

// A text cut short at any place keeps every application, device and value
// that ended before the cut, and nothing of an entry the cut went through.
// An application whose settings ended before the cut is kept even when its
// name was in the part cut off: the name is looked up again.
TEST(TolerantStateReader, ACutTextKeepsEveryEntryBeforeTheCut) {
  const std::string good = good_file();
  auto cut_before = [&good](const std::string& marker) {
    const auto at = good.find(marker);
    EXPECT_NE(at, std::string::npos) << marker;
    return good.substr(0, at);
  };
  struct Case {
    const char* name;
    std::string text;
    bool app7;
    bool app8;
    bool app8_named;
    std::size_t devices;
    bool manual;
    std::uint32_t restored;  // 0: nothing to keep
  };
  const std::vector<Case> cases{
      {"in the last value", good.substr(0, good.size() - 4), true, true, true, 2, true, 2 + 2 + 8},
      {"after the strategy", cut_before("\"bluetooth_grace_period_secs\""), true, true, true, 2, true, 2 + 2 + 4},
      {"inside the second device", cut_before("\"Phones\""), true, true, true, 1, false, 2 + 1 + 3},
      {"inside a string of the second metadata entry", cut_before("sic\""), true, true, false, 0, false, 2},
      {"with an escaped quote before the cut",
       replaced(cut_before("\"bundle_id\": \"com.example.music\""), "\"Music\"", "\"Mu\\\"}sic\""), true, true, false,
       0, false, 2},
      {"before the metadata", cut_before("\"metadata\""), true, true, false, 0, false, 2},
      {"inside the second settings entry", cut_before("\"gain\": 1.5"), true, false, false, 0, false, 1},
      {"inside the first settings entry", cut_before("\"mute\": true"), false, false, false, 0, false, 0},
      {"before any member", "{\n  ", false, false, false, 0, false, 0},
      {"empty", "", false, false, false, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(shared::serialization::decode_damaged_snapshot(c.text).has_value());
    auto salvaged = shared::serialization::salvage_cut_snapshot(c.text);
    if (c.restored == 0) {
      EXPECT_FALSE(salvaged.has_value());
      continue;
    }
    ASSERT_TRUE(salvaged.has_value());
    const auto& apps = apps_of(salvaged->state);
    EXPECT_EQ(apps.settings.contains(7), c.app7);
    if (c.app7) {
      EXPECT_TRUE(apps.settings.at(7).mute);
      EXPECT_FLOAT_EQ(apps.settings.at(7).gain, 0.3f);
    }
    EXPECT_EQ(apps.settings.contains(8), c.app8);
    if (c.app8) {
      // Music stays pinned at 150 %, named or waiting for its name.
      EXPECT_TRUE(apps.settings.at(8).pinned);
      EXPECT_TRUE(apps.settings.at(8).added);
      EXPECT_FLOAT_EQ(apps.settings.at(8).gain, 1.5f);
      ASSERT_TRUE(apps.metadata.contains(8));
      EXPECT_EQ(apps.metadata.at(8).app_name.has_value(), c.app8_named);
      EXPECT_EQ(apps.metadata.at(8).pending_refresh, !c.app8_named);
    }
    EXPECT_EQ(config_of(salvaged->state).known_devices.size(), c.devices);
    EXPECT_EQ(config_of(salvaged->state).device_switching_strategy == DeviceSwitchingStrategy::Manual, c.manual);
    EXPECT_EQ(salvaged->restored, c.restored);
  }
  // A whole text is no cut one.
  EXPECT_FALSE(shared::serialization::salvage_cut_snapshot(good).has_value());
}

// An application kept without its name is saved with its settings and read
// back, from a whole file, still waiting for its name: a restart before its
// process is met again loses nothing. Named, it is an entry like any other.
TEST(TolerantStateReader, AnEntryWaitingForItsNameSurvivesASaveAndALoad) {
  const std::string good = good_file();
  auto salvaged = shared::serialization::salvage_cut_snapshot(good.substr(0, good.find("sic\"")));
  ASSERT_TRUE(salvaged.has_value());
  LogCapture capture({"kestrella_daemon::state::shared::serialization"});
  auto round_trip = [](const shared::SharedState& state) {
    const std::string written = shared::serialization::write_snapshot_json(apps_of(state), config_of(state));
    auto reloaded = shared::SharedState::from_snapshot_json(written);
    EXPECT_TRUE(reloaded.has_value()) << written;
    return std::move(*reloaded);
  };
  auto reloaded = round_trip(salvaged->state);
  EXPECT_FALSE(capture->has("Skipping serialization of entry PID 8"));
  EXPECT_FALSE(capture->has("broken"));
  {
    const auto& apps = apps_of(reloaded);
    ASSERT_TRUE(apps.settings.contains(8));
    EXPECT_FLOAT_EQ(apps.settings.at(8).gain, 1.5f);
    EXPECT_TRUE(apps.settings.at(8).pinned);
    EXPECT_FALSE(apps.metadata.at(8).app_name.has_value());
    EXPECT_TRUE(apps.metadata.at(8).pending_refresh);
    EXPECT_EQ(apps.metadata.at(7).app_name, "Video call");
  }
  // Its process is met and named.
  {
    auto apps = reloaded.apps->try_lock();
    auto& metadata = (*apps)->metadata.at(8);
    metadata.app_name = "Music";
    metadata.bundle_id = "com.example.music";
    metadata.pending_refresh = false;
  }
  auto named = round_trip(reloaded);
  EXPECT_EQ(apps_of(named).metadata.at(8).app_name, "Music");
  EXPECT_FALSE(apps_of(named).metadata.at(8).pending_refresh);
  EXPECT_TRUE(apps_of(named).settings.at(8).pinned);
}

// Space freed on a full disk is used within a few seconds, not after a
// back-off that doubled for as long as the disk was full.
TEST(SaveRetryDelay, DoublesUpToFiveSeconds) {
  const std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> cases{
      {1s, 2s}, {2s, 4s}, {4s, 5s}, {5s, 5s}, {30s, 5s}, {500ms, 1s},
  };
  for (const auto& [last, next] : cases) {
    SCOPED_TRACE(last.count());
    EXPECT_EQ(debounce::next_save_retry(last), next);
  }
  EXPECT_EQ(debounce::SAVE_RETRY_MAX, 5s);
}

class DamagedFile : public ::testing::Test {
 protected:
  persistence::LoadedFile read() { return runtime_.block_on(persistence::read_state_file()); }
  std::expected<void, kestrella_daemon::Error> save(shared::SharedState state) {
    return runtime_.block_on(persistence::save_state(std::move(state)));
  }
  // A daemon's state as the good file holds it, saved once.
  shared::SharedState saved_state() {
    auto state = shared::SharedState::from_snapshot_json(good_file());
    EXPECT_TRUE(state.has_value());
    EXPECT_TRUE(save(*state).has_value());
    return std::move(*state);
  }
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(home_.folder())) {
      if (entry.path().filename().string().starts_with("daemon_state.json.corrupt-")) out.push_back(entry.path());
    }
    return out;
  }

  TempHome home_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  kestrella_async::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(DamagedFile, AnythingInPlaceOfTheFileIsSetAsideAndTheLastGoodCopyLoaded) {
  using Status = persistence::LoadedFile::Status;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Case> cases{
      {"truncated to half", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }},
      {"emptied", [](const fs::path& f) { fs::resize_file(f, 0); }},
      {"binary", [](const fs::path& f) { write_file(f, std::string("\0\x01\xff\xfe kestrella", 15)); }},
      {"nested too deep", [](const fs::path& f) { write_file(f, std::string(200000, '{')); }},
      {"larger than the limit",
       [](const fs::path& f) { fs::resize_file(f, persistence::MAX_STATE_FILE_BYTES + 100 * 1024 * 1024); }},
      {"a link to a file with a second name",
       [](const fs::path& f) {
         write_file(f.parent_path() / "elsewhere.json", R"({"settings":{}})");
         fs::create_hard_link(f.parent_path() / "elsewhere.json", f.parent_path() / "elsewhere-too.json");
         fs::remove(f);
         fs::create_symlink(f.parent_path() / "elsewhere.json", f);
       }},
      {"a FIFO without a writer",
       [](const fs::path& f) {
         fs::remove(f);
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.folder());
    saved_state();
    c.damage(home_.file());
    LogCapture capture({kPersistence});
    auto loaded = read();
    EXPECT_EQ(loaded.status, Status::Restored);
    EXPECT_TRUE(loaded.damaged());
    // Everything the last save wrote is back.
    const auto& apps = apps_of(loaded.state);
    ASSERT_EQ(apps.settings.size(), 2u);
    EXPECT_TRUE(apps.settings.at(7).mute);
    EXPECT_FLOAT_EQ(apps.settings.at(7).gain, 0.3f);
    EXPECT_EQ(config_of(loaded.state).known_devices.size(), 2u);
    EXPECT_EQ(config_of(loaded.state).device_switching_strategy, DeviceSwitchingStrategy::Manual);
    EXPECT_EQ(loaded.restored, 2u + 2u + 9u);
    // The damaged file is kept aside, the log names it and the copy.
    const auto aside = set_aside();
    ASSERT_EQ(aside.size(), 1u);
    ASSERT_TRUE(loaded.set_aside.has_value());
    EXPECT_EQ(*loaded.set_aside, aside[0]);
    EXPECT_EQ(capture->count("Restored the settings from " + persistence::last_good_file_path().string() +
                             " in place of the damaged " + aside[0].string()),
              1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(home_.file())));
  }
}

// A link the user made in place of the file is followed only to a regular
// file of theirs with one name; a link to anything else is refused as any
// other damage is (set aside, the last good copy loaded), and whatever it
// leads to stays as it was.
TEST_F(DamagedFile, ALinkToAnythingButAFileOfTheUsersWithOneNameIsRefused) {
  const fs::path elsewhere = fs::canonical(home_.root()) / "elsewhere";
  const std::string theirs = R"({"settings": {}, "bluetooth_grace_period_secs": 9})";
  struct Case {
    const char* name;
    // Makes what the link leads to; returns the link's text.
    std::function<fs::path()> plant;
    std::string reason;  // after "cannot be read: "
  };
  const std::vector<Case> cases{
      {"nothing", [&] { return elsewhere / "missing.json"; }, "a symbolic link to nothing that exists"},
      {"a folder",
       [&] {
         fs::create_directories(elsewhere / "folder.json");
         return elsewhere / "folder.json";
       },
       "a symbolic link to " + (elsewhere / "folder.json").string() + ", not a regular file"},
      {"a FIFO without a writer",
       [&] {
         EXPECT_EQ(::mkfifo((elsewhere / "fifo.json").c_str(), 0600), 0);
         return elsewhere / "fifo.json";
       },
       "a symbolic link to " + (elsewhere / "fifo.json").string() + ", not a regular file"},
      {"a file with a second name",
       [&] {
         write_file(elsewhere / "twice.json", theirs);
         fs::create_hard_link(elsewhere / "twice.json", elsewhere / "twice-again.json");
         return elsewhere / "twice.json";
       },
       "a symbolic link to " + (elsewhere / "twice.json").string() + ", 2 names link to it"},
      {"a link to a FIFO, by a relative path",
       [&] {
         EXPECT_EQ(::mkfifo((elsewhere / "fifo.json").c_str(), 0600), 0);
         fs::create_symlink("fifo.json", elsewhere / "via.json");
         return fs::path("../../../elsewhere/via.json");
       },
       "a symbolic link to " + (elsewhere / "fifo.json").string() + ", not a regular file"},
      {"a file larger than the limit",
       [&] {
         write_file(elsewhere / "large.json", theirs);
         fs::resize_file(elsewhere / "large.json", persistence::MAX_STATE_FILE_BYTES + 1);
         return elsewhere / "large.json";
       },
       "a symbolic link to " + (elsewhere / "large.json").string() + ", " +
           std::to_string(persistence::MAX_STATE_FILE_BYTES + 1) + " bytes, more than the " +
           std::to_string(persistence::MAX_STATE_FILE_BYTES) + " allowed"},
      {"a file of another user",
       [&] {
         write_file(elsewhere / "other.json", theirs);
         EXPECT_EQ(::chown((elsewhere / "other.json").c_str(), 65534, 65534), 0);
         return elsewhere / "other.json";
       },
       "a symbolic link to " + (elsewhere / "other.json").string() + ", owned by another user (uid 65534)"},
  };
  for (const auto& c : cases) {
    if (std::string(c.name) == "a file of another user" && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.folder());
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    saved_state();
    const fs::path to = c.plant();
    fs::remove(home_.file());
    fs::create_symlink(to, home_.file());
    // What the link leads to, as it was.
    std::vector<std::pair<fs::path, fs::file_status>> before;
    for (const auto& entry : fs::directory_iterator(elsewhere)) {
      before.emplace_back(entry.path(), fs::symlink_status(entry.path()));
    }
    LogCapture capture({kPersistence});
    auto loaded = read();
    EXPECT_EQ(loaded.status, persistence::LoadedFile::Status::Restored);
    EXPECT_EQ(config_of(loaded.state).bluetooth_grace_period_secs, 5u);
    EXPECT_EQ(capture->count("State file " + home_.file().string() + " cannot be read: " + c.reason), 1u)
        << ::testing::PrintToString(capture->texts());
    // The link itself is set aside, untouched.
    const auto aside = set_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(fs::is_symlink(aside[0]));
    EXPECT_EQ(fs::read_symlink(aside[0]), to);
    // A save finding such a link (made again since) writes a file of its
    // own in its place.
    fs::create_symlink(to, home_.file());
    ASSERT_TRUE(save(std::move(loaded.state)).has_value());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home_.file())));
    std::vector<fs::path> after;
    for (const auto& entry : fs::directory_iterator(elsewhere)) after.push_back(entry.path());
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [path, status] : before) {
      EXPECT_EQ(fs::symlink_status(path).type(), status.type()) << path;
      if (!fs::is_regular_file(status)) continue;
      if (fs::file_size(path) < 1024) {
        EXPECT_EQ(read_file(path), theirs) << path;
      } else {
        EXPECT_EQ(fs::file_size(path), persistence::MAX_STATE_FILE_BYTES + 1) << path;
      }
    }
  }
}

// A file the user linked in (say from a folder of dotfiles) is read, and
// saves replace the file the link leads to: the link stays a link. A bad
// value in it is repaired as in a file of the folder's own, the damaged
// text kept aside, the link kept.
TEST_F(DamagedFile, AFileTheUserLinkedInIsReadAndSavedThroughTheLink) {
  const fs::path dotfiles = home_.root() / "dotfiles";
  const fs::path target = dotfiles / "kestrella.json";
  // Relative, as link farms make them.
  const fs::path link_text = "../../../dotfiles/kestrella.json";
  struct Case {
    const char* name;
    std::string text;
    persistence::LoadedFile::Status status;
    float app7_gain;
  };
  const std::vector<Case> cases{
      {"a whole file", good_file("0.25"), persistence::LoadedFile::Status::Loaded, 0.25f},
      {"a file with a bad value", good_file("\"loud\""), persistence::LoadedFile::Status::Repaired, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.folder());
    fs::remove_all(dotfiles);
    fs::create_directories(dotfiles);
    fs::create_directories(home_.folder());
    write_file(target, c.text);
    fs::permissions(target,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    fs::create_symlink(link_text, home_.file());

    auto loaded = read();
    EXPECT_EQ(loaded.status, c.status);
    ASSERT_TRUE(apps_of(loaded.state).settings.contains(7));
    EXPECT_FLOAT_EQ(apps_of(loaded.state).settings.at(7).gain, c.app7_gain);
    EXPECT_TRUE(apps_of(loaded.state).settings.at(8).pinned);
    EXPECT_EQ(config_of(loaded.state).bluetooth_grace_period_secs, 5u);
    EXPECT_TRUE(fs::is_symlink(home_.file()));
    const auto aside = set_aside();
    if (c.status == persistence::LoadedFile::Status::Repaired) {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(aside[0])));
      EXPECT_EQ(read_file(aside[0]), c.text);
    } else {
      EXPECT_TRUE(aside.empty());
    }

    // A change, saved: into the linked file, through a new file beside it.
    {
      auto apps = loaded.state.apps->try_lock();
      (*apps)->settings.at(7).gain = 0.75f;
    }
    ASSERT_TRUE(save(loaded.state).has_value());
    EXPECT_TRUE(fs::is_symlink(home_.file()));
    EXPECT_EQ(fs::read_symlink(home_.file()), link_text);
    auto reread = shared::SharedState::from_snapshot_json(read_file(target));
    ASSERT_TRUE(reread.has_value()) << read_file(target);
    EXPECT_FLOAT_EQ(apps_of(*reread).settings.at(7).gain, 0.75f);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    std::vector<std::string> in_dotfiles;
    for (const auto& entry : fs::directory_iterator(dotfiles)) in_dotfiles.push_back(entry.path().filename());
    EXPECT_EQ(in_dotfiles, std::vector<std::string>{"kestrella.json"});
    // The last good copy is the folder's own file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(persistence::last_good_file_path())));
    EXPECT_EQ(read_file(persistence::last_good_file_path()), read_file(target));
    // And the next start reads it whole through the link.
    auto again = read();
    EXPECT_EQ(again.status, persistence::LoadedFile::Status::Loaded);
    EXPECT_FLOAT_EQ(apps_of(again.state).settings.at(7).gain, 0.75f);
  }
}

// Both the file and its copy damaged: the copy is set aside as well, before
// a save can write over it, and the complete entries before a cut are kept.
TEST_F(DamagedFile, BothDamagedKeepsBothAsideAndWhatTheyHoldWhole) {
  using Status = persistence::LoadedFile::Status;
  const fs::path copy = persistence::last_good_file_path();
  auto copies_aside = [&] {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(home_.folder())) {
      if (entry.path().filename().string().starts_with("daemon_state.json.last-good.corrupt-")) {
        out.push_back(entry.path());
      }
    }
    return out;
  };
  struct Case {
    const char* name;
    std::optional<std::size_t> file_size;  // none: no state file
    std::size_t copy_size;
    Status status;
    bool app7;
  };
  // Places in the text a save writes (the same for the file and the copy).
  saved_state();
  const std::string written = read_file(home_.file());
  const std::size_t after_metadata = written.find("\"output_device\"");
  const std::size_t in_settings = written.find("\"mute\"");
  ASSERT_NE(after_metadata, std::string::npos);
  ASSERT_NE(in_settings, std::string::npos);
  const std::vector<Case> cases{
      {"both cut after the applications", after_metadata, in_settings, Status::Repaired, true},
      {"the copy holds more", in_settings, after_metadata, Status::Restored, true},
      {"both cut before anything whole", in_settings, 0, Status::Unreadable, false},
      {"no file, the copy cut", std::nullopt, after_metadata, Status::Restored, true},
      {"no file, the copy empty", std::nullopt, 0, Status::Unreadable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.folder());
    saved_state();
    fs::resize_file(copy, c.copy_size);
    const std::string copy_text = read_file(copy);
    if (c.file_size) {
      fs::resize_file(home_.file(), *c.file_size);
    } else {
      fs::remove(home_.file());
    }
    auto loaded = read();
    EXPECT_EQ(loaded.status, c.status);
    EXPECT_EQ(apps_of(loaded.state).settings.contains(7), c.app7);
    if (c.app7) {
      EXPECT_TRUE(apps_of(loaded.state).settings.at(7).mute);
    }
    EXPECT_EQ(loaded.restored == 0, !c.app7);
    EXPECT_EQ(set_aside().size(), c.file_size ? 1u : 0u);
    EXPECT_EQ(loaded.set_aside.has_value(), c.file_size.has_value());
    const auto kept_copies = copies_aside();
    ASSERT_EQ(kept_copies.size(), 1u);
    ASSERT_TRUE(loaded.copy_set_aside.has_value());
    EXPECT_EQ(*loaded.copy_set_aside, kept_copies[0]);
    EXPECT_EQ(read_file(kept_copies[0]), copy_text);
    // A save writes a new copy; the damaged one stays aside.
    ASSERT_TRUE(save(std::move(loaded.state)).has_value());
    EXPECT_EQ(read_file(kept_copies[0]), copy_text);
  }
}

// Damaged copies are kept for whoever wants to look at them, but not
// without end: the newest five, none larger than the state file may be.
TEST_F(DamagedFile, OnlyTheNewestFiveDamagedCopiesAreKeptEachAtMost16MiB) {
  saved_state();
  const fs::path folder = home_.folder();
  // Earlier runs' copies, oldest first; one of them very large.
  const std::vector<std::string> earlier{
      "daemon_state.json.corrupt-20251101T000000Z",           "daemon_state.json.corrupt-20251102T000000Z",
      "daemon_state.json.last-good.corrupt-20251103T000000Z", "daemon_state.json.corrupt-20251104T000000Z",
      "daemon_state.json.corrupt-20251104T000000Z-1",         "daemon_state.json.corrupt-20251104T000000Z-2",
      "daemon_state.json.corrupt-20251105T000000Z",
  };
  for (const auto& name : earlier) write_file(folder / name, "{\"sett");
  fs::resize_file(folder / earlier[5], persistence::MAX_STATE_FILE_BYTES + 100 * 1024 * 1024);
  write_file(folder / "notes.corrupt-20200101T000000Z", "not ours");
  // This start finds the state file larger than any state file can be.
  fs::resize_file(home_.file(), persistence::MAX_STATE_FILE_BYTES + 50 * 1024 * 1024);

  auto loaded = read();
  ASSERT_EQ(loaded.status, persistence::LoadedFile::Status::Restored);
  ASSERT_TRUE(loaded.set_aside.has_value());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".corrupt-") == std::string::npos) continue;
    left.push_back(name);
    EXPECT_LE(fs::file_size(entry.path()), persistence::MAX_STATE_FILE_BYTES) << name;
  }
  std::sort(left.begin(), left.end());
  const std::vector<std::string> wanted{
      "daemon_state.json.corrupt-20251104T000000Z-1",
      "daemon_state.json.corrupt-20251104T000000Z-2",
      "daemon_state.json.corrupt-20251105T000000Z",
      loaded.set_aside->filename().string(),
      earlier[3],
      "notes.corrupt-20200101T000000Z",
  };
  std::vector<std::string> sorted_wanted = wanted;
  std::sort(sorted_wanted.begin(), sorted_wanted.end());
  EXPECT_EQ(left, sorted_wanted);
}

TEST_F(DamagedFile, AFileWithOneBadValueKeepsTheRestAndIsSetAside) {
  saved_state();
  write_file(home_.file(), good_file("\"loud\""));
  auto loaded = read();
  EXPECT_EQ(loaded.status, persistence::LoadedFile::Status::Repaired);
  EXPECT_FLOAT_EQ(apps_of(loaded.state).settings.at(7).gain, 1.0f);
  EXPECT_TRUE(apps_of(loaded.state).settings.at(7).mute);
  ASSERT_EQ(set_aside().size(), 1u);
  EXPECT_EQ(read_file(set_aside()[0]), good_file("\"loud\""));
}

TEST_F(DamagedFile, OnlyNeitherFileNorCopyIsAFirstLaunch) {
  using Status = persistence::LoadedFile::Status;
  EXPECT_EQ(read().status, Status::Missing);

  saved_state();
  EXPECT_TRUE(fs::exists(persistence::last_good_file_path()));
  fs::remove(home_.file());
  auto restored = read();
  EXPECT_EQ(restored.status, Status::Restored);
  EXPECT_EQ(apps_of(restored.state).settings.size(), 2u);

  // Unreadable with no copy: defaults, and still no first launch.
  fs::remove(persistence::last_good_file_path());
  write_file(home_.file(), "{\"sett");
  EXPECT_EQ(read().status, Status::Unreadable);

  // A reset removes the copy as well.
  saved_state();
  ASSERT_TRUE(runtime_.block_on(persistence::remove_state_file()).has_value());
  EXPECT_FALSE(fs::exists(persistence::last_good_file_path()));
  EXPECT_EQ(read().status, Status::Missing);
}

TEST_F(DamagedFile, AFailedSaveIsReportedUntilASaveSucceeds) {
  auto state = saved_state();
  EXPECT_FALSE(state.file_health->status().save_error);
  std::vector<shared::StateFileHealth::Status> seen;
  state.file_health->set_listener([&seen, health = state.file_health.get()] { seen.push_back(health->status()); });

  // A folder in the file's place: root cannot write around that.
  fs::remove(home_.file());
  fs::create_directories(home_.file() / "occupied");
  ASSERT_FALSE(save(state).has_value());
  ASSERT_FALSE(save(state).has_value());
  EXPECT_EQ(state.file_health->status().save_error, "is a directory");
  // The kept copy still holds the last good save.
  EXPECT_TRUE(shared::SharedState::from_snapshot_json(read_file(persistence::last_good_file_path())).has_value());

  fs::remove_all(home_.file());
  ASSERT_TRUE(save(state).has_value());
  EXPECT_FALSE(state.file_health->status().save_error);
  // One change to failing (the repeat changes nothing), one back.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].save_error, "is a directory");
  EXPECT_FALSE(seen[1].save_error);
}

class SaveRetry : public DamagedFile {
 protected:
  void start(shared::SharedState state) {
    tx_.emplace(debounce::spawn_debounce_worker(runtime_.executor(), std::move(state), shutdown_.subscribe(), 100ms));
  }
  void request() { ASSERT_TRUE(tx_->try_send(debounce::SaveRequest{}).has_value()); }

  kestrella_async::BroadcastChannel<kestrella_daemon::ShutdownSignal>::Sender shutdown_ =
      kestrella_async::BroadcastChannel<kestrella_daemon::ShutdownSignal>::create(1);
  std::optional<debounce::SaveRequestSender> tx_;
  LogCapture capture_{{kDebounce}};
};

TEST_F(SaveRetry, AFailedSaveIsTriedAgainWithoutANewRequest) {
  auto state = saved_state();
  fs::remove(home_.file());
  fs::create_directories(home_.file() / "occupied");
  start(state);
  request();
  ASSERT_TRUE(wait_for([&] { return state.file_health->status().save_error.has_value(); }));
  fs::remove_all(home_.file());
  // No request: the retry writes it.
  ASSERT_TRUE(wait_for([&] { return fs::is_regular_file(home_.file()); }, 20s));
  ASSERT_TRUE(wait_for([&] { return !state.file_health->status().save_error; }));
  ASSERT_TRUE(wait_for([&] { return capture_->count("Debounced state saved") == 1; }));
  EXPECT_EQ(capture_->count("Failed to save state: Is a directory (os error 21)"), 1u);
}

TEST_F(SaveRetry, AStopSavesWhatAFailedSaveStillOwes) {
  auto state = saved_state();
  fs::remove(home_.file());
  fs::create_directories(home_.file() / "occupied");
  start(state);
  request();
  ASSERT_TRUE(wait_for([&] { return state.file_health->status().save_error.has_value(); }));
  fs::remove_all(home_.file());
  (void)shutdown_.send({});
  ASSERT_TRUE(wait_for([&] { return capture_->count("Debounce worker stopped") == 1; }));
  EXPECT_TRUE(fs::is_regular_file(home_.file()));
  // Unless the retry a second after the failure came first, the stop wrote it.
  if (capture_->count("Debounced state saved") == 0) {
    EXPECT_EQ(capture_->count("Saving pending state before shutdown"), 1u);
  }
}

}  // namespace

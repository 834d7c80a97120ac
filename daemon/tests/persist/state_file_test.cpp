// The state file's text: what is kept, its exact layout, and what the
// reader accepts, rejects and cleans up.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_daemon/state/shared.hpp"
#include "kestrella_daemon/state/shared/known_devices.hpp"
#include "kestrella_daemon/state/shared/serialization.hpp"
#include "persist/support.hpp"

namespace {

using kestrella_core::AppSettings;
using kestrella_daemon::state::shared::AppMetadata;
using kestrella_daemon::state::shared::AppRegistry;
using kestrella_daemon::state::shared::DeviceConfig;
using kestrella_daemon::state::shared::DeviceSwitchingStrategy;
using kestrella_daemon::state::shared::KnownDevice;
using kestrella_daemon::state::shared::SharedState;
using kestrella_daemon::state::shared::serialization::write_snapshot_json;

// Checks the text form of the state in both directions without touching the disk: the writer turns
// a registry and a configuration into JSON, and the reader turns text into a SharedState or an
// error message. The layout tests compare whole texts, so member order, indentation and left-out
// members all count. The selection test sends the writer's output through the reader and looks at
// which pids survive, and the last test closes the circle by writing a restored state again.
// Captures on the log target named here count the warnings and cleanup messages.
constexpr const char* kSerializationTarget = "kestrella_daemon::state::shared::serialization";

// Gain and mute keep their defaults. The three flags are what makes the writer consider an
// application worth keeping.
AppSettings flags(bool added, bool pinned = false, bool ignored = false) {
  AppSettings s;
  s.added = added;
  s.pinned = pinned;
  s.ignored = ignored;
  return s;
}

// Arguments left out stay unset in the record. The bundle and last_seen matter for the selection,
// where entries of one bundle compete by age.
AppMetadata named(std::optional<std::string> name, std::optional<std::string> bundle = std::nullopt,
                  std::optional<std::int64_t> last_seen = std::nullopt) {
  AppMetadata m;
  m.app_name = std::move(name);
  m.bundle_id = std::move(bundle);
  m.last_seen = last_seen;
  return m;
}

// The registry and configuration of a state that nobody else holds.
AppRegistry& apps_of(SharedState& state) { return **state.apps->try_lock(); }
// The guard ends with the return statement, so the caller uses the reference without the lock.
// That relies on the test being the only user of the state, and the reference must not outlive it.
DeviceConfig& config_of(SharedState& state) { return **state.device_config->try_lock(); }

// The two output device members are missing from the text because unset ones are left out, not
// written as null. There is no newline after the last brace.
TEST(StateFileWriter, DefaultStateHasTheDocumentedLayout) {
  EXPECT_EQ(write_snapshot_json(AppRegistry{}, DeviceConfig{}),
            "{\n"
            "  \"settings\": {},\n"
            "  \"metadata\": {},\n"
            "  \"enabled\": true,\n"
            "  \"auto_manage_output_device\": true,\n"
            "  \"known_devices\": {},\n"
            "  \"device_switching_strategy\": \"follow_system\",\n"
            "  \"bluetooth_grace_period_secs\": 2,\n"
            "  \"allow_virtual_devices\": false,\n"
            "  \"fresh_install_complete\": false,\n"
            "  \"native_sample_rate\": false,\n"
            "  \"sample_rate\": 48000\n"
            "}");
}

TEST(StateFileWriter, NestedRecordsOptionalMembersAndFloats) {
  AppRegistry apps;
  AppSettings settings = flags(true);
  // The nearest float to 0.7 is about 0.699999988. The writer prints the short form that reads
  // back as the same float, not the widened digits.
  settings.gain = 0.7f;
  apps.settings[501] = settings;
  AppMetadata meta = named("Foo", "io.example.foo", 100);
  meta.pending_refresh = true;
  apps.metadata[501] = meta;
  apps.metadata[502] = named("Orphan");  // no settings: never written

  // Each member below except auto_manage_output_device is moved off its default, so a value that
  // is dropped or replaced by its default shows up in the text.
  DeviceConfig config;
  config.output_device = "dev-1";
  config.previous_output_device = "built-in";
  // Positional values, in the order of the written members: uid, name, bluetooth, first_seen,
  // last_used, priority, excluded, volume. This device has no last_used and the next no priority,
  // so each of these optional members is seen both written and left out.
  config.known_devices["dev-1"] = KnownDevice{"dev-1", "Speakers", true, 10, std::nullopt, 1, false, 0.5f};
  // JSON has no form for NaN, so this volume is written as null. That differs from an unset
  // optional, whose member is left out altogether.
  config.known_devices["dev-2"] =
      KnownDevice{"dev-2", "Phones", false, 20, 30, std::nullopt, true, std::numeric_limits<float>::quiet_NaN()};
  config.device_switching_strategy = DeviceSwitchingStrategy::Manual;
  config.bluetooth_grace_period_secs = 7;
  config.allow_virtual_devices = true;
  config.fresh_install_complete = true;
  config.native_sample_rate = true;
  config.sample_rate = 96000;
  config.enabled = false;

  EXPECT_EQ(write_snapshot_json(apps, config),
            R"({
  "settings": {
    "501": {
      "gain": 0.7,
      "mute": false,
      "added": true,
      "pinned": false,
      "ignored": false
    }
  },
  "metadata": {
    "501": {
      "app_name": "Foo",
      "bundle_id": "io.example.foo",
      "last_seen": 100,
      "pending_refresh": true
    }
  },
  "output_device": "dev-1",
  "previous_output_device": "built-in",
  "enabled": false,
  "auto_manage_output_device": true,
  "known_devices": {
    "dev-1": {
      "device_uid": "dev-1",
      "device_name": "Speakers",
      "is_bluetooth": true,
      "first_seen": 10,
      "priority": 1,
      "excluded": false,
      "last_known_volume": 0.5
    },
    "dev-2": {
      "device_uid": "dev-2",
      "device_name": "Phones",
      "is_bluetooth": false,
      "first_seen": 20,
      "last_used": 30,
      "excluded": true,
      "last_known_volume": null
    }
  },
  "device_switching_strategy": "manual",
  "bluetooth_grace_period_secs": 7,
  "allow_virtual_devices": true,
  "fresh_install_complete": true,
  "native_sample_rate": true,
  "sample_rate": 96000
})");
}

// One application put into the registry. Empty metadata means the pid has no record at all, which
// is a different case from a record without a name: only the latter makes the writer warn.
struct Entry {
  std::uint32_t pid;
  AppSettings settings;
  std::optional<AppMetadata> metadata;
};

struct SelectionCase {
  const char* name;
  std::vector<Entry> entries;
  // Pids written; a set of alternatives when a tie may go either way.
  std::vector<std::vector<std::uint32_t>> kept_one_of;
  std::size_t warnings;
};

// Fills a registry per case, writes it, reads the text back and compares the surviving pids with
// the allowed outcomes.
TEST(StateFileWriter, ChoosesWhichApplicationsToKeep) {
  // Changed gain and mute without any flag: not enough for an entry to be kept.
  AppSettings gain_and_mute;
  gain_and_mute.gain = 0.5f;
  gain_and_mute.mute = true;
  // Within one bundle the largest last_seen wins: 200 beats 100, and an unset time loses to both.
  // With equal times either pid may stay, but only one. Entries without a bundle never compete,
  // even under the same name.
  const std::vector<SelectionCase> cases{
      {"gain and mute alone", {{1, gain_and_mute, named("A")}}, {{}}, 0},
      {"flagged without metadata", {{1, flags(true), std::nullopt}}, {{}}, 0},
      {"flagged without a name", {{1, flags(false, true), named(std::nullopt, "b")}}, {{}}, 1},
      {"pinned and ignored count",
       {{1, flags(false, true), named("A")}, {2, flags(false, false, true), named("B")}},
       {{1, 2}},
       0},
      {"newest of one bundle",
       {{1, flags(true), named("A", "b", 200)},
        {2, flags(true), named("A", "b", 100)},
        {3, flags(true), named("A", "b")}},
       {{1}},
       0},
      {"equal ages keep one",
       {{1, flags(true), named("A", "b", 5)}, {2, flags(true), named("A", "b", 5)}},
       {{1}, {2}},
       0},
      {"no bundle keeps all", {{1, flags(true), named("Same")}, {2, flags(true), named("Same")}}, {{1, 2}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so warnings do not add up across cases.
    persist_test::LogCapture capture({kSerializationTarget});
    AppRegistry apps;
    for (const auto& e : c.entries) {
      apps.settings[e.pid] = e.settings;
      if (e.metadata) apps.metadata[e.pid] = *e.metadata;
    }
    // Reading the text back gives the pids without searching the string. The reader's own cleanup
    // reports at info level, so it does not enter the count of warnings.
    auto state = SharedState::from_snapshot_json(write_snapshot_json(apps, DeviceConfig{}));
    ASSERT_TRUE(state.has_value()) << state.error();
    std::vector<std::uint32_t> kept;
    for (const auto& [pid, settings] : apps_of(*state).settings) kept.push_back(pid);
    // The alternatives are listed in ascending order, so sorting makes the comparison independent
    // of the order in which the map is walked.
    std::sort(kept.begin(), kept.end());
    std::vector<std::uint32_t> kept_meta;
    for (const auto& [pid, meta] : apps_of(*state).metadata) kept_meta.push_back(pid);
    std::sort(kept_meta.begin(), kept_meta.end());
    // An application is kept or dropped as a whole: a pid in only one of the two maps would fail
    // here.
    EXPECT_EQ(kept, kept_meta);
    // The outcome must equal one complete alternative. A case that keeps nothing lists a single
    // empty alternative; an empty list of alternatives could never match.
    EXPECT_NE(std::find(c.kept_one_of.begin(), c.kept_one_of.end(), kept), c.kept_one_of.end());
    EXPECT_EQ(capture->lines(spdlog::level::warn).size(), c.warnings);
  }
}

// A text and its verdict. The error is a fragment to look for, so the position and other details
// in the message may change freely.
struct ReadCase {
  const char* name;
  std::string text;
  std::optional<std::string> error;  // none: accepted
};

TEST(StateFileReader, AcceptsAndRejects) {
  // A complete, valid record, so that in the pid cases only the key can be the reason for the
  // rejection.
  const std::string app = R"({"gain":1.0,"mute":false})";
  // The array form gives members by position: settings, metadata, output device, with the rest
  // left to defaults. A field repeated in a record is an error, while a repeated pid is not, as
  // the next test shows. The pid 4294967296 is 2^32, one more than 32 bits can hold. An
  // unsupported whole sample rate is accepted, but a fractional one is a type error.
  const std::vector<ReadCase> cases{
      {"settings only", R"({"settings":{}})", std::nullopt},
      {"free layout and unknown members", " \n{ \"x\" : [1,{\"y\":null}], \"settings\" : {} } \n", std::nullopt},
      {"null devices", R"({"settings":{},"output_device":null,"previous_output_device":null})", std::nullopt},
      {"array form", R"([{}, {}, "dev"])", std::nullopt},
      {"strategy as single-key object", R"({"settings":{},"device_switching_strategy":{"auto":null}})", std::nullopt},
      {"unsupported sample rate (reads as 48000)", R"({"settings":{},"sample_rate":12345})", std::nullopt},
      {"known device without excluded",
       R"({"settings":{},"known_devices":{"d":{"device_uid":"d","device_name":"D","is_bluetooth":false,"first_seen":1}}})",
       std::nullopt},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"not an object", "5", "invalid type"},
      {"empty array", "[]", "invalid length 0"},
      {"no settings", R"({"metadata":{}})", "missing field `settings`"},
      {"settings twice", R"({"settings":{},"settings":{}})", "duplicate field `settings`"},
      {"trailing text", R"({"settings":{}} x)", "trailing characters"},
      {"negative grace period", R"({"settings":{},"bluetooth_grace_period_secs":-1})", "invalid value"},
      {"fractional grace period", R"({"settings":{},"bluetooth_grace_period_secs":2.5})", "invalid type"},
      {"fractional sample rate", R"({"settings":{},"sample_rate":48000.5})", "invalid type"},
      {"boolean as number", R"({"settings":{},"enabled":1})", "invalid type"},
      {"unknown strategy", R"({"settings":{},"device_switching_strategy":"sideways"})", "unknown variant `sideways`"},
      {"settings without mute", R"({"settings":{"1":{"gain":1.0}}})", "missing field `mute`"},
      {"letters as pid", R"({"settings":{"abc":)" + app + "}}", "expected numeric key"},
      {"negative pid", R"({"settings":{"-1":)" + app + "}}", "invalid value"},
      {"pid beyond 32 bits", R"({"settings":{},"metadata":{"4294967296":{}}})", "invalid value"},
      {"null pending_refresh", R"({"settings":{},"metadata":{"1":{"pending_refresh":null}}})", "invalid type: null"},
      {"repeated field in a record", R"({"settings":{"1":{"gain":1.0,"mute":false,"mute":true}}})",
       "duplicate field `mute`"},
      {"known device without first_seen",
       R"({"settings":{},"known_devices":{"d":{"device_uid":"d","device_name":"D","is_bluetooth":false}}})",
       "missing field `first_seen`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = SharedState::from_snapshot_json(c.text);
    if (!c.error) {
      EXPECT_TRUE(state.has_value()) << state.error();
    } else {
      // Stops the test if the text was accepted, since the error may be read only when there is no
      // value.
      ASSERT_FALSE(state.has_value());
      EXPECT_NE(state.error().find(*c.error), std::string::npos) << state.error();
    }
  }
}

TEST(StateFileReader, FillsDefaultsClampsGainsAndKeepsTheLaterDuplicateKey) {
  // Settings is the one member the reader insists on. The values checked below are the same
  // defaults that the writer test spells out.
  auto minimal = SharedState::from_snapshot_json(R"({"settings": {}})");
  ASSERT_TRUE(minimal.has_value());
  const DeviceConfig& config = config_of(*minimal);
  EXPECT_TRUE(apps_of(*minimal).settings.empty());
  EXPECT_FALSE(config.output_device.has_value());
  EXPECT_FALSE(config.previous_output_device.has_value());
  EXPECT_TRUE(config.known_devices.empty());
  EXPECT_TRUE(config.enabled);
  EXPECT_TRUE(config.auto_manage_output_device);
  EXPECT_EQ(config.device_switching_strategy, DeviceSwitchingStrategy::FollowSystem);
  EXPECT_EQ(config.bluetooth_grace_period_secs, 2u);
  EXPECT_EQ(config.sample_rate, 48000u);
  EXPECT_FALSE(config.allow_virtual_devices || config.fresh_install_complete || config.native_sample_rate);

  // Gains are clamped to the range 0.0 to 2.0, so 5 becomes 2.0 and -1 becomes 0.0. 1e39 is beyond
  // the largest float, about 3.4e38, and reads as 1.0 instead of being clamped to 2.0. Pid 4
  // appears twice and the later 0.2 wins.
  auto state = SharedState::from_snapshot_json(R"({"settings": {
      "1": {"gain": 5, "mute": false},
      "2": {"gain": -1, "mute": true},
      "3": {"gain": 1e39, "mute": false},
      "4": {"gain": 0.1, "mute": false}, "4": {"gain": 0.2, "mute": false}}})");
  ASSERT_TRUE(state.has_value()) << state.error();
  auto& settings = apps_of(*state).settings;
  EXPECT_EQ(settings.at(1).gain, 2.0f);
  EXPECT_EQ(settings.at(2).gain, 0.0f);
  EXPECT_EQ(settings.at(3).gain, 1.0f);
  EXPECT_EQ(settings.at(4).gain, 0.2f);
}

// An added entry needs a name to survive loading. Pid 1 has no metadata and pid 2 has metadata
// without a name, so both go, which is the 2 in the log line; pid 3 is named and stays.
TEST(StateFileReader, DropsAddedEntriesThatCannotBeShownByName) {
  persist_test::LogCapture capture({kSerializationTarget});
  auto state = SharedState::from_snapshot_json(R"({
    "settings": {
      "1": {"gain": 1.0, "mute": false, "added": true},
      "2": {"gain": 1.0, "mute": false, "added": true},
      "3": {"gain": 1.0, "mute": false, "added": true},
      "4": {"gain": 1.0, "mute": false}
    },
    "metadata": {"2": {"bundle_id": "b"}, "3": {"app_name": "Named"}, "9": {"app_name": "Orphan"}}
  })");
  ASSERT_TRUE(state.has_value()) << state.error();
  const auto& apps = apps_of(*state);
  EXPECT_EQ(apps.settings.size(), 2u);
  EXPECT_TRUE(apps.settings.contains(3));
  EXPECT_TRUE(apps.settings.contains(4));  // not added: kept without metadata
  // The metadata of a dropped entry goes with it.
  EXPECT_FALSE(apps.metadata.contains(2));
  EXPECT_TRUE(apps.metadata.contains(9));  // orphans are the playback monitor's business
  // Comparing the whole list also shows that the cleanup is reported in one line, not once per
  // entry.
  EXPECT_EQ(capture->lines(spdlog::level::info),
            std::vector<std::string>{"Cleaning up 2 broken 'Process N' entries from persisted state"});
}

TEST(StateFile, RoundTripKeepsEverythingThatIsStored) {
  SharedState original = SharedState::create();
  AppSettings settings = flags(true, true);
  // 1.37 has no exact float, so equality after reading needs enough digits in the text.
  settings.gain = 1.37f;
  settings.mute = true;
  apps_of(original).settings[77] = settings;
  // The name holds quotes, which must be escaped, and a two-byte UTF-8 character, which must come
  // back unchanged. The negative time shows that last_seen is signed.
  AppMetadata meta = named("App \"quoted\" \xC3\xA9", "io.example.app", -5);
  meta.bundle_path = "/Applications/App.app";
  meta.is_system_process = false;
  apps_of(original).metadata[77] = meta;
  DeviceConfig& config = config_of(original);
  config.output_device = "out";
  config.known_devices["k"] = KnownDevice{"k", "K", true, 1, 2, 3, true, 0.33f};
  config.device_switching_strategy = DeviceSwitchingStrategy::Auto;
  // The largest 64-bit value, 18446744073709551615, is far above 2^53, so a reader or writer that
  // passed it through a double would not return it exactly.
  config.bluetooth_grace_period_secs = std::numeric_limits<std::uint64_t>::max();
  config.sample_rate = 44100;

  const std::string text = write_snapshot_json(apps_of(original), config);
  auto restored = SharedState::from_snapshot_json(text);
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(apps_of(*restored).settings, apps_of(original).settings);
  EXPECT_EQ(apps_of(*restored).metadata, apps_of(original).metadata);
  const DeviceConfig& back = config_of(*restored);
  EXPECT_EQ(back.output_device, config.output_device);
  EXPECT_EQ(back.known_devices, config.known_devices);
  EXPECT_EQ(back.device_switching_strategy, config.device_switching_strategy);
  EXPECT_EQ(back.bluetooth_grace_period_secs, config.bluetooth_grace_period_secs);
  EXPECT_EQ(back.sample_rate, config.sample_rate);
  // Writing the restored state must give the same text, so a load followed by a save does not
  // alter the file's content.
  EXPECT_EQ(write_snapshot_json(apps_of(*restored), back), text);
}

}  // namespace

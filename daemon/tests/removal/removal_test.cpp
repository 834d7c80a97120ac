// Removal of the output device by switching strategy, the Bluetooth grace
// periods and their poll, on the in-process machine with a hand-driven
// poll time.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "devmgr/support.hpp"
#include "kestrella_daemon/device_manager/grace_period.hpp"
#include "kestrella_daemon/device_manager/handlers.hpp"
#include "kestrella_daemon/device_manager/removal.hpp"
#include "kestrella_daemon/state/shared/known_devices.hpp"
#include "power/support.hpp"

namespace {

namespace removal = kestrella_daemon::device_manager::removal;
namespace grace_period = kestrella_daemon::device_manager::grace_period;
namespace task = kestrella_daemon::device_manager::task;
namespace shared = kestrella_daemon::state::shared;
using audio_test::device;
using audio_test::InProcessAudioSystem;
using devmgr_test::of_kind;
using Strategy = shared::DeviceSwitchingStrategy;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs the device manager's removal handler and grace-period poll against a machine model and
// checks the configured output, the pushes to clients and the log. A case calls start() with a
// device list, then configure(), then unplug(), which removes the device and hands its id to the
// handler. The handler either settles the output at once or leaves an entry in grace_, which
// poll_at() drives with a time counted from the entry's own start. The manager holds pointers to
// the fixture's grace_ and recently_added_, so tests can read its progress there. pushes() hands
// over what has queued since the previous call.
constexpr const char* kGone = "usb-gone";
constexpr const char* kSpeakers = "BuiltInSpeakers";
constexpr const char* kPhones = "BT-PHONES";

// Every reading lies a second after the last: the audio output's
// recreation debounce never holds back a second switch within one test.
class LeapingClock final : public shared::Clock {
 public:
  // The counter is raised first: the first reading is start_ plus 1 s, the second start_ plus 2 s.
  // It is mutable because now() is const, and atomic so that readings from several threads each
  // get their own second.
  shared::Instant now() const override { return start_ + std::chrono::seconds(++calls_); }

 private:
  shared::Instant start_ = std::chrono::steady_clock::now();
  mutable std::atomic<int> calls_{0};
};

platform::hal::DeviceConfig bluetooth(std::string uid) {
  auto config = device(std::move(uid), kAudioDeviceTransportTypeBluetooth);
  config.master_volume = false;
  config.virtual_main_volume = true;
  config.master_mute = false;
  return config;
}

platform::hal::DeviceConfig input_only(std::string uid) {
  auto config = device(std::move(uid));
  // No output channels: the device is on the machine's list but cannot play, so a fallback has to
  // pass over it.
  config.channels = 0;
  return config;
}

struct Known {
  std::string uid;
  std::string name;
  std::optional<std::uint32_t> priority = {};
  bool excluded = false;
  bool bluetooth = false;
};

class Removal : public audio_test::MachineTest {
 protected:
  void start(std::vector<platform::hal::DeviceConfig> devices, bool with_ring = true) {
    // Some tests call start() once per row, so the old manager goes first: it was built from the
    // context and points to the two maps. The maps are cleared before the new machine comes up, so
    // no grace entry carries over.
    manager_.reset();
    ctx_.reset();
    grace_.clear();
    recently_added_.clear();
    machine(std::move(devices));
    // A new capture per start, so that the checks for absent lines see this row alone.
    logs_.emplace(std::vector<std::string>{"kestrella_daemon::device_manager::removal",
                                           "kestrella_daemon::device_manager::grace_period"});
    ctx_.emplace(with_ring);
    // Replaced before the manager is built from this state, so that no part of it is given the
    // earlier clock.
    ctx().context.state.clock = std::make_shared<LeapingClock>();
    manager_.emplace(task::DeviceManagerContext{ctx().context.state,
                                                ctx().context.notify,
                                                std::make_shared<kestrella_daemon::device_state::DeviceState>(),
                                                &recently_added_,
                                                &grace_,
                                                std::nullopt,
                                                {},
                                                {},
                                                0,
                                                0,
                                                0});
  }

  audio_test::TestContext& ctx() { return *ctx_; }
  shared::SharedState& state() { return ctx().context.state; }

  void configure(const std::string& output, Strategy strategy, std::uint64_t grace_secs = 2,
                 const std::vector<Known>& known = {}) {
    ctx().run([&]() -> asio::awaitable<void> {
      auto config = co_await state().device_config->lock();
      config->output_device = output;
      config->device_switching_strategy = strategy;
      config->bluetooth_grace_period_secs = grace_secs;
      // Counts down so that list order is recency order: the first entry gets 1000, the second
      // 999, the third 998.
      std::int64_t seen = 1000;
      for (const auto& k : known) {
        shared::record_known_device(*config, k.uid, k.name, k.bluetooth, seen--);
        config->known_devices[k.uid].priority = k.priority;
        config->known_devices[k.uid].excluded = k.excluded;
      }
    }());
  }
  std::optional<std::string> configured() {
    return ctx().run([&]() -> asio::awaitable<std::optional<std::string>> {
      auto config = co_await state().device_config->lock();
      co_return config->output_device;
    }());
  }

  // Unplugs the device and hands the event to the removal handler.
  void unplug(const std::string& uid) {
    // The id is looked up while the device is still on the machine. The handler then gets the bare
    // id of a device that is already gone, as after a real unplug.
    const auto id = InProcessAudioSystem::model().device_id(uid);
    ASSERT_TRUE(InProcessAudioSystem::model().remove_device(uid));
    ctx().run(removal::handle_device_removed(*manager_, id));
  }
  void poll_at(std::chrono::steady_clock::duration since_removal, const std::string& uid) {
    ASSERT_TRUE(grace_.contains(uid));
    // The time is counted from started_at, not from now, so the result does not depend on how long
    // the test ran or how often the leaping clock was read.
    ctx().run(grace_period::poll_grace_periods(*manager_, grace_.at(uid).started_at + since_removal));
  }

  std::vector<json> pushes() {
    std::vector<json> out;
    for (const auto& line : ctx().client_pushes()) out.push_back(json::parse(line));
    return out;
  }
  // Keeps the order of the pushes, which the tests compare. Positions in the result can differ
  // from those in the full list, since one tag is left out.
  static std::vector<std::string> tags(const std::vector<json>& pushes) {
    std::vector<std::string> out;
    for (const auto& p : pushes) {
      const auto tag = p.value("notification", std::string());
      // The switch's own rate list says nothing about removal.
      if (tag != "supported_sample_rates_changed") out.push_back(tag);
    }
    return out;
  }

  // Gives the ring another creator: every post-switch verification fails.
  void make_ring_foreign() {
    const int fd = ::shm_open(ctx().ring().name().c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    // The shared mapping lets the write reach the ring itself and stays valid after the descriptor
    // is closed.
    void* header = ::mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(header, MAP_FAILED);
    std::uint64_t session = 0;
    std::memcpy(&session, static_cast<char*>(header) + 8, sizeof session);
    // Writes pid + 1 in the upper 32 bits and keeps the lower 32. With pid 500 and a lower half of
    // 7, the value becomes 0x000001F5'00000007, which no longer carries this process's pid.
    session = (std::uint64_t(std::uint32_t(::getpid()) + 1) << 32) | (session & 0xFFFF'FFFFu);
    std::memcpy(static_cast<char*>(header) + 8, &session, sizeof session);
    ::munmap(header, 64);
  }

  bool logged(const std::string& text) { return (*logs_)->has(text); }

  std::optional<power_test::LogCapture> logs_;
  std::map<std::string, task::GracePeriodEntry> grace_;
  std::unordered_map<std::uint32_t, std::chrono::steady_clock::time_point> recently_added_;
  std::optional<audio_test::TestContext> ctx_;
  // The last member, so it is destroyed first, ahead of the context and maps it refers to.
  std::optional<task::DeviceManagerContext> manager_;
};

// In the first pair the UID alone speaks of a built-in device, in the second the name alone. The
// third has both words in lower case and must not match.
TEST(RemovalBuiltIn, ByUidOrNameCaseSensitive) {
  EXPECT_TRUE(removal::is_builtin_device("AppleHDAEngineOutput:BuiltInSpeakerDevice", "Speakers"));
  EXPECT_TRUE(removal::is_builtin_device("x", "MacBook Built-in Output"));
  EXPECT_FALSE(removal::is_builtin_device("builtin", "built-in"));
}

// A wired output device goes away for good: each strategy's choice, what
// the clients are told, and the device record afterwards.
TEST_F(Removal, WiredOutputFallsBackByStrategy) {
  struct Row {
    const char* what = "";
    Strategy strategy = Strategy::FollowSystem;
    std::vector<platform::hal::DeviceConfig> devices = {};  // besides the removed one, which comes last
    std::vector<Known> known = {};
    std::string output_after = {};
    std::optional<std::string> selected = {};  // fallback_device_selected's device
    std::string reason = {};                   // and its reason
    std::vector<std::string> failed = {};      // fallback_failed, in order
    std::vector<std::string> logged = {};
    std::vector<std::string> not_logged = {};
    // When false, the removed device has no known record, and the pushes and log show its UID
    // where its name would stand.
    bool remember_removed = true;
    // Without a ring the switch itself fails, which leads to fallback_failed.
    bool with_ring = true;
    // With a foreign ring the switch to the first candidate does not hold, and the switch's own
    // recovery picks the device.
    bool foreign_ring = false;
  };
  const std::string gone_line =
      "No viable fallback device found after USB Gone disconnected (all devices excluded or unavailable)";
  // Two rows are worth tracing. In the failing last resort, usb2 comes first in the device list,
  // its switch fails without a ring, and the speakers are not tried although present, so the
  // output stays usb-gone. In the foreign-ring row the log names usb2 as the attempt, yet the
  // configured output and the selected device must both be BuiltInSpeakers: the push names the
  // device that plays, not the one first tried.
  const Row rows[] = {
      {.what = "manual keeps the device",
       .strategy = Strategy::Manual,
       .devices = {device(kSpeakers, kAudioDeviceTransportTypeBuiltIn)},
       .output_after = kGone,
       .logged = {"Manual switching mode - not auto-switching after device disconnect"}},
      {.what = "follow-system prefers built-in, even excluded and listed second",
       .strategy = Strategy::FollowSystem,
       .devices = {device("usb2"), device(kSpeakers, kAudioDeviceTransportTypeBuiltIn)},
       .known = {{kSpeakers, "Speakers", 1, true}},
       .output_after = kSpeakers,
       .logged = {"FollowSystem mode - finding macOS fallback device [built-in preferred]",
                  "FollowSystem fallback: switching to BuiltInSpeakers name (BuiltInSpeakers) [built-in preferred]"}},
      {.what = "follow-system without a built-in takes the first",
       .strategy = Strategy::FollowSystem,
       .devices = {device("usb2"), device("usb3")},
       .output_after = "usb2",
       .logged = {"FollowSystem fallback: switching to usb2 name (usb2)"}},
      {.what = "follow-system with nothing left",
       .strategy = Strategy::FollowSystem,
       .devices = {input_only("mic")},
       .output_after = kGone,
       .logged = {"No fallback device found, audio will be silent until a device is available"}},
      {.what = "auto history passes over a device that cannot play",
       .strategy = Strategy::Auto,
       .devices = {input_only("mic"), device(kSpeakers, kAudioDeviceTransportTypeBuiltIn), device("usb2")},
       .known = {{"mic", "Mic", 1}, {"usb2", "Desk DAC", 2}},
       .output_after = "usb2",
       .selected = "usb2",
       .reason = "device_disconnected",
       .logged = {"Fallback: attempting switch to Desk DAC (usb2)"},
       .not_logged = {"(mic)", "No history-based fallback"}},
      {.what = "auto never picks an excluded device; last resort takes the next usable one",
       .strategy = Strategy::Auto,
       .devices = {device("usb2"), input_only("mic"), device(kSpeakers, kAudioDeviceTransportTypeBuiltIn)},
       .known = {{"usb2", "Desk DAC", 1, true}},
       .output_after = kSpeakers,
       .selected = kSpeakers,
       .reason = "last_resort_fallback",
       .logged = {"No history-based fallback available, searching all available devices...",
                  "Last resort fallback: switching to BuiltInSpeakers name (BuiltInSpeakers)"},
       .not_logged = {"(usb2)"}},
      {.what = "auto last resort that fails tries no second device",
       .strategy = Strategy::Auto,
       .devices = {device("usb2"), device(kSpeakers, kAudioDeviceTransportTypeBuiltIn)},
       .output_after = kGone,
       .failed = {"usb2"},
       .logged = {"Last resort fallback failed: Failed { device_uid: \"usb2\"",
                  "No viable fallback device found after usb-gone disconnected"},
       .not_logged = {"Last resort fallback: switching to BuiltInSpeakers"},
       .remember_removed = false,
       .with_ring = false},
      {.what = "auto with nothing usable left",
       .strategy = Strategy::Auto,
       .devices = {input_only("mic")},
       .known = {{"mic", "Mic", 1}},
       .output_after = kGone,
       .logged = {gone_line}},
      {.what = "a candidate recovered by the switch's own chain counts, under the device that plays",
       .strategy = Strategy::Auto,
       .devices = {device("usb2"), device(kSpeakers, kAudioDeviceTransportTypeBuiltIn)},
       .known = {{"usb2", "Desk DAC", 1}, {kSpeakers, "Speakers", 2}},
       .output_after = kSpeakers,
       .selected = kSpeakers,
       .reason = "device_disconnected",
       .logged = {"Fallback: attempting switch to Desk DAC (usb2)"},
       .foreign_ring = true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto devices = row.devices;
    devices.push_back(device(kGone));
    start(devices, row.with_ring);
    auto known = row.known;
    // Added last, so the removed device has the lowest seen value: 998 after two other entries.
    if (row.remember_removed) known.push_back({kGone, "USB Gone"});
    // The 5 s grace is set although the device is wired: awaiting_reconnect must still be false,
    // as the grace is for Bluetooth.
    configure(kGone, row.strategy, 5, known);
    if (row.foreign_ring) make_ring_foreign();

    unplug(kGone);

    const std::string removed_name = row.remember_removed ? "USB Gone" : kGone;
    EXPECT_EQ(configured(), row.output_after);
    const auto all = pushes();
    const auto order = tags(all);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "device_unavailable");
    EXPECT_EQ(all.front(), (json{{"notification", "device_unavailable"},
                                 {"device_uid", kGone},
                                 {"device_name", removed_name},
                                 {"is_bluetooth", false},
                                 {"awaiting_reconnect", false}}));
    // The switch is announced after the loss, the list and the record last.
    const auto switched = std::ranges::find(order, "output_device_changed");
    // A switch is announced exactly when the output has moved; if it stayed at usb-gone, switched
    // is end().
    EXPECT_EQ(switched != order.end(), row.output_after != kGone);
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[order.size() - 2], "device_list_changed");
    EXPECT_EQ(order.back(), "device_state_snapshot");
    // This index is into the full list, while order leaves out the sample-rate pushes. The two
    // agree as long as no such push falls among the last two.
    EXPECT_EQ(all[all.size() - 2].value("reason", ""), "device_removed");
    const auto& snapshot = all.back();
    EXPECT_EQ(snapshot.value("reason", ""), "device_removed");
    EXPECT_FALSE(snapshot.value("awaiting_reconnect", true));
    const bool still_gone = row.output_after == kGone;
    // The default is the opposite of what is expected, so a missing key fails the check: with
    // still_gone true it reads false.
    EXPECT_EQ(snapshot.value("output_device_unavailable", !still_gone), still_gone);

    std::vector<json> selected;
    std::vector<std::string> failed;
    for (const auto& p : all) {
      if (p["notification"] == "fallback_device_selected") selected.push_back(p);
      if (p["notification"] == "fallback_failed") failed.push_back(p.value("device_uid", ""));
    }
    if (row.selected) {
      ASSERT_EQ(selected.size(), 1u);
      EXPECT_EQ(selected[0].value("device_uid", ""), *row.selected);
      EXPECT_EQ(selected[0].value("disconnected_device_uid", ""), kGone);
      EXPECT_EQ(selected[0].value("reason", ""), row.reason);
      // Compares positions in the same list: the fallback is named after the switch is announced,
      // not before. A row with selected set has moved its output, so switched is a real position.
      EXPECT_GT(std::ranges::find(order, "fallback_device_selected") - order.begin(), switched - order.begin());
    } else {
      // This covers the follow-system rows too: they may move the output and log it, but push no
      // fallback_device_selected.
      EXPECT_TRUE(selected.empty());
    }
    EXPECT_EQ(failed, row.failed);
    for (const auto& text : row.logged) EXPECT_TRUE(logged(text)) << text;
    for (const auto& text : row.not_logged) EXPECT_FALSE(logged(text)) << text;
    EXPECT_TRUE(logged("Output device usb-gone was removed"));
    if (row.selected) {
      EXPECT_FALSE(logged("No viable fallback"));
    }
    InProcessAudioSystem::reset();
  }
}

// What every later snapshot says of an output that went away: the
// routine one and the one after another device is plugged in.
TEST_F(Removal, LaterSnapshotsTellWhetherTheOutputIsStillGone) {
  // The manual Bluetooth row has a 5 s grace and still must not be awaiting: Manual does not wait.
  // unavailable and awaiting are what both later snapshots must say; output is the configured
  // device after the removal.
  const struct Row {
    const char* what;
    Strategy strategy;
    bool bluetooth;
    std::uint64_t grace_secs;
    std::string output;
    bool unavailable;
    bool awaiting;
  } rows[] = {
      // A case per row reads as a table.
      // clang-format off
      {"manual keeps the chosen device, gone",       Strategy::Manual,       false, 2, kGone,     true,  false},
      {"manual, Bluetooth",                          Strategy::Manual,       true,  5, kGone,     true,  false},
      {"auto waits for Bluetooth within its grace",  Strategy::Auto,         true,  5, kGone,     true,  true},
      {"auto falls back",                            Strategy::Auto,         false, 2, kSpeakers, false, false},
      {"follow system falls back",                   Strategy::FollowSystem, false, 2, kSpeakers, false, false},
      // clang-format on
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    start({row.bluetooth ? bluetooth(kGone) : device(kGone), device(kSpeakers, kAudioDeviceTransportTypeBuiltIn),
           device("usb-spare")});
    configure(kGone, row.strategy, row.grace_secs,
              {{kGone, "USB Gone", std::nullopt, false, row.bluetooth}, {kSpeakers, "Speakers"}});
    // The spare goes first: it comes back in the middle.
    ASSERT_TRUE(InProcessAudioSystem::model().remove_device("usb-spare"));
    unplug(kGone);
    // Checked before going on, since the row's snapshot expectations assume this output. The
    // pushes from the removal itself are then thrown away, so that the two later snapshots remain
    // to be counted.
    ASSERT_EQ(configured(), row.output);
    (void)pushes();
    ctx().run(task::run_periodic_snapshot(*manager_));
    ASSERT_TRUE(InProcessAudioSystem::model().add_device(device("usb-spare")));
    ctx().run(kestrella_daemon::device_manager::handlers::handle_device_added(
        *manager_, InProcessAudioSystem::model().device_id("usb-spare")));
    std::vector<json> snapshots;
    for (const auto& p : pushes()) {
      if (p.value("notification", "") == "device_state_snapshot") snapshots.push_back(p);
    }
    ASSERT_EQ(snapshots.size(), 2u);
    for (const auto& snapshot : snapshots) {
      SCOPED_TRACE(snapshot.value("reason", ""));
      EXPECT_EQ(snapshot.value("output_device_uid", ""), row.output);
      // A gone output is named from its known record, "USB Gone". The speakers show the machine's
      // name, "BuiltInSpeakers name", not "Speakers" from their record.
      EXPECT_EQ(snapshot["output_device_name"], json(row.output == kGone ? "USB Gone" : "BuiltInSpeakers name"));
      EXPECT_EQ(snapshot.value("output_device_unavailable", !row.unavailable), row.unavailable);
      EXPECT_EQ(snapshot.value("awaiting_reconnect", !row.awaiting), row.awaiting);
    }
    EXPECT_EQ(snapshots[0].value("reason", ""), "periodic");
    EXPECT_EQ(snapshots[1].value("reason", ""), "device_added");
    InProcessAudioSystem::reset();
  }
}

// The handler gets an id, not a UID, and decides by whether the configured output is still alive.
// Neither a loss nor a switch is announced, and the output stays.
TEST_F(Removal, RemovalOfAnotherDeviceOnlyRefreshesTheList) {
  start({device("usb2"), device(kSpeakers, kAudioDeviceTransportTypeBuiltIn)});
  configure(kSpeakers, Strategy::Auto);
  const auto id = InProcessAudioSystem::model().device_id("usb2");
  unplug("usb2");
  EXPECT_TRUE(
      logged("Current output device BuiltInSpeakers is still alive, ignoring removal of device " + std::to_string(id)));
  EXPECT_FALSE(logged("was removed"));
  const auto all = pushes();
  EXPECT_EQ(tags(all), (std::vector<std::string>{"device_list_changed", "device_state_snapshot"}));
  EXPECT_EQ(all.back().value("output_device_uid", ""), kSpeakers);
  EXPECT_EQ(all.back().value("output_device_name", ""), "BuiltInSpeakers name");
  EXPECT_EQ(configured(), kSpeakers);

  // Nothing configured at all: the same pushes after its own line.
  ctx().run([&]() -> asio::awaitable<void> {
    auto config = co_await state().device_config->lock();
    config->output_device.reset();
  }());
  // The id is arbitrary: with no output configured, the expected line and pushes do not depend on
  // it.
  ctx().run(removal::handle_device_removed(*manager_, 99));
  EXPECT_TRUE(logged("No output device configured, ignoring device removal"));
  EXPECT_EQ(tags(pushes()), (std::vector<std::string>{"device_list_changed", "device_state_snapshot"}));
}

// Bluetooth headphones under Auto with a 5 s grace: back within it, or not.
TEST_F(Removal, BluetoothGraceEndsWhenTheDeviceIsBackOrRunsOut) {
  // Both passes are the same up to 2.9 s and part there: the first plugs the headphones in again,
  // the second lets the 5 s run out.
  for (const bool comes_back : {true, false}) {
    SCOPED_TRACE(comes_back ? "back after 3 s" : "not back");
    start({device(kSpeakers, kAudioDeviceTransportTypeBuiltIn), bluetooth(kPhones)});
    configure(kPhones, Strategy::Auto, 5, {{kPhones, "Phones", std::nullopt, false, true}, {kSpeakers, "Speakers"}});
    unplug(kPhones);

    EXPECT_TRUE(logged("Bluetooth device disconnected, starting 5s grace period (Auto mode)"));
    ASSERT_EQ(grace_.size(), 1u);
    EXPECT_EQ(grace_.at(kPhones).device_name, "Phones");
    EXPECT_EQ(grace_.at(kPhones).duration, 5s);
    auto all = pushes();
    EXPECT_EQ(tags(all),
              (std::vector<std::string>{"device_unavailable", "device_list_changed", "device_state_snapshot"}));
    EXPECT_EQ(all.front(), (json{{"notification", "device_unavailable"},
                                 {"device_uid", kPhones},
                                 {"device_name", "Phones"},
                                 {"is_bluetooth", true},
                                 {"awaiting_reconnect", true}}));
    EXPECT_TRUE(all.back().value("awaiting_reconnect", false));
    EXPECT_TRUE(all.back().value("output_device_unavailable", false));
    EXPECT_EQ(all.back().value("output_device_name", ""), "Phones");
    EXPECT_EQ(configured(), kPhones) << "no fallback while waiting";

    // With 2.9 s of 5 s gone and the device still absent, the poll must change nothing: no push,
    // and the entry stays.
    poll_at(2900ms, kPhones);
    EXPECT_TRUE(pushes().empty());
    ASSERT_EQ(grace_.size(), 1u);

    if (comes_back) {
      ASSERT_TRUE(InProcessAudioSystem::model().add_device(bluetooth(kPhones)));
      // No added event is handed to the manager, so the poll itself has to notice the device at 3
      // s.
      poll_at(3s, kPhones);
      EXPECT_TRUE(grace_.empty());
      EXPECT_TRUE(logged("Bluetooth device BT-PHONES reconnected within grace period (detected via poll)"));
      all = pushes();
      // The whole list is compared: no output_device_changed, since the configured output stayed
      // BT-PHONES throughout, and no snapshot either.
      EXPECT_EQ(all, (std::vector<json>{
                         {{"notification", "device_reconnected"}, {"device_uid", kPhones}, {"device_name", "Phones"}},
                         {{"notification", "device_list_changed"}, {"reason", "device_added"}}}));
      EXPECT_EQ(configured(), kPhones);
      EXPECT_FALSE(logged("expired"));
      // As no snapshot was pushed, one is built directly to see that the wait has left the device
      // record.
      const auto record =
          ctx().run(kestrella_daemon::device_state::build_device_state_snapshot(manager_->device_state, "test"));
      EXPECT_FALSE(record.awaiting_reconnect);
      EXPECT_FALSE(record.output_device_unavailable);
    } else {
      // The limit is inclusive: at 4999 ms nothing happens, at exactly 5 s the grace has expired.
      poll_at(4999ms, kPhones);
      EXPECT_TRUE(pushes().empty());
      poll_at(5s, kPhones);
      EXPECT_TRUE(grace_.empty());
      EXPECT_TRUE(logged("Bluetooth grace period expired for BT-PHONES, triggering fallback"));
      EXPECT_EQ(configured(), kSpeakers);
      all = pushes();
      const auto selected = of_kind(
          [&] {
            std::vector<std::string> lines;
            for (const auto& p : all) lines.push_back(p.dump());
            return lines;
          }(),
          "fallback_device_selected");
      ASSERT_EQ(selected.size(), 1u);
      // The reason tells clients that this fallback followed a wait; an immediate one from the
      // history says device_disconnected. The name is "Speakers" from the known record, unlike in
      // the snapshots.
      EXPECT_EQ(selected[0], (json{{"notification", "fallback_device_selected"},
                                   {"device_uid", kSpeakers},
                                   {"device_name", "Speakers"},
                                   {"disconnected_device_uid", kPhones},
                                   {"reason", "grace_period_expired"}}));
      const auto record =
          ctx().run(kestrella_daemon::device_state::build_device_state_snapshot(manager_->device_state, "test"));
      EXPECT_FALSE(record.awaiting_reconnect);
    }
    InProcessAudioSystem::reset();
  }
}

// No grace: under another strategy (with its own line) or with a grace of 0.
TEST_F(Removal, BluetoothWithoutGraceFallsBackAtOnce) {
  struct Row {
    Strategy strategy;
    std::uint64_t grace_secs;
    bool skip_line;
  };
  // FollowSystem skips the grace although 5 s are set, and says so. Auto with 0 s has no grace to
  // skip, so the line must be absent.
  for (const Row row : {Row{Strategy::FollowSystem, 5, true}, Row{Strategy::Auto, 0, false}}) {
    SCOPED_TRACE(row.grace_secs);
    start({device(kSpeakers, kAudioDeviceTransportTypeBuiltIn), bluetooth(kPhones)});
    configure(kPhones, row.strategy, row.grace_secs,
              {{kPhones, "Phones", std::nullopt, false, true}, {kSpeakers, "Speakers"}});
    unplug(kPhones);
    EXPECT_EQ(logged("Bluetooth device disconnected, skipping grace period (strategy=FollowSystem)"), row.skip_line);
    // The word comes from the line that opens a grace, as in "starting 5s grace period".
    EXPECT_FALSE(logged("starting"));
    EXPECT_TRUE(grace_.empty());
    EXPECT_EQ(configured(), kSpeakers);
    const auto all = pushes();
    EXPECT_EQ(all.front(), (json{{"notification", "device_unavailable"},
                                 {"device_uid", kPhones},
                                 {"device_name", "Phones"},
                                 {"is_bluetooth", true},
                                 {"awaiting_reconnect", false}}));
    InProcessAudioSystem::reset();
  }
}

// A grace that runs out after the user chose another device leaves that
// choice alone.
TEST_F(Removal, ExpiredGraceDoesNotOverrideALaterChoice) {
  start({device("usb2"), device(kSpeakers, kAudioDeviceTransportTypeBuiltIn), bluetooth(kPhones)});
  // The speakers are present and known with priority 1, so a lack of candidates cannot be what
  // keeps usb2 as the output.
  configure(kPhones, Strategy::Auto, 5, {{kPhones, "Phones", std::nullopt, false, true}, {kSpeakers, "Speakers", 1}});
  unplug(kPhones);
  ASSERT_TRUE(grace_.contains(kPhones));
  // Writes the choice straight into the config, which leaves the grace entry in place for the poll
  // below to find.
  ctx().run([&]() -> asio::awaitable<void> {
    auto config = co_await state().device_config->lock();
    config->output_device = "usb2";
  }());
  (void)pushes();
  poll_at(6s, kPhones);
  EXPECT_TRUE(grace_.empty());
  // The log line comes even though no fallback follows: the entry is used up, the output is left
  // as it is and the clients hear nothing.
  EXPECT_TRUE(logged("Bluetooth grace period expired for BT-PHONES, triggering fallback"));
  EXPECT_EQ(configured(), "usb2");
  EXPECT_TRUE(pushes().empty());
}

}  // namespace

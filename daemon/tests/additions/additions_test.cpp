// Device additions, default-device changes and the deferred handling of
// Bluetooth devices that connect slowly, on the in-process machine. The
// handlers run directly with a context whose start instant and recent
// additions the test sets. Which reports of a new default are the daemon's
// own changes coming back is judged on its own as well, in the orders the
// reports can take.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coreaudio_utils/devices/control.hpp"
#include "devmgr/support.hpp"
#include "kestrella_async/time.hpp"
#include "kestrella_daemon/device_manager/handlers.hpp"
#include "kestrella_daemon/network/driver_handler.hpp"
#include "kestrella_daemon/state/shared/audio_output.hpp"

namespace {

using namespace std::chrono_literals;
using audio_test::device;
using audio_test::InProcessAudioSystem;
using devmgr_test::of_kind;
using Strategy = kestrella_daemon::state::shared::DeviceSwitchingStrategy;
namespace dm = kestrella_daemon::device_manager;
namespace shared = kestrella_daemon::state::shared;
using Clock = std::chrono::steady_clock;

// The uid the tests treat as the virtual device: a new default with this uid has to be announced
// with is_kestrella set.
constexpr const char* VIRTUAL = "io.kestrella.device";

// Headphones without a hardware master volume or mute but with a virtual main volume. Leaving
// ready_after_ms empty gives a device the deferred task can use at once, 700 one that becomes
// ready later, and -1 one that never does.
platform::hal::DeviceConfig bluetooth_phones(std::string uid,
                                             std::optional<std::int64_t> ready_after_ms = std::nullopt) {
  auto config = device(std::move(uid), kAudioDeviceTransportTypeBluetooth);
  config.master_volume = false;
  config.virtual_main_volume = true;
  config.master_mute = false;
  config.ready_after_ms = ready_after_ms;
  return config;
}

// The tags of the pushes, in the order they were sent.
std::vector<std::string> tags(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // Some messages carry their tag under "type" and others under "notification". The second is
    // the fallback, and a message with neither gives an empty string, so the result keeps one
    // entry for each line.
    const auto value = nlohmann::json::parse(line);
    out.push_back(value.value("type", value.value("notification", std::string{})));
  }
  return out;
}

bool has(const std::vector<std::string>& lines, std::string_view tag) { return !of_kind(lines, tag).empty(); }

// Shared fixture: an in-process machine, a test context and a manager context whose clocks and
// maps the tests set by hand. A test arranges the config and the model, calls one handler to its
// end, then reads the pushes and the config left behind.
class Additions : public audio_test::MachineTest {
 protected:
  void SetUp() override {
    // Four devices are present, with "spk" as the system default. Tests that need a genuinely new
    // device plug in another uid, such as "dac" or "phones".
    machine({device("spk", kAudioDeviceTransportTypeBuiltIn), device("usb"), bluetooth_phones("bt"), device(VIRTUAL)},
            "spk");
    configure([](shared::DeviceConfig& c) { c.output_device = "spk"; });
    // A start 60 s in the past keeps the start-up rule out of the way: the cases below show a
    // change ignored 5 s after start and accepted after 11 s.
    manager.started_at = Clock::now() - 60s;
    manager.launch_device_uid = "spk";
  }

  // Applies a change under the config lock. The coroutine reaches its captures through the
  // temporary lambda, which dies at the end of the statement, so this relies on t.run finishing
  // the coroutine before it returns.
  void configure(const std::function<void(shared::DeviceConfig&)>& change) {
    t.run([&]() -> asio::awaitable<void> {
      auto config = co_await t.context.state.device_config->lock();
      change(*config);
    }());
  }
  // Returns a copy, so a test can compare fields without holding the lock that the handlers also
  // need.
  shared::DeviceConfig config() {
    return t.run([&]() -> asio::awaitable<shared::DeviceConfig> {
      auto config = co_await t.context.state.device_config->lock();
      co_return *config;
    }());
  }
  // Creates the entry if the uid is new and overwrites it otherwise. An empty priority means the
  // device has no rank.
  void known(const std::string& uid, std::optional<std::uint32_t> priority, bool excluded = false) {
    configure([&](shared::DeviceConfig& c) {
      auto& entry = c.known_devices[uid];
      entry.device_uid = uid;
      entry.device_name = uid + " name";
      entry.priority = priority;
      entry.excluded = excluded;
    });
  }
  // The start is moved back by `age`, so no test has to sleep: with the default duration of 5 s,
  // an age of 1 s leaves the period running and 6 s means it has already run out.
  void grace(const std::string& uid, Clock::duration age, std::chrono::seconds duration = 5s) {
    grace_periods[uid] = dm::task::GracePeriodEntry{uid, uid + " name", Clock::now() - age, duration};
  }
  static std::uint32_t id_of(const std::string& uid) { return InProcessAudioSystem::model().device_id(uid); }
  // Changes the model and returns the new device's id. The addition handler runs when a test hands
  // that id to added(), which leaves room to set priorities or clear pushes first.
  static std::uint32_t plug(const platform::hal::DeviceConfig& config) {
    return *InProcessAudioSystem::model().add_device(config);
  }

  void added(std::uint32_t id) { t.run(dm::handlers::handle_device_added(manager, id)); }
  // The model is changed before the handler runs, so the id reported and the default the system
  // gives back agree, as they would for a real report. A failed ASSERT here leaves just this
  // helper, not the calling test.
  void default_changed(const std::string& uid) {
    ASSERT_TRUE(InProcessAudioSystem::model().set_default_output(uid));
    t.run(dm::handlers::handle_default_device_changed(manager, id_of(uid)));
  }
  // Runs the deferred task directly and to its end, without the addition handler that would
  // normally start it. A test can pass a short timeout so that waiting for an unready device stays
  // brief.
  void deferred(const std::string& uid, std::chrono::milliseconds timeout = dm::handlers::DEFERRED_READY_TIMEOUT) {
    t.run(dm::handlers::handle_deferred_bluetooth_addition(
        uid, t.context.state, kestrella_daemon::network::driver_handler::switch_deps(t.context.notify),
        t.context.notify.client_tx, manager.device_state, timeout));
  }
  // Collects pushes until `done` holds or 5 s pass.
  std::vector<std::string> pushes_until(const std::function<bool(const std::vector<std::string>&)>& done) {
    std::vector<std::string> seen;
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      // client_pushes() hands over what has arrived since the last call, so the lines are gathered
      // here and `done` is asked about all of them, not just the newest batch.
      for (auto& line : t.client_pushes()) seen.push_back(std::move(line));
      if (done(seen)) break;
      std::this_thread::sleep_for(10ms);
    }
    // Running out of time is not reported as a failure here. The caller gets whatever arrived and
    // has to assert on it.
    return seen;
  }

  // Has to be declared before `manager`, as do the two maps: members are initialised in
  // declaration order, and the manager is built from this context and the addresses of the maps.
  audio_test::TestContext t;
  // Device id to the time of its addition. The addition handler fills it, and the default-change
  // handler uses it to tell a switch caused by plugging in from a choice made by the user.
  std::unordered_map<std::uint32_t, Clock::time_point> recently_added;
  std::map<std::string, dm::task::GracePeriodEntry> grace_periods;
  dm::task::DeviceManagerContext manager{
      t.context.state, t.context.notify, std::make_shared<kestrella_daemon::device_state::DeviceState>(),
      &recently_added, &grace_periods,   std::nullopt};
};

// --- Default output device changes ---

struct DefaultCase {
  const char* name;
  std::string new_default;
  // The defaults describe an ordinary moment: following the system, enabled, long after start,
  // with no grace period and no recent addition. A row names just what differs from that.
  Strategy strategy = Strategy::FollowSystem;
  bool enabled = true;
  Clock::duration since_start = 60s;
  std::optional<std::string> grace_for = {};      // a Bluetooth grace period runs for this device
  std::optional<Clock::duration> added_ago = {};  // the new default was added this long ago
  bool by_daemon = false;                         // the daemon made the change itself
  // Expected afterwards:
  std::string output;  // configured output device
  // Differs from `enabled` when the handler turns the daemon's routing on, as for the virtual
  // device, or off, as when the user picks another device.
  bool enabled_after = true;
  std::string system_default;  // the system's default output device
  bool saved = false;          // a debounced save was asked for
  // The real device is still remembered to be given back at shutdown (the
  // user who picks a device has taken the default back).
  bool gives_back = true;
};

// Neighbouring rows bracket the time limits: 5 s and 11 s since start, 0.8 s and 2.5 s since the
// addition. With "usb" added 0.8 s ago, output becomes "usb" and the virtual device is made
// default again; at 2.5 s the same report counts as the user's choice, so "usb" stays default and
// routing is turned off. Designated initialisers must keep the order of the struct's fields.
const DefaultCase DEFAULT_CASES[] = {
    {.name = "virtual device while disabled: enabled, saved, volume synced",
     .new_default = VIRTUAL,
     .enabled = false,
     .output = "spk",
     .enabled_after = true,
     .system_default = VIRTUAL,
     .saved = true},
    {.name = "5 s after start, not the launch device: ignored",
     .new_default = "usb",
     .since_start = 5s,
     .output = "spk",
     .enabled_after = true,
     .system_default = "usb"},
    {.name = "11 s after start: the user's own choice",
     .new_default = "usb",
     .since_start = 11s,
     .output = "usb",
     .enabled_after = false,
     .system_default = "usb",
     .saved = true,
     .gives_back = false},
    {.name = "another device while a Bluetooth device is waited for: ignored",
     .new_default = "usb",
     .grace_for = "bt",
     .output = "spk",
     .enabled_after = true,
     .system_default = "usb"},
    {.name = "the waited-for Bluetooth device itself: handled",
     .new_default = "bt",
     .grace_for = "bt",
     .output = "bt",
     .enabled_after = false,
     .system_default = "bt",
     .saved = true,
     .gives_back = false},
    {.name = "Auto: ignored",
     .new_default = "usb",
     .strategy = Strategy::Auto,
     .output = "spk",
     .enabled_after = true,
     .system_default = "usb"},
    {.name = "Manual: ignored",
     .new_default = "usb",
     .strategy = Strategy::Manual,
     .output = "spk",
     .enabled_after = true,
     .system_default = "usb"},
    {.name = "added 0.8 s ago: followed and the virtual device made default again",
     .new_default = "usb",
     .added_ago = 800ms,
     .output = "usb",
     .enabled_after = true,
     .system_default = VIRTUAL,
     .saved = true},
    {.name = "added 2.5 s ago: the user's own choice",
     .new_default = "usb",
     .added_ago = 2500ms,
     .output = "usb",
     .enabled_after = false,
     .system_default = "usb",
     .saved = true,
     .gives_back = false},
    // The daemon's own changes come back as reports like any other; none of
    // them is the user's choice.
    {.name = "the daemon's own change to a device (Disable): followed, Kestrella left on",
     .new_default = "usb",
     .by_daemon = true,
     .output = "usb",
     .enabled_after = true,
     .system_default = "usb",
     .saved = true},
    {.name = "the daemon's own change to a device just added: not made the virtual device's again",
     .new_default = "usb",
     .added_ago = 800ms,
     .by_daemon = true,
     .output = "usb",
     .enabled_after = true,
     .system_default = "usb",
     .saved = true},
    {.name = "the daemon's own change to the virtual device while disabled: left off",
     .new_default = VIRTUAL,
     .enabled = false,
     .by_daemon = true,
     .output = "spk",
     .enabled_after = false,
     .system_default = VIRTUAL},
};

class DefaultPolicy : public Additions, public ::testing::WithParamInterface<DefaultCase> {};

// Each row gets its own fixture, so maps, config and recorded own changes do not leak from one
// case into the next.
TEST_P(DefaultPolicy, DecidesWhatTheChangeMeans) {
  const auto& c = GetParam();
  SCOPED_TRACE(c.name);
  {
    configure([&](shared::DeviceConfig& config) {
      config.output_device = "spk";
      config.enabled = c.enabled;
      config.auto_manage_output_device = true;
      config.device_switching_strategy = c.strategy;
      // Seeded in every case so that the later has_value() check shows whether the handler kept or
      // cleared it.
      config.previous_output_device = "spk";
    });
    manager.started_at = Clock::now() - c.since_start;
    // One second into a 5 s period, so the wait is still running when the report arrives.
    if (c.grace_for) grace(*c.grace_for, 1s);
    if (c.added_ago) recently_added[id_of(c.new_default)] = Clock::now() - *c.added_ago;
    (void)t.client_pushes();
    (void)t.save_requests();

    if (c.by_daemon) {
      auto& own = *t.context.state.own_default_changes;
      // expect() announces the change and returns a ticket, and settle() with true marks the call
      // as successful. Both must come before the report, otherwise the handler would judge it to
      // be the user's.
      own.settle(own.expect(c.new_default), true);
    }
    default_changed(c.new_default);

    // Taken once and kept, because reading the pushes empties the queue; the checks below search
    // this same list.
    const auto pushes = t.client_pushes();
    const auto announced = of_kind(pushes, "system_default_device_changed");
    // The announcement is due even when the change is otherwise ignored. This is an ASSERT because
    // the next lines index the first element.
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0]["device_uid"], c.new_default);
    EXPECT_EQ(announced[0]["is_kestrella"], c.new_default == VIRTUAL);
    const auto after = config();
    EXPECT_EQ(after.output_device, c.output);
    EXPECT_EQ(after.enabled, c.enabled_after);
    EXPECT_EQ(after.previous_output_device.has_value(), c.gives_back);
    // Asked of the system and not of the config: in the row added 0.8 s ago the handler itself
    // moves the default from "usb" to the virtual device.
    EXPECT_EQ(coreaudio_utils::devices::control::get_default_output_device_uid(), c.system_default);
    EXPECT_EQ(t.save_requests() > 0, c.saved);
    // The configured output starts as "spk", so a push is due exactly when the row expects another
    // uid.
    EXPECT_EQ(has(pushes, "output_device_changed"), c.output != "spk");
    // The volume is synced whenever the virtual device becomes default, including the row where
    // the daemon made the change and routing stays off.
    if (c.new_default == VIRTUAL) {
      EXPECT_TRUE(has(pushes, "master_volume_changed"));
    }
    if (c.grace_for) {
      EXPECT_TRUE(grace_periods.contains(*c.grace_for)) << "the poll settles the entry";
    }
    EXPECT_FALSE(has(pushes, "device_switch_failed"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DefaultPolicy, ::testing::ValuesIn(DEFAULT_CASES));

TEST_F(Additions, DefaultChangeToAnUnknownIdIsOnlyWarned) {
  // An id the model never gave out: there is no device to announce, so nothing is pushed and the
  // configured output stays.
  t.run(dm::handlers::handle_default_device_changed(manager, 987654));
  EXPECT_TRUE(t.client_pushes().empty());
  EXPECT_EQ(config().output_device, "spk");
}

// --- Device additions ---

TEST_F(Additions, InputOnlyDeviceIsIgnoredWithoutAnyPush) {
  auto mic = device("mic");
  // Zero output channels are what make this an input-only device for the handler.
  mic.channels = 0;
  const auto id = plug(mic);
  added(id);
  EXPECT_TRUE(t.client_pushes().empty());
  // Not remembered either, so it cannot later count as a recent addition.
  EXPECT_FALSE(recently_added.contains(id));
}

// Headphones that connect before they can play: the handler only defers
// them; once ready they get the switch and their pushes, in order.
TEST_F(Additions, BluetoothDeviceReadyAfter700msIsHandledLaterInOrder) {
  const auto id = plug(bluetooth_phones("phones", 700));
  added(id);
  EXPECT_TRUE(t.client_pushes().empty()) << "only the deferral";
  // Deferring happens before the device is recorded, so the handler has returned with no visible
  // effect while the 700 ms are still running.
  EXPECT_FALSE(recently_added.contains(id));

  // The snapshot is the last push of the sequence, so once it is seen the ones before it have been
  // collected too.
  const auto pushes = pushes_until([](const auto& seen) { return has(seen, "device_state_snapshot"); });
  const auto order = tags(pushes);
  // Gives a tag's position, or the length of the list when it is absent. A missing tag would
  // therefore sort last and could satisfy a "less than" check, which is why the first two are
  // asserted to exist.
  const auto at = [&](std::string_view tag) { return std::ranges::find(order, tag) - order.begin(); };
  ASSERT_TRUE(has(pushes, "output_device_changed"));
  ASSERT_TRUE(has(pushes, "device_reconnected"));
  EXPECT_LT(at("output_device_changed"), at("device_reconnected"));
  EXPECT_LT(at("device_reconnected"), at("device_list_changed"));
  EXPECT_LT(at("device_list_changed"), at("device_state_snapshot"));
  EXPECT_EQ(of_kind(pushes, "output_device_changed")[0]["reason"], "follow_system_default");
  EXPECT_EQ(of_kind(pushes, "device_reconnected")[0]["device_uid"], "phones");
  EXPECT_EQ(of_kind(pushes, "device_list_changed")[0]["reason"], "device_added");
  const auto snapshot = of_kind(pushes, "device_state_snapshot")[0];
  EXPECT_EQ(snapshot["reason"], "deferred_bt_add");
  EXPECT_EQ(snapshot["output_device_uid"], "phones");
  EXPECT_EQ(config().output_device, "phones");
}

// Manual strategy rules out a device switch, so a working output afterwards comes from the handler
// recreating it for the device already configured.
TEST_F(Additions, OutputDeviceBackUnderANewIdGetsAFreshOutput) {
  configure([](shared::DeviceConfig& c) {
    c.output_device = "usb";
    c.device_switching_strategy = Strategy::Manual;
  });
  ASSERT_TRUE(t.run(shared::create_audio_output(t.context.state, "test", std::nullopt, false, false)));
  // The uid stays the same while the id changes, which leaves the existing output tied to an id
  // that is gone.
  const auto new_id = InProcessAudioSystem::model().replug_device("usb");
  ASSERT_TRUE(new_id);
  (void)t.driver_pushes();
  // The device came back well after the output was made.
  t.run([&]() -> asio::awaitable<void> {
    // Moves the creation time back 10 s, so that the output does not look freshly made when the
    // handler runs.
    auto record = co_await t.context.state.audio_output->lock();
    record->last_created = Clock::now() - 10s;
  }());

  added(*new_id);

  const bool valid = t.run([&]() -> asio::awaitable<bool> {
    auto record = co_await t.context.state.audio_output->lock();
    // Checks both that an output exists and that its device is valid; an output left on the old id
    // would fail the second part.
    co_return record->output && record->output->is_device_valid();
  }());
  EXPECT_TRUE(valid);
  const auto to_plugin = t.driver_pushes();
  // Earlier driver messages were drained before the addition, so these two belong to the handler:
  // the plugin is told to reattach to the new ring buffer and is given the volume.
  EXPECT_TRUE(has(to_plugin, "request_reattach_ring_buffer"));
  EXPECT_TRUE(has(to_plugin, "volume_sync"));
  const auto pushes = t.client_pushes();
  EXPECT_TRUE(has(pushes, "master_volume_changed"));
  EXPECT_EQ(of_kind(pushes, "device_list_changed").size(), 1u);
  EXPECT_EQ(of_kind(pushes, "device_state_snapshot")[0]["reason"], "device_added");
}

struct PriorityCase {
  const char* name;
  // A lower number ranks higher, and an empty value ranks below any number.
  std::optional<std::uint32_t> added;
  std::optional<std::uint32_t> current;
  bool excluded = false;
  bool switches;
};

// Covers better, worse, equal and missing ranks. The last row repeats the ranks of the first, 1
// over 2, so that exclusion alone accounts for the different outcome.
const PriorityCase PRIORITY_CASES[] = {
    {"1 over 2", 1, 2, false, true},
    {"3 under 2", 3, 2, false, false},
    {"none under 2", std::nullopt, 2, false, false},
    {"equal", 2, 2, false, false},
    {"1 over none", 1, std::nullopt, false, true},
    {"excluded never chosen", 1, 2, true, false},
};

class Priorities : public Additions, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(Priorities, AutoSwitchesOnlyToABetterPriority) {
  const auto& c = GetParam();
  SCOPED_TRACE(c.name);
  {
    configure([](shared::DeviceConfig& config) { config.device_switching_strategy = Strategy::Auto; });
    // Both entries are in place before the device is plugged in, because the handler compares the
    // priorities during the addition. For 1 over 2 the output moves from "spk" to "dac"; for 2
    // over 2 it stays, since a tie is no reason to switch.
    known("spk", c.current);
    known("dac", c.added, c.excluded);
    (void)t.client_pushes();

    added(plug(device("dac")));

    const auto pushes = t.client_pushes();
    EXPECT_EQ(config().output_device, c.switches ? "dac" : "spk");
    const auto switched = of_kind(pushes, "device_auto_switched");
    ASSERT_EQ(switched.size(), c.switches ? 1u : 0u);
    if (c.switches) {
      EXPECT_EQ(switched[0]["device_uid"], "dac");
      EXPECT_EQ(switched[0]["previous_device_uid"], "spk");
      EXPECT_EQ(switched[0]["reason"], "higher_priority_available");
    }
    // The list changes with every row, whether or not the output is switched.
    EXPECT_EQ(of_kind(pushes, "device_list_changed").size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Priorities, ::testing::ValuesIn(PRIORITY_CASES));

// The ranks are those of the "1 over 2" row above, which does switch. The running grace period for
// "bt" is the one difference, and it holds the switch back.
TEST_F(Additions, AutoSkipsThePriorityCheckWhileAnotherDeviceIsWaitedFor) {
  configure([](shared::DeviceConfig& c) { c.device_switching_strategy = Strategy::Auto; });
  known("spk", 2);
  known("dac", 1);
  grace("bt", 1s);
  added(plug(device("dac")));
  EXPECT_EQ(config().output_device, "spk");
  EXPECT_FALSE(has(t.client_pushes(), "device_auto_switched"));
  // The arrival of "dac" must not end the wait for another device.
  EXPECT_TRUE(grace_periods.contains("bt"));
}

// The device a grace period waits for comes back: within the period it is
// announced as reconnected, after it the entry is only dropped.
TEST_F(Additions, ReturningBluetoothDeviceEndsItsGracePeriod) {
  // Manual keeps strategy-driven switching out of this test, leaving the grace period as its
  // subject.
  configure([](shared::DeviceConfig& c) { c.device_switching_strategy = Strategy::Manual; });
  // Against the default duration of 5 s, the first age falls inside the period and the second
  // outside it. The entry is erased in both passes, so each pass sets up its own.
  for (const auto& [age, announced] : {std::pair{1s, true}, std::pair{6s, false}}) {
    SCOPED_TRACE(announced ? "within the grace period" : "after it");
    grace("bt", age);
    (void)t.client_pushes();
    added(id_of("bt"));
    EXPECT_FALSE(grace_periods.contains("bt"));
    const auto reconnected = of_kind(t.client_pushes(), "device_reconnected");
    ASSERT_EQ(reconnected.size(), announced ? 1u : 0u);
    if (announced) {
      // Matches the name that grace() stored in the entry.
      EXPECT_EQ(reconnected[0]["device_name"], "bt name");
    }
  }
}

// The two made-up ids lie on either side of the limit, at 2.1 s and 1.5 s. Handling a new addition
// is what drops the older one, so the map is cleaned up as devices arrive.
TEST_F(Additions, AdditionsAreRememberedForTwoSeconds) {
  recently_added[4242] = Clock::now() - 2100ms;
  recently_added[4343] = Clock::now() - 1500ms;
  const auto id = plug(device("dac"));
  added(id);
  EXPECT_TRUE(recently_added.contains(id));
  EXPECT_TRUE(recently_added.contains(4343));
  EXPECT_FALSE(recently_added.contains(4242));
}

// --- The deferred task on its own ---

struct DeferredCase {
  const char* name;
  Strategy strategy;
  // Empty means that no output device is configured when the headphones become ready.
  std::optional<std::string> output;
  std::optional<std::uint32_t> phones_priority;
  std::optional<std::uint32_t> output_priority;
  std::vector<std::string> expected;  // push tags in order
  std::optional<std::string> output_after;
};

// The third row shows that Auto needs a current device to compare with: the headphones have rank
// 1, yet the output stays empty. The list change and the snapshot are expected in every row, after
// any switch.
const DeferredCase DEFERRED_CASES[] = {
    {"Auto, current device ranks higher",
     Strategy::Auto,
     "spk",
     2,
     1,
     {"device_list_changed", "device_state_snapshot"},
     "spk"},
    {"Auto, headphones rank higher",
     Strategy::Auto,
     "spk",
     1,
     2,
     {"device_auto_switched", "device_list_changed", "device_state_snapshot"},
     "phones"},
    {"Auto without an output device",
     Strategy::Auto,
     std::nullopt,
     1,
     std::nullopt,
     {"device_list_changed", "device_state_snapshot"},
     std::nullopt},
    {"Manual", Strategy::Manual, "spk", 1, 2, {"device_list_changed", "device_state_snapshot"}, "spk"},
};

class Deferred : public Additions, public ::testing::WithParamInterface<DeferredCase> {};

TEST_P(Deferred, AppliesTheStrategyOnceReady) {
  const auto& c = GetParam();
  SCOPED_TRACE(c.name);
  {
    // With no ready delay the task can apply the strategy straight away, so the test does not
    // wait.
    plug(bluetooth_phones("phones"));
    configure([&](shared::DeviceConfig& config) {
      config.device_switching_strategy = c.strategy;
      config.output_device = c.output;
    });
    known("phones", c.phones_priority);
    known("spk", c.output_priority);
    (void)t.client_pushes();

    deferred("phones");

    auto pushes = t.client_pushes();
    // The switch's own announcements are not the subject here.
    std::erase_if(pushes, [](const std::string& line) {
      // This matches text anywhere in the raw line, so a push is dropped if it merely contains one
      // of these strings. What remains is compared as a whole, so an extra or misplaced push fails
      // the test.
      return line.find("output_device_changed") != std::string::npos ||
             line.find("supported_sample_rates_changed") != std::string::npos ||
             line.find("master_") != std::string::npos;
    });
    EXPECT_EQ(tags(pushes), c.expected);
    EXPECT_EQ(of_kind(pushes, "device_state_snapshot")[0]["reason"], "deferred_bt_add");
    EXPECT_EQ(config().output_device, c.output_after);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Deferred, ::testing::ValuesIn(DEFERRED_CASES));

// A delay of -1 means the device never becomes ready, and the 300 ms timeout keeps the test short.
// Giving up is silent: not even a list change is sent, and the output is untouched.
TEST_F(Additions, DeferredDeviceThatNeverBecomesReadyGetsNothing) {
  plug(bluetooth_phones("phones", -1));
  deferred("phones", 300ms);
  EXPECT_TRUE(t.client_pushes().empty());
  EXPECT_EQ(config().output_device, "spk");
}

}  // namespace

// Which reports of a new system default are the daemon's own changes: a
// report reads the default when it is sent, so it may already name a later
// change, and the user may change the default between the daemon's change
// and its report. (Named: the tests are compiled in batches, and these
// short names would meet those of other files.)
namespace own_default_changes_test {

using namespace std::chrono_literals;
using kestrella_daemon::state::shared::OwnDefaultChanges;
using Clock = OwnDefaultChanges::Clock;

// One step: the daemon makes `uid` the default (made or refused), time
// passes, or a report of `uid` comes, which must be judged `own`.
struct Step {
  // Made, Refused and Slow stand for a change by the daemon, Wait moves the clock, and Report asks
  // for a verdict.
  enum class Kind { Made, Refused, Slow, Wait, Report } kind;
  std::string uid;
  bool own = false;
  Clock::duration took = 0s;  // Slow: how long the call took; Wait: how long passes
};

Step made(std::string uid) { return {Step::Kind::Made, std::move(uid)}; }
Step refused(std::string uid) { return {Step::Kind::Refused, std::move(uid)}; }
// The change succeeds, but `took` passes between announcing it and settling it.
Step slow(std::string uid, Clock::duration took) { return {Step::Kind::Slow, std::move(uid), false, took}; }
Step wait(Clock::duration took) { return {Step::Kind::Wait, {}, false, took}; }
Step own(std::string uid) { return {Step::Kind::Report, std::move(uid), true}; }
// Judged not to be the daemon's; together with own() this lets a row read as a sequence of events.
Step users(std::string uid) { return {Step::Kind::Report, std::move(uid), false}; }

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// A change still waiting for its report survives a report of another device: made "spk", the
// user's "usb", then "spk" is still the daemon's. Once reported, it ends with the next foreign
// report: made "spk", own "spk", the user's "usb", and then "spk" is the user's. Without one, it
// stays the daemon's even after twice REPORT_WAIT.
TEST(OwnDefaultChanges, TellsTheDaemonsChangesFromTheUsers) {
  const Case cases[] = {
      {"a change made and reported, twice over", {made(VIRTUAL), own(VIRTUAL), own(VIRTUAL)}},
      {"a report of another device is the user's", {made(VIRTUAL), own(VIRTUAL), users("usb")}},
      {"the user changes the default before the daemon's report is read", {made("spk"), users("usb"), users("usb")}},
      {"the daemon's change is reported before the user changes the default", {made("spk"), own("spk"), users("usb")}},
      {"two changes in a row, reported in order", {made(VIRTUAL), made("spk"), own(VIRTUAL), own("spk")}},
      {"two changes in a row, both reports reading the second", {made(VIRTUAL), made("spk"), own("spk"), own("spk")}},
      {"a change made after the user's report was read stays the daemon's", {made("spk"), users("usb"), own("spk")}},
      {"the user's later pick of the device the daemon set is the user's",
       {made("spk"), own("spk"), users("usb"), users("spk")}},
      {"the user picks the virtual device after the daemon gave the default back",
       {made("spk"), own("spk"), users(VIRTUAL)}},
      {"a refused change is not the daemon's", {refused("spk"), users("spk")}},
      {"a change never reported is forgotten after the wait",
       {made("spk"), wait(OwnDefaultChanges::REPORT_WAIT + 1s), users("spk")}},
      {"a call that took longer than the wait still waits for its report",
       {slow(VIRTUAL, OwnDefaultChanges::REPORT_WAIT + 10s), wait(1s), own(VIRTUAL)}},
      {"a change reported stays the daemon's while nothing else is reported",
       {made(VIRTUAL), own(VIRTUAL), wait(OwnDefaultChanges::REPORT_WAIT * 2), own(VIRTUAL)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tracker for each case, since every step leaves state behind that the following steps
    // depend on.
    OwnDefaultChanges changes;
    // A simulated clock that is passed to every call. Waits just add to it, so rows longer than
    // REPORT_WAIT take no real time.
    auto now = Clock::now();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      switch (step.kind) {
        case Step::Kind::Made:
          changes.settle(changes.expect(step.uid, now), true, now);
          break;
        case Step::Kind::Refused:
          // Settling with false withdraws the expectation, so a later report of the same uid is
          // the user's.
          changes.settle(changes.expect(step.uid, now), false, now);
          break;
        case Step::Kind::Slow: {
          const auto ticket = changes.expect(step.uid, now);
          now += step.took;
          // The ticket was taken before the clock moved, so the call lasts REPORT_WAIT plus 10 s.
          // The report 1 s later must still be recognised, which means the wait counts from
          // settling and not from expect().
          changes.settle(ticket, true, now);
          break;
        }
        case Step::Kind::Wait:
          now += step.took;
          break;
        case Step::Kind::Report:
          // The judgement also updates the tracker, so reports must be fed in order and just once
          // each. EXPECT lets the remaining steps run after a mismatch, and the message names the
          // step.
          EXPECT_EQ(changes.is_own(step.uid, now), step.own) << "step " << i << ": report of " << step.uid;
          break;
      }
    }
  }
}

}  // namespace own_default_changes_test

// Device selection, the device list and state, master volume sync and the
// validated switch with its fallback, on the in-process machine.

#include <gtest/gtest.h>

#include "coreaudio_utils/devices/control.hpp"
#include "kestrella_daemon/device_manager/device_info.hpp"
#include "kestrella_daemon/device_manager/selection.hpp"
#include "kestrella_daemon/device_manager/volume_sync.hpp"
#include "kestrella_daemon/device_state.hpp"
#include "kestrella_daemon/device_switch.hpp"
#include "kestrella_daemon/network/client_handler.hpp"
#include "kestrella_daemon/network/driver_handler.hpp"
#include "kestrella_daemon/state/shared/audio_output.hpp"
#include "kestrella_daemon/state/shared/known_devices.hpp"
#include "support.hpp"

namespace {

namespace ds = kestrella_daemon::device_switch;
namespace selection = kestrella_daemon::device_manager::selection;
namespace volume_sync = kestrella_daemon::device_manager::volume_sync;
namespace device_state = kestrella_daemon::device_state;
using audio_test::device;
using audio_test::InProcessAudioSystem;

// Headphones with neither a master volume nor a mute of their own, only the virtual main volume.
// Tests therefore set their level with set_virtual_main_volume and expect no mute message.
platform::hal::DeviceConfig bluetooth(std::string uid) {
  auto config = device(std::move(uid), kAudioDeviceTransportTypeBluetooth);
  config.master_volume = false;
  config.virtual_main_volume = true;
  config.master_mute = false;
  return config;
}

class DeviceSwitch : public audio_test::MachineTest {
 protected:
  // Each device serves a case: "spk" is built-in and the default, "usb" is an ordinary
  // alternative, "mic" has zero output channels, and the aggregate is a device that selection
  // normally passes over.
  void SetUp() override {
    auto input_only = device("mic");
    input_only.channels = 0;
    auto aggregate = device("~:CADefaultDeviceAggregate-1");
    machine({device("spk", kAudioDeviceTransportTypeBuiltIn), device("usb"), input_only, aggregate}, "spk");
  }

  // Writes the setting directly under the config lock, without a switch: nothing is announced and
  // no output is made, so a test can name a device as current that does not exist or has no
  // output.
  void configure(const std::optional<std::string>& output) {
    ctx.run([&]() -> asio::awaitable<void> {
      auto config = co_await ctx.context.state.device_config->lock();
      config->output_device = output;
    }());
  }
  std::optional<std::string> configured() {
    return ctx.run([&]() -> asio::awaitable<std::optional<std::string>> {
      auto config = co_await ctx.context.state.device_config->lock();
      co_return config->output_device;
    }());
  }
  // The dependencies come from the test's own notify channels, so whatever the switch announces
  // can be read back with driver_pushes and client_pushes.
  ds::DeviceSwitchOutcome switch_to(const std::string& uid, ds::SwitchContext context) {
    return ctx.run(ds::switch_output_device(
        ctx.context.state, uid, context, kestrella_daemon::network::driver_handler::switch_deps(ctx.context.notify)));
  }

  audio_test::TestContext ctx;
};

TEST_F(DeviceSwitch, ContextNamesLevelsAndPolicies) {
  EXPECT_EQ(ds::as_str(ds::SwitchContext::UserSelected), "user_selected");
  EXPECT_EQ(ds::as_str(ds::SwitchContext::FallbackAttempt), "fallback_attempt");
  EXPECT_EQ(ds::debug_name(ds::validation_level(ds::SwitchContext::BluetoothAutoSwitch)), "Thorough");
  EXPECT_EQ(ds::debug_name(ds::validation_level(ds::SwitchContext::SystemWake)), "Standard");
  EXPECT_EQ(ds::debug_name(ds::validation_level(ds::SwitchContext::AudioOutputCreation)), "Quick");
  // The flags are compared by position, so reordering the fields of SwitchPolicy would change what
  // these rows mean without a compile error.
  EXPECT_EQ(ds::context_policy(ds::SwitchContext::DriverReconnection),
            (ds::SwitchPolicy{true, false, true, true, false, true, true}));
  EXPECT_EQ(ds::context_policy(ds::SwitchContext::Rollback), (ds::SwitchPolicy{}));
  // Only the last two flags are set. The test of this context further down sees their effect: one
  // save request and one remembered device, with nothing sent to the driver.
  EXPECT_EQ(ds::context_policy(ds::SwitchContext::AudioOutputCreation),
            (ds::SwitchPolicy{false, false, false, false, false, true, true}));
  int with_fallback = 0;
  // Goes through the contexts by number, 0 to 11. A context added with a higher number would not
  // be reached by this loop or by the similar one in the next test.
  for (int c = 0; c < 12; ++c) with_fallback += ds::falls_back(static_cast<ds::SwitchContext>(c)) ? 1 : 0;
  EXPECT_EQ(with_fallback, 6);
  EXPECT_EQ((ds::DeviceSwitchOutcome{ds::outcome::Switched{"spk", std::nullopt}}).debug_name(),
            "Switched { device_uid: \"spk\", previous_device_uid: None }");
  // Quotes inside a UID are escaped, in the device field and in the fallback list alike.
  EXPECT_EQ((ds::DeviceSwitchOutcome{ds::outcome::Failed{"a\"b", "gone", {"a\"b", "usb"}}}).debug_name(),
            "Failed { device_uid: \"a\\\"b\", error: \"gone\", attempted_fallbacks: [\"a\\\"b\", \"usb\"] }");
}

// "gone-device" is not on the machine, yet each context answers AlreadyCurrent: the comparison
// with the configured device comes before validation, which would have rejected it.
TEST_F(DeviceSwitch, AlreadyCurrentComesFirstInEveryContext) {
  configure("gone-device");
  for (int c = 0; c < 12; ++c) {
    const auto outcome = switch_to("gone-device", static_cast<ds::SwitchContext>(c));
    EXPECT_EQ(outcome, (ds::DeviceSwitchOutcome{ds::outcome::AlreadyCurrent{"gone-device"}})) << c;
  }
}

TEST_F(DeviceSwitch, AGoneDeviceFailsValidationOrFallsBackByContext) {
  // Contexts that do not fall back, given by number, so renumbering the enum would change what is
  // tested. They report the validation text and leave "usb" configured.
  for (int c : {4, 6, 7, 11}) {
    configure("usb");
    const auto outcome = switch_to("gone", static_cast<ds::SwitchContext>(c));
    EXPECT_EQ(outcome, (ds::DeviceSwitchOutcome{ds::outcome::ValidationFailed{"gone", "device not found: gone"}})) << c;
    EXPECT_EQ(configured(), "usb");
  }
  // With nothing configured no candidate can count as already current, so the recovery has to come
  // from a switch that really succeeded.
  configure(std::nullopt);
  const auto outcome = switch_to("gone", ds::SwitchContext::UserSelected);
  // get_if gives null when the variant holds another outcome, and the assertion then prints which
  // one it was.
  const auto* recovered = std::get_if<ds::outcome::RecoveredToFallback>(&outcome.value);
  ASSERT_NE(recovered, nullptr) << outcome.debug_name();
  EXPECT_EQ(recovered->failure_reason, "device not found: gone");
  // The chosen device is not fixed here, only that the outcome names the one that ended up in the
  // config.
  EXPECT_EQ(configured(), recovered->actual_device);
}

TEST_F(DeviceSwitch, UserSelectedSwitchCreatesOutputAndTellsEveryone) {
  configure("spk");
  const auto outcome = switch_to("usb", ds::SwitchContext::UserSelected);
  EXPECT_EQ(outcome, (ds::DeviceSwitchOutcome{ds::outcome::Switched{"usb", "spk"}}));
  EXPECT_EQ(configured(), "usb");
  // The ring has a ready consumer only once an output has been created, so this shows the switch
  // went beyond changing the config.
  EXPECT_TRUE(ctx.ring().is_consumer_ready());
  // Reading takes the messages out of the channel, so they are kept in a local and searched three
  // times.
  const auto driver = ctx.driver_pushes();
  EXPECT_TRUE(audio_test::contains(driver, "{\"notification\":\"output_device_changed\",\"device_uid\":\"usb\"}"));
  EXPECT_TRUE(audio_test::contains(driver, "request_reattach_ring_buffer"));
  EXPECT_TRUE(audio_test::contains(driver, "\"notification\":\"volume_sync\""));
  const auto clients = ctx.client_pushes();
  EXPECT_TRUE(audio_test::contains(clients, "\"reason\":\"user_selected\""));
  EXPECT_TRUE(audio_test::contains(clients, "supported_sample_rates_changed"));
  EXPECT_GE(ctx.save_requests(), 1u);
  const auto known = ctx.run(kestrella_daemon::state::shared::all_known_devices(ctx.context.state));
  // Only the device switched to is remembered; the previous one, "spk", is not added.
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].device_uid, "usb");
}

// "setoutputdevice" as the client sends it: a UID that names no present
// output device (unknown, or a device with no output streams) fails with the
// validation's text and changes nothing; the current device chosen again
// makes a missing or silent output anew and leaves a playing one alone.
TEST_F(DeviceSwitch, ChoosingAnAbsentDeviceFailsAndTheCurrentOneAgainMendsTheOutput) {
  namespace cli = kestrella_daemon::network::client_handler;
  using kestrella_daemon::network::request::Request;
  // Goes through the client's request handler instead of switch_output_device, because the error
  // reply and the renewal of an output for an unchanged device are what the client sees there.
  const auto choose = [&](std::string uid) {
    Request request{Request::SetOutputDevice{std::move(uid)}};
    return ctx.run(cli::handle_client_request(std::move(request), ctx.context));
  };
  // An output is told by its callback context, which the test holds on to:
  // a replacement could otherwise be made at the freed output's address.
  const auto output = [&] {
    return ctx.run([&]() -> asio::awaitable<std::shared_ptr<const void>> {
      auto record = co_await ctx.context.state.audio_output->lock();
      co_return record->output ? std::shared_ptr<const void>(record->output->context()) : nullptr;
    }());
  };
  // Makes "spk" current without an output, the state in which choosing it again has to create one.
  configure("spk");
  // "nope" fails because no such device exists; "mic" exists but has zero output channels, so it
  // fails later with a different text. In both cases the config must stay at "spk" and no output
  // may appear.
  for (const auto& [uid, message] : {std::pair<std::string, std::string>{"nope", "device not found: nope"},
                                     {"mic", "device not ready: mic has no output streams"}}) {
    const auto reply = choose(uid);
    ASSERT_FALSE(reply) << uid;
    EXPECT_EQ(reply.error().message, message);
    EXPECT_EQ(configured(), "spk");
    EXPECT_EQ(output(), nullptr) << "nothing was created for " << uid;
  }

  auto reply = choose("spk");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->data["device_uid"], "spk");
  const auto first = output();
  ASSERT_NE(first, nullptr) << "no output was made for the device chosen again";
  ASSERT_TRUE(choose("spk"));
  EXPECT_EQ(output(), first) << "a playing output was replaced";

  // Raises by hand the flag that the callback sets after a long silent run, so the test need not
  // wait seconds for it. The record stays locked while its output is touched.
  ctx.run([&]() -> asio::awaitable<void> {
    auto record = co_await ctx.context.state.audio_output->lock();
    record->output->silence_detected()->store(true);
  }());
  ASSERT_TRUE(choose("spk"));
  EXPECT_NE(output(), first) << "a silent output was kept";
  EXPECT_EQ(configured(), "spk");
}

// Rollback changes the config and sends two client messages, but neither tells the driver, saves
// nor remembers the device. AudioOutputCreation does save and remember, and is just as silent
// toward the driver.
TEST_F(DeviceSwitch, RollbackAndAudioOutputCreationTouchOnlyTheirShare) {
  configure("spk");
  EXPECT_TRUE(switch_to("usb", ds::SwitchContext::Rollback).is_success());
  EXPECT_EQ(configured(), "usb");
  EXPECT_TRUE(ctx.driver_pushes().empty());
  EXPECT_EQ(ctx.client_pushes().size(), 2u);
  EXPECT_EQ(ctx.save_requests(), 0u);
  EXPECT_TRUE(ctx.run(kestrella_daemon::state::shared::all_known_devices(ctx.context.state)).empty());

  EXPECT_TRUE(switch_to("spk", ds::SwitchContext::AudioOutputCreation).is_success());
  EXPECT_TRUE(ctx.driver_pushes().empty());
  EXPECT_EQ(ctx.save_requests(), 1u);
  // One entry and not two: "spk" from this switch alone, since the rollback to "usb" recorded
  // nothing.
  EXPECT_EQ(ctx.run(kestrella_daemon::state::shared::all_known_devices(ctx.context.state)).size(), 1u);
  EXPECT_FALSE(ctx.ring().is_consumer_ready()) << "no output is created in these contexts";
}

TEST_F(DeviceSwitch, FallbackTriesKnownDevicesByPriorityThenEnumeration) {
  auto& state = ctx.context.state;
  ctx.run([&]() -> asio::awaitable<void> {
    auto config = co_await state.device_config->lock();
    // The last argument orders devices by recency, larger being newer. "old-1" is the newest of
    // the three, so finding it behind both "prio" entries shows that priority outranks recency.
    kestrella_daemon::state::shared::record_known_device(*config, "old-1", "Old 1", false, 100);
    kestrella_daemon::state::shared::record_known_device(*config, "prio-2", "P2", false, 50);
    kestrella_daemon::state::shared::record_known_device(*config, "prio-1", "P1", false, 10);
    config->known_devices["prio-2"].priority = 2;
    config->known_devices["prio-1"].priority = 1;
  }());
  // An output was just created: every candidate's own creation is debounced,
  // so each fails at its audio-output step at once.
  auto just_created = [&] {
    // Stamps the creation time with the state's own clock, the same one the debounce reads,
    // without making an output.
    ctx.run([&]() -> asio::awaitable<void> {
      auto record = co_await state.audio_output->lock();
      record->last_created = state.clock->now();
    }());
  };
  // Enters the chain directly, as if a switch to "failed" had already gone wrong with "boom"; that
  // device itself need not exist.
  auto chain = [&] {
    return ctx.run(ds::switch_with_fallback(
        state, "failed", "boom", kestrella_daemon::network::driver_handler::switch_deps(ctx.context.notify)));
  };

  // The chain gets past its failing candidates until enumeration reaches "usb", which is
  // configured already and so needs no output. That counts as recovered.
  configure("usb");
  just_created();
  const auto recovered = chain();
  EXPECT_EQ(recovered, (ds::DeviceSwitchOutcome{ds::outcome::RecoveredToFallback{"failed", "usb", "boom"}}))
      << "the configured device ends the chain as already current";
  EXPECT_EQ(configured(), "usb") << "each failed candidate put its predecessor back";

  // With nothing configured no candidate can end the chain early, so it runs to its end and lists
  // everything it tried.
  configure(std::nullopt);
  // Stamped again so that the second chain also starts inside the debounce window.
  just_created();
  const auto failed = chain();
  // The list opens with the device that failed first. "usb" was already current in the first chain
  // and so was not remembered; it now comes only from enumeration. "mic" has no output and never
  // appears.
  const auto* all_failed = std::get_if<ds::outcome::Failed>(&failed.value);
  ASSERT_NE(all_failed, nullptr) << failed.debug_name();
  // The error reported is the original failure, not that of the last candidate tried.
  EXPECT_EQ(all_failed->error, "boom");
  // "spk" was tried (and so remembered, just now) by the first chain: it now
  // comes before the older "old-1"; enumeration adds the rest once each.
  EXPECT_EQ(all_failed->attempted_fallbacks, (std::vector<std::string>{"failed", "prio-1", "prio-2", "spk", "old-1",
                                                                       "usb", "~:CADefaultDeviceAggregate-1"}));
}

TEST_F(DeviceSwitch, SelectionReplacesUnusableDevicesAndSkipsAggregates) {
  // A usable preferred device is kept even though "spk" is the system default.
  EXPECT_EQ(selection::select_valid_output_device(std::string("usb"), false), "usb");
  EXPECT_EQ(selection::select_valid_output_device(std::string("mic"), false), "spk") << "input-only";
  EXPECT_EQ(selection::select_valid_output_device(std::nullopt, false), "spk") << "built-in first";
  auto& model = InProcessAudioSystem::model();
  // Without "spk" and "usb" only the input-only "mic" and the aggregate are left. Passing false
  // then yields nothing, while true admits the aggregate as a last resort.
  model.remove_device("spk");
  model.remove_device("usb");
  EXPECT_EQ(selection::select_valid_output_device(std::nullopt, false), std::nullopt);
  EXPECT_EQ(selection::select_valid_output_device(std::nullopt, true), "~:CADefaultDeviceAggregate-1");
  // Once a real device is present it wins over the aggregate, even with aggregates admitted.
  ASSERT_TRUE(model.add_device(bluetooth("BT-1")));
  EXPECT_EQ(selection::select_valid_output_device(std::nullopt, true), "BT-1") << "Bluetooth first";
}

TEST_F(DeviceSwitch, DeviceListMarksTheDefaultAndSnapshotsCount) {
  const auto devices = device_state::list_output_devices(false);
  // "mic" is left out for having no output, while the aggregate is listed: selection skips it, the
  // list does not.
  ASSERT_EQ(devices.size(), 3u);
  int defaults = 0;
  for (const auto& d : devices) defaults += d.is_default ? 1 : 0;
  EXPECT_EQ(defaults, 1);
  EXPECT_TRUE(devices[0].uid == "spk" && devices[0].is_default);

  // This shared object carries the sequence counter. Publishing takes number 1, the snapshot built
  // next takes 2, so a client can tell an older state from a newer one.
  auto state_ref = std::make_shared<device_state::DeviceState>();
  // The snapshot reports the configured device, "usb", although the system default is still "spk".
  configure("usb");
  ctx.run(device_state::publish_device_state(ctx.context.state, state_ref, ctx.context.notify.client_tx, "periodic"));
  const auto second = ctx.run(device_state::build_device_state_snapshot(state_ref, "test"));
  EXPECT_EQ(second.sequence, 2u);
  EXPECT_EQ(second.output_device_uid, "usb");
  EXPECT_EQ(second.output_device_name, "usb name");
  EXPECT_TRUE(audio_test::contains(ctx.client_pushes(), "\"sequence\":1"));
}

// Three sources in order: a present device, then the remembered devices, then the form of the UID.
// None of the four rows is present or remembered, so the name is the UID itself and the Bluetooth
// flag comes from its form alone.
TEST_F(DeviceSwitch, DeviceInfoFallsBackToKnownDevicesThenTheAddressHeuristic) {
  struct Row {
    const char* uid;
    bool bluetooth;
  };
  // Six pairs of hex digits joined by dashes, in either case and with a suffix, count as a
  // Bluetooth address. The second row has only five pairs, the third has the non-hex "g", and the
  // last has no pairs at all.
  for (const Row row : {Row{"00-11-22-aa-BB-cc:output", true}, Row{"00-11-22-aa-BB", false},
                        Row{"00-11-22-aa-BB-cg:output", false}, Row{"speaker", false}}) {
    const auto info = ctx.run(kestrella_daemon::device_manager::device_info_for_uid(ctx.context.state, row.uid));
    EXPECT_EQ(info.name, row.uid);
    EXPECT_EQ(info.is_bluetooth, row.bluetooth) << row.uid;
  }
  // Nothing in "gone-bt" looks like an address, so the name and the flag can only come from this
  // record.
  ctx.run(kestrella_daemon::state::shared::record_known_device(ctx.context.state, "gone-bt", "Phones", true));
  EXPECT_EQ(ctx.run(kestrella_daemon::device_manager::device_info_for_uid(ctx.context.state, "gone-bt")),
            (kestrella_daemon::device_manager::DeviceInfo{"Phones", true}));
  EXPECT_EQ(ctx.run(kestrella_daemon::device_manager::device_info_for_uid(ctx.context.state, "usb")),
            (kestrella_daemon::device_manager::DeviceInfo{"usb name", false}));
}

class VolumeSync : public audio_test::MachineTest {
 protected:
  void SetUp() override { machine({device("usb"), bluetooth("BT-1")}); }
  audio_test::TestContext ctx;
};

TEST_F(VolumeSync, AnnouncesTheDeviceVolumeThenTheMute) {
  auto& model = InProcessAudioSystem::model();
  // Element 0 is the main element, the device's overall volume instead of a single channel's.
  ASSERT_TRUE(model.set_volume("usb", 0, 0.35f));
  ctx.run(volume_sync::sync_volume_from_device(
      "usb", ctx.context.state, kestrella_daemon::network::driver_handler::switch_deps(ctx.context.notify)));
  // Order matters as well as content: volume first, then mute. Reading also empties the channel,
  // so the empty check at the end covers the Bluetooth sync alone.
  const auto driver = ctx.driver_pushes();
  ASSERT_EQ(driver.size(), 2u);
  EXPECT_EQ(driver[0], "{\"notification\":\"volume_sync\",\"volume\":0.35}");
  EXPECT_EQ(driver[1], "{\"notification\":\"mute_sync\",\"mute\":false}");
  const auto clients = ctx.client_pushes();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_TRUE(audio_test::contains(clients, "master_volume_changed"));

  // Bluetooth headphones without a mute: only the volume pair, and without
  // dependencies nothing at all.
  ctx.run(volume_sync::sync_volume_from_device("BT-1", ctx.context.state, std::nullopt));
  EXPECT_TRUE(ctx.driver_pushes().empty());
}

TEST_F(VolumeSync, ARememberedBluetoothVolumeWinsAndIsWrittenBack) {
  struct Row {
    std::optional<float> remembered;
    float device;
    float announced;
    float device_after;
  };
  const Row rows[] = {{std::nullopt, 0.5f, 0.5f, 0.5f}, {0.3f, 0.305f, 0.3f, 0.305f}, {0.3f, 0.8f, 0.3f, 0.3f}};
  auto& model = InProcessAudioSystem::model();
  for (const auto& row : rows) {
    ASSERT_TRUE(model.set_virtual_main_volume("BT-1", row.device));
    ctx.run([&]() -> asio::awaitable<void> {
      auto config = co_await ctx.context.state.device_config->lock();
      // Each row starts without remembered devices, otherwise the volume from the row before would
      // still apply.
      config->known_devices.clear();
      if (row.remembered) {
        kestrella_daemon::state::shared::record_known_device(*config, "BT-1", "Phones", true, 1);
        config->known_devices["BT-1"].last_known_volume = row.remembered;
      }
    }());
    ctx.run(volume_sync::sync_volume_from_device(
        "BT-1", ctx.context.state, kestrella_daemon::network::driver_handler::switch_deps(ctx.context.notify)));
    const auto driver = ctx.driver_pushes();
    ASSERT_EQ(driver.size(), 1u) << "no mute on these headphones";
    // The expected text is built by the same to_json the sender uses, so the check does not depend
    // on how a float such as 0.3 is printed.
    EXPECT_EQ(driver[0],
              kestrella_daemon::network::notifications::DriverNotification{
                  kestrella_daemon::network::notifications::DriverNotification::VolumeSync{row.announced}}
                  .to_json());
    // Read back from the device itself, because the announcement alone does not tell whether the
    // volume was written.
    const auto volume = coreaudio_utils::devices::control::get_device_volume_by_uid("BT-1");
    ASSERT_TRUE(volume);
    // The tolerance is far smaller than the 0.005 between 0.305 and 0.3, so a needless write in
    // the second row would be noticed.
    EXPECT_NEAR(*volume, row.device_after, 1e-4);
    (void)ctx.client_pushes();
  }
}

}  // namespace

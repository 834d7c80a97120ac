// Volume and mute with their fallbacks, sample rate, and the default output
// device with its retrying setter, against a scripted in-process machine.

#include <gtest/gtest.h>

#include "coreaudio_utils/devices/control.hpp"
#include "support.hpp"

namespace {

using namespace coreaudio_test;
using coreaudio_utils::DeviceError;
namespace ctl = coreaudio_utils::devices::control;

// Also the status that the volume and mute functions report themselves once every fallback has
// failed.
constexpr OSStatus kControlWho = kAudioHardwareUnknownPropertyError;
// Differs from kControlWho, so a test can tell whether a status was passed through or replaced.
constexpr OSStatus kNope = kAudioHardwareIllegalOperationError;
constexpr OSStatus kNotReady = kAudioHardwareNotReadyError;

// MASTER: master volume and mute. CHANNELS: per-channel volume and mute
// only. VIRTUAL: only the virtual main volume, no mute. NONE: no volume or
// mute element at all. SILENT: no output channels.
SystemConfig control_machine() {
  SystemConfig config;
  auto master = device("MASTER");
  master.volume = 0.25f;
  auto channels = device("CHANNELS");
  channels.master_volume = false;
  channels.channel_volume = true;
  channels.master_mute = false;
  channels.channel_mute = true;
  // The starting value of whichever volume elements the device has; here it is read back from
  // channel 1.
  channels.volume = 0.5f;
  auto virt = device("VIRTUAL");
  virt.transport = kAudioDeviceTransportTypeBluetooth;
  virt.master_volume = false;
  virt.virtual_main_volume = true;
  virt.master_mute = false;
  virt.volume = 0.6f;
  auto none = device("NONE");
  none.master_volume = false;
  none.master_mute = false;
  auto silent = device("SILENT");
  silent.channels = 0;
  // Makes the system refuse this device as default output, which DefaultOutputDevice relies on.
  silent.can_be_default = false;
  config.devices = {master, channels, virt, none, silent};
  config.default_output_uid = "MASTER";
  return config;
}

class Control : public MachineTest {
 protected:
  SystemConfig config() override { return control_machine(); }
  // Dereferences the lookup without a test, so the uid must belong to a device on the machine.
  static platform::hal::DeviceSummary summary(const std::string& uid) { return *model().device(uid); }
};

// The read tries master, then channel 1, then the virtual main volume, and returns the first value
// it gets. An unknown uid is told apart from a device without a readable volume.
TEST_F(Control, VolumeIsReadThroughMasterChannelThenVirtualMain) {
  struct Case {
    const char* uid;
    std::vector<FailureSpec> failures;
    std::expected<float, DeviceError> expected;
  };
  const auto volm = kAudioDevicePropertyVolumeScalar;
  const std::expected<float, DeviceError> unreadable = std::unexpected(DeviceError::property_query(volm, kControlWho));
  const Case cases[] = {
      {"MASTER", {}, 0.25f},
      {"CHANNELS", {}, 0.5f},  // channel 1
      {"VIRTUAL", {}, 0.6f},   // virtual main volume
      {"NONE", {}, unreadable},
      // A master read that fails for another reason still falls through
      // (here to the virtual main volume, which mirrors the master).
      {"MASTER", {{.target = "MASTER", .selector = volm, .status = kNotReady}}, 0.25f},
      // Whatever the last read's status, the error is 'who?'.
      {"VIRTUAL",
       {{.target = "VIRTUAL", .selector = kAudioHardwareServiceDeviceProperty_VirtualMainVolume, .status = kNope}},
       unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    for (const auto& f : c.failures) model().inject_failure(f);
    EXPECT_EQ(ctl::get_device_volume_by_uid(c.uid), c.expected);
    // The machine is not rebuilt between these cases, so a failure that was not used up would
    // reach the next one.
    model().clear_failures();
  }
  EXPECT_EQ(ctl::get_device_volume_by_uid("ghost").error(), DeviceError::not_found("ghost"));
}

// The setter clamps to 0..1, then tries master, the channels, and the virtual main volume. The
// channel step counts as success as soon as one channel accepts.
TEST_F(Control, VolumeIsClampedAndWrittenThroughTheFallbacks) {
  const auto volm = kAudioDevicePropertyVolumeScalar;
  const auto set = FailureOp::set;
  struct Case {
    const char* name;
    const char* uid;
    float volume;
    std::vector<FailureSpec> failures;
    bool ok;
    // An empty value here, or an empty channel list below, means that the element is not checked,
    // not that it must be absent.
    std::optional<float> master;        // expected afterwards
    std::vector<float> channels;        // expected afterwards
    std::optional<float> virtual_main;  // expected afterwards
  };
  // The failure counts follow the order of the attempts. With 2, master and channel 1 refuse and
  // channel 2 takes 0.4, leaving 0.5 and 0.4. With 3, both channels refuse too, and the write to
  // the virtual main volume then shows up as 0.8 in each channel.
  const Case cases[] = {
      {"above range", "MASTER", 1.7f, {}, true, 1.0f, {}, std::nullopt},
      {"below range", "MASTER", -0.2f, {}, true, 0.0f, {}, std::nullopt},
      {"both channels", "CHANNELS", 0.3f, {}, true, std::nullopt, {0.3f, 0.3f}, std::nullopt},
      // The master attempt and channel 1 refuse: 1 of 2 channels is success.
      {"partial",
       "CHANNELS",
       0.4f,
       {{.target = "CHANNELS", .selector = volm, .op = set, .status = kNope, .count = 2}},
       true,
       std::nullopt,
       {0.5f, 0.4f},
       std::nullopt},
      {"virtual main", "VIRTUAL", 0.9f, {}, true, std::nullopt, {}, 0.9f},
      // Every channel refuses: the virtual main volume takes it.
      {"channels refuse",
       "CHANNELS",
       0.8f,
       {{.target = "CHANNELS", .selector = volm, .op = set, .status = kNope, .count = 3}},
       true,
       std::nullopt,
       {0.8f, 0.8f},
       std::nullopt},
      {"nothing takes it", "NONE", 0.5f, {}, false, std::nullopt, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each case, so neither volumes nor unused failures carry over.
    InProcessAudioSystem::reset(control_machine());
    for (const auto& f : c.failures) model().inject_failure(f);
    const auto result = ctl::set_device_volume_by_uid(c.uid, c.volume);
    if (c.ok) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      // The error names the master volume selector, whichever elements were tried.
      EXPECT_EQ(result.error(), DeviceError::property_set(volm, kControlWho));
    }
    const auto after = summary(c.uid);
    if (c.master) {
      EXPECT_EQ(after.master_volume, c.master);
    }
    if (!c.channels.empty()) {
      EXPECT_EQ(after.channel_volumes, c.channels);
    }
    if (c.virtual_main) {
      EXPECT_EQ(after.virtual_main_volume, c.virtual_main);
    }
  }
}

// Reading and writing differ here: the setter falls back to the channels, the getter does not. A
// device with only channel mutes can therefore be muted, but its state cannot be read back through
// the getter.
TEST_F(Control, MuteUsesMasterElseChannelsAndNeverReadsChannels) {
  EXPECT_EQ(ctl::get_device_mute_by_uid("MASTER"), false);
  ASSERT_TRUE(ctl::set_device_mute_by_uid("MASTER", true).has_value());
  EXPECT_EQ(ctl::get_device_mute_by_uid("MASTER"), true);

  // Without a master element the read fails; it does not try the channels.
  EXPECT_EQ(ctl::get_device_mute_by_uid("CHANNELS").error(),
            DeviceError::property_query(kAudioDevicePropertyMute, kControlWho));
  ASSERT_TRUE(ctl::set_device_mute_by_uid("CHANNELS", true).has_value());
  EXPECT_EQ(summary("CHANNELS").channel_mutes, (std::vector<bool>{true, true}));

  // One channel of two refusing is still success.
  model().inject_failure(
      {.target = "CHANNELS", .selector = kAudioDevicePropertyMute, .op = FailureOp::set, .status = kNope, .count = 2});
  // The two failures are used by the master attempt and by channel 1, so only channel 2 is unmuted
  // and channel 1 stays muted.
  ASSERT_TRUE(ctl::set_device_mute_by_uid("CHANNELS", false).has_value());
  EXPECT_EQ(summary("CHANNELS").channel_mutes, (std::vector<bool>{true, false}));

  // The same error covers channels that have no mute element and a device with no channels at all.
  const auto refused = DeviceError::property_set(kAudioDevicePropertyMute, kControlWho);
  EXPECT_EQ(ctl::set_device_mute_by_uid("VIRTUAL", true).error(), refused);  // channels exist, none has mute
  EXPECT_EQ(ctl::set_device_mute_by_uid("SILENT", true).error(), refused);   // no channels to try
  EXPECT_EQ(ctl::set_device_mute_by_uid("ghost", true).error(), DeviceError::not_found("ghost"));
}

// The sample rate has no fallback, so a refused write keeps the system's own status, unlike volume
// and mute.
TEST_F(Control, SampleRateAndChannelCount) {
  ASSERT_TRUE(ctl::set_device_sample_rate("MASTER", 44100).has_value());
  EXPECT_EQ(summary("MASTER").nominal_rate, 44100);
  model().inject_failure(
      {.target = "MASTER", .selector = kAudioDevicePropertyNominalSampleRate, .op = FailureOp::set, .status = kNope});
  EXPECT_EQ(ctl::set_device_sample_rate("MASTER", 96000).error(),
            DeviceError::property_set(kAudioDevicePropertyNominalSampleRate, kNope));
  EXPECT_EQ(ctl::set_device_sample_rate("ghost", 96000).error(), DeviceError::not_found("ghost"));
  EXPECT_EQ(ctl::get_output_channel_count(id_of("CHANNELS")), 2u);
  EXPECT_EQ(ctl::get_output_channel_count(id_of("SILENT")), 0u);
  // An id that belongs to no device gives 0, the same answer as a device without output channels.
  EXPECT_EQ(ctl::get_output_channel_count(12345), 0u);
}

TEST_F(Control, DefaultOutputDevice) {
  EXPECT_EQ(ctl::get_default_output_device_uid(), "MASTER");
  ASSERT_TRUE(ctl::set_default_output_device_uid("CHANNELS").has_value());
  EXPECT_EQ(ctl::get_default_output_device_uid(), "CHANNELS");
  // Checked in the model as well, so a getter and setter that agreed only with each other would
  // not pass.
  EXPECT_EQ(model().default_output(), id_of("CHANNELS"));

  // Refused by the system: the status comes through unchanged.
  EXPECT_EQ(ctl::set_default_output_device_uid("SILENT").error(),
            DeviceError::property_set(kAudioHardwarePropertyDefaultOutputDevice, kNope));
  EXPECT_EQ(ctl::set_default_output_device_uid("ghost").error(), DeviceError::not_found("ghost"));

  // The getter needs two reads, first the default device's id and then that device's uid. Failing
  // either one gives an empty result, not an error. CHANNELS is still the default here, because
  // the two refused switches changed nothing.
  fail("system", kAudioHardwarePropertyDefaultOutputDevice, kControlWho);
  EXPECT_EQ(ctl::get_default_output_device_uid(), std::nullopt);
  fail("CHANNELS", kAudioDevicePropertyDeviceUID, kControlWho);
  EXPECT_EQ(ctl::get_default_output_device_uid(), std::nullopt);
}

// The delay starts at 100 ms and doubles after each failure. There is no wait after the last
// attempt, so n attempts sleep at most n - 1 times: five failing attempts wait 100, 200, 400 and
// 800 ms.
TEST_F(Control, DefaultDeviceRetriesWithDoublingDelays) {
  const auto dout = kAudioHardwarePropertyDefaultOutputDevice;
  struct Case {
    const char* name;
    std::uint32_t attempts;
    std::vector<OSStatus> failures;  // statuses of the failing attempts, in order
    bool ok;
    std::vector<std::chrono::milliseconds> sleeps;
  };
  const Case cases[] = {
      {"first try", 3, {}, true, {}},
      {"third try", 5, {kNope, kNotReady}, true, {100ms, 200ms}},
      {"wake: 3 attempts all fail", 3, {kNope, kNotReady, kControlWho}, false, {100ms, 200ms}},
      {"device management: 5 attempts", 5, {1, 2, 3, 4, 5}, false, {100ms, 200ms, 400ms, 800ms}},
      {"one attempt never sleeps", 1, {kNope}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InProcessAudioSystem::reset(control_machine());
    FakeTime::install();
    // Each failure serves one attempt, in the order given. With two failures the third attempt
    // gets through.
    for (const OSStatus status : c.failures) {
      model().inject_failure({.target = "system", .selector = dout, .op = FailureOp::set, .status = status});
    }
    const auto result = ctl::set_default_output_device_uid_with_retry("CHANNELS", c.attempts, 100);
    // Comparing the whole list checks the number of waits and their order along with their
    // lengths.
    EXPECT_EQ(FakeTime::taken_sleeps(), c.sleeps);
    if (c.ok) {
      EXPECT_TRUE(result.has_value());
      EXPECT_EQ(model().default_output(), id_of("CHANNELS"));
    } else {
      // The last attempt's error, not the first one's.
      EXPECT_EQ(result.error(), DeviceError::property_set(dout, c.failures.back()));
      // A switch that never succeeded leaves the old default in place.
      EXPECT_EQ(model().default_output(), id_of("MASTER"));
    }
  }
}

// With zero attempts there is no system status to return, so the result is not_found even though
// CHANNELS exists.
TEST_F(Control, RetryWithoutAttemptsMakesNoCall) {
  model().inject_failure({.target = "system",
                          .selector = kAudioHardwarePropertyDefaultOutputDevice,
                          .op = FailureOp::set,
                          .status = kNope});
  EXPECT_EQ(ctl::set_default_output_device_uid_with_retry("CHANNELS", 0, 100).error(),
            DeviceError::not_found("CHANNELS"));
  EXPECT_TRUE(FakeTime::taken_sleeps().empty());
  // The injected failure was not used up.
  EXPECT_FALSE(ctl::set_default_output_device_uid("CHANNELS").has_value());
}

// The uid is looked up again on each attempt, and not finding it is retried like any other
// failure. Attempt one finds nothing, the device is added during the 100 ms wait, and attempt two
// succeeds.
TEST_F(Control, RetryFindsADeviceThatAppearsWhileItWaits) {
  FakeTime::on_sleep() = [] {
    // The hook can run on more than one sleep, so it adds the device only while it is absent.
    if (model().device_id("LATE") == 0) {
      ASSERT_TRUE(model().add_device(device("LATE")).has_value());
    }
  };
  ASSERT_TRUE(ctl::set_default_output_device_uid_with_retry("LATE", 3, 100).has_value());
  // A single wait proves that the second of the three attempts succeeded.
  EXPECT_EQ(FakeTime::taken_sleeps(), (std::vector<std::chrono::milliseconds>{100ms}));
  EXPECT_EQ(ctl::get_default_output_device_uid(), "LATE");
}

}  // namespace

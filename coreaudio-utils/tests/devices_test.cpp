// Device ids, UID lookup, the output-device list and the status questions,
// against a scripted in-process machine.

#include <gtest/gtest.h>

#include <cstring>

#include "coreaudio_utils/devices/enumeration.hpp"
#include "coreaudio_utils/devices/properties.hpp"
#include "coreaudio_utils/devices/status.hpp"
#include "support.hpp"

namespace {

using namespace coreaudio_test;
using coreaudio_utils::DeviceError;
using coreaudio_utils::devices::AudioDevice;
namespace props = coreaudio_utils::devices::properties;
namespace en = coreaudio_utils::devices::enumeration;
namespace st = coreaudio_utils::devices::status;

constexpr OSStatus kDevicesWho = kAudioHardwareUnknownPropertyError;

// Speakers (default), a per-channel DAC, Bluetooth headphones, a virtual
// device, a microphone without outputs, and Bluetooth LE buds that are
// present and alive but never finish connecting (format rate 0).
SystemConfig devices_machine() {
  // The order of the devices matters: tests index into the id list and compare whole lists in this
  // order.
  SystemConfig config;
  auto spk = device("SPK", "Speakers");
  spk.manufacturer = "Maker";
  auto dac = device("DAC", "USB DAC");
  dac.transport = kAudioDeviceTransportTypeUSB;
  dac.master_volume = false;
  dac.channel_volume = true;
  auto bt = device("BT", "Headphones");
  bt.transport = kAudioDeviceTransportTypeBluetooth;
  bt.master_volume = false;
  bt.virtual_main_volume = true;
  auto virt = device("VIRT", "Loopback");
  virt.transport = kAudioDeviceTransportTypeVirtual;
  auto mic = device("MIC", "Microphone");
  // No output channels, so it appears among the device ids but in no output-device list.
  mic.channels = 0;
  auto buds = device("BUDS", "Buds");
  buds.transport = kAudioDeviceTransportTypeBluetoothLE;
  // A negative time means never ready. Because the device still reports itself alive, only the
  // format check can show that it is not usable.
  buds.ready_after_ms = -1;
  buds.alive_while_not_ready = true;
  config.devices = {spk, dac, bt, virt, mic, buds};
  config.default_output_uid = "SPK";
  return config;
}

class Devices : public MachineTest {
 protected:
  SystemConfig config() override { return devices_machine(); }
};

// Keeps the order, so comparing the result checks the sequence as well as the members.
std::vector<std::string> uids(const std::vector<AudioDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.uid);
  return out;
}

// ---- properties ----

TEST_F(Devices, LookupByUidIsExactAndCaseSensitive) {
  const auto ids = props::get_all_device_ids().value();
  ASSERT_EQ(ids.size(), 6u);
  // The ids come in the order of the configuration, which puts DAC at index 1 and BT at index 2.
  EXPECT_EQ(props::get_device_id_by_uid("DAC"), ids[1]);
  EXPECT_EQ(props::get_device_id_by_uid("dac"), std::nullopt);
  // The beginning of a uid is not a match.
  EXPECT_EQ(props::get_device_id_by_uid("DA"), std::nullopt);
  EXPECT_EQ(props::require_device_id("nope").error(), DeviceError::not_found("nope"));
  EXPECT_EQ(props::get_device_name_by_uid("BT").value(), "Headphones");
  EXPECT_EQ(props::get_device_name_by_uid("ghost").error(), DeviceError::not_found("ghost"));
  EXPECT_EQ(props::get_device_uid_from_id(ids[2]), "BT");
  EXPECT_EQ(props::get_device_uid_from_id(9999), std::nullopt);
}

TEST_F(Devices, LookupSkipsDevicesWhoseUidCannotBeReadAndFailsWithoutAList) {
  // SPK comes first in the list, so the search has to go on past its unreadable uid to reach DAC.
  fail("SPK", kAudioDevicePropertyDeviceUID, kDevicesWho);
  EXPECT_EQ(props::get_device_id_by_uid("DAC"), id_of("DAC"));
  // The lookup returns an optional, so an unreadable device list looks the same as an unknown uid.
  // Only get_all_device_ids gives the reason.
  fail("system", kAudioHardwarePropertyDevices, kDevicesWho, 1, FailureOp::size);
  EXPECT_EQ(props::get_device_id_by_uid("DAC"), std::nullopt);
  fail("system", kAudioHardwarePropertyDevices, kDevicesWho, 1, FailureOp::size);
  EXPECT_EQ(props::get_all_device_ids().error().message(), "property query failed: 'dev#' (OSStatus 2003332927)");
}

// The bytes follow the 64-bit AudioBufferList layout: the number of buffers at offset 0, then
// 16-byte buffers from offset 8, each starting with its 4-byte channel count. The second count
// fills offsets 24 to 27, so 27 bytes are too few and 28 are enough. The sum wraps at 32 bits:
// 0xFFFFFFFF + 3 gives 2.
TEST(BufferList, ChannelCountStopsAtTheEndOfTheBytes) {
  // Builds a list of exactly the given size. The announced number of buffers is written as given,
  // while counts that would pass the end are left out.
  const auto list = [](std::uint32_t buffers, std::vector<std::uint32_t> channels, std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 0);
    std::memcpy(bytes.data(), &buffers, 4);
    for (std::size_t i = 0; i < channels.size() && 8 + 16 * i + 4 <= size; ++i) {
      std::memcpy(bytes.data() + 8 + 16 * i, &channels[i], 4);
    }
    return bytes;
  };
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint32_t channels;
  };
  const Case cases[] = {
      {{}, 0},
      {list(1, {2}, 7), 0},                // under 8 bytes
      {list(1, {2}, 24), 2},               // one buffer
      {list(2, {2, 6}, 40), 8},            // two buffers
      {list(2, {2, 6}, 20), 2},            // announces two, holds one
      {list(2, {2, 6}, 27), 2},            // the second's count ends past the bytes
      {list(2, {2, 6}, 28), 8},            // ... and exactly at the end
      {list(0, {2}, 24), 0},               // no buffers
      {list(2, {0xFFFFFFFFu, 3}, 40), 2},  // 32-bit wrapping sum
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(props::count_channels_in_buffer_list(cases[i].bytes), cases[i].channels) << "case " << i;
  }
}

// ---- enumeration ----

TEST_F(Devices, EnumerationListsOutputDevicesInSystemOrder) {
  // The virtual device is missing here but present in the full list below. The microphone is in
  // neither, since it has no outputs.
  const auto physical = en::get_physical_output_devices({}).value();
  EXPECT_EQ(uids(physical), (std::vector<std::string>{"SPK", "DAC", "BT", "BUDS"}));
  EXPECT_EQ(physical[0], (AudioDevice{.uid = "SPK", .name = "Speakers", .manufacturer = "Maker", .is_default = true}));
  EXPECT_FALSE(physical[1].is_default);

  EXPECT_EQ(uids(en::get_all_output_devices().value()), (std::vector<std::string>{"SPK", "DAC", "BT", "VIRT", "BUDS"}));
  // An excluded uid that no device has is simply ignored.
  const std::vector<std::string> exclude{"DAC", "BUDS", "unknown"};
  EXPECT_EQ(uids(en::get_output_devices(true, exclude).value()), (std::vector<std::string>{"SPK", "BT", "VIRT"}));
  EXPECT_TRUE(en::enumerate_output_devices({}).has_value());
}

// One device with unreadable properties must not cost the caller the rest of the list. Uid and
// stream configuration are essential, and a device without them is left out; name and manufacturer
// have substitutes. An unreadable transport type does not prove a device virtual, so VIRT stays in
// the physical list.
TEST_F(Devices, EnumerationSurvivesFailuresOfSingleDevices) {
  fail("SPK", kAudioDevicePropertyDeviceUID, kDevicesWho);            // skipped
  fail("DAC", kAudioDevicePropertyStreamConfiguration, kDevicesWho);  // skipped silently
  fail("VIRT", kAudioDevicePropertyTransportType, kDevicesWho);       // kept, though virtual
  fail("BT", kAudioObjectPropertyName, kDevicesWho);                  // fallback name
  fail("BT", kAudioObjectPropertyManufacturer, kDevicesWho);          // empty manufacturer
  const auto devices = en::get_physical_output_devices({}).value();
  ASSERT_EQ(uids(devices), (std::vector<std::string>{"BT", "VIRT", "BUDS"}));
  // The fallback name contains the device id, which keeps several unnamed devices apart.
  EXPECT_EQ(devices[0].name, "Unknown Device (" + std::to_string(id_of("BT")) + ")");
  EXPECT_EQ(devices[0].manufacturer, "");
}

// An empty name fails in the string conversion and so ends in the same fallback as an unreadable
// one.
TEST_F(Devices, EnumerationUsesFallbackNameForAnEmptyName) {
  auto nameless = device("NAMELESS");
  nameless.name = "";
  ASSERT_TRUE(model().add_device(nameless).has_value());
  const auto devices = en::get_all_output_devices().value();
  EXPECT_EQ(devices.back().name, "Unknown Device (" + std::to_string(id_of("NAMELESS")) + ")");
}

// These two reads concern the whole system, so their errors are passed on unchanged. Each failure
// is used up by one call, and the last call shows that enumeration works again afterwards.
TEST_F(Devices, EnumerationFailsOnlyWhenDefaultOrListCannotBeRead) {
  fail("system", kAudioHardwarePropertyDefaultOutputDevice, kDevicesWho);
  EXPECT_EQ(en::get_all_output_devices().error(),
            DeviceError::property_query(kAudioHardwarePropertyDefaultOutputDevice, kDevicesWho));
  fail("system", kAudioHardwarePropertyDevices, -50);
  EXPECT_EQ(en::get_all_output_devices().error(), DeviceError::property_query(kAudioHardwarePropertyDevices, -50));
  EXPECT_TRUE(en::get_all_output_devices().has_value());
}

// ---- status ----

TEST_F(Devices, ReadinessForOutput) {
  struct Case {
    const char* uid;
    bool alive;
    bool ready;
    bool bluetooth;
  };
  // Alive is not enough for ready: the microphone has no outputs and the buds have no usable
  // format yet. Bluetooth LE counts as Bluetooth. An unknown uid answers false to all three
  // questions instead of giving an error.
  for (const Case& c : {Case{"SPK", true, true, false}, Case{"BT", true, true, true}, Case{"MIC", true, false, false},
                        Case{"BUDS", true, false, true}, Case{"ghost", false, false, false}}) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(st::is_device_alive(c.uid), c.alive);
    EXPECT_EQ(st::is_device_ready_for_output(c.uid), c.ready);
    EXPECT_EQ(st::is_bluetooth_device(c.uid), c.bluetooth);
  }
}

TEST_F(Devices, OnlyBluetoothDevicesNeedAReadableFormat) {
  fail("SPK", kAudioDevicePropertyStreamFormat, kDevicesWho);
  EXPECT_TRUE(st::is_device_ready_for_output("SPK"));
  fail("BT", kAudioDevicePropertyStreamFormat, kDevicesWho);
  EXPECT_FALSE(st::is_device_ready_for_output("BT"));
  // If the alive flag cannot be read, the device counts as not alive.
  fail("SPK", kAudioDevicePropertyDeviceIsAlive, kDevicesWho);
  EXPECT_FALSE(st::is_device_alive("SPK"));
}

// The device is tested before the first sleep, and each sleep has the full poll length even when
// less time is left. A timeout of 250 ms therefore takes three sleeps of 100 ms, 300 ms in all.
// Three failing polls cost three sleeps, and the fourth test succeeds.
TEST_F(Devices, WaitingForReadinessPollsUntilTheTimeout) {
  struct Case {
    const char* uid;
    int not_ready_polls;  // 'livn' fails this many times first
    std::uint64_t timeout_ms;
    bool ready;
    std::size_t sleeps;
  };
  const Case cases[] = {
      {"SPK", 0, 2000, true, 0},     // ready at the first test: no sleep
      {"SPK", 3, 2000, true, 3},     // ready after three polls
      {"BUDS", 0, 2000, false, 20},  // never: 2000 ms in 100 ms polls
      {"BUDS", 0, 0, false, 0},      // no time at all
      {"ghost", 0, 250, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.uid) + " after " + std::to_string(c.not_ready_polls));
    // Installed anew for each case, so the waits counted below belong to that case.
    FakeTime::install();
    if (c.not_ready_polls > 0) fail(c.uid, kAudioDevicePropertyDeviceIsAlive, kDevicesWho, c.not_ready_polls);
    EXPECT_EQ(st::wait_for_device_ready(c.uid, c.timeout_ms, 100), c.ready);
    const auto sleeps = FakeTime::taken_sleeps();
    EXPECT_EQ(sleeps.size(), c.sleeps);
    for (const auto s : sleeps) EXPECT_EQ(s, 100ms);
  }
}

TEST_F(Devices, RatesBufferSizeChannelsAndFormat) {
  EXPECT_EQ(st::get_device_sample_rate("SPK"), 48000.0);
  EXPECT_EQ(st::get_device_sample_rate_by_id(id_of("SPK")), 48000.0);
  // The nominal getter turns a rate of 0 into an empty result, while get_actual_sample_rate below
  // hands the 0 on. Callers of the latter must test for it themselves.
  EXPECT_EQ(st::get_device_sample_rate("BUDS"), std::nullopt);  // rate 0 while connecting
  EXPECT_EQ(st::get_device_sample_rate("MIC"), std::nullopt);   // no output format
  EXPECT_EQ(st::get_actual_sample_rate("SPK"), 48000.0);
  EXPECT_EQ(st::get_actual_sample_rate("BUDS"), 0.0);  // as read, no range check
  EXPECT_EQ(st::get_actual_sample_rate("ghost"), std::nullopt);
  EXPECT_EQ(st::get_device_buffer_size("SPK"), 512u);
  EXPECT_EQ(st::get_device_channel_count("DAC"), 2u);
  // Empty here, where control::get_output_channel_count answers 0 for a device without outputs.
  EXPECT_EQ(st::get_device_channel_count("MIC"), std::nullopt);
  EXPECT_EQ(st::get_device_stream_format("SPK"), (std::pair<std::uint32_t, bool>{32, true}));
  EXPECT_EQ(st::get_stream_format_by_id(id_of("SPK"))->mChannelsPerFrame, 2u);
  EXPECT_EQ(st::get_device_stream_format("ghost"), std::nullopt);
}

TEST_F(Devices, AvailableRatesFromRanges) {
  struct Case {
    std::vector<AudioValueRange> ranges;
    // An empty optional means that there were no ranges to read; an empty list means that there
    // were ranges, but none held a standard rate.
    std::optional<std::vector<std::uint32_t>> rates;
  };
  const Case cases[] = {
      {{{44100, 44100}, {8000, 96000}}, std::vector<std::uint32_t>{44100, 48000, 88200, 96000}},
      {{{44099.8, 44100.2}}, std::vector<std::uint32_t>{44100}},
      // A range 1 Hz wide is a range: it offers the standard rates inside it.
      {{{44099.0, 44100.0}}, std::vector<std::uint32_t>{44100}},
      {{{44099.0, 44099.9}}, std::vector<std::uint32_t>{}},
      {{{96000, 96000}, {48000, 48000}, {48000, 48000}}, std::vector<std::uint32_t>{48000, 96000}},
      {{{22050.5, 22050.5}}, std::vector<std::uint32_t>{22051}},  // halves away from zero
      {{{0, 400000}}, std::vector<std::uint32_t>{44100, 48000, 88200, 96000, 176400, 192000}},
      {{}, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    // All cases add their device to the same machine, so each needs a uid of its own.
    auto config = device("RATES-" + std::to_string(n++));
    config.available_rates = c.ranges;
    ASSERT_TRUE(model().add_device(config).has_value());
    EXPECT_EQ(st::get_device_available_sample_rates(config.uid), c.rates) << config.uid;
  }
  EXPECT_EQ(st::get_device_available_sample_rates("ghost"), std::nullopt);
}

// Only a Bluetooth device can be inactive. Wired and unknown devices count as active and are never
// phantoms. The buds are present and alive but not ready, which makes them a phantom.
TEST_F(Devices, BluetoothConnectionStates) {
  struct Case {
    const char* uid;
    bool active;
    bool phantom;
  };
  for (const Case& c :
       {Case{"ghost", true, false}, Case{"SPK", true, false}, Case{"BT", true, false}, Case{"BUDS", false, true}}) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(st::is_bluetooth_connection_active(c.uid), c.active);
    EXPECT_EQ(st::is_bluetooth_phantom_available(c.uid), c.phantom);
  }
  // Ready but the actual rate cannot be read: assumed inactive.
  fail("BT", kAudioDevicePropertyActualSampleRate, kDevicesWho, 2);
  EXPECT_FALSE(st::is_bluetooth_connection_active("BT"));
  EXPECT_TRUE(st::is_bluetooth_phantom_available("BT"));
}

}  // namespace

/*
 * Drives an AudioSystemModel through Core Audio style property calls, where an object id and an
 * address select a value and an OSStatus reports the outcome. The fixture connects a Recorder as
 * the model's notifier before each test body, so a change made by a call can be checked twice: by
 * reading the property back and by finding its announcement. Changes that come later from the
 * model's timer are waited for. Devices are named by a UID that stays the same, while their object
 * ids change when they are plugged in again. The last two tests need no model and check address
 * matching and the JSON configuration.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform_hal/model.hpp"

namespace {

using platform::hal::Address;
using platform::hal::AudioSystemModel;
using platform::hal::FailureOp;
using platform::hal::PropertyData;
using platform::hal::Qualifier;

// Defaults to the global scope and element 0, the main element; volume and mute addresses in these
// tests name the output scope explicitly.
constexpr Address addr(AudioObjectPropertySelector selector,
                       AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                       AudioObjectPropertyElement element = 0) {
  return {selector, scope, element};
}

// Copies the bytes out, so their alignment does not matter. EXPECT_GE records a failure but
// carries on, so the copy is capped at the bytes present and the rest of the value stays zero.
template <typename T>
T value_of(const PropertyData& data) {
  T value{};
  EXPECT_GE(data.bytes.size(), sizeof(T));
  std::memcpy(&value, data.bytes.data(), std::min(sizeof(T), data.bytes.size()));
  return value;
}

// Keeps the announcements in order of arrival. They can come from the test's own call or from the
// model's timer thread, so each access to the list takes the mutex.
struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<AudioObjectID, Address>> events;

  // One notification may carry several addresses of one object. They are stored as separate events
  // under a single lock, so a reader sees the whole batch or none of it. The returned function
  // holds a pointer to this recorder.
  AudioSystemModel::Notifier notifier() {
    return [this](AudioObjectID id, const std::vector<Address>& addresses) {
      std::lock_guard lock(mutex);
      for (const auto& a : addresses) events.emplace_back(id, a);
      cv.notify_all();
    };
  }
  // Looks only at what has arrived so far, so it suits changes that are announced before the call
  // making them returns. The scope is not compared.
  bool saw(AudioObjectID id, AudioObjectPropertySelector selector, AudioObjectPropertyElement element = 0) {
    std::lock_guard lock(mutex);
    for (auto& [eid, a] : events) {
      if (eid == id && a.mSelector == selector && a.mElement == element) return true;
    }
    return false;
  }
  // For announcements from the timer thread. The predicate is checked before the first sleep, so
  // an event that is already in the list counts as well. Neither element nor scope is compared,
  // and false means the timeout passed.
  bool wait_for(AudioObjectID id, AudioObjectPropertySelector selector, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] {
      for (auto& [eid, a] : events) {
        if (eid == id && a.mSelector == selector) return true;
      }
      return false;
    });
  }
  // Called before a step whose announcement is to be checked, since an older event for the same
  // property would otherwise satisfy saw().
  void clear() {
    std::lock_guard lock(mutex);
    events.clear();
  }
};

class ModelTest : public ::testing::Test {
 protected:
  // The recorder outlives the model, whose timer thread may still deliver
  // to it until the model is gone.
  Recorder recorder;
  AudioSystemModel model;
  void SetUp() override { model.set_notifier(recorder.notifier()); }

  // Reads with room for 1024 bytes and checks the status, so a bare call with an expected error is
  // a complete test step. With hw set, the request goes through the hardware service, which offers
  // properties that the plain call does not.
  PropertyData get(AudioObjectID id, Address a, OSStatus expected = 0, bool hw = false) {
    PropertyData data;
    EXPECT_EQ(model.get(id, a, {}, 1024, &data, hw), expected) << platform::hal::fourcc_text(a.mSelector);
    return data;
  }
  std::vector<AudioObjectID> device_list() {
    auto data = get(kAudioObjectSystemObject, addr(kAudioHardwarePropertyDevices));
    // Device ids are 32 bits wide, so the byte count divided by 4 is the number of devices.
    std::vector<AudioObjectID> ids(data.bytes.size() / 4);
    std::memcpy(ids.data(), data.bytes.data(), data.bytes.size());
    return ids;
  }
  AudioObjectID id_of(const std::string& uid) { return model.device_id(uid); }
  // Sends exactly the bytes of T, so the argument's type fixes the size the model sees: 0.5f is 4
  // bytes, 96000.0 is 8. Pass the property's own type, as in UInt32(1), and not a plain literal of
  // another width.
  template <typename T>
  OSStatus set(AudioObjectID id, Address a, T value, bool hw = false) {
    return model.set(id, a, {}, std::span(reinterpret_cast<const std::uint8_t*>(&value), sizeof value), hw);
  }
};

TEST_F(ModelTest, BuiltInConfigurationAnswersTheDeviceQueries) {
  const auto ids = device_list();
  ASSERT_EQ(ids.size(), 3u);
  const AudioObjectID speakers = id_of(platform::hal::kBuiltInSpeakersUid);
  // Object 1 is kAudioObjectSystemObject, the object that owns the device list and the default
  // output.
  EXPECT_EQ(value_of<AudioObjectID>(get(1, addr(kAudioHardwarePropertyDefaultOutputDevice))), speakers);
  EXPECT_EQ(get(speakers, addr(kAudioDevicePropertyDeviceUID)).string, platform::hal::kBuiltInSpeakersUid);
  EXPECT_EQ(get(speakers, addr(kAudioObjectPropertyName)).string, "Built-in Speakers");
  EXPECT_EQ(value_of<UInt32>(get(speakers, addr(kAudioDevicePropertyTransportType))), kAudioDeviceTransportTypeBuiltIn);
  EXPECT_EQ(value_of<UInt32>(get(speakers, addr(kAudioDevicePropertyDeviceIsAlive))), 1u);
  EXPECT_EQ(value_of<Float64>(get(speakers, addr(kAudioDevicePropertyNominalSampleRate))), 48000.0);
  EXPECT_EQ(value_of<UInt32>(get(speakers, addr(kAudioDevicePropertyBufferFrameSize))), 512u);
  const auto format = value_of<AudioStreamBasicDescription>(
      get(speakers, addr(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput)));
  EXPECT_EQ(format.mChannelsPerFrame, 2u);
  EXPECT_EQ(format.mBitsPerChannel, 32u);
  // Stream configuration: one buffer of two channels (24 bytes); none on input.
  auto config = get(speakers, addr(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput));
  ASSERT_EQ(config.bytes.size(), 24u);
  EXPECT_EQ(value_of<UInt32>(config), 1u);
  UInt32 channels;
  // With 64-bit pointers an AudioBufferList has its buffer count at offset 0, four bytes of
  // padding, and its first 16-byte buffer at offset 8, which begins with the channel count. That
  // gives 8 + 16 = 24 bytes for one buffer and the bare 8 for none.
  std::memcpy(&channels, config.bytes.data() + 8, 4);
  EXPECT_EQ(channels, 2u);
  EXPECT_EQ(get(speakers, addr(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput)).bytes.size(),
            8u);
  // UID translation through the qualifier.
  PropertyData translated;
  // The UID to look up travels in the qualifier, and the answer is a device id of 4 bytes.
  Qualifier q{.bytes = {}, .string = std::string(platform::hal::kUsbDacUid)};
  ASSERT_EQ(model.get(1, addr(kAudioHardwarePropertyTranslateUIDToDevice), q, 4, &translated), 0);
  EXPECT_EQ(value_of<AudioObjectID>(translated), id_of(platform::hal::kUsbDacUid));
  q.string = "nope";
  // A UID that no device has is not an error: the status is still 0 and the id is
  // kAudioObjectUnknown, so callers must check the value too.
  ASSERT_EQ(model.get(1, addr(kAudioHardwarePropertyTranslateUIDToDevice), q, 4, &translated), 0);
  EXPECT_EQ(value_of<AudioObjectID>(translated), kAudioObjectUnknown);
  // Errors: unknown object, unknown selector, short buffer; arrays take whole elements.
  get(999, addr(kAudioObjectPropertyName), kAudioHardwareBadObjectError);
  get(speakers, addr(FourCC("xxxx")), kAudioHardwareUnknownPropertyError);
  PropertyData data;
  // The rate is a Float64 of 8 bytes. A single value is refused when it does not fit, never cut
  // short.
  EXPECT_EQ(model.get(speakers, addr(kAudioDevicePropertyNominalSampleRate), {}, 4, &data),
            kAudioHardwareBadPropertySizeError);
  // The full list takes 12 bytes. Nine bytes hold two whole ids, so 8 bytes come back with status
  // 0.
  ASSERT_EQ(model.get(1, addr(kAudioHardwarePropertyDevices), {}, 9, &data), 0);
  EXPECT_EQ(data.bytes.size(), 8u);
}

TEST_F(ModelTest, VolumeElementsFollowEachDevicesConfiguration) {
  const AudioObjectID speakers = id_of(platform::hal::kBuiltInSpeakersUid);
  const AudioObjectID dac = id_of(platform::hal::kUsbDacUid);
  const AudioObjectID headphones = id_of(platform::hal::kBluetoothHeadphonesUid);
  const auto out = kAudioObjectPropertyScopeOutput;
  // Speakers: main element only.
  EXPECT_EQ(set(speakers, addr(kAudioDevicePropertyVolumeScalar, out, 0), 1.7f), 0);
  // The 1.7 written above was accepted and clamped to the top of the range, 1.0.
  EXPECT_EQ(value_of<Float32>(get(speakers, addr(kAudioDevicePropertyVolumeScalar, out, 0))), 1.0f);
  get(speakers, addr(kAudioDevicePropertyVolumeScalar, out, 1), kAudioHardwareUnknownPropertyError);
  EXPECT_TRUE(recorder.saw(speakers, kAudioDevicePropertyVolumeScalar, 0));
  // DAC: channel elements only; the hardware service averages them.
  get(dac, addr(kAudioDevicePropertyVolumeScalar, out, 0), kAudioHardwareUnknownPropertyError);
  // Only channel 2 changes. Channel 1 keeps its initial 0.5, so the average read through the
  // service below is (0.5 + 0.25) / 2 = 0.375.
  EXPECT_EQ(set(dac, addr(kAudioDevicePropertyVolumeScalar, out, 2), 0.25f), 0);
  // Mute follows the same layout as volume on this device: the main element does not exist, while
  // channel 1 accepts the value.
  EXPECT_EQ(set(dac, addr(kAudioDevicePropertyMute, out, 0), UInt32(1)), kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(set(dac, addr(kAudioDevicePropertyMute, out, 1), UInt32(1)), 0);
  EXPECT_FLOAT_EQ(
      value_of<Float32>(get(dac, addr(kAudioHardwareServiceDeviceProperty_VirtualMainVolume, out), 0, true)),
      (0.5f + 0.25f) / 2);
  // Headphones: nothing but the virtual main volume, and only through the service.
  get(headphones, addr(kAudioDevicePropertyVolumeScalar, out, 0), kAudioHardwareUnknownPropertyError);
  get(headphones, addr(kAudioHardwareServiceDeviceProperty_VirtualMainVolume, out), kAudioHardwareUnknownPropertyError);
  // The answer depends on the route as well as the address: the same property is absent from the
  // plain interface and present through the service.
  EXPECT_FALSE(model.has_property(headphones, addr(kAudioHardwareServiceDeviceProperty_VirtualMainVolume, out)));
  EXPECT_TRUE(model.has_property(headphones, addr(kAudioHardwareServiceDeviceProperty_VirtualMainVolume, out), true));
  EXPECT_EQ(set(headphones, addr(kAudioHardwareServiceDeviceProperty_VirtualMainVolume, out), 0.3f, true), 0);
  EXPECT_FLOAT_EQ(
      value_of<Float32>(get(headphones, addr(kAudioHardwareServiceDeviceProperty_VirtualMainVolume, out), 0, true)),
      0.3f);
  EXPECT_TRUE(recorder.saw(headphones, kAudioHardwareServiceDeviceProperty_VirtualMainVolume));
  bool settable = false;
  // Asking about a read-only property succeeds with status 0; the answer itself is in the output
  // argument.
  EXPECT_EQ(model.is_settable(speakers, addr(kAudioDevicePropertyDeviceUID), &settable), 0);
  EXPECT_FALSE(settable);
  EXPECT_EQ(model.is_settable(speakers, addr(kAudioDevicePropertyVolumeScalar, out), &settable), 0);
  EXPECT_TRUE(settable);
}

TEST_F(ModelTest, SampleRateAndDefaultDeviceChangesAreCheckedAndAnnounced) {
  const AudioObjectID speakers = id_of(platform::hal::kBuiltInSpeakersUid);
  const AudioObjectID dac = id_of(platform::hal::kUsbDacUid);
  // Setting the nominal rate moves the actual rate with it, which the next line reads back.
  EXPECT_EQ(set(speakers, addr(kAudioDevicePropertyNominalSampleRate), 96000.0), 0);
  EXPECT_EQ(value_of<Float64>(get(speakers, addr(kAudioDevicePropertyActualSampleRate))), 96000.0);
  EXPECT_TRUE(recorder.saw(speakers, kAudioDevicePropertyNominalSampleRate));
  // A rate the device does not offer is refused with a format error. The UID below fails
  // differently, as an illegal operation, because that property exists but cannot be written.
  EXPECT_EQ(set(speakers, addr(kAudioDevicePropertyNominalSampleRate), 12345.0), kAudioDeviceUnsupportedFormatError);
  EXPECT_EQ(set(speakers, addr(kAudioDevicePropertyDeviceUID), UInt32(0)), kAudioHardwareIllegalOperationError);

  EXPECT_EQ(set(AudioObjectID(1), addr(kAudioHardwarePropertyDefaultOutputDevice), dac), 0);
  EXPECT_TRUE(recorder.saw(1, kAudioHardwarePropertyDefaultOutputDevice));
  // The bad object here is the value, id 777, not the system object the call is addressed to.
  EXPECT_EQ(set(AudioObjectID(1), addr(kAudioHardwarePropertyDefaultOutputDevice), AudioObjectID(777)),
            kAudioHardwareBadObjectError);
  // A change from outside is announced the same way.
  recorder.clear();
  // Changes the default by UID instead of through a property write. The recorder was emptied first
  // because the earlier write left the same event in it.
  ASSERT_TRUE(model.set_default_output(platform::hal::kBluetoothHeadphonesUid));
  EXPECT_TRUE(recorder.saw(1, kAudioHardwarePropertyDefaultOutputDevice));
  EXPECT_EQ(model.default_output(), id_of(platform::hal::kBluetoothHeadphonesUid));
}

TEST_F(ModelTest, HotPlugGivesNewIdsAndMovesTheDefault) {
  const AudioObjectID old_id = id_of(platform::hal::kBuiltInSpeakersUid);
  // Unplugs and plugs in again in one step. The UID stays and the id does not, so an id held from
  // before must be looked up again.
  auto new_id = model.replug_device(platform::hal::kBuiltInSpeakersUid);
  ASSERT_TRUE(new_id);
  EXPECT_NE(*new_id, old_id);
  EXPECT_TRUE(recorder.saw(1, kAudioHardwarePropertyDevices));
  // The loss is announced on the old id, which is the one existing listeners know, even though
  // that id answers only with a bad object error afterwards.
  EXPECT_TRUE(recorder.saw(old_id, kAudioDevicePropertyDeviceIsAlive));
  get(old_id, addr(kAudioObjectPropertyName), kAudioHardwareBadObjectError);
  // Unplugging the default output device makes the first remaining one default.
  const AudioObjectID dac = id_of(platform::hal::kUsbDacUid);
  // The DAC has to be the default first, or removing it would not force a new choice.
  ASSERT_TRUE(model.set_default_output(platform::hal::kUsbDacUid));
  recorder.clear();
  ASSERT_TRUE(model.remove_device(platform::hal::kUsbDacUid));
  EXPECT_NE(model.default_output(), dac);
  EXPECT_TRUE(recorder.saw(1, kAudioHardwarePropertyDefaultOutputDevice));
  // The replug above kept the count at three, so one removal leaves two.
  EXPECT_EQ(device_list().size(), 2u);
  // A device that takes over as default when it arrives.
  platform::hal::DeviceConfig usb;
  // The description sets little beyond the UID; the other fields keep their defaults.
  usb.uid = "usb-2";
  usb.becomes_default_when_added = true;
  auto usb_id = model.add_device(usb);
  ASSERT_TRUE(usb_id);
  EXPECT_EQ(model.default_output(), *usb_id);
  EXPECT_FALSE(model.add_device(usb));  // the UID is taken
}

TEST_F(ModelTest, UnpluggedDeviceIsPluggedBackByUidAsItWasUnplugged) {
  const std::string dac = platform::hal::kUsbDacUid;
  // Moves volume and rate away from their starting values, so the checks after plugging back can
  // tell kept state from a fresh device.
  ASSERT_TRUE(model.set_volume(dac, 1, 0.3f));
  ASSERT_TRUE(model.set_nominal_rate(dac, 96000));
  const AudioObjectID old_id = id_of(dac);
  // Present: nothing to plug back.
  EXPECT_FALSE(model.plug_back(dac));
  ASSERT_TRUE(model.remove_device(dac));
  recorder.clear();
  auto back = model.plug_back(dac);
  ASSERT_TRUE(back) << back.error();
  EXPECT_NE(*back, old_id);
  EXPECT_EQ(id_of(dac), *back);
  EXPECT_TRUE(recorder.saw(1, kAudioHardwarePropertyDevices));
  const auto summary = model.device(dac);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->nominal_rate, 96000);
  ASSERT_EQ(summary->channel_volumes.size(), 2u);
  // The list holds channels only and starts at 0, so element 1, set to 0.3 above, is found at
  // index 0.
  EXPECT_FLOAT_EQ(summary->channel_volumes[0], 0.3f);
  // Once back it is present again; a UID never unplugged is unknown.
  EXPECT_FALSE(model.plug_back(dac));
  auto unknown = model.plug_back("never-seen");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("never-seen"), std::string::npos);
  // A device added again by its description replaces what was kept.
  ASSERT_TRUE(model.remove_device(dac));
  // Reuses the DAC's UID with a default description. The built-in DAC has channel volumes and no
  // main element, so a main volume after the next plug_back() shows which of the two descriptions
  // was kept.
  platform::hal::DeviceConfig fresh;
  fresh.uid = dac;
  ASSERT_TRUE(model.add_device(fresh));
  ASSERT_TRUE(model.remove_device(dac));
  ASSERT_TRUE(model.plug_back(dac));
  EXPECT_TRUE(model.device(dac)->master_volume.has_value());  // the new description's main element
}

TEST_F(ModelTest, InjectedFailuresHitTheNamedCallsThenStop) {
  const AudioObjectID speakers = id_of(platform::hal::kBuiltInSpeakersUid);
  // The count goes down only on matching calls. The two UID reads below fail, the name read
  // between them uses up nothing, and the third UID read succeeds.
  model.inject_failure({.target = platform::hal::kBuiltInSpeakersUid,
                        .selector = kAudioDevicePropertyDeviceUID,
                        .op = FailureOp::get,
                        .status = kAudioHardwareNotRunningError,
                        .count = 2});
  get(speakers, addr(kAudioDevicePropertyDeviceUID), kAudioHardwareNotRunningError);
  get(speakers, addr(kAudioObjectPropertyName));  // another selector is untouched
  get(speakers, addr(kAudioDevicePropertyDeviceUID), kAudioHardwareNotRunningError);
  get(speakers, addr(kAudioDevicePropertyDeviceUID));
  // A count of -1 does not run out, so the size query keeps failing until clear_failures(). The
  // target "system" stands for object 1.
  model.inject_failure({.target = "system",
                        .selector = kAudioHardwarePropertyDevices,
                        .op = FailureOp::size,
                        .status = kAudioHardwareUnspecifiedError,
                        .count = -1});
  UInt32 size = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(model.get_size(1, addr(kAudioHardwarePropertyDevices), {}, &size), kAudioHardwareUnspecifiedError);
  }
  model.clear_failures();
  EXPECT_EQ(model.get_size(1, addr(kAudioHardwarePropertyDevices), {}, &size), 0);
  // Three device ids of 4 bytes each.
  EXPECT_EQ(size, 12u);
  // The target "*" matches whichever device is addressed. Only the first write fails; the same
  // write then goes through.
  model.inject_failure({.target = "*",
                        .selector = kAudioDevicePropertyVolumeScalar,
                        .op = FailureOp::set,
                        .status = kAudioHardwareIllegalOperationError,
                        .count = 1});
  EXPECT_EQ(set(speakers, addr(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput), 0.5f),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(set(speakers, addr(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput), 0.5f), 0);
  model.inject_failure({.target = "*",
                        .selector = kAudioHardwarePropertyDefaultOutputDevice,
                        .op = FailureOp::listen,
                        .status = kAudioHardwareUnspecifiedError,
                        .count = 1});
  EXPECT_EQ(model.check_listener(1, addr(kAudioHardwarePropertyDefaultOutputDevice)), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(model.check_listener(1, addr(kAudioHardwarePropertyDefaultOutputDevice)), 0);
  // This error is not injected: the speakers have no volume element for channel 1, and a listener
  // is refused on a property that does not exist.
  EXPECT_EQ(model.check_listener(speakers, addr(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 1)),
            kAudioHardwareUnknownPropertyError);
}

TEST_F(ModelTest, BluetoothDeviceBecomesReadyLateOrNever) {
  platform::hal::DeviceConfig late;
  late.uid = "bt-late";
  late.transport = kAudioDeviceTransportTypeBluetooth;
  late.ready_after_ms = -1;  // never, until rescheduled below
  auto id = model.add_device(late);
  ASSERT_TRUE(id);
  const auto out = kAudioObjectPropertyScopeOutput;
  // A device that is not ready already has an id and can be queried, but it reports itself as not
  // alive with rates of 0, and its volume gives a not-ready error instead of a value.
  EXPECT_EQ(value_of<UInt32>(get(*id, addr(kAudioDevicePropertyDeviceIsAlive))), 0u);
  EXPECT_EQ(value_of<Float64>(get(*id, addr(kAudioDevicePropertyActualSampleRate))), 0.0);
  EXPECT_EQ(value_of<AudioStreamBasicDescription>(get(*id, addr(kAudioDevicePropertyStreamFormat, out))).mSampleRate,
            0.0);
  get(*id, addr(kAudioDevicePropertyVolumeScalar, out), kAudioHardwareNotReadyError);
  EXPECT_EQ(set(*id, addr(kAudioDevicePropertyVolumeScalar, out), 0.5f), kAudioHardwareNotReadyError);
  // Taken before the delay is scheduled, so the time measured covers all of it. The check asks for
  // 140 of the 150 ms to leave a small margin.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(model.set_ready_after("bt-late", 150));
  // The device becomes ready on the timer thread, so the test waits for the event; the 5 seconds
  // are only an upper limit.
  EXPECT_TRUE(recorder.wait_for(*id, kAudioDevicePropertyDeviceIsAlive, std::chrono::seconds(5)));
  EXPECT_EQ(value_of<UInt32>(get(*id, addr(kAudioDevicePropertyDeviceIsAlive))), 1u);
  EXPECT_EQ(value_of<Float64>(get(*id, addr(kAudioDevicePropertyActualSampleRate))), 48000.0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));

  EXPECT_NE(model.default_output(), *id);  // it does not take over by itself

  // A negative delay also takes readiness away from a device that had it. A delay of 0 takes
  // effect before the call returns, so the state is read below without waiting.
  ASSERT_TRUE(model.set_ready_after("bt-late", -1));
  EXPECT_EQ(value_of<UInt32>(get(*id, addr(kAudioDevicePropertyDeviceIsAlive))), 0u);
  ASSERT_TRUE(model.set_ready_after("bt-late", 0));
  EXPECT_EQ(value_of<UInt32>(get(*id, addr(kAudioDevicePropertyDeviceIsAlive))), 1u);
}

TEST_F(ModelTest, HeadphonesThatTakeOverDoSoWhenTheyBecomeReady) {
  platform::hal::DeviceConfig bt;
  bt.uid = "bt-takeover";
  bt.transport = kAudioDeviceTransportTypeBluetooth;
  // Long enough that a busy machine still looks before the device is ready.
  bt.ready_after_ms = 1500;
  bt.becomes_default_when_added = true;
  // Remembered so the test can show that adding the device leaves the default alone until the 1500
  // ms have passed.
  const AudioObjectID before = model.default_output();
  auto id = model.add_device(bt);
  ASSERT_TRUE(id);
  EXPECT_EQ(model.default_output(), before);  // not while it is not ready
  // The change of default is announced on the system object, not on the headphones.
  EXPECT_TRUE(recorder.wait_for(1, kAudioHardwarePropertyDefaultOutputDevice, std::chrono::seconds(10)));
  EXPECT_EQ(model.default_output(), *id);
}

// The first argument is the address a listener registered, the second the address that changed.
// The order matters, as the scope checks at the end show.
TEST(AddressMatching, WildcardsOnEitherSide) {
  const Address volm{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 1};
  EXPECT_TRUE(platform::hal::address_matches(volm, volm));
  EXPECT_TRUE(platform::hal::address_matches(
      {kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard, kAudioObjectPropertyElementWildcard},
      volm));
  EXPECT_TRUE(platform::hal::address_matches(
      {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, kAudioObjectPropertyElementWildcard}, volm));
  // Element 0 is the main element and no wildcard, so it does not match a change on channel 1.
  EXPECT_FALSE(
      platform::hal::address_matches({kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0}, volm));
  EXPECT_FALSE(platform::hal::address_matches({kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput, 1}, volm));
  // A device-wide change (global scope) reaches a listener at the output scope, not the other way round.
  EXPECT_TRUE(
      platform::hal::address_matches({kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeOutput, 0},
                                     {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0}));
  EXPECT_FALSE(
      platform::hal::address_matches({kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeGlobal, 1}, volm));
}

TEST(ConfigParsing, ReadsDevicesAndRejectsBadInput) {
  // A plain number in available_rates is a single rate and a pair is a range, so this list yields
  // two entries. The transport is a four-character code, hence the space in "usb ", and "never"
  // becomes -1.
  auto config = platform::hal::system_from_json(nlohmann::json::parse(R"({
    "default_output": "dac",
    "devices": [
      {"uid": "dac", "name": "DAC", "transport": "usb ", "channels": 2, "available_rates": [44100, [8000, 96000]],
       "volume": {"master": false, "channels": true, "initial": 0.4}, "ready_after_ms": "never"}
    ]})"));
  ASSERT_TRUE(config) << config.error();
  ASSERT_EQ(config->devices.size(), 1u);
  const auto& d = config->devices[0];
  EXPECT_EQ(d.transport, kAudioDeviceTransportTypeUSB);
  EXPECT_EQ(d.available_rates.size(), 2u);
  EXPECT_EQ(d.available_rates[1].mMaximum, 96000.0);
  EXPECT_FALSE(d.master_volume);
  EXPECT_TRUE(d.channel_volume);
  EXPECT_EQ(d.ready_after_ms, -1);
  // Writing the device out and reading it again must keep the -1, which stands for never becoming
  // ready.
  auto round_trip = platform::hal::device_from_json(platform::hal::device_to_json(d));
  ASSERT_TRUE(round_trip);
  EXPECT_EQ(round_trip->uid, "dac");
  EXPECT_EQ(round_trip->ready_after_ms, -1);

  // Each text is valid JSON, so parse() accepts it and the refusal has to come from
  // system_from_json(): a missing UID, an unknown transport, a repeated UID, devices that are not
  // an array, and a channel count given as text.
  for (const char* bad : {R"({"devices": [{"name": "no uid"}]})", R"({"devices": [{"uid": "a", "transport": "xyz"}]})",
                          R"({"devices": [{"uid": "a"}, {"uid": "a"}]})", R"({"devices": {}})",
                          R"({"devices": [{"uid": "a", "channels": "two"}]})"}) {
    EXPECT_FALSE(platform::hal::system_from_json(nlohmann::json::parse(bad))) << bad;
  }
}

}  // namespace

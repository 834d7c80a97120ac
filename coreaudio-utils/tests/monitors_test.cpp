// The four property monitors against the in-process machine: what each
// change yields, the de-duplication windows and the suppression window
// (on a fake clock), and what switching and releasing leave behind.

#include <gtest/gtest.h>

#include "coreaudio_utils/device_monitor.hpp"
#include "coreaudio_utils/format_monitor.hpp"
#include "coreaudio_utils/volume_monitor.hpp"
#include "support.hpp"

namespace {

using namespace coreaudio_test;
using coreaudio_utils::device_monitor::DeviceListMonitor;
using coreaudio_utils::device_monitor::DeviceMonitor;
using coreaudio_utils::format_monitor::FormatEvent;
using coreaudio_utils::format_monitor::FormatMonitor;
using coreaudio_utils::volume_monitor::VolumeEvent;
using coreaudio_utils::volume_monitor::VolumeMonitor;

constexpr OSStatus kMonitorsWho = kAudioHardwareUnknownPropertyError;

// Everything the receiver holds once every notification so far was delivered.
template <typename Receiver>
auto drain(Receiver& receiver) {
  InProcessAudioSystem::flush_notifications();
  using Value = std::decay_t<decltype(*receiver.try_recv())>;
  std::vector<Value> values;
  while (auto value = receiver.try_recv()) values.push_back(std::move(*value));
  return values;
}

// SPK: master volume and mute. DAC: channel volume only. BT: Bluetooth
// with only the virtual main volume. WIDE: takes any rate 8 kHz-200 kHz.
SystemConfig monitors_machine() {
  SystemConfig config;
  auto spk = device("SPK");
  spk.volume = 0.5f;
  auto dac = device("DAC");
  dac.master_volume = false;
  dac.channel_volume = true;
  auto bt = device("BT");
  bt.transport = kAudioDeviceTransportTypeBluetooth;
  bt.master_volume = false;
  bt.virtual_main_volume = true;
  bt.master_mute = false;
  auto wide = device("WIDE");
  wide.available_rates = {{8000, 200000}};
  config.devices = {spk, dac, bt, wide};
  config.default_output_uid = "SPK";
  return config;
}

class Monitors : public MachineTest {
 protected:
  SystemConfig config() override { return monitors_machine(); }
};

// ---- default device ----

TEST_F(Monitors, DefaultDeviceChangesAreReportedWithoutDeduplication) {
  auto rx = DeviceMonitor::start_monitoring();
  ASSERT_TRUE(model().set_default_output("DAC").has_value());
  EXPECT_EQ(drain(rx), (std::vector<AudioObjectID>{id_of("DAC")}));

  // Each notification with a readable default is one event, same id or not.
  const AudioObjectPropertyAddress dout{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0};
  model().notify(kAudioObjectSystemObject, {dout});
  model().notify(kAudioObjectSystemObject, {dout});
  EXPECT_EQ(drain(rx), (std::vector<AudioObjectID>{id_of("DAC"), id_of("DAC")}));

  // A notification whose 'dOut' cannot be read yields nothing.
  fail("system", kAudioHardwarePropertyDefaultOutputDevice, kMonitorsWho);
  ASSERT_TRUE(model().set_default_output("BT").has_value());
  EXPECT_TRUE(drain(rx).empty());
}

TEST_F(Monitors, ReleasingADefaultDeviceMonitorRemovesItsListener) {
  const std::size_t before = InProcessAudioSystem::listener_count();
  std::atomic<int> calls{0};
  {
    DeviceMonitor monitor([&](AudioObjectID) { ++calls; });
    ASSERT_EQ(monitor.register_listener(), 0);
    EXPECT_EQ(InProcessAudioSystem::listener_count(), before + 1);
    ASSERT_TRUE(model().set_default_output("DAC").has_value());
    InProcessAudioSystem::flush_notifications();
    EXPECT_EQ(calls.load(), 1);
  }
  EXPECT_EQ(InProcessAudioSystem::listener_count(), before);
  ASSERT_TRUE(model().set_default_output("SPK").has_value());
  InProcessAudioSystem::flush_notifications();
  EXPECT_EQ(calls.load(), 1);
}

// ---- device list ----

TEST_F(Monitors, DeviceListReportsAdditionsAndRemovals) {
  auto [added, removed] = DeviceListMonitor::start_monitoring_with_removals();
  const AudioObjectID dac = id_of("DAC");
  ASSERT_TRUE(model().add_device(device("NEW")).has_value());
  EXPECT_EQ(drain(added), (std::vector<AudioObjectID>{id_of("NEW")}));
  ASSERT_TRUE(model().remove_device("DAC").has_value());
  EXPECT_EQ(drain(removed), (std::vector<AudioObjectID>{dac}));
  // Unplugged and plugged again: the old id goes, a new one comes.
  const AudioObjectID bt = id_of("BT");
  ASSERT_TRUE(model().replug_device("BT").has_value());
  InProcessAudioSystem::flush_notifications();
  std::vector<AudioObjectID> all_added = drain(added), all_removed = drain(removed);
  EXPECT_EQ(all_removed, (std::vector<AudioObjectID>{bt}));
  ASSERT_FALSE(all_added.empty());
  EXPECT_EQ(all_added.back(), id_of("BT"));
  // A notification that changes nothing sends nothing.
  model().notify(kAudioObjectSystemObject, {{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0}});
  EXPECT_TRUE(drain(added).empty());
  EXPECT_TRUE(drain(removed).empty());
}

TEST_F(Monitors, WithoutRemovalsADeviceThatGoesIsOnlyForgotten) {
  auto added = DeviceListMonitor::start_monitoring();
  ASSERT_TRUE(model().remove_device("DAC").has_value());
  EXPECT_TRUE(drain(added).empty());
  ASSERT_TRUE(model().add_device(device("DAC")).has_value());
  EXPECT_EQ(drain(added), (std::vector<AudioObjectID>{id_of("DAC")}));
}

// A failed read of the list is no evidence that any device went away: the
// known set is kept and nothing is reported (instead of every device being
// "removed" and then "added" again).
TEST_F(Monitors, AFailedDeviceListReadReportsNothing) {
  auto [added, removed] = DeviceListMonitor::start_monitoring_with_removals();
  for (const FailureOp op : {FailureOp::size, FailureOp::get}) {
    fail("system", kAudioHardwarePropertyDevices, kMonitorsWho, 1, op);
    model().notify(kAudioObjectSystemObject, {{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0}});
    EXPECT_TRUE(drain(added).empty());
    EXPECT_TRUE(drain(removed).empty());
  }
  const AudioObjectID dac = id_of("DAC");
  ASSERT_TRUE(model().remove_device("DAC").has_value());
  EXPECT_TRUE(drain(added).empty());
  EXPECT_EQ(drain(removed), (std::vector<AudioObjectID>{dac}));
}

// ---- format ----

class FormatMonitorTest : public Monitors {
 protected:
  void SetUp() override {
    Monitors::SetUp();
    auto [monitor, rx] = FormatMonitor::start_monitoring();
    monitor_ = std::move(monitor);
    rx_.emplace(std::move(rx));
    ASSERT_TRUE(monitor_->switch_device(id_of("WIDE")).has_value());
  }
  void TearDown() override {
    monitor_.reset();
    Monitors::TearDown();
  }
  // The nominal rate of WIDE becomes `rate`, and the listener is notified
  // at the scope it registered for. (The change itself may reach it too; a
  // second call at the same instant with the same rate is a repeat.)
  void notify_rate(double rate) {
    if (model().device("WIDE")->nominal_rate != rate) {
      ASSERT_TRUE(model().set_nominal_rate("WIDE", rate).has_value());
    }
    model().notify(id_of("WIDE"), {{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeOutput, 0}});
    InProcessAudioSystem::flush_notifications();
  }
  std::shared_ptr<FormatMonitor> monitor_;
  std::optional<coreaudio_utils::format_monitor::FormatEventReceiver> rx_;
};

TEST_F(FormatMonitorTest, RepeatsWithin100MsAnd1HzAreDropped) {
  struct Step {
    int after_ms;
    double rate;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<double> events;
  };
  const Case cases[] = {
      {"same rate 40 ms apart", {{0, 48000}, {40, 48000}}, {48000}},
      {"other rate 40 ms apart", {{0, 48000}, {40, 44100}}, {48000, 44100}},
      {"same rate 150 ms apart", {{0, 48000}, {150, 48000}}, {48000, 48000}},
      {"half a hertz within 100 ms", {{0, 48000}, {50, 48000.5}}, {48000}},
      {"exactly 100 ms later", {{0, 48000}, {100, 48000}}, {48000, 48000}},
      // The reference stays the last event sent: every 60 ms gives the
      // first, third and fifth.
      {"every 60 ms", {{0, 48000}, {60, 48000}, {60, 48000}, {60, 48000}, {60, 48000}}, {48000, 48000, 48000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh registration starts with empty de-duplication state.
    ASSERT_TRUE(monitor_->switch_device(id_of("WIDE")).has_value());
    FakeTime::advance(1s);
    for (const Step& s : c.steps) {
      FakeTime::advance(std::chrono::milliseconds(s.after_ms));
      notify_rate(s.rate);
    }
    std::vector<double> rates;
    for (const auto& [device, rate] : drain(*rx_)) {
      EXPECT_EQ(device, id_of("WIDE"));
      rates.push_back(rate);
    }
    EXPECT_EQ(rates, c.events);
  }
}

TEST_F(FormatMonitorTest, UnreadableRateIsSkippedAndSwitchingAwayStopsEvents) {
  fail("WIDE", kAudioDevicePropertyStreamFormat, kMonitorsWho, 2);
  notify_rate(96000);
  EXPECT_TRUE(drain(*rx_).empty());

  const std::size_t watching = InProcessAudioSystem::listener_count();
  ASSERT_TRUE(monitor_->switch_device(std::nullopt).has_value());
  EXPECT_EQ(InProcessAudioSystem::listener_count(), watching - 1);
  EXPECT_EQ(monitor_->current_device(), std::nullopt);
  FakeTime::advance(1s);
  notify_rate(44100);
  EXPECT_TRUE(drain(*rx_).empty());
}

TEST_F(FormatMonitorTest, ReleaseRemovesTheListenerAndClosesTheChannel) {
  FakeTime::advance(1s);
  notify_rate(44100);
  const std::size_t watching = InProcessAudioSystem::listener_count();
  monitor_.reset();
  EXPECT_EQ(InProcessAudioSystem::listener_count(), watching - 1);
  // What was queued is still delivered, then the channel reports its end.
  EXPECT_EQ(rx_->try_recv().value(), (FormatEvent{id_of("WIDE"), 44100}));
  EXPECT_EQ(rx_->try_recv().error(), kestrella_async::TryRecvError::Disconnected);
}

// ---- volume ----

class VolumeMonitorTest : public Monitors {
 protected:
  void SetUp() override {
    Monitors::SetUp();
    auto [monitor, rx] = VolumeMonitor::start_monitoring();
    monitor_ = std::move(monitor);
    rx_.emplace(std::move(rx));
  }
  void TearDown() override {
    monitor_.reset();
    Monitors::TearDown();
  }
  void watch(const std::string& uid, bool bluetooth = false) {
    ASSERT_TRUE(monitor_->switch_device(id_of(uid), bluetooth).has_value());
  }
  // Changes (or, with the same value, just re-announces) SPK's master volume.
  void notify_volume(float volume) {
    if (model().device("SPK")->master_volume != volume) {
      ASSERT_TRUE(model().set_volume("SPK", 0, volume).has_value());
    } else {
      model().notify(id_of("SPK"), {{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0}});
    }
    InProcessAudioSystem::flush_notifications();
  }
  void notify_mute(bool muted) {
    if (model().device("SPK")->master_mute != muted) {
      ASSERT_TRUE(model().set_mute("SPK", 0, muted).has_value());
    } else {
      model().notify(id_of("SPK"), {{kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput, 0}});
    }
    InProcessAudioSystem::flush_notifications();
  }
  std::shared_ptr<VolumeMonitor> monitor_;
  std::optional<coreaudio_utils::volume_monitor::VolumeEventReceiver> rx_;
};

TEST_F(VolumeMonitorTest, RepeatsWithin50MsAreDropped) {
  using V = VolumeEvent::Volume;
  using M = VolumeEvent::Mute;
  struct Step {
    int after_ms;
    std::variant<float, bool> value;  // a volume or a mute state
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<VolumeEvent> events;
  };
  const Case cases[] = {
      {"volume within 0.001 inside 50 ms", {{0, 0.3f}, {10, 0.3004f}}, {V{0, 0.3f}}},
      {"volume 0.002 apart inside 50 ms", {{0, 0.3f}, {10, 0.302f}}, {V{0, 0.3f}, V{0, 0.302f}}},
      {"same volume 60 ms later", {{0, 0.3f}, {60, 0.3f}}, {V{0, 0.3f}, V{0, 0.3f}}},
      {"same mute 60 ms later", {{0, true}, {60, true}}, {M{0, true}, M{0, true}}},
      {"same mute 40 ms later", {{0, true}, {40, true}}, {M{0, true}}},
      {"mute flips inside 50 ms", {{0, true}, {10, false}}, {M{0, true}, M{0, false}}},
      // Volume and mute keep separate state.
      {"volume then mute at once", {{0, 0.8f}, {0, true}}, {V{0, 0.8f}, M{0, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    watch("SPK");
    FakeTime::advance(1s);
    ASSERT_TRUE(model().set_volume("SPK", 0, 0.5f).has_value());
    ASSERT_TRUE(model().set_mute("SPK", 0, false).has_value());
    InProcessAudioSystem::flush_notifications();
    watch("SPK");  // fresh de-duplication state
    drain(*rx_);
    for (const Step& s : c.steps) {
      FakeTime::advance(std::chrono::milliseconds(s.after_ms));
      if (std::holds_alternative<float>(s.value)) {
        notify_volume(std::get<float>(s.value));
      } else {
        notify_mute(std::get<bool>(s.value));
      }
    }
    std::vector<VolumeEvent> expected;  // the cases' device ids are placeholders
    for (VolumeEvent e : c.events) {
      std::visit([&](auto& v) { v.device_id = id_of("SPK"); }, e.event);
      expected.push_back(e);
    }
    EXPECT_EQ(drain(*rx_), expected);
  }
}

TEST_F(VolumeMonitorTest, SuppressionWindowDropsEverythingUntilItPasses) {
  watch("SPK");
  monitor_->suppress_next_change(500);
  FakeTime::advance(100ms);
  notify_volume(0.9f);
  notify_mute(true);
  EXPECT_TRUE(drain(*rx_).empty());
  FakeTime::advance(500ms);  // 600 ms after the call
  notify_volume(0.8f);
  EXPECT_EQ(drain(*rx_), (std::vector<VolumeEvent>{VolumeEvent::Volume{id_of("SPK"), 0.8f}}));

  // A second, shorter window replaces the first.
  monitor_->suppress_next_change(500);
  monitor_->suppress_next_change(100);
  FakeTime::advance(99ms);
  notify_volume(0.7f);
  EXPECT_TRUE(drain(*rx_).empty());
  FakeTime::advance(1ms);
  notify_volume(0.6f);
  EXPECT_EQ(drain(*rx_), (std::vector<VolumeEvent>{VolumeEvent::Volume{id_of("SPK"), 0.6f}}));
}

TEST_F(VolumeMonitorTest, SuppressedChangesLeaveDeduplicationUntouched) {
  watch("SPK");
  FakeTime::advance(1s);
  notify_volume(0.2f);
  monitor_->suppress_next_change(20);
  FakeTime::advance(10ms);
  notify_volume(0.9f);  // dropped, not recorded
  FakeTime::advance(20ms);
  notify_volume(0.2f);  // 30 ms after the last event sent, same value: a repeat
  notify_volume(0.3f);
  EXPECT_EQ(drain(*rx_), (std::vector<VolumeEvent>{VolumeEvent::Volume{id_of("SPK"), 0.2f},
                                                   VolumeEvent::Volume{id_of("SPK"), 0.3f}}));
}

TEST_F(VolumeMonitorTest, DevicesWithoutMasterVolumeStillReport) {
  // Per-channel volume: the channel 1 registration; the value read through
  // the fallback chain.
  watch("DAC");
  FakeTime::advance(1s);
  ASSERT_TRUE(model().set_volume("DAC", 1, 0.4f).has_value());
  ASSERT_TRUE(model().set_volume("DAC", 2, 0.1f).has_value());  // not watched
  EXPECT_EQ(drain(*rx_), (std::vector<VolumeEvent>{VolumeEvent::Volume{id_of("DAC"), 0.4f}}));

  // Bluetooth: the virtual main volume.
  watch("BT", true);
  EXPECT_TRUE(monitor_->current_is_bluetooth());
  ASSERT_TRUE(model().set_virtual_main_volume("BT", 0.35f).has_value());
  EXPECT_EQ(drain(*rx_), (std::vector<VolumeEvent>{VolumeEvent::Volume{id_of("BT"), 0.35f}}));
}

TEST_F(VolumeMonitorTest, MasterAndVirtualMainOfOneChangeGiveOneEvent) {
  // SPK marked Bluetooth: a master change is announced for 'volm' and
  // 'vmvc'; both registrations share one context, so the second is a repeat.
  watch("SPK", true);
  FakeTime::advance(1s);
  ASSERT_TRUE(model().set_volume("SPK", 0, 0.45f).has_value());
  EXPECT_EQ(drain(*rx_), (std::vector<VolumeEvent>{VolumeEvent::Volume{id_of("SPK"), 0.45f}}));
}

TEST_F(VolumeMonitorTest, SwitchingMovesTheListeners) {
  const std::size_t idle = InProcessAudioSystem::listener_count();
  watch("SPK");
  EXPECT_EQ(InProcessAudioSystem::listener_count(), idle + 2);  // volume, mute
  watch("DAC");
  EXPECT_EQ(InProcessAudioSystem::listener_count(), idle + 2);
  EXPECT_EQ(monitor_->current_device(), id_of("DAC"));
  FakeTime::advance(1s);
  notify_volume(0.1f);  // SPK: no longer watched
  EXPECT_TRUE(drain(*rx_).empty());

  ASSERT_TRUE(monitor_->switch_device(std::nullopt, false).has_value());
  EXPECT_EQ(InProcessAudioSystem::listener_count(), idle);
  ASSERT_TRUE(model().set_volume("DAC", 1, 0.9f).has_value());
  EXPECT_TRUE(drain(*rx_).empty());
}

TEST_F(VolumeMonitorTest, UnreadableValuesAreSkipped) {
  watch("SPK");
  FakeTime::advance(1s);
  // Master, channel 1 and the virtual main volume all unreadable.
  fail("SPK", kAudioDevicePropertyVolumeScalar, kMonitorsWho, 2);
  fail("SPK", kAudioHardwareServiceDeviceProperty_VirtualMainVolume, kMonitorsWho);
  notify_volume(0.15f);
  fail("SPK", kAudioDevicePropertyMute, kMonitorsWho);
  notify_mute(true);
  EXPECT_TRUE(drain(*rx_).empty());
}

TEST_F(VolumeMonitorTest, ReleaseRemovesTheListenersAndClosesTheChannel) {
  const std::size_t idle = InProcessAudioSystem::listener_count();
  watch("SPK");
  FakeTime::advance(1s);
  notify_volume(0.25f);
  monitor_.reset();
  EXPECT_EQ(InProcessAudioSystem::listener_count(), idle);
  EXPECT_EQ(rx_->try_recv().value(), VolumeEvent(VolumeEvent::Volume{id_of("SPK"), 0.25f}));
  EXPECT_EQ(rx_->try_recv().error(), kestrella_async::TryRecvError::Disconnected);
}

}  // namespace

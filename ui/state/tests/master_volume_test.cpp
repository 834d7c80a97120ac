// The master volume row's model on a clock the test moves: its speaker
// symbol, when a change counts as from outside (expand, collapse 2 s
// later), the drag's hold, and polling only while the user holds it open.
#include <gtest/gtest.h>

#include "kestrella_ui/client/timer_source.hpp"
#include "kestrella_ui/state/device_manager.hpp"
#include "kestrella_ui/state/device_state_cache.hpp"
#include "kestrella_ui/state/master_volume_view_model.hpp"
#include "kestrella_ui/state/volume_manager.hpp"
#include "support.hpp"

namespace kestrella_ui {
namespace {

using namespace std::chrono_literals;

TEST(MasterVolume, SpeakerSymbolByVolumeAndMute) {
  struct Case {
    float volume;
    bool muted;
    const char* symbol;
  };
  const Case cases[] = {
      {0.0f, false, "speaker.slash.fill"},   {0.01f, false, "speaker.wave.1.fill"},
      {0.33f, false, "speaker.wave.2.fill"}, {0.66f, false, "speaker.wave.3.fill"},
      {1.0f, false, "speaker.wave.3.fill"},  {0.8f, true, "speaker.slash.fill"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume);
    EXPECT_EQ(masterSpeakerSymbol(c.volume, c.muted), QString::fromLatin1(c.symbol));
  }
}

struct MasterFixture {
  test::StateFixture fixture;
  KestrellaState& state = fixture.state;
  ManualTimerSource timers;
  bool reduceMotion = false;
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::time_point{} + 1h;
  std::unique_ptr<MasterVolumeViewModel> model;

  // Connected: the state's values are the daemon's.
  MasterFixture() { state.setIsConnected(true); }
  MasterVolumeViewModel::Clock::time_point now() const { return base + timers.now(); }
  void make() {
    MasterVolumeViewModel::Options options;
    options.timers = &timers;
    options.now = [this] { return now(); };
    options.reduceMotion = [this] { return reduceMotion; };
    model = std::make_unique<MasterVolumeViewModel>(&state, options);
  }
  // The interface's own send, `ago` before now.
  void ownSend(std::chrono::milliseconds ago) { state.volume().lastInternalVolumeChangeTime = now() - ago; }
};

// Fault: the pop-out opened by itself whenever a row was made (after a
// device was chosen in the menu, after a start): the values there are when
// the row is made are nobody's change. It opens under the pointer, and for
// a later change from outside, which it closes again after two seconds.
TEST(MasterVolume, ANewModelOpensNothingALaterChangeFromOutsideDoes) {
  MasterFixture f;
  f.state.setMasterVolume(0.3f);
  f.make();
  EXPECT_DOUBLE_EQ(f.model->sliderValue(), static_cast<double>(0.3f));
  EXPECT_FALSE(f.model->isExpanded());
  f.timers.advance(3s);
  f.state.setMasterVolume(0.6f);
  EXPECT_TRUE(f.model->isExpanded());
  f.timers.advance(1999ms);
  EXPECT_TRUE(f.model->isExpanded());
  f.timers.advance(1ms);
  EXPECT_FALSE(f.model->isExpanded());
}

// Fault: choosing another output device opened the pop-out: the new
// device's volume came as a change from outside. Within a second of a
// device change, before or after it, a volume change opens nothing.
TEST(MasterVolume, TheVolumeOfANewDeviceOpensNothing) {
  struct Case {
    const char* name;
    bool volumeFirst;
    std::chrono::milliseconds between;
    bool open;
  };
  const Case cases[] = {
      {"device, then its volume", false, 200ms, false},
      {"volume, then its device", true, 200ms, false},
      {"device long before the volume", false, 1500ms, true},
      {"volume long before the device", true, 1500ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MasterFixture f;
    f.state.setMasterVolume(0.3f);
    f.make();
    f.timers.advance(3s);
    auto device = [&] {
      DeviceStateSnapshot snapshot;
      snapshot.outputDeviceUid = "hp";
      snapshot.outputDeviceName = "Phones";
      snapshot.sequence = 1;
      ASSERT_TRUE(f.state.deviceStateCache().apply(snapshot));
    };
    if (c.volumeFirst) {
      f.state.setMasterVolume(0.7f);
      f.timers.advance(c.between);
      device();
    } else {
      device();
      f.timers.advance(c.between);
      f.state.setMasterVolume(0.7f);
    }
    EXPECT_EQ(f.model->isExpanded(), c.open);
    // Under the pointer it opens whatever came before.
    f.model->expand();
    EXPECT_TRUE(f.model->isExpanded());
  }
  // Every device snapshot names the device: the same one again is no change.
  MasterFixture f;
  DeviceStateSnapshot snapshot;
  snapshot.outputDeviceUid = "spk";
  snapshot.sequence = 1;
  ASSERT_TRUE(f.state.deviceStateCache().apply(snapshot));
  f.make();
  f.timers.advance(3s);
  snapshot.sequence = 2;
  ASSERT_TRUE(f.state.deviceStateCache().apply(snapshot));
  f.state.setMasterVolume(0.7f);
  EXPECT_TRUE(f.model->isExpanded());
}

// Fault: a device chosen in the output menu by keys or an assistive tool,
// with the pointer elsewhere, opened the pop-out for two seconds: the new
// device's volume came before the device snapshot that names it, or more
// than a second after. The daemon's word that the output device changed,
// and the interface's own request for it, make the volume that follows the
// new device's. A change from outside later still opens it.
TEST(MasterVolume, TheVolumeThatFollowsAChosenDeviceOpensNothing) {
  struct Case {
    const char* name;
    std::chrono::milliseconds volumeAfter;
    std::optional<std::chrono::milliseconds> snapshotAfter;
  };
  const Case cases[] = {
      {"the switch's push, its volume, then the snapshot late", 200ms, 1500ms},
      {"the switch's push, its volume late, no snapshot", 2500ms, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MasterFixture f;
    f.state.setMasterVolume(0.3f);
    f.make();
    f.timers.advance(3s);
    f.state.devices().handleOutputDeviceChanged("hp", std::string("spk"), "user");
    f.timers.advance(c.volumeAfter);
    f.state.setMasterVolume(0.7f);
    EXPECT_FALSE(f.model->isExpanded());
    if (c.snapshotAfter) {
      f.timers.advance(*c.snapshotAfter - c.volumeAfter);
      DeviceStateSnapshot snapshot;
      snapshot.outputDeviceUid = "hp";
      snapshot.sequence = 1;
      ASSERT_TRUE(f.state.deviceStateCache().apply(snapshot));
      EXPECT_FALSE(f.model->isExpanded());
    }
    // A volume key pressed later, on the new device.
    f.timers.advance(5s);
    f.state.setMasterVolume(0.5f);
    EXPECT_TRUE(f.model->isExpanded());
  }
}

// A lost connection resets the state's values to placeholders and the next
// connection brings the daemon's back: neither is a change from outside, so
// the pop-out stays closed (it opened by itself after every reconnection
// and every wake). A change that comes later still opens it.
TEST(MasterVolume, AReconnectionRestoringTheValuesOpensNothing) {
  MasterFixture f;
  f.state.setMasterVolume(0.3f);
  f.make();
  f.timers.advance(2s);
  ASSERT_FALSE(f.model->isExpanded());

  f.state.setIsConnected(false);
  f.state.setMasterVolume(0.5f);
  f.state.setMasterMute(false);
  EXPECT_FALSE(f.model->isExpanded()) << "the reset while disconnected";
  f.timers.advance(5s);
  f.state.setIsConnected(true);
  f.state.setMasterVolume(0.3f);
  EXPECT_FALSE(f.model->isExpanded()) << "the same value back";
  EXPECT_DOUBLE_EQ(f.model->sliderValue(), static_cast<double>(0.3f));

  // Reconnected to a daemon whose volume moved meanwhile: the values the
  // connection brings open nothing either.
  f.state.setIsConnected(false);
  f.state.setMasterVolume(0.5f);
  f.timers.advance(5s);
  f.state.setIsConnected(true);
  f.state.setMasterVolume(0.45f);
  f.state.setMasterMute(true);
  EXPECT_FALSE(f.model->isExpanded());

  f.timers.advance(1500ms);
  f.state.setMasterVolume(0.8f);
  EXPECT_TRUE(f.model->isExpanded()) << "a later change from outside";
}

TEST(MasterVolume, OnlyChangesMoreThanASecondAfterTheOwnSendExpand) {
  struct Case {
    std::chrono::milliseconds sinceOwnSend;
    bool expands;
  };
  const Case cases[] = {{500ms, false}, {1000ms, false}, {1001ms, true}, {1500ms, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sinceOwnSend.count());
    MasterFixture f;
    f.ownSend(0ms);
    f.make();
    ASSERT_FALSE(f.model->isExpanded());
    f.timers.advance(c.sinceOwnSend);
    f.state.setMasterVolume(0.7f);
    EXPECT_DOUBLE_EQ(f.model->sliderValue(), static_cast<double>(0.7f));  // moves either way
    EXPECT_EQ(f.model->isExpanded(), c.expands);
  }
}

TEST(MasterVolume, EachExternalChangeRestartsTheAutoHide) {
  MasterFixture f;
  f.ownSend(0ms);
  f.make();
  f.timers.advance(1500ms);
  f.state.setMasterVolume(0.2f);
  f.timers.advance(1500ms);
  f.state.setMasterVolume(0.25f);
  f.timers.advance(1500ms);
  EXPECT_TRUE(f.model->isExpanded());
  f.timers.advance(500ms);
  EXPECT_FALSE(f.model->isExpanded());
}

TEST(MasterVolume, ADragHoldsTheSliderButAMuteStillExpands) {
  MasterFixture f;
  f.ownSend(0ms);
  f.make();
  f.timers.advance(1500ms);
  f.model->setEditing(true);
  f.model->setSliderValue(0.9);
  f.state.setMasterVolume(0.1f);
  EXPECT_DOUBLE_EQ(f.model->sliderValue(), 0.9);
  EXPECT_FALSE(f.model->isExpanded());
  f.model->setEditing(false);
  f.timers.advance(150ms);
  f.state.setMasterVolume(0.15f);  // within 200 ms of the end
  EXPECT_DOUBLE_EQ(f.model->sliderValue(), 0.9);
  f.state.setMasterMute(true);
  EXPECT_TRUE(f.model->isExpanded());
  f.timers.advance(100ms);
  f.state.setMasterVolume(0.2f);
  EXPECT_DOUBLE_EQ(f.model->sliderValue(), static_cast<double>(0.2f));
}

TEST(MasterVolume, PollingRunsOnlyWhileTheUserHoldsTheRowOpen) {
  MasterFixture f;
  f.ownSend(0ms);
  f.make();
  EXPECT_FALSE(f.model->isPolling());
  EXPECT_EQ(f.timers.pending(), 0u);
  f.model->expand();
  EXPECT_TRUE(f.model->isExpanded());
  EXPECT_TRUE(f.model->isPolling());
  // Not connected: every 100 ms it looks and sleeps again, fetching nothing.
  f.timers.clearRequested();
  f.timers.advance(1000ms);
  EXPECT_EQ(f.timers.requested().size(), 10u);
  for (auto d : f.timers.requested()) EXPECT_EQ(d, 100ms);
  EXPECT_FALSE(f.state.errorMessageValue().has_value());
  f.model->collapse();
  EXPECT_FALSE(f.model->isExpanded());
  EXPECT_FALSE(f.model->isPolling());
  f.timers.advance(1000ms);
  EXPECT_EQ(f.timers.pending(), 0u);
}

TEST(MasterVolume, ReduceMotionSwitchesTheAnimationOff) {
  MasterFixture f;
  f.reduceMotion = true;
  f.make();
  f.model->expand();
  EXPECT_TRUE(f.model->isExpanded());
  EXPECT_FALSE(f.model->animated());
}

}  // namespace
}  // namespace kestrella_ui

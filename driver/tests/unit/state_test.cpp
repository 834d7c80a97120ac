/*
 * Drives the plugin's global state through its host-facing calls and checks three outputs: the
 * state itself, the messages sent to the daemon and the notifications sent to the host. A
 * recording link and a recording host stand in for the two partners. Most tests call connect()
 * first, act, then compare the complete lists, so an extra or reordered message fails as surely as
 * a lost one. Reading either list empties it, and later checks in the same test see just what came
 * after.
 */
#include "kestrella_driver/plugin/state/plugin_state.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "kestrella_driver/plugin/interface.hpp"
#include "kestrella_driver/plugin/properties.hpp"
#include "kestrella_driver/plugin/state/background_logger.hpp"
#include "kestrella_driver/plugin/state/ring_buffer.hpp"
#include "support.hpp"

namespace {

namespace state = kestrella_driver::plugin::state;
namespace properties = kestrella_driver::plugin::properties;
using driver_test::Notification;
using kestrella_driver::plugin::interface::AudioServerPlugInInterface;

// Installs a factory that gives the plugin a link writing into log_. The log is shared by pointer,
// so the test can still read it whatever happens to the link.
class PluginStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_test::reset_plugin();
    state::set_daemon_link_factory(
        [log = log_](const std::string&, kestrella_driver::ipc::cache::SettingsCache,
                     std::function<void(std::uint32_t)>) { return std::make_unique<driver_test::RecordingLink>(log); });
  }
  void TearDown() override {
    // The factory is removed before the reset, so recording links do not carry over into other
    // tests.
    state::set_daemon_link_factory({});
    driver_test::reset_plugin();
  }
  // Returns the messages recorded since the last call and leaves the log empty. The lock is needed
  // because the link may record from another thread.
  std::vector<std::string> messages() {
    std::lock_guard lock(log_->mutex);
    return std::exchange(log_->messages, {});
  }
  // Brings the plugin up in order: host, device, then daemon link. The socket path is ignored by
  // the test factory. The final take() throws away notifications raised during setup, so tests see
  // their own.
  void connect() {
    ASSERT_TRUE(state::initialize_plugin(host_.ref()));
    state::create_device();
    state::connect_ipc("/tmp/unused.sock");
    host_.take();
  }

  driver_test::RecordingHost host_;
  std::shared_ptr<driver_test::RecordingLink::Log> log_ = std::make_shared<driver_test::RecordingLink::Log>();
};

TEST_F(PluginStateTest, StreamIdsCountUpAndAreNeverReused) {
  connect();
  AudioServerPlugInClientInfo a{1, 100, 1, nullptr};
  AudioServerPlugInClientInfo b{2, 200, 1, nullptr};
  AudioServerPlugInInterface::add_device_client_impl(nullptr, 2, &a);
  AudioServerPlugInInterface::remove_device_client_impl(nullptr, 2, &a);
  AudioServerPlugInInterface::add_device_client_impl(nullptr, 2, &b);
  // The pairs hold stream id and process id. Ids start at 1000 after a reset; client a took 1000
  // and has left, yet b gets 1001.
  EXPECT_EQ(state::collect_active_clients(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1001, 200}}));
  EXPECT_EQ(messages(), (std::vector<std::string>{"audio_stream_started 100 1000", "audio_stream_stopped 100 1000",
                                                  "audio_stream_started 200 1001"}));
}

TEST_F(PluginStateTest, InvalidClientInformationRegistersNothing) {
  connect();
  AudioServerPlugInClientInfo negative{3, -5, 1, nullptr};
  // The buffer is aligned to 8, so raw + 4 is off the 8-byte boundary that the structure's pointer
  // member needs on a 64-bit build. The 8 spare bytes keep the shifted structure inside the array.
  alignas(8) unsigned char raw[sizeof(AudioServerPlugInClientInfo) + 8]{};
  const auto* misaligned = reinterpret_cast<const AudioServerPlugInClientInfo*>(raw + 4);
  for (const AudioServerPlugInClientInfo* info :
       {static_cast<const AudioServerPlugInClientInfo*>(nullptr),
        static_cast<const AudioServerPlugInClientInfo*>(&negative), misaligned}) {
    // The host gets 0, meaning success, even though the client is ignored.
    EXPECT_EQ(AudioServerPlugInInterface::add_device_client_impl(nullptr, 2, info), 0);
  }
  EXPECT_TRUE(state::collect_active_clients().empty());
  EXPECT_TRUE(messages().empty());
}

TEST_F(PluginStateTest, DaemonsOwnClientIsRemembered) {
  connect();
  state::ring_buffer::DAEMON_PID = 4242;
  AudioServerPlugInClientInfo daemon{8, 4242, 1, nullptr};
  AudioServerPlugInInterface::add_device_client_impl(nullptr, 2, &daemon);
  // The client's pid equals DAEMON_PID, so its stream id, the first one handed out, is kept as the
  // daemon's.
  EXPECT_EQ(state::ring_buffer::DAEMON_STREAM_ID.load(), 1000u);
  // Cleared by hand so that later tests do not take pid 4242 for the daemon.
  state::ring_buffer::DAEMON_PID = 0;
  state::ring_buffer::DAEMON_STREAM_ID = 0;
}

TEST_F(PluginStateTest, IoIsReferenceCountedAndAsksForAnOutputOnce) {
  connect();
  // A stop without a start must not push the count below zero. If it did, the two starts and one
  // stop that follow would end at 0 instead of 1, and IO would count as stopped.
  state::stop_io();
  EXPECT_FALSE(state::is_io_running());
  state::start_io();
  state::start_io();
  state::stop_io();
  EXPECT_TRUE(state::is_io_running());
  EXPECT_TRUE(state::ring_buffer::IO_RUNNING_FOR_RECONNECT.load());
  state::stop_io();
  EXPECT_FALSE(state::is_io_running());
  EXPECT_FALSE(state::ring_buffer::IO_RUNNING_FOR_RECONNECT.load());
  // Two starts lead to one request, because the second finds IO already running.
  EXPECT_EQ(messages(), std::vector<std::string>{"request_audio_output"});
}

TEST_F(PluginStateTest, BusyLockDefersStartAndStopToTheDiagnosticsPass) {
  connect();
  {
    auto writer = state::PLUGIN_STATE().write();
    // The calls run on another thread while this one holds the write lock, and join() returns
    // before the guard is released. Both therefore find the lock busy and must be put off instead
    // of waiting, which would deadlock here.
    std::thread([] {
      state::stop_io();
      state::start_io();
    }).join();
  }
  EXPECT_EQ(state::DEFERRED_IO_COUNT.load(), 2u);
  EXPECT_EQ(state::PENDING_START_IO.load(), 1u);
  EXPECT_EQ(state::PENDING_STOP_IO.load(), 1u);
  EXPECT_FALSE(state::is_io_running());
  // Stops replay first: the pending stop finds nothing to stop, the start runs.
  EXPECT_EQ(state::process_pending_io(), 2u);
  EXPECT_TRUE(state::is_io_running());
  // The first pass emptied both pending counters, so nothing is replayed twice.
  EXPECT_EQ(state::process_pending_io(), 0u);
  state::background_logger::run_pass();  // logs the deferred count; must not replay again
  EXPECT_TRUE(state::is_io_running());
}

TEST_F(PluginStateTest, DestroyDeviceClearsEverythingAndTellsTheHost) {
  state::destroy_device();  // no device yet: nothing happens
  connect();
  AudioServerPlugInClientInfo a{1, 100, 1, nullptr};
  AudioServerPlugInInterface::add_device_client_impl(nullptr, 2, &a);
  // IO is left running and the client registered on purpose: destroying the device has to clean up
  // both without a stop or a remove call.
  state::start_io();
  state::destroy_device();
  EXPECT_FALSE(state::get_device_id());
  EXPECT_FALSE(state::is_io_running());
  EXPECT_TRUE(state::collect_active_clients().empty());
  // A single notification: object 1, the plug-in, reports that its device list changed. The
  // earlier destroy without a device is not visible here, since connect() empties the list.
  EXPECT_EQ(host_.take(), (std::vector<Notification>{{1, FourCC("dev#"), FourCC("glob")}}));
  // A later CreateDevice brings it back.
  EXPECT_EQ(state::create_device(), (std::pair<bool, std::uint32_t>{true, 2}));
}

TEST_F(PluginStateTest, VolumeAndMuteChangesReachHostAndDaemon) {
  connect();
  const float loud = 1.7f;
  EXPECT_EQ(properties::set_volume_property(4, &loud, false), 0);
  // Values beyond the range end at its limits: 1.7 becomes 1.0 and, below, -0.2 becomes 0.0. The
  // daemon is sent the limited value, not the requested one.
  EXPECT_EQ(state::globals::MASTER_VOLUME.load(), 1.0f);
  const float negative = -0.2f;
  EXPECT_EQ(properties::set_volume_property(4, &negative, true), 0);
  EXPECT_EQ(state::globals::MASTER_VOLUME.load(), 0.0f);
  // Any nonzero value would be a plausible mute flag to a C caller; 5 must turn mute on just as 1
  // would.
  const UInt32 five = 5;
  EXPECT_EQ(properties::set_mute_property(4, &five, false), 0);
  EXPECT_TRUE(state::globals::MASTER_MUTE.load());
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"volume_changed 1.000000", "volume_changed 0.000000", "mute_changed true"}));
  // Each change is announced twice, on device 2 and on the control object that holds the value: 5
  // for volume, 6 for mute. Hosts may listen on either one.
  EXPECT_EQ(host_.take(), (std::vector<Notification>{{2, FourCC("volm"), FourCC("outp")},
                                                     {5, FourCC("lcsv"), FourCC("outp")},
                                                     {2, FourCC("volm"), FourCC("outp")},
                                                     {5, FourCC("lcsv"), FourCC("outp")},
                                                     {2, FourCC("mute"), FourCC("outp")},
                                                     {6, FourCC("bcvl"), FourCC("outp")}}));
}

// A NaN would pass the clamp and end up in the master volume and the daemon.
TEST_F(PluginStateTest, NonFiniteVolumeIsRefused) {
  connect();
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(properties::set_volume_property(4, &bad, false), kAudioHardwareIllegalOperationError);
  }
  // The volume keeps its value from the reset, and the two empty lists show that the refusal comes
  // before anything is sent.
  EXPECT_EQ(state::globals::MASTER_VOLUME.load(), 1.0f);
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(host_.take().empty());
}

TEST_F(PluginStateTest, FormatChangeAnnouncesAndAsksTheDaemon) {
  connect();
  const double rate = 96000.3;
  EXPECT_EQ(properties::set_sample_rate(8, &rate), 0);
  // The host passes rates as floating point, and the state stores whole hertz: 96000.3 becomes
  // 96000.
  EXPECT_EQ(state::timing::FORMAT_STATE.format().sample_rate, 96000u);
  EXPECT_EQ(messages(), std::vector<std::string>{"host_format_change 96000 32 2 SampleRate"});

  AudioStreamBasicDescription int32{};
  int32.mSampleRate = 96000;
  int32.mFormatID = kAudioFormatLinearPCM;
  int32.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  int32.mBitsPerChannel = 32;
  int32.mChannelsPerFrame = 2;
  // Drops the notifications of the rate change, so the last check covers the stream format alone.
  host_.take();
  // 40 is the size of the description: one 8-byte double and eight 4-byte fields. The byte and
  // frame counts are left at zero and the format is still accepted.
  EXPECT_EQ(properties::set_stream_format(40, &int32), 0);
  EXPECT_EQ(state::timing::FORMAT_STATE.format().bit_depth, 24) << "32-bit integers select Int24";
  EXPECT_EQ(messages(), std::vector<std::string>{"host_format_change 96000 24 2 StreamFormat"});
  // The rate stays at 96000 and just the bit depth moves from 32 to 24, but the rate properties of
  // device 2 are announced along with both formats of stream 4.
  EXPECT_EQ(host_.take(), (std::vector<Notification>{{2, FourCC("nsrt"), FourCC("glob")},
                                                     {2, FourCC("asrt"), FourCC("glob")},
                                                     {4, FourCC("sfmt"), FourCC("outp")},
                                                     {4, FourCC("pft "), FourCC("outp")}}));
}

}  // namespace

// The whole path: two player processes play through the pass-through
// plug-in's device (as clients of the plug-in, via AddDeviceClient and the
// IO cycle); the plug-in writes its mix into a stream ring; this process
// plays that ring on a simulated device with an audio queue (as the daemon
// plays the ring); both tones must arrive in that device's capture.

#include <map>
#include "host_fixture.hpp"

#include "kestrella_testing/build_tree.hpp"
#include "platform_audio_util/stream_ring.hpp"

namespace {

using namespace host_test;
using namespace platform_test;
using platform::audio_util::StreamRing;

struct RingToQueue {
  StreamRing* ring = nullptr;
  static void callback(void* user, AudioQueueRef queue, AudioQueueBufferRef buffer) {
    auto* self = static_cast<RingToQueue*>(user);
    const UInt32 frames = buffer->mAudioDataBytesCapacity / 8;
    self->ring->read_or_silence(static_cast<float*>(buffer->mAudioData), frames);
    buffer->mAudioDataByteSize = frames * 8;
    AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr);
  }
};

class PluginTest : public HostTest {
 protected:
  std::string mix_name;
  std::optional<StreamRing> mix;

  void SetUp() override {
    HostTest::SetUp();
    const auto hal = root / "Library/Audio/Plug-Ins/HAL";
    std::filesystem::create_directories(hal);
    std::filesystem::create_directory_symlink(kestrella_testing::build_tree_path(PLATFORM_PASSTHROUGH_DRIVER_DIR),
                                              hal / "PassThrough.driver");
    mix_name = "/pt-mix-" + std::to_string(getpid()) + "-" + std::to_string(++g_counter);
    auto ring = StreamRing::create(mix_name, {.channels = 2, .sample_rate = 48000, .capacity_frames = 48000}, true);
    ASSERT_TRUE(ring) << ring.error().message;
    mix = std::move(*ring);
    host_env["PLATFORM_PASSTHROUGH_MIX_RING"] = mix_name;
  }
  void TearDown() override {
    HostTest::TearDown();
    StreamRing::unlink(mix_name);
  }
};

TEST_F(PluginTest, TwoPlayersThroughThePlugInArriveOnAHardwareDevice) {
  start_host();
  // The plug-in's device is published beside the simulated ones, under an
  // id of the system's own (not the plug-in's 2).
  ASSERT_TRUE(eventually([] { return translate_uid("platform.passthrough") != 0; }));
  const AudioObjectID device = translate_uid("platform.passthrough");
  auto status = ask({{"op", "status"}});
  ASSERT_EQ(status["plugins"].size(), 1u);
  EXPECT_NE(status["plugins"][0]["id"].get<AudioObjectID>(), kAudioObjectSystemObject);
  EXPECT_EQ(status["plugins"][0]["devices"], Json::array({device}));
  const auto ids = device_ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), device), ids.end());
  EXPECT_TRUE(read_string(device, kAudioObjectPropertyName).has_value());
  EXPECT_EQ(read_string(device, kAudioDevicePropertyDeviceUID), "platform.passthrough");
  // Its streams are translated too.
  auto streams = address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput);
  auto stream = read<AudioObjectID>(device, streams);
  ASSERT_TRUE(stream);
  EXPECT_NE(*stream, 3u);
  EXPECT_EQ(read<AudioObjectID>(*stream, address(kAudioObjectPropertyOwner)), device);

  Child low = player("org.example.low", 440, {"--device", "platform.passthrough"});
  Child high = player("org.example.high", 1250, {"--device", "platform.passthrough"});
  ASSERT_TRUE(low.running() && high.running());

  // Play the plug-in's mix on the DAC, as the daemon plays its ring.
  RingToQueue pump{&*mix};
  AudioStreamBasicDescription format{};
  format.mSampleRate = 48000;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
  format.mBytesPerPacket = format.mBytesPerFrame = 8;
  format.mFramesPerPacket = 1;
  format.mChannelsPerFrame = 2;
  format.mBitsPerChannel = 32;
  AudioQueueRef queue = nullptr;
  ASSERT_EQ(AudioQueueNewOutput(&format, &RingToQueue::callback, &pump, nullptr, nullptr, 0, &queue), 0);
  CFStringRef uid = CFSTR("USB-DAC-0001");
  ASSERT_EQ(AudioQueueSetProperty(queue, kAudioQueueProperty_CurrentDevice, &uid, sizeof uid), 0);
  for (int i = 0; i < 3; ++i) {
    AudioQueueBufferRef buffer;
    ASSERT_EQ(AudioQueueAllocateBuffer(queue, 1024 * 8, &buffer), 0);
    std::memset(buffer->mAudioData, 0, 1024 * 8);
    buffer->mAudioDataByteSize = 1024 * 8;
    AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr);
  }
  ASSERT_EQ(AudioQueueStart(queue, nullptr), 0);

  // Each player's tone (amplitude 0.25, about -12 dBFS) is in the DAC's output.
  EXPECT_TRUE(
      eventually([&] { return tone_level("USB-DAC-0001", 440) > -16 && tone_level("USB-DAC-0001", 1250) > -16; }, 15s))
      << "440 Hz: " << tone_level("USB-DAC-0001", 440) << " dBFS, 1250 Hz: " << tone_level("USB-DAC-0001", 1250);
  EXPECT_LT(tone_level("USB-DAC-0001", 3000), -60);

  // The plug-in saw two clients with their own pids and bundle ids.
  status = ask({{"op", "status"}});
  std::set<std::string> bundles;
  std::set<int> pids, client_ids;
  for (const auto& route : status["routes"]) {
    if (route["device_uid"] != "platform.passthrough") continue;
    bundles.insert(route["bundle_id"].get<std::string>());
    pids.insert(route["pid"].get<int>());
    client_ids.insert(route["client_id"].get<int>());
  }
  EXPECT_EQ(bundles, (std::set<std::string>{"org.example.low", "org.example.high"}));
  EXPECT_EQ(pids, (std::set<int>{low.pid(), high.pid()}));
  EXPECT_EQ(client_ids.size(), 2u);
  ASSERT_EQ(AudioQueueDispose(queue, true), 0);

  // A rate change of the plug-in's device restarts its IO with the same
  // clients: both players keep being pulled.
  auto nsrt = address(kAudioDevicePropertyNominalSampleRate);
  const Float64 rate = 96000;
  ASSERT_EQ(AudioObjectSetPropertyData(device, &nsrt, 0, nullptr, sizeof rate, &rate), 0);
  EXPECT_EQ(read<Float64>(device, nsrt), 96000.0);
  auto rendered = [&] {
    std::map<int, std::uint64_t> frames;
    const Json now = ask({{"op", "status"}});
    for (const auto& route : now["routes"]) {
      frames[route["client_id"].get<int>()] = route["frames_rendered"].get<std::uint64_t>();
    }
    return frames;
  };
  std::this_thread::sleep_for(100ms);  // the restart happens on the host's own thread
  const auto before = rendered();
  EXPECT_TRUE(eventually([&] {
    const auto now = rendered();
    if (now.size() != 2) return false;
    for (const auto& [id, frames] : now) {
      if (!before.count(id) || frames < before.at(id) + 9600) return false;
    }
    return true;
  }));
}

}  // namespace

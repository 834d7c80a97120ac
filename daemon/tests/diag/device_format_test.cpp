// The device format query against the in-process machine.

#include <gtest/gtest.h>

#include "kestrella_daemon/network/device_handlers.hpp"
#include "platform_coreaudio/testing.hpp"

namespace {

using kestrella_core::audio::BitDepth;
using kestrella_daemon::network::device_handlers::AudioFormat;
using kestrella_daemon::network::device_handlers::bit_depth_for_stream;
using kestrella_daemon::network::device_handlers::query_device_format;
using platform::testing::InProcessAudioSystem;

// Runs query_device_format against an in-process audio system and checks each field of the
// AudioFormat it returns. The fixture loads four devices before each test and puts the default
// system back afterwards, so an injected failure or a changed device does not leak into the next
// test. Devices are looked up by UID, which is why a row's UID must match one given in SetUp. The
// bit depth mapping is tested apart, without the fixture, because bit_depth_for_stream takes plain
// values.
platform::hal::DeviceConfig device(const char* uid, std::uint32_t frames, double rate, std::uint32_t channels) {
  platform::hal::DeviceConfig config;
  config.uid = uid;
  config.name = uid;
  config.buffer_frames = frames;
  config.buffer_frame_range = {16, 16384};
  config.nominal_rate = rate;
  config.available_rates = {{rate, rate}};
  config.channels = channels;
  return config;
}

class DiagDeviceFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::hal::SystemConfig config;
    config.devices = {device("frames-32", 32, 44100, 2), device("frames-4096", 4096, 96000, 6),
                      device("frames-8192", 8192, 48000, 2), device("frames-16", 16, 48000, 2)};
    InProcessAudioSystem::reset(config);
  }
  void TearDown() override { InProcessAudioSystem::reset(); }
};

TEST_F(DiagDeviceFormat, ReadsTheDeviceAndReplacesOutOfRangeBufferSizes) {
  struct Row {
    const char* uid;
    AudioFormat expected;
  };
  // All four sizes lie inside the 16 to 16384 range the devices advertise, so the replacement
  // comes from the query's own limits: 32 and 4096 pass through, while 16 and 8192 both become
  // 512. Rate and channels are still the device's own in the replaced rows.
  const Row rows[] = {
      {"frames-32", {44100, 32, BitDepth::Float32, 2}},
      {"frames-4096", {96000, 4096, BitDepth::Float32, 6}},
      {"frames-8192", {48000, 512, BitDepth::Float32, 2}},
      {"frames-16", {48000, 512, BitDepth::Float32, 2}},
  };
  for (const auto& row : rows) {
    const AudioFormat format = query_device_format(row.uid);
    EXPECT_EQ(format.sample_rate, row.expected.sample_rate) << row.uid;
    EXPECT_EQ(format.buffer_size, row.expected.buffer_size) << row.uid;
    EXPECT_EQ(format.bit_depth, row.expected.bit_depth) << row.uid;
    EXPECT_EQ(format.channels, row.expected.channels) << row.uid;
  }
}

TEST_F(DiagDeviceFormat, MissingDevicesAndUnreadableValuesGiveDefaults) {
  // A value-initialised AudioFormat is the reference, so the test follows the struct if its
  // defaults change.
  const AudioFormat defaults{};
  EXPECT_EQ(query_device_format(""), defaults);
  EXPECT_EQ(query_device_format("no-such-device"), defaults);

  // An unreadable buffer size alone falls back to 512; the rest is read.
  InProcessAudioSystem::model().inject_failure(
      {.target = "frames-4096", .selector = kAudioDevicePropertyBufferFrameSize, .count = -1});
  const AudioFormat format = query_device_format("frames-4096");
  EXPECT_EQ(format.buffer_size, 512u);
  EXPECT_EQ(format.sample_rate, 96000u);
  EXPECT_EQ(format.channels, 6u);
}

TEST(DiagBitDepth, MapsStreamFormatsToThePluginDepths) {
  struct Row {
    std::uint32_t bits;
    bool is_float;
    std::optional<BitDepth> expected;
  };
  // Integer streams of 32 bits share Int24 with 24-bit ones. The float flag matters as much as the
  // width: 24 and 16 bits map as integers but give no depth as floats.
  const Row rows[] = {
      {32, true, BitDepth::Float32}, {32, false, BitDepth::Int24}, {24, false, BitDepth::Int24},
      {16, false, BitDepth::Int16},  {24, true, std::nullopt},     {16, true, std::nullopt},
      {8, false, std::nullopt},      {64, true, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(bit_depth_for_stream(row.bits, row.is_float), row.expected) << row.bits << " float=" << row.is_float;
  }
}

}  // namespace

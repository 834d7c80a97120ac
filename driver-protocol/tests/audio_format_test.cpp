/*
 * Tests AudioFormat in two halves: the limits and the error order of validate, then the JSON
 * layout and the reading rules of from_value. The expect_ helpers each run one case and compare
 * the whole error text, so a changed wording fails here as well as a changed rule. The second half
 * also pins that reading does not validate.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kestrella_driver_protocol/audio_format.hpp"

using kestrella_core::audio::BitDepth;
using kestrella_driver_protocol::AudioFormat;
namespace json = kestrella_core::json;

namespace {

void expect_valid(const AudioFormat& format) {
  auto r = format.validate();
  // GoogleTest evaluates the streamed text only when the check fails, so r.error() is reached only
  // when r really holds an error.
  EXPECT_TRUE(r) << format.debug_name() << ": " << r.error();
}
void expect_invalid(const AudioFormat& format, const std::string& error) {
  auto r = format.validate();
  // ASSERT leaves this helper on failure, which keeps the next line from asking a successful
  // result for its error; the calling test goes on with its next case.
  ASSERT_FALSE(r) << format.debug_name();
  EXPECT_EQ(r.error(), error);
}
void expect_format(const std::string& text, const AudioFormat& expected) {
  // The text must be well-formed JSON, because the parse result is dereferenced without a check.
  // Only the step from value to AudioFormat is under test.
  auto r = AudioFormat::from_value(*json::parse(text));
  ASSERT_TRUE(r) << text << ": " << r.error().to_string();
  EXPECT_EQ(*r, expected) << text;
}
void expect_format_error(const std::string& text, const std::string& error) {
  auto r = AudioFormat::from_value(*json::parse(text));
  ASSERT_FALSE(r) << text;
  EXPECT_EQ(r.error().to_string(), error) << text;
}

TEST(AudioFormatValidate, FirstFailedCheckWins) {
  const std::string rate_text = " Hz (supported: 44100, 48000, 88200, 96000, 192000)";
  expect_valid(AudioFormat{});
  expect_valid(AudioFormat{48000, 32, BitDepth::Float32, 2});
  expect_valid(AudioFormat{48000, 4096, BitDepth::Float32, 2});
  // 31 and 4097 lie one step outside the range whose ends, 32 and 4096, pass just above.
  expect_invalid(AudioFormat{48000, 31, BitDepth::Float32, 2}, "invalid buffer size 31 frames (valid range: 32-4096)");
  expect_invalid(AudioFormat{48000, 4097, BitDepth::Float32, 2},
                 "invalid buffer size 4097 frames (valid range: 32-4096)");
  expect_valid(AudioFormat{44100, 512, BitDepth::Float32, 1});
  expect_valid(AudioFormat{192000, 512, BitDepth::Float32, 8});
  expect_invalid(AudioFormat{48000, 512, BitDepth::Float32, 0}, "invalid channel count 0 (valid range: 1-8)");
  expect_invalid(AudioFormat{48000, 512, BitDepth::Float32, 9}, "invalid channel count 9 (valid range: 1-8)");
  expect_invalid(AudioFormat{176400, 512, BitDepth::Float32, 2}, "invalid sample rate 176400" + rate_text);
  // All three checked fields are wrong here, yet only the rate is reported. The next case has a
  // good rate, so the buffer size is reported and the channel count stays unmentioned.
  expect_invalid(AudioFormat{22050, 16, BitDepth::Float32, 0}, "invalid sample rate 22050" + rate_text);
  expect_invalid(AudioFormat{44100, 16, BitDepth::Float32, 0}, "invalid buffer size 16 frames (valid range: 32-4096)");
  expect_valid(AudioFormat{96000, 256, BitDepth::Int24, 2});
  expect_valid(AudioFormat{88200, 256, BitDepth::Int16, 2});
}

TEST(AudioFormatJson, WritesInOrderAndReadsWithoutValidating) {
  EXPECT_EQ(AudioFormat{}.to_json(), R"({"sample_rate":48000,"buffer_size":512,"bit_depth":"Float32","channels":2})");
  EXPECT_EQ(AudioFormat{}.debug_name(),
            "AudioFormat { sample_rate: 48000, buffer_size: 512, bit_depth: Float32, channels: 2 }");

  // Keys may come in any order and an unknown key is skipped.
  expect_format(R"({"channels":1,"bit_depth":"Int16","buffer_size":64,"sample_rate":44100,"x":[]})",
                AudioFormat{44100, 64, BitDepth::Int16, 1});
  // Rate 12345, buffer size 0 and 0 channels all read without error; refusing them is left to
  // validate.
  expect_format(R"({"sample_rate":12345,"buffer_size":0,"bit_depth":"Int24","channels":0})",
                AudioFormat{12345, 0, BitDepth::Int24, 0});
  // An array is read by position, in the order in which the fields are written.
  expect_format(R"([48000,512,"Float32",2])", AudioFormat{});
  expect_format(R"({"sample_rate":48000,"buffer_size":512,"bit_depth":{"Float32":null},"channels":2})", AudioFormat{});
  expect_format_error(R"({"sample_rate":48000,"buffer_size":512,"bit_depth":"Float32"})", "missing field `channels`");
  expect_format_error(
      R"({"sample_rate":48000,"sample_rate":44100,"buffer_size":512,"bit_depth":"Float32","channels":2})",
      "duplicate field `sample_rate`");
  // An integer field refuses a floating point number even when it is whole. The next case, 4.8e4,
  // is also a float and is reported in the same form, 48000.0.
  expect_format_error(R"({"sample_rate":48000.0,"buffer_size":512,"bit_depth":"Float32","channels":2})",
                      "invalid type: floating point `48000.0`, expected u32");
  expect_format_error(R"({"sample_rate":4.8e4,"buffer_size":512,"bit_depth":"Float32","channels":2})",
                      "invalid type: floating point `48000.0`, expected u32");
  expect_format_error(R"({"sample_rate":-1,"buffer_size":512,"bit_depth":"Float32","channels":2})",
                      "invalid value: integer `-1`, expected u32");
  // 4294967296 is 2^32, one more than a u32 can hold. Like -1 it is an integer of the wrong value,
  // hence "invalid value" and not "invalid type".
  expect_format_error(R"({"sample_rate":4294967296,"buffer_size":512,"bit_depth":"Float32","channels":2})",
                      "invalid value: integer `4294967296`, expected u32");
  expect_format_error(R"({"sample_rate":48000,"buffer_size":512,"bit_depth":"float32","channels":2})",
                      "unknown variant `float32`, expected one of `Int16`, `Int24`, `Float32`");
  expect_format_error(R"([48000,512,"Float32"])", "invalid length 3, expected struct AudioFormat with 4 elements");
  expect_format_error("null", "invalid type: null, expected struct AudioFormat");
}

}  // namespace

// The output-device record as the daemon writes and reads it.

#include <gtest/gtest.h>

#include "coreaudio_utils/devices.hpp"
#include "kestrella_core/json.hpp"

namespace {

namespace json = kestrella_core::json;
using coreaudio_utils::devices::AudioDevice;

// The quotes in the name check escaping in both directions, and the empty manufacturer shows that
// an empty string is written out, not left away. The text is compared exactly, so a changed field
// order fails here.
TEST(AudioDeviceJson, WritesKeysInDeclarationOrderAndReadsThemBack) {
  const AudioDevice device{.uid = "USB-DAC-0001", .name = "USB \"Pro\" DAC", .manufacturer = "", .is_default = true};
  const std::string text = json::write(json::to_value(device));
  EXPECT_EQ(text, R"({"uid":"USB-DAC-0001","name":"USB \"Pro\" DAC","manufacturer":"","is_default":true})");
  EXPECT_EQ(json::read_record_text<AudioDevice>(text).value(), device);
  // Keys in any order.
  EXPECT_EQ(json::read_record_text<AudioDevice>(
                R"({"is_default":true,"manufacturer":"","name":"USB \"Pro\" DAC","uid":"USB-DAC-0001"})")
                .value(),
            device);
}

TEST(AudioDeviceJson, ErrorsNameTheRecord) {
  // The text is valid JSON but a number, so the error comes from the record reader, not from the
  // parser.
  const auto wrong_type = json::read_record_text<AudioDevice>("5");
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_NE(wrong_type.error().to_string().find("struct AudioDevice"), std::string::npos)
      << wrong_type.error().to_string();
  // Three of the four keys are present: a missing bool is an error and does not default to false.
  const auto missing = json::read_record_text<AudioDevice>(R"({"uid":"a","name":"b","manufacturer":"c"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("is_default"), std::string::npos) << missing.error().to_string();
}

}  // namespace

// Float texts and the three writers.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kestrella_core/json.hpp"

namespace json = kestrella_core::json;

namespace {

TEST(JsonFloatText, F32ShortestRoundTrip) {
  struct Case {
    float value;
    const char* text;
  };
  // The neighbouring powers of ten pin where exponent form begins: 1e-6 and 1e12 are written out,
  // 1e-7 and 1e13 are not. Whole numbers keep ".0" so that they read back as floats.
  const Case cases[] = {
      {1.0f, "1.0"},
      {0.5f, "0.5"},
      {0.7f, "0.7"},
      {0.1f, "0.1"},
      {2.0f, "2.0"},
      {-0.0f, "-0.0"},
      {0.0f, "0.0"},
      {-0.25f, "-0.25"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {1e-6f, "0.000001"},
      {123456.7f, "123456.7"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::format_f32(c.value), c.text);
    // Reads back to the same float.
    EXPECT_EQ(static_cast<float>(std::stod(c.text)), c.value) << c.text;
  }
  // NaN is unequal to itself and would fail the read-back comparison, so it stays out of the
  // table.
  EXPECT_EQ(json::format_f32(std::numeric_limits<float>::quiet_NaN()), "NaN");
  EXPECT_EQ(json::format_f32(-std::numeric_limits<float>::infinity()), "-inf");
}

TEST(JsonFloatText, F64ShortestRoundTrip) {
  // Widening 0.7f keeps its rounding error, and the shortest text for that double shows it.
  EXPECT_EQ(json::format_f64(static_cast<double>(0.7f)), "0.699999988079071");
  EXPECT_EQ(json::format_f64(1.0), "1.0");
  EXPECT_EQ(json::format_f64(1e15), "1000000000000000.0");
  EXPECT_EQ(json::format_f64(1e16), "1e16");
  EXPECT_EQ(json::format_f64(0.0001), "0.0001");
  EXPECT_EQ(json::format_f64(0.00001), "0.00001");
  // Exponent form starts earlier for small doubles than for floats: format_f32 writes the same
  // value as 0.000001.
  EXPECT_EQ(json::format_f64(0.000001), "1e-6");
  EXPECT_EQ(json::format_f64(1e300), "1e300");
  EXPECT_EQ(json::format_f64(-2.5e-300), "-2.5e-300");
}

// A plain cast of a double beyond the float range is undefined in C++, so to_f32 has to settle
// such values itself.
TEST(JsonFloatText, ConversionToF32SaturatesWithoutUndefinedBehaviour) {
  const float inf = std::numeric_limits<float>::infinity();
  const float max = std::numeric_limits<float>::max();
  EXPECT_EQ(json::to_f32(1e39), inf);
  EXPECT_EQ(json::to_f32(-1e39), -inf);
  EXPECT_EQ(json::to_f32(1e308), inf);
  EXPECT_EQ(json::to_f32(static_cast<double>(max)), max);
  // Just above the largest float but nearer to it than to 2^128.
  EXPECT_EQ(json::to_f32(3.40282356e38), max);
  EXPECT_EQ(json::to_f32(-3.40282356e38), -max);
  // Exactly halfway between the largest float and 2^128; the tie rounds to even, which here means
  // infinity.
  EXPECT_EQ(json::to_f32(0x1.ffffffp127), inf);
  EXPECT_EQ(json::to_f32(0.7), 0.7f);
  EXPECT_TRUE(std::isnan(json::to_f32(std::nan(""))));
}

TEST(JsonWrite, CompactKeepsOrderAndWritesFloatsAs32Bit) {
  json::Value v = json::Value::object();
  // This double is exactly a float value, so it is written with the shorter float digits, 0.7
  // instead of 0.699999988079071.
  v["z"] = static_cast<double>(0.7f);
  v["a"] = 1;
  // JSON has no text for NaN or infinity, so both become null.
  v["n"] = std::numeric_limits<double>::quiet_NaN();
  v["i"] = -std::numeric_limits<double>::infinity();
  v["d"] = 0.1;  // not a 32-bit value: kept as 64-bit
  v["list"] = json::Value::array({true, nullptr, "x", static_cast<std::uint64_t>(18446744073709551615ULL), -3});
  v["empty"] = json::Value::object();
  EXPECT_EQ(json::write(v),
            R"({"z":0.7,"a":1,"n":null,"i":null,"d":0.1,"list":[true,null,"x",18446744073709551615,-3],"empty":{}})");
}

TEST(JsonWrite, TextsAreAlwaysValidJson) {
  // Invalid UTF-8 is replaced with U+FFFD (EF BF BD): one for the lone FF and two for the cut-off
  // E2 82, one per byte. The slash and 7F pass unescaped.
  json::Value v = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9|\xff|\xe2\x82|");
  const std::string text = json::write(v);
  EXPECT_EQ(text, "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9|\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd|\"");
  auto back = json::parse(text);
  ASSERT_TRUE(back) << back.error().to_string();
}

// An empty object stays on one line as {}, and the text ends without a newline.
TEST(JsonWrite, PrettyLayout) {
  json::Value v = json::Value::object();
  v["settings"] = json::Value::object();
  v["enabled"] = true;
  v["list"] = json::Value::array({1, 2});
  v["nested"] = json::Value::object();
  v["nested"]["gain"] = 0.5;
  EXPECT_EQ(json::write_pretty(v),
            "{\n"
            "  \"settings\": {},\n"
            "  \"enabled\": true,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"gain\": 0.5\n"
            "  }\n"
            "}");
}

TEST(JsonWrite, GenericSortsKeysAndWidensFloats) {
  json::Generic g;
  g["registered"] = true;
  // The generic writer prints the full double, unlike json::write, which shortens the same value
  // to 0.7.
  g["master_volume"] = static_cast<double>(0.7f);
  g["daemon_pid"] = 812;
  g["x"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json::write_generic(g),
            R"({"daemon_pid":812,"master_volume":0.699999988079071,"registered":true,"x":null})");
}

}  // namespace

// AppSettings, the gain rule, the reply envelope, sample rates and bit
// depths.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "kestrella_core/app_settings.hpp"
#include "kestrella_core/audio.hpp"
#include "kestrella_core/response.hpp"

namespace json = kestrella_core::json;
using kestrella_core::AppSettings;
using kestrella_core::Response;

namespace {

// Parses first and then reads from the value, so a syntax error and a settings error fail at
// different checks. An ASSERT leaves this helper but not the calling test, so later rows still
// run; the text in the message tells which row failed.
void expect_settings(const std::string& text, const AppSettings& expected) {
  auto value = json::parse(text);
  ASSERT_TRUE(value) << text;
  auto r = AppSettings::from_value(*value);
  ASSERT_TRUE(r) << text << ": " << r.error().to_string();
  EXPECT_EQ(*r, expected) << text;
}
// Errors raised from a parsed value carry no line and column, so the expected strings here have
// none.
void expect_settings_error(const std::string& text, const std::string& error) {
  auto value = json::parse(text);
  ASSERT_TRUE(value) << text;
  auto r = AppSettings::from_value(*value);
  ASSERT_FALSE(r) << text;
  EXPECT_EQ(r.error().to_string(), error) << text;
}
// Reads straight from text, unlike the settings helpers, so parsing and decoding are covered by
// one call.
void expect_response(const std::string& text, const Response& expected) {
  auto r = Response::from_json(text);
  ASSERT_TRUE(r) << text << ": " << r.error().to_string();
  EXPECT_EQ(*r, expected) << text;
}
// Some expected messages end in a position and others do not; the comparison is exact, so a change
// in either kind shows up.
void expect_response_error(const std::string& text, const std::string& error) {
  auto r = Response::from_json(text);
  ASSERT_FALSE(r) << text;
  EXPECT_EQ(r.error().to_string(), error) << text;
}

// Finite gains are clamped to 0.0 through 2.0. Infinities and NaN become 1.0 instead of the
// nearest bound, so -inf does not turn into silence.
TEST(GainRule, ClampsAndReplacesNonFinite) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(kestrella_core::apply_gain_rule(2.5f), 2.0f);
  EXPECT_EQ(kestrella_core::apply_gain_rule(-0.1f), 0.0f);
  EXPECT_EQ(kestrella_core::apply_gain_rule(0.7f), 0.7f);
  EXPECT_EQ(kestrella_core::apply_gain_rule(inf), 1.0f);
  EXPECT_EQ(kestrella_core::apply_gain_rule(-inf), 1.0f);
  EXPECT_EQ(kestrella_core::apply_gain_rule(std::numeric_limits<float>::quiet_NaN()), 1.0f);
}

TEST(AppSettingsJson, ReadingTable) {
  expect_settings(R"({"gain":2.5,"mute":false})", AppSettings{2.0f, false, false, false, false});
  expect_settings(R"({"gain":-0.1,"mute":true})", AppSettings{0.0f, true, false, false, false});
  expect_settings(R"({"gain":1,"mute":false})", AppSettings{1.0f, false, false, false, false});
  expect_settings(R"({"gain":7,"mute":false})", AppSettings{2.0f, false, false, false, false});
  // 1e39 is too large for a float and counts as infinite, hence 1.0 and not the upper bound.
  expect_settings(R"({"gain":1e39,"mute":false})", AppSettings{1.0f, false, false, false, false});
  expect_settings(R"({"gain":-1e39,"mute":false})", AppSettings{1.0f, false, false, false, false});
  // This is the largest finite float, so it is clamped to 2.0 where 1e39 falls back to 1.0.
  expect_settings(R"({"gain":3.4028235e38,"mute":false})", AppSettings{2.0f, false, false, false, false});
  expect_settings(R"({"gain":0.5,"mute":false,"volume":3,"extra":{"a":[1]}})",
                  AppSettings{0.5f, false, false, false, false});
  expect_settings(R"({"mute":true,"ignored":true,"gain":0.25,"pinned":true,"added":true})",
                  AppSettings{0.25f, true, true, true, true});
  // An array is read by position, gain then mute; the three flags that are left out stay false.
  expect_settings(R"([0.5,true])", AppSettings{0.5f, true, false, false, false});
  expect_settings_error(R"({"gain":null,"mute":false})", "invalid type: null, expected f32");
  expect_settings_error(R"({"gain":"1.0","mute":false})", "invalid type: string \"1.0\", expected f32");
  expect_settings_error(R"({"mute":false})", "missing field `gain`");
  expect_settings_error("{}", "missing field `gain`");
  expect_settings_error(R"({"gain":1.0})", "missing field `mute`");
  expect_settings_error(R"({"gain":0.5,"gain":0.6,"mute":false})", "duplicate field `gain`");
  // The last three flags may be absent, but when present they must be booleans: neither 1 nor null
  // is accepted.
  expect_settings_error(R"({"gain":0.5,"mute":false,"added":1})", "invalid type: integer `1`, expected a boolean");
  expect_settings_error(R"({"gain":0.5,"mute":false,"pinned":null})", "invalid type: null, expected a boolean");
  expect_settings_error(R"("x")", "invalid type: string \"x\", expected struct AppSettings");
}

// Reading from text adds a position to the same messages. Columns count from 1 and point at the
// last character consumed: the string "1.0" fills columns 9 to 13, so its closing quote gives
// column 13.
TEST(AppSettingsJson, FromTextErrorsArePositioned) {
  EXPECT_EQ(AppSettings::from_json(R"({"gain":"1.0","mute":false})").error().to_string(),
            "invalid type: string \"1.0\", expected f32 at line 1 column 13");
  EXPECT_EQ(AppSettings::from_json(R"({"gain":0.5,"gain":0.6,"mute":false})").error().to_string(),
            "duplicate field `gain` at line 1 column 18");
  // A missing field is noticed at the closing brace, the 12th character.
  EXPECT_EQ(AppSettings::from_json(R"({"gain":1.0})").error().to_string(), "missing field `mute` at line 1 column 12");
  // Whitespace around the object, including a trailing CRLF, is accepted.
  EXPECT_EQ(*AppSettings::from_json(" {\"gain\":0.5,\"mute\":true}\r\n"),
            (AppSettings{0.5f, true, false, false, false}));
}

TEST(AppSettingsJson, WritesAllFiveKeysWithShortestGain) {
  // A whole gain keeps its decimal point, so 1.0 is not shortened to 1.
  EXPECT_EQ(AppSettings{}.to_json(), R"({"gain":1.0,"mute":false,"added":false,"pinned":false,"ignored":false})");
  EXPECT_EQ((AppSettings{0.7f, true, true, false, true}.to_json()),
            R"({"gain":0.7,"mute":true,"added":true,"pinned":false,"ignored":true})");
  // Never invalid JSON: a gain that is not finite is written as null.
  AppSettings broken;
  // The field is set directly, so the gain rule does not replace the NaN before it is written.
  broken.gain = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(broken.to_json(), R"({"gain":null,"mute":false,"added":false,"pinned":false,"ignored":false})");
  // Round trip of every float the slider can produce keeps the value.
  for (int i = 0; i <= 200; ++i) {
    // Steps of 0.01 from 0.00 to 2.00 stay inside the clamp range, so reading must return the
    // identical float. Mute alternates so that both values take part.
    const AppSettings s{static_cast<float>(i) / 100.0f, i % 2 == 0, false, true, false};
    EXPECT_EQ(*AppSettings::from_json(s.to_json()), s) << s.to_json();
  }
}

TEST(AppSettingsJson, DebugText) {
  EXPECT_EQ(AppSettings{}.debug_name(),
            "AppSettings { gain: 1.0, mute: false, added: false, pinned: false, ignored: false }");
  EXPECT_EQ((AppSettings{0.25f, true, false, true, false}.debug_name()),
            "AppSettings { gain: 0.25, mute: true, added: false, pinned: true, ignored: false }");
}

// The tag may come after the data, and unknown keys are ignored. Errors about the tag or the text
// as a whole carry a position, while errors about the fields of a chosen variant do not.
TEST(ResponseJson, ReadingTable) {
  expect_response(R"({"data":{"x":1},"status":"ok"})", Response::ok(json::Generic{{"x", 1}}));
  expect_response(R"({"status":"ok","data":null})", Response::ok(nullptr));
  expect_response(R"({"status":"ok","data":[1,"a"],"extra":true})", Response::ok(json::Generic::array({1, "a"})));
  expect_response(R"({"status":"err","message":"no such app"})", Response::err("no such app"));
  expect_response_error(R"({"status":"ok"})", "missing field `data`");
  expect_response_error(R"({"status":"err","message":5})", "invalid type: integer `5`, expected a string");
  expect_response_error(R"({"status":"warn","message":"x"})",
                        "unknown variant `warn`, expected `ok` or `err` at line 1 column 16");
  expect_response_error(R"({"data":1})", "missing field `status` at line 1 column 10");
  // The first object ends at column 24; the extra brace after the space is column 26.
  expect_response_error(R"({"status":"ok","data":1} {})", "trailing characters at line 1 column 26");
  expect_response_error("17",
                        "invalid type: integer `17`, expected internally tagged enum Response at line 1 column 2");
}

// Keys are inserted out of order on purpose: daemon_pid goes in last and must come out first.
TEST(ResponseJson, WritesTagFirstAndDataSortedAndWidened) {
  json::Generic data;
  data["registered"] = true;
  // Widening 0.7f to double exposes its rounding, so the text is 0.699999988079071 where a float
  // field would be written as 0.7.
  data["master_volume"] = static_cast<double>(0.7f);
  data["daemon_pid"] = 812;
  EXPECT_EQ(Response::ok(data).to_json(),
            R"({"status":"ok","data":{"daemon_pid":812,"master_volume":0.699999988079071,"registered":true}})");
  EXPECT_EQ(Response::ok(nullptr).to_json(), R"({"status":"ok","data":null})");
  EXPECT_EQ(Response::err("invalid json: \"x\"\n").to_json(), R"({"status":"err","message":"invalid json: \"x\"\n"})");
  auto back = Response::from_json(Response::ok(data).to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Response::ok(data));
}

// A rate less than half a hertz off is accepted: 48000.4 and 44099.6 are both 0.4 away, while
// 48000.5 is refused. Non-finite and negative input gives nullopt.
TEST(SampleRate, FromF64) {
  using kestrella_core::audio::sample_rate_from_f64;
  using kestrella_core::audio::SampleRate;
  EXPECT_EQ(sample_rate_from_f64(48000.4), SampleRate::Hz48000);
  EXPECT_EQ(sample_rate_from_f64(48000.5), std::nullopt);
  EXPECT_EQ(sample_rate_from_f64(44099.6), SampleRate::Hz44100);
  EXPECT_EQ(sample_rate_from_f64(192000.0), SampleRate::Hz192000);
  EXPECT_EQ(sample_rate_from_f64(176400.0), std::nullopt);
  EXPECT_EQ(sample_rate_from_f64(std::nan("")), std::nullopt);
  EXPECT_EQ(sample_rate_from_f64(std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(sample_rate_from_f64(-48000.0), std::nullopt);
}

TEST(BitDepth, WordsAndBits) {
  using kestrella_core::audio::BitDepth;
  EXPECT_EQ(*json::decode<BitDepth>(json::Value("Int24")), BitDepth::Int24);
  // The words are case-sensitive, so int16 is unknown although Int16 is valid.
  EXPECT_EQ(json::decode<BitDepth>(json::Value("int16")).error().to_string(),
            "unknown variant `int16`, expected one of `Int16`, `Int24`, `Float32`");
  EXPECT_EQ(json::write(json::to_value(BitDepth::Float32)), R"("Float32")");
  EXPECT_EQ(kestrella_core::audio::bits(BitDepth::Int16), 16u);
  EXPECT_EQ(kestrella_core::audio::bits(BitDepth::Int24), 24u);
  EXPECT_EQ(kestrella_core::audio::debug_name(BitDepth::Float32), "Float32");
}

}  // namespace

// Value decoders, describe() records and enumeration words.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrella_core/json.hpp"

namespace json = kestrella_core::json;

namespace {

// A parse failure is recorded as a non-fatal test failure and a default Value is returned, so the
// calling test runs on instead of dereferencing an empty result.
json::Value v(std::string_view text) {
  auto r = json::parse(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : json::Value();
}

// Folds both outcomes into one string, so a decode that wrongly succeeds shows up as "<ok>" in the
// mismatch. Decoding starts from a Value, not from text, so these messages carry no line or
// column.
template <class T>
std::string error_of(std::string_view text) {
  auto r = json::decode<T>(v(text));
  return r ? std::string("<ok>") : r.error().to_string();
}

TEST(JsonDecode, PrimitiveTypeErrors) {
  // The spelling decides the kind: 1.0 and 7e0 are whole numbers but were parsed as floats, so
  // integer targets refuse them.
  EXPECT_EQ(error_of<std::uint32_t>("1.0"), "invalid type: floating point `1.0`, expected u32");
  EXPECT_EQ(error_of<std::uint32_t>("7e0"), "invalid type: floating point `7.0`, expected u32");
  EXPECT_EQ(error_of<std::uint32_t>("-0"), "invalid type: floating point `-0.0`, expected u32");
  // 4294967296 is 2^32, one past the largest u32. It is still an integer, hence "invalid value"
  // and not "invalid type".
  EXPECT_EQ(error_of<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(error_of<std::uint32_t>("-1"), "invalid value: integer `-1`, expected u32");
  // 2^64 does not fit an unsigned 64-bit integer, so the parser has already made it a double; the
  // decoder therefore reports a type error and shows the float text.
  EXPECT_EQ(error_of<std::uint32_t>("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u32");
  EXPECT_EQ(error_of<std::uint32_t>(R"("7")"), "invalid type: string \"7\", expected u32");
  EXPECT_EQ(error_of<std::uint32_t>("4294967295"), "<ok>");
  EXPECT_EQ(error_of<std::uint64_t>("2.5"), "invalid type: floating point `2.5`, expected u64");
  EXPECT_EQ(error_of<std::uint64_t>("18446744073709551615"), "<ok>");
  // 2^63 is one past the largest i64. The parser keeps it as an unsigned integer, so the message
  // can quote it exactly.
  EXPECT_EQ(error_of<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(error_of<bool>("1"), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(error_of<bool>(R"("true")"), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(error_of<std::string>("null"), "invalid type: null, expected a string");
  EXPECT_EQ(error_of<std::string>("[]"), "invalid type: sequence, expected a string");
  EXPECT_EQ(error_of<float>("{}"), "invalid type: map, expected f32");
  EXPECT_EQ(error_of<float>(R"("a\"b\\")"), "invalid type: string \"a\\\"b\\\\\", expected f32");
  EXPECT_EQ(error_of<std::vector<std::uint32_t>>("{}"), "invalid type: map, expected a sequence");
  // An element's error is passed up unchanged, without the index of the element that failed.
  EXPECT_EQ(error_of<std::vector<std::uint32_t>>("[1,-2]"), "invalid value: integer `-2`, expected u32");
}

TEST(JsonDecode, FloatsTakeAnyNumber) {
  EXPECT_EQ(*json::decode<float>(v("1")), 1.0f);
  EXPECT_EQ(*json::decode<float>(v("-3")), -3.0f);
  EXPECT_EQ(*json::decode<float>(v("0.7")), 0.7f);
  // 1e39 fits a double, so it parses, but it exceeds the largest float (about 3.4e38) and narrows
  // to infinity instead of failing.
  EXPECT_EQ(*json::decode<float>(v("1e39")), std::numeric_limits<float>::infinity());
  EXPECT_EQ(*json::decode<float>(v("-1e39")), -std::numeric_limits<float>::infinity());
}

TEST(JsonDecode, PairsAreTwoElementArrays) {
  using Pair = std::pair<std::uint32_t, std::string>;
  EXPECT_EQ(*json::decode<Pair>(v(R"([501,"1000"])")), Pair(501, "1000"));
  // Too few and too many elements are worded differently: a short array names the tuple that was
  // expected, a long one states how many elements were wanted.
  EXPECT_EQ(error_of<Pair>("[501]"), "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(error_of<Pair>("[]"), "invalid length 0, expected a tuple of size 2");
  EXPECT_EQ(error_of<Pair>(R"([501,"1000",3])"), "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(error_of<Pair>("[501,1000]"), "invalid type: integer `1000`, expected a string");
  EXPECT_EQ(error_of<Pair>("5"), "invalid type: integer `5`, expected a tuple of size 2");
}

TEST(JsonDecode, MapsKeyedByDecimalText) {
  using Map = std::map<std::uint32_t, bool>;
  // The repeated key 501 is no error here: the later false replaces the earlier true. The std::map
  // then orders by number, 7 before 501.
  EXPECT_EQ(*json::decode<Map>(v(R"({"501":true,"7":false,"501":false})")), (Map{{7, false}, {501, false}}));
  EXPECT_EQ(error_of<Map>(R"({"x":true})"), "expected numeric key");
  // The whole key has to be a number, so trailing letters fail. "-1" and "4294967296" are numbers
  // and get as far as the u32 range check, which words its error differently.
  EXPECT_EQ(error_of<Map>(R"({"1x":true})"), "expected numeric key");
  EXPECT_EQ(error_of<Map>(R"({"-1":true})"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(error_of<Map>(R"({"4294967296":true})"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(error_of<Map>("[]"), "invalid type: sequence, expected a map");
}

enum class Colour { Red, DarkBlue };

}  // namespace

// A specialization has to sit in a namespace enclosing its template, so the unnamed namespace is
// closed before it and reopened after. It must also come before the first use of
// EnumWords<Colour>.
template <>
struct kestrella_core::json::EnumWords<Colour> {
  // Rows hold the enumerator, its JSON word and its debug name. The array size is written out, so
  // a new enumerator needs a new row and a larger count.
  static constexpr std::array<EnumWord<Colour>, 2> words{{
      {Colour::Red, "red", "Red"},
      {Colour::DarkBlue, "dark_blue", "DarkBlue"},
  }};
};

namespace {

TEST(JsonDecode, EnumWords) {
  EXPECT_EQ(*json::decode<Colour>(v(R"("dark_blue")")), Colour::DarkBlue);
  // A variant may also be written as an object with one key, whose value must be null or an empty
  // object.
  EXPECT_EQ(*json::decode<Colour>(v(R"({"red":null})")), Colour::Red);
  EXPECT_EQ(*json::decode<Colour>(v(R"({"red":{}})")), Colour::Red);
  // Matching uses the JSON word, so the debug name "Red" is refused. Two candidates are joined
  // with "or"; longer lists read "one of".
  EXPECT_EQ(error_of<Colour>(R"("Red")"), "unknown variant `Red`, expected `red` or `dark_blue`");
  EXPECT_EQ(error_of<Colour>(R"({"red":1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(error_of<Colour>("{}"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(error_of<Colour>(R"({"red":null,"dark_blue":null})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(error_of<Colour>("2"), "invalid type: integer `2`, expected string or map");
  EXPECT_EQ(json::write(json::to_value(Colour::DarkBlue)), R"("dark_blue")");
  EXPECT_EQ(json::debug(Colour::DarkBlue), "DarkBlue");
}

// Carries one field for each describe() rule under test. With uid required and the rest optional
// on reading, the tests below can tell the rules apart.
struct Thing {
  static constexpr std::string_view json_name = "Thing";
  std::string uid;
  std::optional<std::uint32_t> priority;
  bool excluded = false;
  std::uint32_t rate = 48000;
  std::vector<std::string> notes;
  // The order of the f calls is the order of keys on writing and of elements when the record is
  // given as an array. S is deduced, so the same body can serve const and mutable records.
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("uid", s.uid);
    f("priority", s.priority, json::skip_if_none);
    f("excluded", s.excluded, json::skip_if_false);
    // A missing rate keeps the member initializer, 48000. Unlike the skip rules, this one still
    // writes the field when it holds its default.
    f("rate", s.rate, json::defaulted);
    f("notes", s.notes, json::skip_if_empty);
  }
  bool operator==(const Thing&) const = default;
};

// ASSERT_TRUE returns from this helper alone, so the calling test goes on with its next case.
void expect_thing(const std::string& text, const Thing& expected) {
  auto r = json::decode<Thing>(v(text));
  ASSERT_TRUE(r) << text << ": " << r.error().to_string();
  EXPECT_EQ(*r, expected) << text;
}
void expect_thing_error(const std::string& text, const std::string& error) {
  auto r = json::decode<Thing>(v(text));
  ASSERT_FALSE(r) << text;
  EXPECT_EQ(r.error().to_string(), error) << text;
}
// Starts from raw text instead of a parsed Value, so syntax errors reach the same check and
// messages end with a position.
void expect_thing_text_error(const std::string& text, const std::string& error) {
  auto r = json::read_record_text<Thing>(text);
  ASSERT_FALSE(r) << text;
  EXPECT_EQ(r.error().to_string(), error) << text;
}

TEST(JsonRecord, FieldRules) {
  expect_thing(R"({"uid":"A"})", Thing{"A", std::nullopt, false, 48000, {}});
  expect_thing(R"({"rate":44100,"other":[1,{"x":2}],"uid":"A","priority":null})",
               Thing{"A", std::nullopt, false, 44100, {}});
  expect_thing(R"({"uid":"A","priority":3,"excluded":true,"notes":["n"]})", Thing{"A", 3u, true, 48000, {"n"}});
  expect_thing_error(R"({"priority":3})", "missing field `uid`");
  expect_thing_error(R"({"uid":"A","uid":"B"})", "duplicate field `uid`");
  // Repeats are refused for described fields; unknown keys are skipped without being tracked.
  expect_thing(R"({"uid":"A","other":1,"other":2})", Thing{"A", std::nullopt, false, 48000, {}});
  // Being allowed to leave a field out does not make null acceptable: excluded is a plain bool.
  expect_thing_error(R"({"uid":"A","excluded":null})", "invalid type: null, expected a boolean");
  // Array form fills fields by position: "A" is uid, null is priority, true is excluded. The
  // missing tail keeps its defaults, but uid has none, so an empty array fails.
  expect_thing(R"(["A",null,true])", Thing{"A", std::nullopt, true, 48000, {}});
  expect_thing(R"(["A"])", Thing{"A", std::nullopt, false, 48000, {}});
  expect_thing_error("[]", "invalid length 0, expected struct Thing with 5 elements");
  expect_thing_error(R"(["A",1,false,2,[],6])", "invalid length 6, expected 5 elements in sequence");
  expect_thing_error("true", "invalid type: boolean `true`, expected struct Thing");
}

TEST(JsonRecord, WritesDeclarationOrderAndSkipsWhatItMay) {
  EXPECT_EQ(json::write(json::to_value(Thing{"A", std::nullopt, false, 48000, {}})), R"({"uid":"A","rate":48000})");
  EXPECT_EQ(json::write(json::to_value(Thing{"A", 2u, true, 1, {"x"}})),
            R"({"uid":"A","priority":2,"excluded":true,"rate":1,"notes":["x"]})");
  EXPECT_EQ(json::debug(Thing{"A\"", 2u, true, 1, {"x"}}),
            R"(Thing { uid: "A\"", priority: Some(2), excluded: true, rate: 1, notes: ["x"] })");
}

TEST(JsonRecord, FromTextErrorsArePositioned) {
  // Column 16 is the closing quote of the second "uid": the repeat is caught at the key, before
  // its value is read.
  expect_thing_text_error(R"({"uid":"A","uid":"B"})", "duplicate field `uid` at line 1 column 16");
  expect_thing_text_error(R"({"uid":"A","rate":1.5})",
                          "invalid type: floating point `1.5`, expected u32 at line 1 column 21");
  // A missing field is known only once the object ends, so the position is that of the closing
  // brace.
  expect_thing_text_error(R"({"rate":1})", "missing field `uid` at line 1 column 10");
  expect_thing_text_error(R"({"uid":"A"} [)", "trailing characters at line 1 column 13");
  // The value of an unknown field is skipped, yet its syntax is still checked.
  expect_thing_text_error(R"({"uid":"A","x":[1,})", "expected value at line 1 column 19");
  expect_thing_text_error("7", "invalid type: integer `7`, expected struct Thing at line 1 column 1");
  auto pretty = json::read_record_text<Thing>("{\n  \"uid\": \"A\",\n  \"rate\": 1\n}\n");
  ASSERT_TRUE(pretty);
  EXPECT_EQ(pretty->rate, 1u);
}

}  // namespace

// The reader's syntax catalogue and positions, and the tagged-message
// reading that the daemon's request decoder is built on.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <variant>

#include "kestrella_core/json.hpp"

namespace json = kestrella_core::json;

namespace {

// Compares the whole message, position included, so a change in how many characters the reader has
// consumed at the point of failure also breaks these cases.
void expect_syntax_error(const std::string& text, const std::string& error) {
  auto v = json::parse(text);
  ASSERT_FALSE(v) << text;
  EXPECT_EQ(v.error().to_string(), error) << text;
}

TEST(JsonSyntax, ErrorCatalogueWithPositions) {
  // The column counts characters consumed on the current line, so empty input gives column 0 and
  // three spaces give 3.
  expect_syntax_error("", "EOF while parsing a value at line 1 column 0");
  expect_syntax_error("   ", "EOF while parsing a value at line 1 column 3");
  // Input ending after an element names the open container. After a comma the reader is waiting
  // for something new and says "a value", even inside an object where a key is due.
  expect_syntax_error("[1,2", "EOF while parsing a list at line 1 column 4");
  expect_syntax_error("[", "EOF while parsing a list at line 1 column 1");
  expect_syntax_error(R"({"a":1)", "EOF while parsing an object at line 1 column 6");
  expect_syntax_error(R"({"a")", "EOF while parsing an object at line 1 column 4");
  expect_syntax_error(R"("abc)", "EOF while parsing a string at line 1 column 4");
  expect_syntax_error("[1,", "EOF while parsing a value at line 1 column 3");
  expect_syntax_error(R"({"a":1,)", "EOF while parsing a value at line 1 column 7");
  expect_syntax_error(R"({"a" 1})", "expected `:` at line 1 column 6");
  expect_syntax_error("[1 2]", "expected `,` or `]` at line 1 column 4");
  expect_syntax_error(R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8");
  // A literal cut short is reported as end of input, while a wrong letter is "expected ident" at
  // that letter: column 4 in "trux".
  expect_syntax_error("tru", "EOF while parsing a value at line 1 column 3");
  expect_syntax_error("trux", "expected ident at line 1 column 4");
  expect_syntax_error("nul1", "expected ident at line 1 column 4");
  expect_syntax_error("@", "expected value at line 1 column 1");
  expect_syntax_error("[1,@]", "expected value at line 1 column 4");
  expect_syntax_error("{1:2}", "key must be a string at line 1 column 2");
  expect_syntax_error(R"({"a":1,2:3})", "key must be a string at line 1 column 8");
  expect_syntax_error("[1,]", "trailing comma at line 1 column 4");
  expect_syntax_error(R"({"a":1,})", "trailing comma at line 1 column 8");
  // A leading zero may not be followed by another digit; the error points at that second digit.
  expect_syntax_error("01", "invalid number at line 1 column 2");
  expect_syntax_error("-x", "invalid number at line 1 column 2");
  expect_syntax_error("-", "EOF while parsing a value at line 1 column 1");
  expect_syntax_error("1.", "EOF while parsing a value at line 1 column 2");
  expect_syntax_error("1.e5", "invalid number at line 1 column 3");
  expect_syntax_error("1e", "EOF while parsing a value at line 1 column 2");
  expect_syntax_error("1e+x", "invalid number at line 1 column 4");
  // A number too large for a double is an error, not infinity. Underflow is treated differently:
  // 1e-400 reads as 0.0 in NumbersKeepTheirKind.
  expect_syntax_error("1e400", "number out of range at line 1 column 5");
  expect_syntax_error("[-1e400]", "number out of range at line 1 column 7");
  expect_syntax_error("\"a\x01\"",
                      "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3");
  expect_syntax_error(R"("\q")", "invalid escape at line 1 column 3");
  expect_syntax_error(R"("\u12G4")", "invalid escape at line 1 column 7");
  expect_syntax_error(R"("\u12)", "EOF while parsing a string at line 1 column 5");
  expect_syntax_error(R"("\uD800")", "unexpected end of hex escape at line 1 column 8");
  expect_syntax_error(R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7");
  // The second escape is well formed, but 0041 is not a low surrogate, so the failure comes at its
  // last digit, column 13.
  expect_syntax_error(R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13");
  // Raw bytes must be valid UTF-8. The three cases are a byte that can't occur, a sequence cut
  // short, and an encoded surrogate (ED A0 80 is U+D800); the column is that of the sequence's
  // first byte.
  expect_syntax_error("\"\xff\"", "invalid unicode code point at line 1 column 2");
  expect_syntax_error("\"\xc3\"", "invalid unicode code point at line 1 column 2");
  expect_syntax_error("\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2");
  expect_syntax_error("1 2", "trailing characters at line 1 column 3");
  expect_syntax_error(R"({"a":1}})", "trailing characters at line 1 column 8");
  expect_syntax_error("{\n  \"a\": x\n}", "expected value at line 2 column 8");
  expect_syntax_error("{\n  \"a\": 1\n", "EOF while parsing an object at line 3 column 0");
  // The limit is hit at the 128th bracket, before the reader notices that the input ends there.
  expect_syntax_error(std::string(128, '['), "recursion limit exceeded at line 1 column 128");
}

// Both texts are balanced, so depth alone separates them: 127 levels pass and 128 fail.
TEST(JsonSyntax, NestingUpTo127LevelsIsAccepted) {
  EXPECT_TRUE(json::parse(std::string(127, '[') + std::string(127, ']')));
  EXPECT_FALSE(json::parse(std::string(128, '[') + std::string(128, ']')));
}

TEST(JsonValues, NumbersKeepTheirKind) {
  auto u = json::parse("18446744073709551615");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->is_number_unsigned());
  EXPECT_EQ(u->get<std::uint64_t>(), 18446744073709551615ULL);

  // One more than the largest unsigned 64-bit value: the number is kept as a double instead of
  // being refused.
  auto big = json::parse("18446744073709551616");
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->is_number_float());

  auto min = json::parse("-9223372036854775808");
  ASSERT_TRUE(min);
  // is_number_integer also holds for unsigned values, so the second half is needed to show that
  // the number is stored as signed.
  EXPECT_TRUE(min->is_number_integer() && !min->is_number_unsigned());
  EXPECT_EQ(min->get<std::int64_t>(), INT64_MIN);

  auto below = json::parse("-9223372036854775809");
  ASSERT_TRUE(below);
  EXPECT_TRUE(below->is_number_float());

  // "-0" is a float, as the peers read it.
  auto negative_zero = json::parse("-0");
  ASSERT_TRUE(negative_zero);
  EXPECT_TRUE(negative_zero->is_number_float());
  // -0.0 compares equal to 0.0, so the sign bit has to be checked separately.
  EXPECT_TRUE(std::signbit(negative_zero->get<double>()));

  auto tiny = json::parse("1e-400");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->get<double>(), 0.0);

  auto exact = json::parse("0.1");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->get<double>(), 0.1);
}

TEST(JsonValues, StringsDecodeEscapesIntoUtf8) {
  // The pair d83d de00 combines into one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
  // which is F0 9F 98 80 in UTF-8.
  auto s = json::parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->get<std::string>(), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  auto raw = json::parse("\"\xc3\xa9\xf0\x9f\x98\x80\"");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(JsonValues, ObjectsKeepOrderAndRepeatedKeys) {
  auto v = json::parse(R"( {"b":1,"a":2,"b":3} )");
  ASSERT_TRUE(v);
  // Goes through the stored entries directly, because a lookup by key would return one "b" and
  // hide the other.
  const auto& entries = v->get_ref<const json::Value::object_t&>();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.begin()->first, "b");
  EXPECT_EQ((entries.begin() + 1)->first, "a");
  EXPECT_EQ((entries.begin() + 2)->first, "b");
  // As a generic value the later repeat wins.
  EXPECT_EQ(json::to_generic(*v), (json::Generic{{"a", 2}, {"b", 3}}));
}

// A reduced request-like message: the tagged reading under the daemon's
// client requests.
struct List {
  // json_tag is the word matched in the message, json_name the one used in debug text. Without a
  // describe() the message has no fields, and extra keys are ignored.
  static constexpr std::string_view json_name = "List", json_tag = "list";
  bool operator==(const List&) const = default;
};
// The single field has no rule, so pid must be present. That makes this the simplest case for
// missing, repeated and mistyped fields.
struct Get {
  static constexpr std::string_view json_name = "Get", json_tag = "get";
  std::uint32_t pid = 0;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
  }
  bool operator==(const Get&) const = default;
};
// Both optionals use the defaulted rule: a missing key and a null both read as nullopt, and an
// empty one is written as null instead of being left out.
struct Set {
  static constexpr std::string_view json_name = "Set", json_tag = "set";
  std::uint32_t pid = 0;
  std::optional<float> gain;
  std::optional<bool> mute;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
    f("gain", s.gain, json::defaulted);
    f("mute", s.mute, json::defaulted);
  }
  bool operator==(const Set&) const = default;
};
// A second message without fields, used for array length errors and for debug text without braces.
struct Ping {
  static constexpr std::string_view json_name = "Ping", json_tag = "ping";
  bool operator==(const Ping&) const = default;
};
using Request = std::variant<List, Get, Set, Ping>;
// Names the tag key and the enum name quoted in errors. The order of alternatives in Request
// matters too: it gives the numeric index of each message and the order of words in "unknown
// variant" errors.
constexpr json::TagSpec kRequest{"command", "Request"};

void expect_request(const std::string& text, const Request& expected) {
  auto r = json::read_tagged_text<Request>(text, kRequest);
  ASSERT_TRUE(r) << text << ": " << r.error().to_string();
  EXPECT_EQ(*r, expected) << text;
}
void expect_request_error(const std::string& text, const std::string& error) {
  auto r = json::read_tagged_text<Request>(text, kRequest);
  ASSERT_FALSE(r) << text;
  EXPECT_EQ(r.error().to_string(), error) << text;
}
// Dereferences the parse result unchecked, so the text passed in must be valid JSON. Decoding then
// starts from a Value, so no positions are expected.
void expect_value_error(const std::string& text, const std::string& error) {
  auto r = json::read_tagged<Request>(*json::parse(text), kRequest);
  ASSERT_FALSE(r) << text;
  EXPECT_EQ(r.error().to_string(), error) << text;
}

TEST(JsonTagged, ReadsTextAsTheRequestDecoderNeeds) {
  const std::string kWords = "one of `list`, `get`, `set`, `ping`";
  // The tag may come after the fields, so fields met earlier have to be held until the alternative
  // is known.
  expect_request(R"({"pid":1,"command":"get"})", Request{Get{1}});
  // gain belongs to another message, so Get ignores it, even with a value of the wrong type.
  expect_request(R"({"command":"get","pid":1,"gain":[]})", Request{Get{1}});
  expect_request(R"({"command":"list","pid":"x"})", Request{List{}});
  expect_request(" \t{\"command\":\"ping\"}\r\n", Request{Ping{}});
  expect_request(R"({"command":"set","pid":7})", Request{Set{7, std::nullopt, std::nullopt}});
  expect_request(R"({"command":"set","pid":7,"gain":null,"mute":null})", Request{Set{7, std::nullopt, std::nullopt}});
  expect_request(R"({"command":"set","pid":7,"gain":1})", Request{Set{7, 1.0f, std::nullopt}});
  expect_request(R"({"command":"set","pid":7,"gain":1e39})",
                 Request{Set{7, std::numeric_limits<float>::infinity(), std::nullopt}});
  // In array form the tag is the first element and the fields follow in describe() order.
  expect_request(R"(["set",7])", Request{Set{7, std::nullopt, std::nullopt}});
  expect_request(R"(["get",1])", Request{Get{1}});
  // Errors about the tag are found while the text is being read and carry a position: column 16 is
  // the closing quote of "Get".
  expect_request_error(R"({"command":"Get","pid":1})",
                       "unknown variant `Get`, expected " + kWords + " at line 1 column 16");
  expect_request_error(R"({"command":"get","command":"get","pid":1})", "duplicate field `command` at line 1 column 26");
  // Field errors have no position, because fields are decoded after the message has been read. The
  // repeated tag above is caught during reading and has one.
  expect_request_error(R"({"command":"get","pid":1,"pid":2})", "duplicate field `pid`");
  expect_request_error(R"({"command":"set","pid":7,"gain":null,"gain":0.5})", "duplicate field `gain`");
  expect_request_error(R"({"pid":1})", "missing field `command` at line 1 column 9");
  expect_request_error("[]", "missing field `command` at line 1 column 2");
  expect_request_error(R"({"command":"get"})", "missing field `pid`");
  expect_request_error(R"({"command":"get","pid":1.0})", "invalid type: floating point `1.0`, expected u32");
  expect_request_error(R"({"command":"get","pid":4294967296})", "invalid value: integer `4294967296`, expected u32");
  expect_request_error(R"({"command":"get","pid":-1})", "invalid value: integer `-1`, expected u32");
  expect_request_error(R"({"command":"get","pid":"7"})", "invalid type: string \"7\", expected u32");
  expect_request_error(R"({"command":"set","pid":7,"mute":1})", "invalid type: integer `1`, expected a boolean");
  // The length leaves out the tag: ["set"] counts as 0 elements against the three fields of Set,
  // and pid can't be defaulted.
  expect_request_error(R"(["set"])", "invalid length 0, expected struct variant Request::Set with 3 elements");
  expect_request_error(R"(["ping",1])", "invalid length 1, expected 0 elements in sequence");
  expect_request_error(R"(["get",1,2])", "invalid length 2, expected 1 element in sequence");
  expect_request_error(R"({"command":5})",
                       "invalid type: integer `5`, expected variant identifier at line 1 column 12");
  // A sequence is refused before its bracket is consumed, so the column is 11, the colon, whereas
  // the number above is read first and gives 12.
  expect_request_error(R"({"command":[1]})", "invalid type: sequence, expected variant identifier at line 1 column 11");
  expect_request_error("42", "invalid type: integer `42`, expected internally tagged enum Request at line 1 column 2");
  expect_request_error("null", "invalid type: null, expected internally tagged enum Request at line 1 column 4");
  expect_request_error(R"("get")",
                       "invalid type: string \"get\", expected internally tagged enum Request at line 1 column 5");
  expect_request_error(R"({"command":"ping"} x)", "trailing characters at line 1 column 20");
  // Fields are decoded before the text after the message is looked at, so the missing pid is
  // reported and the stray x is not. Ping, with no fields to fail, gets as far as the trailing
  // characters.
  expect_request_error(R"({"command":"get"} x)", "missing field `pid`");
  // The object must be read to its end before fields are decoded, so the cut-off text is reported
  // rather than the wrong type of pid.
  expect_request_error(R"({"command":"get","pid":"x")", "EOF while parsing an object at line 1 column 26");
  // An unknown tag stops reading at once, so the unfinished object after it goes unreported.
  expect_request_error(R"({"command":"nope",)", "unknown variant `nope`, expected " + kWords + " at line 1 column 17");
  expect_request_error("  ", "EOF while parsing a value at line 1 column 2");
  expect_request_error("{ invalid json }", "key must be a string at line 1 column 3");
}

TEST(JsonTagged, RecursionLimitCountsTheMessageItself) {
  const std::string head = R"({"command":"list","x":)";
  // Puts the nesting under a key List does not know, which shows that the depth limit also covers
  // ignored values.
  auto nested = [&](int depth) {
    return head + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "}";
  };
  // The message object takes one level: 126 arrays make 127 in total and pass, while 127 arrays
  // make 128 and fail at the last opening bracket.
  EXPECT_TRUE(json::read_tagged_text<Request>(nested(126), kRequest));
  auto r = json::read_tagged_text<Request>(nested(127), kRequest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 127));
}

TEST(JsonTagged, ValueFormAcceptsAnIndexAndHasNoPositions) {
  // Index 1 is Get, the second alternative of Request. Reading from text refuses a number as tag;
  // reading from a Value takes it.
  auto by_index = json::read_tagged<Request>(*json::parse(R"({"command":1,"pid":5})"), kRequest);
  ASSERT_TRUE(by_index);
  EXPECT_EQ(*by_index, Request{Get{5}});

  expect_value_error(R"({"command":4})", "invalid value: integer `4`, expected variant index 0 <= i < 4");
  // A negative number is not considered an index at all, so it gives a type error, while 4 is an
  // index outside 0 to 3.
  expect_value_error(R"({"command":-1})", "invalid type: integer `-1`, expected variant identifier");
  expect_value_error(R"({"command":"x"})", "unknown variant `x`, expected one of `list`, `get`, `set`, `ping`");
  expect_value_error(R"({"pid":1})", "missing field `command`");
  expect_value_error(R"({"command":"get","command":"get"})", "duplicate field `command`");
  expect_value_error("true", "invalid type: boolean `true`, expected internally tagged enum Request");
}

TEST(JsonTagged, WritesTagFirstAndRendersDebugText) {
  // The empty mute is still written, as null, because defaulted affects reading and not writing.
  EXPECT_EQ(json::write(json::write_tagged(Request{Set{7, 0.5f, std::nullopt}}, "command")),
            R"({"command":"set","pid":7,"gain":0.5,"mute":null})");
  EXPECT_EQ(json::write(json::write_tagged(Request{Ping{}}, "command")), R"({"command":"ping"})");
  // Debug text uses json_name instead of the tag and marks optionals as Some or None.
  EXPECT_EQ(json::debug_variant(Request{Set{4242, 0.5f, std::nullopt}}),
            "Set { pid: 4242, gain: Some(0.5), mute: None }");
  EXPECT_EQ(json::debug_variant(Request{Ping{}}), "Ping");
}

}  // namespace

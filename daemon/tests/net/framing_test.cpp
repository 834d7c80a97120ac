// Line framing, classification and request decoding, without a socket.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_daemon/network/framing.hpp"
#include "kestrella_daemon/network/request.hpp"

namespace {

namespace client = kestrella_daemon::network::client;
using kestrella_daemon::network::request::Request;

// Every line the framer yields for `input`, then "<error>" for an error.
std::vector<std::string> frame(std::string_view input, std::size_t chunk, std::size_t max_line = 64) {
  // The framer lives for one call only, so each chunk size starts without bytes left over from
  // another run.
  client::LineFramer framer(max_line);
  std::vector<std::string> out;
  auto drain = [&] {
    // The result has two layers: an empty outer value means no whole line is ready yet, and a
    // filled one holds either the line's text or an error.
    while (auto line = framer.next()) {
      if (!*line) {
        // The angle brackets mark an error among plain lines. The random test further down relies
        // on this mark to skip errors.
        out.push_back("<" + line->error().message() + ">");
        return false;
      }
      out.push_back(**line);
    }
    return true;
  };
  // The chunk size must be at least 1, or the loop would not advance. substr shortens the last
  // piece by itself when less than a full chunk is left.
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    framer.feed(input.substr(at, chunk));
    // Nothing is fed after an error, which is why "never" is missing from the expected lines of
    // the case with bad bytes.
    if (!drain()) return out;
  }
  // A last line without a line feed comes out only after finish(), as with "tail only" and the "c"
  // of the first case, so one more drain has to follow.
  framer.finish();
  drain();
  return out;
}

// Each input must give the same lines at every chunk size. Chunks of 1 byte split "\r\n" and
// multi-byte characters between two feeds, while 1000 is longer than any input here and delivers
// it whole.
TEST(LineFramingTest, CutsLinesWhateverTheChunks) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  // One carriage return before the line feed belongs to the line ending, and a second one stays in
  // the text. The limit of 64 is inclusive: 64 bytes pass, 65 fail. The expected message says
  // 1048576 although this framer was built with 64, so its text does not follow the limit passed
  // in.
  const std::vector<Case> cases{
      {"a\nb\r\nc", {"a", "b", "c"}},
      {"\n\r\nx\r\r\n", {"", "", "x\r"}},
      {"tail only", {"tail only"}},
      {"ok\n\xff\xfe\nnever", {"ok", "<stream did not contain valid UTF-8>"}},
      {"\xed\xa0\x80\n", {"<stream did not contain valid UTF-8>"}},  // a surrogate
      {"\xc0\xaf\n", {"<stream did not contain valid UTF-8>"}},      // overlong
      {"caf\xc3\xa9 \xe2\x82\xac\n", {"caf\xc3\xa9 \xe2\x82\xac"}},
      {std::string(65, 'x') + "\n", {"<line exceeds the maximum length of 1048576 bytes>"}},
      {std::string(64, 'x') + "\n", {std::string(64, 'x')}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {1u, 3u, 1000u}) EXPECT_EQ(frame(c.input, chunk), c.lines) << c.input << " / " << chunk;
  }
}

// No line feed arrives and finish() is not called, so the error has to come from the length alone:
// 65 bytes against a limit of 64. A peer that never ends its line therefore cannot make the buffer
// grow without bound.
TEST(LineFramingTest, RefusesAnEndlessLineBeforeItsEnd) {
  client::LineFramer framer(64);
  framer.feed(std::string(65, 'x'));
  auto line = framer.next();
  ASSERT_TRUE(line && !*line);
  EXPECT_EQ(line->error().kind, client::LineErrorKind::TooLong);
}

// Only the ends are trimmed, so the space inside "x y" stays. The zero width space differs only in
// its last byte from the first character of the case before it, so a match on leading bytes would
// trim too much.
TEST(LineFramingTest, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(client::trim_line(" \t\x0b\x0c\r{}\xc2\xa0\xe3\x80\x80"), "{}");
  EXPECT_EQ(client::trim_line("\xe2\x80\x8a\xe2\x80\xa8x y\xe2\x81\x9f\xc2\x85"), "x y");
  EXPECT_EQ(client::trim_line("\xe2\x80\x8b"), "\xe2\x80\x8b");  // zero width space is no white space
  EXPECT_EQ(client::trim_line("  \r "), "");
}

// A line that is no valid plugin message falls through to the request decoder, and the client sees
// that decoder's error. So driver_notify with a null volume is reported as an unknown request
// variant, not as a bad volume.
TEST(ClassificationTest, PluginMessagesFirstThenRequestsElseTheRequestError) {
  struct Case {
    std::string line;
    const char* kind;  // "driver", "request" or the invalid reply
  };
  // Columns count from 1 and point at the last byte read: in the duplicate `command` case, 26 is
  // the closing quote of the second key. Rejected arguments carry no position. They are also
  // reported before trailing text, so "get" without a pid complains of the pid and "ping" of the
  // x. In the array form the length excludes the command's name. In the nesting case 22 bytes
  // precede the brackets, so column 149 is the 127th bracket, the 128th level with the outer
  // object.
  const std::vector<Case> cases{
      {R"({"pids":[1],"command":"driver_query"})", "driver"},
      {R"({"command":"driver_query_all","x":{"y":[1]}})", "driver"},
      {R"({"command":"DRIVER_QUERY_ALL"})", "invalid json: unknown variant `DRIVER_QUERY_ALL`, expected one of"},
      {R"({"command":"driver_notify","event":{"type":"volume_changed","volume":null}})",
       "invalid json: unknown variant `driver_notify`, expected one of"},
      {R"({"pid":1,"command":"get"})", "request"},
      {R"({"command":"get","pid":1,"gain":[]})", "request"},
      {R"(["set",7])", "request"},
      {R"({"command":"get","command":"get","pid":1})", "invalid json: duplicate field `command` at line 1 column 26"},
      {R"({"command":"get","pid":1,"pid":2})", "invalid json: duplicate field `pid`"},
      {R"({"command":"set","pid":7,"gain":null,"gain":0.5})", "invalid json: duplicate field `gain`"},
      {R"({"pid":1})", "invalid json: missing field `command` at line 1 column 9"},
      {"[]", "invalid json: missing field `command` at line 1 column 2"},
      {R"({"command":"updateknowndevice","excluded":true})", "invalid json: missing field `device_uid`"},
      {R"({"command":"get","pid":1.0})", "invalid json: invalid type: floating point `1.0`, expected u32"},
      {R"({"command":"get","pid":4294967296})", "invalid json: invalid value: integer `4294967296`, expected u32"},
      {R"({"command":"get","pid":-1})", "invalid json: invalid value: integer `-1`, expected u32"},
      {R"({"command":"setbluetoothgraceperiod","seconds":2.5})",
       "invalid json: invalid type: floating point `2.5`, expected u64"},
      {R"({"command":"set","pid":7,"mute":1})", "invalid json: invalid type: integer `1`, expected a boolean"},
      {R"({"command":"setoutputdevice","device_uid":null})", "invalid json: invalid type: null, expected a string"},
      {R"({"command":"setdeviceswitchingstrategy","strategy":2})",
       "invalid json: invalid type: integer `2`, expected string or map"},
      {R"({"command":"setdeviceswitchingstrategy","strategy":{}})",
       "invalid json: invalid value: map, expected map with a single key"},
      {R"({"command":"setdeviceswitchingstrategy","strategy":"Manual"})",
       "invalid json: unknown variant `Manual`, expected one of `follow_system`, `auto`, `manual`"},
      {R"(["set"])", "invalid json: invalid length 0, expected struct variant Request::Set with 5 elements"},
      {R"(["ping",1])", "invalid json: invalid length 1, expected 0 elements in sequence"},
      {R"(["updateknowndevice","A","B",null])",
       "invalid json: invalid length 3, expected struct variant Request::UpdateKnownDevice with 4 elements"},
      {R"({"command":5})", "invalid json: invalid type: integer `5`, expected variant identifier at line 1 column 12"},
      {"42", "invalid json: invalid type: integer `42`, expected internally tagged enum Request at line 1 column 2"},
      {R"({"command":"ping"} x)", "invalid json: trailing characters at line 1 column 20"},
      {R"({"command":"get"} x)", "invalid json: missing field `pid`"},
      {R"({"command":"get","pid":"x")", "invalid json: EOF while parsing an object at line 1 column 26"},
      {R"({"command":"ping","x":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "invalid json: recursion limit exceeded at line 1 column 149"},
  };
  for (const auto& c : cases) {
    const auto classified = client::classify_line(c.line);
    // As a std::string the comparisons below look at the text; on the bare pointers they would
    // compare addresses.
    const std::string kind = c.kind;
    if (kind == "driver") {
      EXPECT_TRUE(std::holds_alternative<client::DriverLine>(classified)) << c.line;
    } else if (kind == "request") {
      EXPECT_TRUE(std::holds_alternative<client::RequestLine>(classified)) << c.line;
    } else {
      const auto* invalid = std::get_if<client::InvalidLine>(&classified);
      ASSERT_TRUE(invalid) << c.line;
      // An expectation that ends in "one of" leaves out the list of variants and is matched as a
      // prefix. All others must match to the last character.
      if (kind.ends_with("one of")) {
        EXPECT_TRUE(invalid->reply_message.starts_with(kind)) << invalid->reply_message;
      } else {
        EXPECT_EQ(invalid->reply_message, kind) << c.line;
      }
    }
  }
}

// Optional arguments that are absent or null both end up empty, and the rendering shows them as
// None.
TEST(ClassificationTest, RequestArgumentsAndTheirDebugRendering) {
  auto set = Request::from_json(R"({"command":"set","pid":4242,"gain":0.5})");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->debug_name(), "Set { pid: 4242, gain: Some(0.5), mute: None, pinned: None, ignored: None }");
  // 1e39 is beyond the single-precision maximum of about 3.4e38. The request is still accepted and
  // the gain becomes infinity, so code that uses a gain cannot assume it is finite.
  auto big = Request::from_json(R"({"command":"set","pid":7,"gain":1e39,"mute":null})");
  ASSERT_TRUE(big);
  EXPECT_TRUE(std::isinf(*std::get<Request::Set>(big->value).gain));
  auto known = Request::from_json(
      R"({"command":"updateknowndevice","device_uid":"A","device_name":"B","excluded":false,"priority":null})");
  ASSERT_TRUE(known);
  EXPECT_EQ(std::get<Request::UpdateKnownDevice>(known->value).priority, std::nullopt);
  // A strategy may also be a map whose single key names the variant; it decodes to the same value
  // as the plain string.
  auto strategy = Request::from_json(R"({"command":"setdeviceswitchingstrategy","strategy":{"manual":{}}})");
  ASSERT_TRUE(strategy);
  EXPECT_EQ(strategy->debug_name(), "SetDeviceSwitchingStrategy { strategy: Manual }");
  EXPECT_EQ(Request::from_json(R"(["ping"])")->debug_name(), "Ping");
}

// Random and mutated lines through framing, trimming and classification:
// nothing crashes, every line gets exactly one outcome, and the reply text
// of an invalid line always starts with "invalid json: ".
TEST(ClassificationTest, SurvivesRandomAndMutatedLines) {
  // The seeds cover object and array requests as well as plugin messages, so that small edits
  // reach deep into each decoder instead of failing at the first byte.
  const std::vector<std::string> seeds{
      R"({"command":"ping"})",
      R"({"command":"set","pid":7,"gain":0.5,"mute":true,"pinned":false,"ignored":null})",
      R"(["updateknowndevice","uid","name",3,true])",
      R"({"command":"setdeviceswitchingstrategy","strategy":{"auto":null}})",
      R"({"command":"driver_register","driver_name":"d","driver_version":"1","master_volume":0.5})",
      R"({"command":"driver_notify","event":{"type":5,"clients":[[1,"1000"]]}})",
      R"({"command":"driver_host_format_change_request","format":{"sample_rate":48000,"buffer_size":512,"bit_depth":"Float32","channels":2},"trigger":"sample_rate"})",
  };
  // Besides JSON's own characters there are a control byte, bytes that break UTF-8, and line
  // endings. An inserted line feed turns one input into several framed lines, hence the inner loop
  // over the result.
  const std::string alphabet = "{}[]\",:0123456789.eE+-truefalsnl \\u\x01\xff\xc3\xa9\n\r";
  // The fixed seed lets a failing round be repeated with the same build.
  std::mt19937 random(12345);
  for (int round = 0; round < 4000; ++round) {
    std::string line = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 4);
    // Erasing can empty the line, and the modulo by its size would then divide by zero, so the
    // loop stops first.
    for (int e = 0; e < edits && !line.empty(); ++e) {
      const std::size_t at = random() % line.size();
      switch (random() % 3) {
        case 0:
          line[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          line.insert(at, 1, alphabet[random() % alphabet.size()]);
          break;
        default:
          line.erase(at, 1 + random() % 3);
          break;
      }
    }
    // Every tenth round drops the edited line for 0 to 39 copies of one byte, which gives empty
    // lines and runs of open brackets.
    if (round % 10 == 0) line = std::string(random() % 40, alphabet[random() % alphabet.size()]);
    // With a limit of 4096 none of these short lines is too long, so the errors left are those for
    // invalid UTF-8.
    for (const auto& framed : frame(line + "\n", 1 + random() % 16, 4096)) {
      // Neither the seeds nor the alphabet contain "<", so a line that starts with it can only be
      // the error mark from frame().
      if (framed.starts_with("<")) continue;
      const auto trimmed = client::trim_line(framed);
      if (trimmed.empty()) continue;
      const auto classified = client::classify_line(trimmed);
      if (const auto* invalid = std::get_if<client::InvalidLine>(&classified)) {
        EXPECT_TRUE(invalid->reply_message.starts_with("invalid json: ")) << invalid->reply_message;
      }
    }
  }
}

}  // namespace

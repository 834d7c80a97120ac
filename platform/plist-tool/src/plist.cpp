/*
 * Turns XML text into a tree of Value and a Value back into the text that Print shows. parse_xml
 * feeds expat piece by piece, and expat's callbacks forward to one Builder, which keeps a stack of
 * the open elements. When an element closes, its frame becomes a Value and moves into the frame
 * below it, until the outermost value lands in the root. The first error the Builder finds stops
 * the parser and takes precedence over expat's own message. Printing is a recursive walk that adds
 * indentation by depth.
 */
#include "plist_tool/plist.hpp"

#include <expat.h>

#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include <fmt/format.h>

namespace plist_tool {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

// Text with a minus sign is read as signed 64-bit and the rest as unsigned 64-bit, so values up to
// 2^64-1 fit. Converting back gives one spelling per number: "+007" becomes "7". The plus is
// removed by hand because from_chars does not accept it. Overflow or trailing characters give
// nullopt.
std::optional<std::string> normalize_integer(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const char* end = text.data() + text.size();
  if (text.front() == '-') {
    std::int64_t v = 0;
    const auto [p, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc() || p != end) return std::nullopt;
    return std::to_string(v);
  }
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return std::to_string(v);
}

// The number must fill the trimmed text: "1.5x" gives nullopt. from_chars ignores the locale, so
// the decimal separator is a point everywhere.
std::optional<double> parse_real(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0.0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// Each character adds 6 bits to acc, and a byte is taken off as soon as 8 are waiting. For "aG",
// 26 and 6 make 1670 in 12 bits; shifting right by 4 gives 104, which is 'h', and 4 bits stay for
// the next byte. Blanks are skipped, so the data may be split over lines. Bits left at the end are
// dropped.
std::optional<std::string> decode_base64(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  bool padding = false;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=') {
      padding = true;
      continue;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    } else {
      return std::nullopt;
    }
    if (padding) return std::nullopt;  // data after '='
    // acc is not cleared between bytes: old bits move out at the top, and the 0xFF mask below cuts
    // out just the wanted byte.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// "2024-01-02T03:04:05Z"
std::optional<std::time_t> parse_date(std::string_view text) {
  text = trim(text);
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char tail = 0;
  // sscanf needs a terminating zero, which a string_view does not promise.
  const std::string s(text);
  // A seventh conversion would mean text after the Z. A missing Z also yields six, so the length
  // is checked too: the full form has 20 characters, the one without Z 19. The length also refuses
  // fields written with fewer digits.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%c", &year, &month, &day, &hour, &minute, &second, &tail) != 6 ||
      s.size() != 20) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC whatever the local time zone. -1 is a real result, one second
  // before 1970, which is why failure is told by nullopt instead.
  return ::timegm(&tm);
}

// An element that has been opened and not yet closed. Leaf elements gather their characters in
// text; a dict or array gathers finished children in value.
struct Frame {
  std::string element;
  std::string text;
  Value value;                             // for dict, array and plist
  std::optional<std::string> pending_key;  // dict: a key waiting for its value
};

// Checks the nesting as elements open and assembles values as they close. The bottom of the stack
// is the <plist> frame, so another element being closed has a parent below it. Once an error is
// recorded the callbacks do nothing, which matters because expat may still deliver some after
// being stopped.
class Builder {
 public:
  explicit Builder(XML_Parser parser) : parser_(parser) {}

  void start(std::string_view name) {
    if (failed()) return;
    if (stack_.empty()) {
      if (name != "plist") return fail(fmt::format("root element is <{}>, not <plist>", name));
      stack_.push_back(Frame{"plist", {}, {}, {}});
      return;
    }
    const std::string_view parent = stack_.back().element;
    // Just these three may hold elements, so a tag inside a <string> or <key> is refused.
    if (parent != "plist" && parent != "dict" && parent != "array") {
      return fail(fmt::format("<{}> inside <{}>", name, parent));
    }
    if (parent == "plist" && have_root_) return fail("more than one value in <plist>");
    // In a dict, keys and values must alternate. The two sides are equal in exactly the wrong
    // cases: a key while one is pending, or a value while none is.
    if (parent == "dict" && (name == "key") == stack_.back().pending_key.has_value()) {
      return fail(name == "key" ? "two keys in a row" : "a dict value without a key");
    }
    static constexpr std::string_view known[] = {"dict", "key",   "string", "integer", "real",
                                                 "true", "false", "array",  "data",    "date"};
    bool ok = false;
    for (auto k : known) ok = ok || k == name;
    if (!ok) return fail(fmt::format("unknown element <{}>", name));
    if (name == "key" && parent != "dict") return fail("<key> outside a dict");
    Frame frame{std::string(name), {}, {}, {}};
    if (name == "dict") frame.value.kind = Value::Kind::Dict;
    if (name == "array") frame.value.kind = Value::Kind::Array;
    stack_.push_back(std::move(frame));
  }

  void text(std::string_view s) {
    if (failed() || stack_.empty()) return;
    Frame& top = stack_.back();
    if (top.element == "dict" || top.element == "array" || top.element == "plist" || top.element == "true" ||
        top.element == "false") {
      if (!is_blank(s)) fail(fmt::format("text inside <{}>", top.element));
      return;
    }
    // expat may deliver one run of text in several calls, for instance around "&amp;", so pieces
    // are appended, not assigned.
    top.text.append(s);
  }

  void end() {
    if (failed() || stack_.empty()) return;
    // Moved out and popped first, so that stack_.back() below is the parent.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.element == "plist") {
      if (!have_root_) return fail("empty <plist>");
      return;
    }
    if (frame.element == "key") {
      stack_.back().pending_key = std::move(frame.text);
      return;
    }
    auto value = finish(frame);
    if (!value) return;
    Frame& parent = stack_.back();
    if (parent.element == "plist") {
      root_ = std::move(*value);
      have_root_ = true;
    } else if (parent.element == "dict") {
      // Key and value are added together to keep keys and items parallel. The key is present
      // because start() refuses a dict value without one. A repeated key is stored again, not
      // replaced.
      parent.value.keys.push_back(std::move(*parent.pending_key));
      parent.pending_key.reset();
      parent.value.items.push_back(std::move(*value));
    } else {
      parent.value.items.push_back(std::move(*value));
    }
  }

  // Moves the tree out, so it is called on an rvalue and just once. The error is looked at first,
  // since a value may already have been stored before something later failed.
  std::expected<Value, std::string> result() && {
    if (failed()) return std::unexpected(error_);
    if (!have_root_) return std::unexpected(std::string("no <plist> value"));
    return std::move(root_);
  }

  bool failed() const { return !error_.empty(); }

 private:
  // Turns a closed element into its Value, moving the contents out of the frame. nullopt means
  // that fail() has already recorded the reason. Strings keep their surrounding blanks, whereas
  // integers, reals and dates are trimmed.
  std::optional<Value> finish(Frame& frame) {
    Value v;
    const std::string_view e = frame.element;
    if (e == "dict" || e == "array") {
      if (frame.pending_key) {
        fail("a dict key without a value");
        return std::nullopt;
      }
      return std::move(frame.value);
    }
    if (e == "string") {
      v.kind = Value::Kind::String;
      v.text = std::move(frame.text);
    } else if (e == "integer") {
      auto n = normalize_integer(frame.text);
      if (!n) return fail_value(fmt::format("bad integer \"{}\"", frame.text));
      v.kind = Value::Kind::Integer;
      v.text = std::move(*n);
    } else if (e == "real") {
      auto r = parse_real(frame.text);
      if (!r) return fail_value(fmt::format("bad real \"{}\"", frame.text));
      v.kind = Value::Kind::Real;
      v.real = *r;
    } else if (e == "true" || e == "false") {
      v.kind = Value::Kind::Boolean;
      v.boolean = e == "true";
    } else if (e == "data") {
      auto bytes = decode_base64(frame.text);
      if (!bytes) return fail_value("bad base64 in <data>");
      v.kind = Value::Kind::Data;
      v.text = std::move(*bytes);
    } else if (e == "date") {
      // Parsing serves as a check here; the value keeps the ISO text, and format_date parses it
      // again when printing.
      if (!parse_date(frame.text)) return fail_value(fmt::format("bad date \"{}\"", frame.text));
      v.kind = Value::Kind::Date;
      v.text = std::string(trim(frame.text));
    }
    return v;
  }

  std::optional<Value> fail_value(std::string message) {
    fail(std::move(message));
    return std::nullopt;
  }

  // Keeps the first message, as later ones could be mere consequences. XML_FALSE makes the stop
  // final, so the running XML_Parse call returns an error to parse_xml.
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    XML_StopParser(parser_, XML_FALSE);
  }

  // Borrowed from parse_xml, which owns the parser and frees it.
  XML_Parser parser_;
  std::vector<Frame> stack_;
  Value root_;
  bool have_root_ = false;
  // Empty means no failure so far, so each message passed to fail() must have text.
  std::string error_;
};

void on_start(void* data, const XML_Char* name, const XML_Char**) { static_cast<Builder*>(data)->start(name); }
void on_end(void* data, const XML_Char*) { static_cast<Builder*>(data)->end(); }
void on_text(void* data, const XML_Char* s, int len) {
  static_cast<Builder*>(data)->text(std::string_view(s, static_cast<std::size_t>(len)));
}

std::string format_date(const std::string& iso) {
  const auto t = parse_date(iso);
  if (!t) return iso;
  std::tm tm{};
  ::gmtime_r(&*t, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S UTC %Y", &tm);
  return std::string(buf, n);
}

// Appends the value without a final newline; the caller adds that. The first line is not indented
// either, since the caller has already written the indent and any key. At depth 1 the entries get
// 8 spaces and the closing brace 4.
void print_into(std::string& out, const Value& v, int depth) {
  const std::string indent(static_cast<std::size_t>(depth) * 4, ' ');
  const std::string inner(static_cast<std::size_t>(depth + 1) * 4, ' ');
  switch (v.kind) {
    case Value::Kind::String:
    case Value::Kind::Integer:
    case Value::Kind::Data:
      out += v.text;
      return;
    case Value::Kind::Real:
      out += fmt::format("{:.6f}", v.real);
      return;
    case Value::Kind::Boolean:
      out += v.boolean ? "true" : "false";
      return;
    case Value::Kind::Date:
      out += format_date(v.text);
      return;
    case Value::Kind::Array:
      out += "Array {\n";
      for (const Value& item : v.items) {
        out += inner;
        print_into(out, item, depth + 1);
        out += '\n';
      }
      out += indent + "}";
      return;
    case Value::Kind::Dict:
      out += "Dict {\n";
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        out += inner + v.keys[i] + " = ";
        print_into(out, v.items[i], depth + 1);
        out += '\n';
      }
      out += indent + "}";
      return;
  }
}

}  // namespace

const Value* Value::find(std::string_view key) const {
  if (kind != Kind::Dict) return nullptr;
  // Searching from the end makes the last of several equal keys win. Testing before the decrement
  // keeps the unsigned index from wrapping when there are no keys.
  for (std::size_t i = keys.size(); i-- > 0;) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

std::expected<Value, std::string> parse_xml(std::string_view document) {
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"), &XML_ParserFree);
  if (!parser) return std::unexpected(std::string("out of memory"));
  Builder builder(parser.get());
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(parser.get(), &on_start, &on_end);
  XML_SetCharacterDataHandler(parser.get(), &on_text);
  // Parsed in pieces so that a document larger than INT_MAX is no problem.
  constexpr std::size_t chunk = 1u << 20;
  std::size_t pos = 0;
  // The body runs at least once, so an empty document still reaches expat as a final piece and is
  // reported as an error.
  do {
    const std::size_t n = std::min(chunk, document.size() - pos);
    // expat must be told which piece is last, or it could not report a truncated document. With
    // 2.5 MiB the pieces are 1, 1 and 0.5 MiB, and just the third is marked.
    const bool last = pos + n == document.size();
    if (XML_Parse(parser.get(), document.data() + pos, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) ==
        XML_STATUS_ERROR) {
      // A stop requested by the Builder shows up here as an error too; leaving the loop lets
      // result() return its more precise message.
      if (builder.failed()) break;
      return std::unexpected(fmt::format("{} at line {}", XML_ErrorString(XML_GetErrorCode(parser.get())),
                                         XML_GetCurrentLineNumber(parser.get())));
    }
    pos += n;
  } while (pos < document.size());
  return std::move(builder).result();
}

std::string print_value(const Value& value) {
  std::string out;
  print_into(out, value, 0);
  return out;
}

}  // namespace plist_tool

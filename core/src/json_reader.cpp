/*
 * A recursive-descent JSON reader over one text, with pos_ as its cursor. read_value() builds
 * whole values; the smaller steps (enter_container, then next_key and colon or next_element, then
 * leave_object or leave_array) let a caller decode a container entry by entry. Containers take one
 * from remaining_depth_ on entry and give it back on leaving, which bounds the recursion. The
 * first error ends the reading and carries a position worked out from pos_. Two functions split a
 * tagged enum into variant index and remaining content, one from text and one from a parsed value.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "kestrella_core/json/reader.hpp"
#include "kestrella_core/utf8.hpp"

namespace kestrella_core::json {

namespace {

// The message depends on where the text stops: after "[1" the list is still open, after "[1," a
// value is due.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// The four JSON blanks only; isspace() would accept others too and follow the locale.
bool is_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `cp` must be no surrogate and at most 0x10FFFF; read_escape() sees to both. The lead byte
// carries the top bits and each following byte six more: 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Whether a number text that the float conversion reported as out of range
// is too large (rather than too small): the decimal exponent of its leading
// non-zero digit decides.
bool overflows(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  const auto e = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, e);
  long long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view exp_text = text.substr(e + 1);
    bool negative = false;
    if (!exp_text.empty() && (exp_text[0] == '+' || exp_text[0] == '-')) {
      negative = exp_text[0] == '-';
      exp_text.remove_prefix(1);
    }
    for (char c : exp_text) {
      // The cap keeps a long run of exponent digits from overflowing while still dwarfing the
      // range of a double.
      exp = std::min<long long>(exp * 10 + (c - '0'), 1'000'000'000LL);
    }
    if (negative) exp = -exp;
  }
  const auto dot = mantissa.find('.');
  std::string_view int_part = mantissa.substr(0, dot);
  std::string_view frac_part = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
  // Power of ten of the first non-zero digit: 2 for 123, -3 for 0.001. Added to the exponent,
  // 1e400 gives 400 (too large) and 0.001e-400 gives -403 (too small).
  long long lead = 0;
  if (auto nz = int_part.find_first_not_of('0'); nz != std::string_view::npos) {
    lead = static_cast<long long>(int_part.size() - nz) - 1;
  } else if (auto fz = frac_part.find_first_not_of('0'); fz != std::string_view::npos) {
    lead = -static_cast<long long>(fz) - 1;
  } else {
    return false;  // zero
  }
  return lead + exp > 0;
}

}  // namespace

Position Reader::position_of(std::size_t index) const noexcept {
  index = std::min(index, text_.size());
  std::string_view before = text_.substr(0, index);
  const auto last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const auto lines = static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return Position{1 + lines, index - line_start};
}

// For a byte already consumed: its column equals the count of bytes read on the line.
Error Reader::error_here(std::string_view message) const { return Error{std::string(message), position_of(pos_)}; }

// For a byte only peeked at: one further, so the column is that of the unread byte counted from 1,
// or the end of the text when nothing is left.
Error Reader::error_at_next(std::string_view message) const {
  return Error{std::string(message), position_of(std::min(pos_ + 1, text_.size()))};
}

// An error that already has a position keeps it, so the innermost place survives as errors pass
// outwards.
Error Reader::locate(Error error) const {
  if (!error.position) error.position = position();
  return error;
}

// Moves over blanks but leaves the token itself unread; none means the end of the text. Repeated
// calls give the same answer.
std::optional<char> Reader::peek_token() noexcept {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

Result<void> Reader::finish() {
  if (peek_token()) return std::unexpected(error_at_next(kTrailingCharacters));
  return {};
}

// Call it with pos_ on the opening bracket. A starting depth of N allows N - 1 nested containers;
// the one that brings the count to 0 fails before its bracket is consumed, so the error points at
// it.
Result<void> Reader::enter_container() {
  if (--remaining_depth_ == 0) return std::unexpected(error_at_next(kRecursionLimit));
  ++pos_;
  return {};
}

// Three outcomes: an error, an empty optional at "}", or a key with its closing quote consumed.
// The "}" itself is left for leave_object(). `first` starts true and is cleared here, since only
// later keys need a comma before them.
Result<std::optional<std::string>> Reader::next_key(bool& first) {
  auto c = peek_token();
  if (!c) return std::unexpected(error_at_next(kEofObject));
  if (*c == '}') return std::optional<std::string>{};
  if (first) {
    first = false;
    if (*c != '"') return std::unexpected(error_at_next(kKeyMustBeString));
  } else if (*c == ',') {
    ++pos_;
    auto d = peek_token();
    if (!d) return std::unexpected(error_at_next(kEofValue));
    if (*d == '}') return std::unexpected(error_at_next(kTrailingComma));
    if (*d != '"') return std::unexpected(error_at_next(kKeyMustBeString));
  } else {
    return std::unexpected(error_at_next(kExpectedObjectCommaOrEnd));
  }
  ++pos_;  // opening quote
  auto key = read_string_body();
  if (!key) return std::unexpected(std::move(key.error()));
  return std::optional<std::string>{std::move(*key)};
}

Result<void> Reader::colon() {
  auto c = peek_token();
  if (!c) return std::unexpected(error_at_next(kEofObject));
  if (*c != ':') return std::unexpected(error_at_next(kExpectedColon));
  ++pos_;
  return {};
}

// The list counterpart of next_key(): true leaves the cursor at the element, false at an unread
// "]". For "[," the first call returns true, and it is read_value() that refuses the comma.
Result<bool> Reader::next_element(bool& first) {
  auto c = peek_token();
  if (!c) return std::unexpected(error_at_next(kEofList));
  if (*c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (*c != ',') return std::unexpected(error_at_next(kExpectedListCommaOrEnd));
  ++pos_;
  auto d = peek_token();
  if (!d) return std::unexpected(error_at_next(kEofValue));
  if (*d == ']') return std::unexpected(error_at_next(kTrailingComma));
  return true;
}

// Gives back the depth taken by enter_container(). After next_key() has reported the end, "}" is
// next; the other outcomes answer a caller that stops earlier.
Result<void> Reader::leave_object() {
  ++remaining_depth_;
  auto c = peek_token();
  if (!c) return std::unexpected(error_at_next(kEofObject));
  if (*c == '}') {
    ++pos_;
    return {};
  }
  if (*c == ',') return std::unexpected(error_at_next(kTrailingComma));
  return std::unexpected(error_at_next(kTrailingCharacters));
}

// Looks one token past a comma to tell "[1,]" from an array with more elements than the caller
// read.
Result<void> Reader::leave_array() {
  ++remaining_depth_;
  auto c = peek_token();
  if (!c) return std::unexpected(error_at_next(kEofList));
  if (*c == ']') {
    ++pos_;
    return {};
  }
  if (*c == ',') {
    ++pos_;
    if (peek_token() == ']') return std::unexpected(error_at_next(kTrailingComma));
  }
  return std::unexpected(error_at_next(kTrailingCharacters));
}

// Called before an error is located, so that the position takes in a closing brace that comes
// next. Without one it only skips blanks; the depth is left alone either way.
void Reader::recover_object_end() noexcept {
  if (peek_token() == '}') ++pos_;
}

void Reader::recover_array_end() noexcept {
  if (peek_token() == ']') ++pos_;
}

// The caller has consumed the first letter. A mismatching byte is consumed before the error, so
// "nulx" is reported at column 4. What follows the word is not checked: "nullx" passes here and
// fails at the next token.
Result<void> Reader::ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error_here(kEofValue));
    if (text_[pos_++] != expected) return std::unexpected(error_here(kExpectedIdent));
  }
  return {};
}

// Recurses for each element; the depth check in enter_container() keeps deeply nested text from
// exhausting the stack. On success pos_ stands just past the value, with blanks after it unread.
Result<Value> Reader::read_value() {
  auto c = peek_token();
  if (!c) return std::unexpected(error_at_next(kEofValue));
  switch (*c) {
    case 'n':
      ++pos_;
      if (auto r = ident("ull"); !r) return std::unexpected(std::move(r.error()));
      return Value(nullptr);
    case 't':
      ++pos_;
      if (auto r = ident("rue"); !r) return std::unexpected(std::move(r.error()));
      return Value(true);
    case 'f':
      ++pos_;
      if (auto r = ident("alse"); !r) return std::unexpected(std::move(r.error()));
      return Value(false);
    case '-':
      ++pos_;
      return read_number(false);
    case '"': {
      ++pos_;
      auto s = read_string_body();
      if (!s) return std::unexpected(std::move(s.error()));
      return Value(std::move(*s));
    }
    case '[': {
      if (auto r = enter_container(); !r) return std::unexpected(std::move(r.error()));
      Value array = Value::array();
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto element = read_value();
        if (!element) return element;
        array.push_back(std::move(*element));
      }
      if (auto r = leave_array(); !r) return std::unexpected(std::move(r.error()));
      return array;
    }
    case '{': {
      if (auto r = enter_container(); !r) return std::unexpected(std::move(r.error()));
      Value object = Value::object();
      auto& entries = object.get_ref<Value::object_t&>();
      bool first = true;
      for (;;) {
        auto key = next_key(first);
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        if (auto r = colon(); !r) return std::unexpected(std::move(r.error()));
        auto element = read_value();
        if (!element) return element;
        // A repeated key stays a second entry: the decoders judge it.
        entries.emplace_back(std::move(**key), std::move(*element));
      }
      if (auto r = leave_object(); !r) return std::unexpected(std::move(r.error()));
      return object;
    }
    default:
      if (is_digit(*c)) return read_number(true);
      return std::unexpected(error_at_next(kExpectedValue));
  }
}

// Expects pos_ on the first digit, or just past the "-" when `positive` is false. Checks the JSON
// grammar byte by byte first, then converts the text it has marked out; from_chars alone would
// accept forms JSON refuses, such as 01.
Result<Value> Reader::read_number(bool positive) {
  const std::size_t start = positive ? pos_ : pos_ - 1;
  if (pos_ >= text_.size()) return std::unexpected(error_here(kEofValue));
  const char lead = text_[pos_++];
  if (lead == '0') {
    if (pos_ < text_.size() && is_digit(text_[pos_])) return std::unexpected(error_at_next(kInvalidNumber));
  } else if (lead >= '1' && lead <= '9') {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  } else {
    return std::unexpected(error_here(kInvalidNumber));
  }
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    is_float = true;
    if (pos_ >= text_.size()) return std::unexpected(error_at_next(kEofValue));
    if (!is_digit(text_[pos_])) return std::unexpected(error_at_next(kInvalidNumber));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    is_float = true;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error_here(kEofValue));
    if (!is_digit(text_[pos_++])) return std::unexpected(error_here(kInvalidNumber));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  const std::string_view text = text_.substr(start, pos_ - start);

  if (!is_float) {
    // The digits are read without their sign as uint64_t, so positive integers up to
    // 18446744073709551615 and negative ones down to -9223372036854775808 stay exact.
    const std::string_view digits = positive ? text : text.substr(1);
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc{} && end == digits.data() + digits.size()) {
      if (positive) return Value(magnitude);
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (magnitude == 0) return Value(-0.0);  // "-0" is a float, as the peers read it
      if (magnitude < kMinMagnitude) return Value(-static_cast<std::int64_t>(magnitude));
      // 2^63 has no positive int64_t to negate, so the minimum is given directly.
      if (magnitude == kMinMagnitude) return Value(std::numeric_limits<std::int64_t>::min());
    }
    // Beyond the 64-bit integer ranges: a float.
  }

  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars leaves `value` alone when out of range, so the two cases are told apart by the
  // text: 1e400 is an error, 1e-400 becomes a zero that keeps its sign.
  if (ec == std::errc::result_out_of_range) {
    if (overflows(text)) return std::unexpected(error_here(kNumberOutOfRange));
    value = positive ? 0.0 : -0.0;
  } else if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::unexpected(error_here(kInvalidNumber));
  }
  if (std::isinf(value)) return std::unexpected(error_here(kNumberOutOfRange));
  return Value(value);
}

Result<unsigned> Reader::read_hex4() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return std::unexpected(error_here(kEofString));
  }
  unsigned value = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(text_[pos_ + static_cast<std::size_t>(k)]);
    if (h < 0) {
      // All four bytes are consumed whichever is wrong, so the position is after the group.
      pos_ += 4;
      return std::unexpected(error_here(kInvalidEscape));
    }
    value = value * 16 + static_cast<unsigned>(h);
  }
  pos_ += 4;
  return value;
}

Result<void> Reader::read_escape(std::string& out) {
  if (pos_ >= text_.size()) return std::unexpected(error_here(kEofString));
  const char c = text_[pos_++];
  switch (c) {
    case '"':
      out += '"';
      return {};
    case '\\':
      out += '\\';
      return {};
    case '/':
      out += '/';
      return {};
    case 'b':
      out += '\b';
      return {};
    case 'f':
      out += '\f';
      return {};
    case 'n':
      out += '\n';
      return {};
    case 'r':
      out += '\r';
      return {};
    case 't':
      out += '\t';
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(error_here(kInvalidEscape));
  }
  auto first = read_hex4();
  if (!first) return std::unexpected(std::move(first.error()));
  const unsigned n1 = *first;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return std::unexpected(error_here(kLoneLeadingSurrogate));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return {};
  }
  // A leading surrogate: a trailing one must follow as a second escape.
  if (pos_ >= text_.size()) return std::unexpected(error_here(kEofString));
  if (text_[pos_] != '\\') {
    ++pos_;
    return std::unexpected(error_here(kUnexpectedEndOfHexEscape));
  }
  ++pos_;
  if (pos_ >= text_.size()) return std::unexpected(error_here(kEofString));
  if (text_[pos_] != 'u') {
    ++pos_;
    return std::unexpected(error_here(kUnexpectedEndOfHexEscape));
  }
  ++pos_;
  auto second = read_hex4();
  if (!second) return std::unexpected(std::move(second.error()));
  const unsigned n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error_here(kLoneLeadingSurrogate));
  // Each half gives ten bits: D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600, and adding 0x10000
  // makes 0x1F600. The largest pair gives 0x10FFFF.
  append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return {};
}

// Starts past the opening quote and consumes the closing one. Runs of plain ASCII are copied in
// one piece; a run stops at a quote, a backslash, a control byte or a byte from 0x80 up, each
// handled below.
Result<std::string> Reader::read_string_body() {
  std::string out;
  for (;;) {
    const std::size_t run_start = pos_;
    while (pos_ < text_.size()) {
      // Unsigned, since with a signed char each byte from 0x80 up would be negative and pass for a
      // control character.
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++pos_;
    }
    out.append(text_.substr(run_start, pos_ - run_start));
    if (pos_ >= text_.size()) return std::unexpected(error_here(kEofString));
    const auto b = static_cast<unsigned char>(text_[pos_]);
    if (b == '"') {
      ++pos_;
      return out;
    }
    if (b == '\\') {
      ++pos_;
      if (auto r = read_escape(out); !r) return std::unexpected(std::move(r.error()));
      continue;
    }
    if (b < 0x20) {
      ++pos_;
      return std::unexpected(error_here(kControlCharacter));
    }
    // Checked before copying, so no ill-formed sequence gets into the result.
    const std::size_t length = utf8_sequence_length(text_, pos_);
    if (length == 0) {
      ++pos_;
      return std::unexpected(error_here(kInvalidCodePoint));
    }
    out.append(text_.substr(pos_, length));
    pos_ += length;
  }
}

// Builds the error for a token of the wrong type. A scalar is read to its end first, so that a
// malformed one reports its own syntax error and the position falls after it; a list or map is
// only named, and the position stays before its bracket.
Error Reader::invalid_type_here(std::string_view expected) {
  auto c = peek_token();
  if (!c) return error_at_next(kEofValue);
  std::string what;
  switch (*c) {
    case 'n':
      ++pos_;
      if (auto r = ident("ull"); !r) return r.error();
      what = "null";
      break;
    case 't':
      ++pos_;
      if (auto r = ident("rue"); !r) return r.error();
      what = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (auto r = ident("alse"); !r) return r.error();
      what = "boolean `false`";
      break;
    case '"': {
      ++pos_;
      auto s = read_string_body();
      if (!s) return s.error();
      what = "string " + debug_string(*s);
      break;
    }
    case '[':
      what = "sequence";
      break;
    case '{':
      what = "map";
      break;
    default: {
      if (*c != '-' && !is_digit(*c)) return error_at_next(kExpectedValue);
      const bool positive = *c != '-';
      if (!positive) ++pos_;
      auto n = read_number(positive);
      if (!n) return n.error();
      what = unexpected(*n);
    }
  }
  return locate(invalid_type(what, expected));
}

// Takes only a string, unlike variant_of_value(), which also accepts an index. The position of an
// unknown word falls after its closing quote.
Result<std::size_t> Reader::read_variant(std::span<const std::string_view> words) {
  auto c = peek_token();
  if (!c) return std::unexpected(error_at_next(kEofValue));
  if (*c != '"') return std::unexpected(invalid_type_here("variant identifier"));
  ++pos_;
  auto word = read_string_body();
  if (!word) return std::unexpected(std::move(word.error()));
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == *word) return i;
  }
  return std::unexpected(locate(unknown_variant(*word, words)));
}

Result<Value> parse(std::string_view text) {
  Reader reader(text);
  auto value = reader.read_value();
  if (!value) return value;
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

// Splits while reading, without building the whole tagged value first. In an object the tag may
// stand anywhere and the other entries gather in `rest` in text order, repeated keys included; in
// an array the first element is the tag and the others form `rest`. Only the syntax of `rest` is
// checked here, not its fields.
Result<TaggedValue> read_tagged_value(Reader& reader, std::string_view tag_key, std::string_view enum_name,
                                      std::span<const std::string_view> words) {
  auto c = reader.peek_token();
  if (!c) return std::unexpected(reader.invalid_type_here(""));  // EOF while parsing a value
  if (*c == '{') {
    if (auto r = reader.enter_container(); !r) return std::unexpected(std::move(r.error()));
    // Kept apart from out.index, whose 0 is also a valid index, so that a missing tag shows.
    std::optional<std::size_t> tag;
    TaggedValue out{0, Value::object()};
    auto& entries = out.rest.get_ref<Value::object_t&>();
    bool first = true;
    for (;;) {
      auto key = reader.next_key(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      if (**key == tag_key) {
        if (tag) {
          // The repeat is found before its colon is read, so the position is at the second tag
          // key.
          reader.recover_object_end();
          return std::unexpected(reader.locate(duplicate_field(tag_key)));
        }
        if (auto r = reader.colon(); !r) return std::unexpected(std::move(r.error()));
        auto index = reader.read_variant(words);
        if (!index) return std::unexpected(std::move(index.error()));
        tag = *index;
      } else {
        if (auto r = reader.colon(); !r) return std::unexpected(std::move(r.error()));
        auto element = reader.read_value();
        if (!element) return std::unexpected(std::move(element.error()));
        entries.emplace_back(std::move(**key), std::move(*element));
      }
    }
    if (!tag) {
      reader.recover_object_end();
      return std::unexpected(reader.locate(missing_field(tag_key)));
    }
    if (auto r = reader.leave_object(); !r) return std::unexpected(std::move(r.error()));
    out.index = *tag;
    return out;
  }
  if (*c == '[') {
    if (auto r = reader.enter_container(); !r) return std::unexpected(std::move(r.error()));
    bool first = true;
    auto more = reader.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      reader.recover_array_end();
      return std::unexpected(reader.locate(missing_field(tag_key)));
    }
    auto index = reader.read_variant(words);
    if (!index) return std::unexpected(std::move(index.error()));
    TaggedValue out{*index, Value::array()};
    for (;;) {
      more = reader.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto element = reader.read_value();
      if (!element) return std::unexpected(std::move(element.error()));
      out.rest.push_back(std::move(*element));
    }
    if (auto r = reader.leave_array(); !r) return std::unexpected(std::move(r.error()));
    return out;
  }
  return std::unexpected(reader.invalid_type_here("internally tagged enum " + std::string(enum_name)));
}

namespace {

// Index of the variant named by a string or given as a number. With two words, 1 is the second and
// 2 is refused as an invalid value; a negative number or a float is an invalid type.
Result<std::size_t> variant_of_value(const Value& tag, std::span<const std::string_view> words) {
  if (tag.is_string()) {
    const auto& word = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == word) return i;
    }
    return std::unexpected(unknown_variant(word, words));
  }
  const bool non_negative = tag.is_number_unsigned() || (tag.is_number_integer() && tag.get<std::int64_t>() >= 0);
  if (non_negative) {
    const auto index =
        tag.is_number_unsigned() ? tag.get<std::uint64_t>() : static_cast<std::uint64_t>(tag.get<std::int64_t>());
    if (index < words.size()) return static_cast<std::size_t>(index);
    return std::unexpected(
        invalid_value(unexpected_unsigned(index), "variant index 0 <= i < " + std::to_string(words.size())));
  }
  return std::unexpected(invalid_type(unexpected(tag), "variant identifier"));
}

}  // namespace

// The counterpart of read_tagged_value() for a value already parsed. Entries are copied, so
// `value` stays whole. No text position is added to the errors; a caller that holds a Reader can
// add one through locate().
Result<TaggedValue> split_tagged_value(const Value& value, std::string_view tag_key, std::string_view enum_name,
                                       std::span<const std::string_view> words) {
  if (value.is_object()) {
    std::optional<std::size_t> tag;
    TaggedValue out{0, Value::object()};
    auto& entries = out.rest.get_ref<Value::object_t&>();
    for (const auto& [key, element] : value.get_ref<const Value::object_t&>()) {
      if (key == tag_key) {
        if (tag) return std::unexpected(duplicate_field(tag_key));
        auto index = variant_of_value(element, words);
        if (!index) return std::unexpected(std::move(index.error()));
        tag = *index;
      } else {
        entries.emplace_back(key, element);
      }
    }
    if (!tag) return std::unexpected(missing_field(tag_key));
    out.index = *tag;
    return out;
  }
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(missing_field(tag_key));
    auto index = variant_of_value(value[0], words);
    if (!index) return std::unexpected(std::move(index.error()));
    TaggedValue out{*index, Value::array()};
    for (std::size_t i = 1; i < value.size(); ++i) out.rest.push_back(value[i]);
    return out;
  }
  return std::unexpected(invalid_type(unexpected(value), "internally tagged enum " + std::string(enum_name)));
}

}  // namespace kestrella_core::json

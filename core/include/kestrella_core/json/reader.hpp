#pragma once
// The strict JSON text reader.
//
// Grammar: RFC 8259 JSON. White space is space, tab, line feed and carriage
// return. Objects and arrays nest at most 127 levels deep (the outermost
// counting as the first). Integers without fraction and exponent that fit
// become unsigned (0 to 18446744073709551615) or, when negative, signed
// (down to -9223372036854775808) numbers; every other number, "-0" included,
// becomes a 64-bit float. Strings must be valid UTF-8; escapes are decoded.
//
// Syntax error catalogue. Every syntax error carries a position:
//   "EOF while parsing a list"      the text ends inside an array
//   "EOF while parsing an object"   the text ends inside an object
//   "EOF while parsing a string"    the text ends inside a string (also in
//                                   the middle of a \u escape)
//   "EOF while parsing a value"     the text ends where a value is due, or
//                                   holds only white space
//   "expected `:`"                  a key not followed by a colon
//   "expected `,` or `]`"           array elements not separated by a comma
//   "expected `,` or `}`"           object entries not separated by a comma
//   "expected ident"                a misspelt true, false or null
//   "expected value"                a byte that cannot start a value
//   "key must be a string"          an object key that is not a string
//   "trailing comma"                a comma right before ] or }
//   "invalid number"                a leading zero followed by a digit, no
//                                   digit after "-", "." or the exponent mark
//   "number out of range"           a number beyond the 64-bit float range
//   "control character (\u0000-\u001F) found while parsing a string"
//   "invalid escape"                an escape letter JSON does not define, or
//                                   a \u escape whose four characters are not
//                                   all hexadecimal digits
//   "unexpected end of hex escape"  a leading surrogate escape not followed
//                                   by a second \u escape
//   "lone leading surrogate in hex escape"
//                                   a trailing surrogate escape on its own, or
//                                   a leading one followed by a non-trailing one
//   "invalid unicode code point"    bytes inside a string that are not UTF-8
//   "trailing characters"           anything but white space after the value
//   "recursion limit exceeded"      a 128th level of nested objects/arrays
//
// Positions (" at line {} column {}"): the line is 1 plus the number of line
// feeds before the point, the column the number of bytes of that line before
// the point. For a syntax error found by looking at a byte the point lies
// just after that byte, so the column is the byte's own column counted from
// 1; at the end of the text it is the length of the last line. Errors found
// after a token was read (a wrong type, an unknown tag word, a repeated or
// missing tag) lie just after the last byte read: the closing quote of the
// word, the end of the scalar, the closing brace or bracket; an array or
// object of the wrong type is not read, so its point lies just before its
// opening bracket or brace.
//
// The reader never throws.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrella_core/json/value.hpp"

namespace kestrella_core::json {

class Reader {
 public:
  explicit Reader(std::string_view text) noexcept : text_(text) {}

  // Skips white space and returns the next byte, unread, or none at the end.
  std::optional<char> peek_token() noexcept;

  // Reads one complete value of any type.
  Result<Value> read_value();

  // Succeeds when only white space remains; otherwise "trailing characters".
  Result<void> finish();

  // Streaming access, for decoders that must judge keys while reading.
  // enter_container() consumes the '{' or '[' that peek_token() showed
  // (failing with "recursion limit exceeded" at the 128th level).
  Result<void> enter_container();
  // Inside an object: the next key (the colon not yet read), or none when
  // the closing brace is next (left unread). `first` starts true.
  Result<std::optional<std::string>> next_key(bool& first);
  // Reads the colon after a key.
  Result<void> colon();
  // Inside an array: whether another element follows. `first` starts true.
  Result<bool> next_element(bool& first);
  // Consume the closing brace / bracket after next_key / next_element
  // reported the end.
  Result<void> leave_object();
  Result<void> leave_array();
  // After a decoding error inside an object / array: skip white space and
  // the closing brace / bracket if it is next, so that the error's position
  // lies where the serde-style reader of the peers puts it.
  void recover_object_end() noexcept;
  void recover_array_end() noexcept;

  // Reads a tag word: a JSON string among `words` gives its index. A string
  // outside the list fails with "unknown variant"; any other value with
  // "invalid type: ..., expected variant identifier". Both positioned.
  Result<std::size_t> read_variant(std::span<const std::string_view> words);

  // The invalid-type error for the value at the cursor against `expected`:
  // a scalar is read first (its own syntax error wins), an array or object
  // is left unread. Positioned.
  Error invalid_type_here(std::string_view expected);

  // Adds the current position to an error that has none.
  Error locate(Error error) const;
  Position position() const noexcept { return position_of(pos_); }

 private:
  Position position_of(std::size_t index) const noexcept;
  Error error_here(std::string_view message) const;     // just after the last byte read
  Error error_at_next(std::string_view message) const;  // just after the next byte
  Result<void> ident(std::string_view rest);
  Result<Value> read_number(bool positive);
  Result<std::string> read_string_body();
  Result<void> read_escape(std::string& out);
  Result<unsigned> read_hex4();

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = 128;
};

// Parses a whole text holding one value and nothing but white space around.
Result<Value> parse(std::string_view text);

// A tagged message split into its tag and the entries held back beside it:
// `rest` is an object of the other entries (in order, repeats kept) for the
// object form, or an array of the remaining elements for the array form.
struct TaggedValue {
  std::size_t index = 0;
  Value rest;
};

// Reads the tagged message at the cursor: an object holding `tag_key`
// anywhere among its keys, or an array whose first element is the tag.
// The tag must be a string among `words`. Errors are positioned. Other
// values fail with "invalid type: ..., expected internally tagged enum
// {enum_name}".
Result<TaggedValue> read_tagged_value(Reader& reader, std::string_view tag_key, std::string_view enum_name,
                                      std::span<const std::string_view> words);

// The same on a value already read; here the tag may also be a non-negative
// integer naming the variant by its index ("invalid value: integer `6`,
// expected variant index 0 <= i < 6" above the range). No positions.
Result<TaggedValue> split_tagged_value(const Value& value, std::string_view tag_key, std::string_view enum_name,
                                       std::span<const std::string_view> words);

}  // namespace kestrella_core::json

#pragma once
// The JSON document types and the decode error shared by every reader and
// writer in the system.
//
// Two document types are used:
//  - `Value` (nlohmann::ordered_json): what our reader produces and what our
//    record writers build. Objects keep their entries in the order read or
//    inserted. Objects produced by `Reader` also keep a key that was given
//    twice as two entries, so that the record decoders can reject a repeated
//    field (or ignore a repeated unknown key). Never look a field up with
//    operator[], find() or contains() on a value that came from the reader;
//    walk it with the decoders of decode.hpp.
//  - `Generic` (nlohmann::json): a generic value with std::map objects, so
//    its keys come out in ascending byte order; used for reply data.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrella_core::json {

using Value = nlohmann::ordered_json;
using Generic = nlohmann::json;

// Line and column of the point where reading stopped: the line is 1 plus the
// number of line feeds before that point, the column the number of bytes of
// that line before it.
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

// A decode failure: one message, plus the position when it was met while
// the text itself was being read.
struct Error {
  std::string message;
  std::optional<Position> position;

  // The message, followed by " at line {} column {}" when positioned.
  std::string to_string() const;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// --- Error constructors (the fixed texts of the system's JSON decoding) ---

// "missing field `{key}`"
Error missing_field(std::string_view key);
// "duplicate field `{key}`"
Error duplicate_field(std::string_view key);
// "unknown variant `{word}`, expected {one_of(words)}"
Error unknown_variant(std::string_view word, std::span<const std::string_view> words);
// "invalid type: {unexpected}, expected {expected}"
Error invalid_type(std::string_view unexpected, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}"
Error invalid_value(std::string_view unexpected, std::string_view expected);
// "invalid length {length}, expected {expected}"
Error invalid_length(std::size_t length, std::string_view expected);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> words);
// "1 element in sequence" / "{n} elements in sequence".
std::string in_sequence(std::size_t n);
// How a received value is named in "invalid type" and "invalid value"
// messages: "null", "boolean `true`", "integer `-1`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string unexpected(const Value& value);
std::string unexpected_integer(std::int64_t value);
std::string unexpected_unsigned(std::uint64_t value);
std::string unexpected_float(double value);

// --- Numbers ---

// Shortest text that reads back to the same value, with ".0" on whole
// numbers and an exponent without "+" or leading zeros outside the plain
// range (1.0, 0.5, 0.000001, 1e-7, 3.4028235e38). Non-finite values give
// "NaN", "inf" and "-inf" (the writers put null instead).
std::string format_f32(float value);
std::string format_f64(double value);

// Nearest 32-bit float, with round-to-nearest; a magnitude that rounds
// beyond the float range becomes the infinity of its sign. Never undefined,
// whatever the input.
float to_f32(double value) noexcept;

// --- Texts ---

// A text between double quotes with backslash escapes, as the diagnostic
// renderings show it: "a\"b\\c\n".
std::string debug_string(std::string_view text);

// --- Conversions between the two document types ---

// Objects become ordered maps; when a key was given twice, the later value
// wins.
Generic to_generic(const Value& value);
Value from_generic(const Generic& value);

}  // namespace kestrella_core::json

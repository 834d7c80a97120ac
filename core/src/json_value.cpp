/*
 * Composes the error texts of the JSON layer, spells floats in shortest round-trip form and
 * converts between the two JSON value types, Value and Generic. `unexpected` turns a value into a
 * phrase, with `debug_string` quoting strings and `format_f64` spelling floats, and such a phrase
 * fits the first parameter of `invalid_type` and `invalid_value`. Both float formatters run
 * through one template and differ in the type and in the limits for scientific notation. The
 * functions keep no state between calls.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "kestrella_core/json/value.hpp"

namespace kestrella_core::json {

std::string Error::to_string() const {
  // The builders below leave the position empty, so their errors print as the bare message until a
  // position is set.
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
}

Error missing_field(std::string_view key) { return Error{"missing field `" + std::string(key) + "`", std::nullopt}; }

Error duplicate_field(std::string_view key) {
  return Error{"duplicate field `" + std::string(key) + "`", std::nullopt};
}

Error unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  std::string message = "unknown variant `" + std::string(word) + "`, ";
  // Handled apart because `one_of` with no words would give a dangling "one of " with nothing
  // after it.
  if (words.empty()) {
    message += "there are no variants";
  } else {
    message += "expected " + one_of(words);
  }
  return Error{std::move(message), std::nullopt};
}

Error invalid_type(std::string_view unexpected, std::string_view expected) {
  return Error{"invalid type: " + std::string(unexpected) + ", expected " + std::string(expected), std::nullopt};
}

Error invalid_value(std::string_view unexpected, std::string_view expected) {
  return Error{"invalid value: " + std::string(unexpected) + ", expected " + std::string(expected), std::nullopt};
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error{"invalid length " + std::to_string(length) + ", expected " + std::string(expected), std::nullopt};
}

// One word stands alone and two are joined by "or"; a, b and c give "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> words) {
  // Appending piece by piece: "`" + std::string(w) trips a false -Wrestrict
  // in g++ 12 at -O3.
  auto quoted = [](std::string_view w) {
    std::string out;
    out.reserve(w.size() + 2);
    out += '`';
    out += w;
    out += '`';
    return out;
  };
  if (words.size() == 1) return quoted(words[0]);
  if (words.size() == 2) return quoted(words[0]) + " or " + quoted(words[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(words[i]);
  }
  return out;
}

std::string in_sequence(std::size_t n) {
  if (n == 1) return "1 element in sequence";
  return std::to_string(n) + " elements in sequence";
}

std::string unexpected_integer(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string unexpected_unsigned(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }

// `format_f64` keeps a fraction on plain numbers, so 1.0 reads "floating point `1.0`" and is not
// mistaken for the integer 1.
std::string unexpected_float(double value) { return "floating point `" + format_f64(value) + "`"; }

std::string unexpected(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return "null";
    case Value::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned:
      // Read as unsigned: a number above the int64_t maximum, such as 18446744073709551615, would
      // come out negative as an int64_t.
      return unexpected_unsigned(value.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return unexpected_integer(value.get<std::int64_t>());
    case Value::value_t::number_float:
      return unexpected_float(value.get<double>());
    case Value::value_t::string:
      return "string " + debug_string(value.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "byte array";
  }
  // Reached only if type() holds something outside the enumerators above.
  return "null";
}

namespace {

// Lays out the shortest round-trip digits of `value` the way the peers'
// writers do: plain notation while the decimal exponent lies in
// (min_kk, max_kk], scientific notation outside it.
template <class F>
std::string format_shortest(F value, int max_kk, int min_kk) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  // signbit rather than `value < 0`, so that negative zero is caught as well and prints as -0.0.
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0) return out + "0.0";

  std::array<char, 64> buf{};
  // Without a precision, to_chars gives the fewest digits that read back to the same F. The type
  // therefore matters: 0.1f gives 1e-01 as a float, but 1.0000000149011612e-01 once widened to
  // double.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  if (ec != std::errc{}) return out + "0.0";  // cannot happen with 64 bytes
  std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const auto e = text.find('e');
  std::string digits(1, text[0]);
  // A single digit comes without a point, as in 1e+16 with the e at index 1. Otherwise the
  // fraction begins at index 2, so 1.2345e+03 gives the digits 12345.
  if (e > 1) digits.append(text.substr(2, e - 2));
  std::string_view exp_text = text.substr(e + 1);
  bool negative_exp = false;
  // from_chars rejects a leading plus, so the sign is taken off here and applied by hand.
  if (!exp_text.empty() && (exp_text[0] == '+' || exp_text[0] == '-')) {
    negative_exp = exp_text[0] == '-';
    exp_text.remove_prefix(1);
  }
  int exp10 = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  if (negative_exp) exp10 = -exp10;

  // value = digits * 10^k, 10^(kk-1) <= value < 10^kk
  const int length = static_cast<int>(digits.size());
  // For 1234.5 the digits are 12345 and exp10 is 3, so length is 5, k is -1 and kk is 4: a
  // positive kk is the number of places left of the point.
  const int k = exp10 - (length - 1);
  const int kk = length + k;
  // Whole numbers are padded with zeros up to the point. With the limits for double, 1e15 has kk
  // 16 and prints as 1000000000000000.0, while 1e16 has kk 17 and ends in the scientific branch.
  if (k >= 0 && kk <= max_kk) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_kk) {
    // The point falls inside the digits: with kk 4, 12345 becomes 1234.5. k is negative here, so
    // at least one digit is left for the fraction.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > min_kk && kk <= 0) {
    // -kk zeros go between the point and the first digit. With the limits for double, 1e-5 has kk
    // -4 and prints as 0.00001; 1e-6 has kk -5, no longer above min_kk, and prints as 1e-6.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // The exponent is kk - 1 because one digit stands before the point.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

// Compared with `format_f64`, scientific notation starts sooner for large values and later for
// small ones: 1e13 stays 1e13 here but is 10000000000000.0 there, and 1e-6 is 0.000001 here but
// 1e-6 there.
std::string format_f32(float value) { return format_shortest(value, 13, -6); }

std::string format_f64(double value) { return format_shortest(value, 16, -5); }

float to_f32(double value) noexcept {
  constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
  // Halfway between the largest float and 2^128: from here on the nearest
  // float is the infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  // Tested before kMax, or 1e39 would return the largest float instead of infinity. The final cast
  // must only see values within the float range, since casting a finite double beyond it is
  // undefined.
  if (value >= kOverflow) return std::numeric_limits<float>::infinity();
  if (value <= -kOverflow) return -std::numeric_limits<float>::infinity();
  if (value > kMax) return std::numeric_limits<float>::max();
  if (value < -kMax) return -std::numeric_limits<float>::max();
  return static_cast<float>(value);
}

std::string debug_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // Unsigned, because a plain char may be negative and a byte from 0x80 up would then count as
  // below 0x20.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Copies the tree recursively. Signed, unsigned and float numbers keep their kinds; null,
// discarded and binary values all become null through the default branch.
Generic to_generic(const Value& value) {
  switch (value.type()) {
    case Value::value_t::object: {
      // An explicit object keeps `{}` an object; a default-constructed value would stay null when
      // the loop adds nothing.
      Generic out = Generic::object();
      for (const auto& [key, element] : value.get_ref<const Value::object_t&>()) out[key] = to_generic(element);
      return out;
    }
    case Value::value_t::array: {
      Generic out = Generic::array();
      for (const auto& element : value) out.push_back(to_generic(element));
      return out;
    }
    case Value::value_t::string:
      return Generic(value.get_ref<const std::string&>());
    case Value::value_t::boolean:
      return Generic(value.get<bool>());
    case Value::value_t::number_unsigned:
      return Generic(value.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return Generic(value.get<std::int64_t>());
    case Value::value_t::number_float:
      return Generic(value.get<double>());
    default:
      return Generic(nullptr);
  }
}

// Mirrors `to_generic` with the same mapping, so a binary value does not survive a trip through
// both.
Value from_generic(const Generic& value) {
  switch (value.type()) {
    case Generic::value_t::object: {
      Value out = Value::object();
      for (const auto& [key, element] : value.get_ref<const Generic::object_t&>()) out[key] = from_generic(element);
      return out;
    }
    case Generic::value_t::array: {
      Value out = Value::array();
      for (const auto& element : value) out.push_back(from_generic(element));
      return out;
    }
    case Generic::value_t::string:
      return Value(value.get_ref<const std::string&>());
    case Generic::value_t::boolean:
      return Value(value.get<bool>());
    case Generic::value_t::number_unsigned:
      return Value(value.get<std::uint64_t>());
    case Generic::value_t::number_integer:
      return Value(value.get<std::int64_t>());
    case Generic::value_t::number_float:
      return Value(value.get<double>());
    default:
      return Value(nullptr);
  }
}

}  // namespace kestrella_core::json

/*
 * Writes JSON text, either whole value trees or single strings and floats, by appending to a
 * string. The three `write` functions differ only in the value type and in the float width and
 * indent they hand to `emit`, which walks the tree recursively and sends keys and strings to
 * `append_escaped` and floats to `append_float`. The public append functions go straight to the
 * same two helpers, so a piece written alone follows the same rules as one inside a tree.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "kestrella_core/json/append.hpp"
#include "kestrella_core/json/write.hpp"
#include "kestrella_core/utf8.hpp"

namespace kestrella_core::json {

namespace {

enum class FloatWidth { F32, F64 };

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xf];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    // Copy well-formed UTF-8 as it is; anything else becomes U+FFFD.
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by a single byte, so valid text after a bad byte is kept.
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out += '"';
}

void append_float(std::string& out, double value, FloatWidth width) {
  // JSON has no NaN or infinity, so both become null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The range test must precede the cast, which is undefined for doubles beyond the float range. A
  // value equal to some float takes that float's digits: 0.10000000149011612, the double of 0.1f,
  // prints as 0.1. 16777217 lies between two floats and goes to `format_f64`.
  if (width == FloatWidth::F32 && std::fabs(value) <= static_cast<double>(std::numeric_limits<float>::max()) &&
      static_cast<double>(static_cast<float>(value)) == value) {
    out += format_f32(static_cast<float>(value));
    return;
  }
  out += format_f64(value);
}

void newline(std::string& out, int indent, int level) {
  // A negative indent means compact output without line breaks.
  if (indent < 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(indent * level), ' ');
}

template <class J>
void emit(std::string& out, const J& value, FloatWidth width, int indent, int level) {
  using value_t = typename J::value_t;
  switch (value.type()) {
    case value_t::object: {
      // Tested first so that an empty object stays `{}` in the pretty form too.
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = value.cbegin(); it != value.cend(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, level + 1);
        append_escaped(out, it.key());
        out += indent < 0 ? ":" : ": ";
        emit(out, it.value(), width, indent, level + 1);
      }
      // One level less than the members, so the brace lines up with the line that opened the
      // object.
      newline(out, indent, level);
      out += '}';
      return;
    }
    case value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, level + 1);
        emit(out, element, width, indent, level + 1);
      }
      newline(out, indent, level);
      out += ']';
      return;
    }
    case value_t::string:
      // The `template` keyword is needed because J is a template parameter; without it the `<`
      // would parse as less-than.
      append_escaped(out, value.template get_ref<const std::string&>());
      return;
    case value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_unsigned:
      out += std::to_string(value.template get<std::uint64_t>());
      return;
    case value_t::number_integer:
      out += std::to_string(value.template get<std::int64_t>());
      return;
    case value_t::number_float:
      append_float(out, value.template get<double>(), width);
      return;
    default:
      // Null, discarded and binary values end here.
      out += "null";
      return;
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) { append_escaped(out, text); }

// Widening a float to double is exact, so a finite float passes the test in `append_float` and
// gets its float digits.
void append_f32(std::string& out, float value) { append_float(out, static_cast<double>(value), FloatWidth::F32); }

void append_f64(std::string& out, double value) { append_float(out, value, FloatWidth::F64); }

std::string write(const Value& value) {
  std::string out;
  emit(out, value, FloatWidth::F32, -1, 0);
  return out;
}

std::string write_pretty(const Value& value) {
  std::string out;
  emit(out, value, FloatWidth::F32, 2, 0);
  return out;
}

// F64 skips the float shortening, so 0.1f held as a double prints as 0.10000000149011612, where
// `write` gives 0.1.
std::string write_generic(const Generic& value) {
  std::string out;
  emit(out, value, FloatWidth::F64, -1, 0);
  return out;
}

}  // namespace kestrella_core::json

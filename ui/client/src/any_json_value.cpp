/*
 * Turns parsed JSON into a value tree in which equal whole numbers of the 64-bit ranges have one
 * form, however they were written. AnyJSONValue::fromParsed walks the input through
 * normalizeNumbers, which rebuilds objects and arrays and hands each number to normalizeNumber;
 * toJson writes the result back as text.
 */
#include "kestrella_ui/client/any_json_value.hpp"

#include <cmath>

namespace kestrella_ui {

namespace json = kestrella_core::json;

namespace {

// 2^63 and 2^64 as doubles: a whole double below them fits the signed or
// unsigned 64-bit range.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// Prefers signed 64-bit, then unsigned, then double: 5 and 5.0 both become signed 5, 2^63 becomes
// unsigned, 1.5 stays a double. A negative zero becomes plain 0.
JsonValue normalizeNumber(const json::Value& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return JsonValue(static_cast<std::int64_t>(u));
    return JsonValue(u);
  }
  if (value.is_number_integer()) return JsonValue(value.get<std::int64_t>());
  const double d = value.get<double>();
  if (std::isfinite(d) && std::trunc(d) == d) {
    // The upper bound is strict because 2^63 itself is one past the largest signed value, and a
    // cast out of range is undefined.
    if (d >= -kTwo63 && d < kTwo63) return JsonValue(static_cast<std::int64_t>(d));
    if (d >= 0.0 && d < kTwo64) return JsonValue(static_cast<std::uint64_t>(d));
  }
  return JsonValue(d);
}

}  // namespace

JsonValue normalizeNumbers(const json::Value& parsed) {
  switch (parsed.type()) {
    case json::Value::value_t::object: {
      JsonValue out = JsonValue::object();
      // A repeated key keeps the later value.
      for (const auto& [key, element] : parsed.get_ref<const json::Value::object_t&>()) {
        out[key] = normalizeNumbers(element);
      }
      return out;
    }
    case json::Value::value_t::array: {
      JsonValue out = JsonValue::array();
      for (const auto& element : parsed) out.push_back(normalizeNumbers(element));
      return out;
    }
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      return normalizeNumber(parsed);
    case json::Value::value_t::string:
      return JsonValue(parsed.get_ref<const std::string&>());
    case json::Value::value_t::boolean:
      return JsonValue(parsed.get<bool>());
    // Null lands here, and a kind without a case of its own becomes null too.
    default:
      return JsonValue();
  }
}

AnyJSONValue::AnyJSONValue(JsonValue value) : value_(std::move(value)) {}

AnyJSONValue AnyJSONValue::fromParsed(const json::Value& parsed) { return AnyJSONValue(normalizeNumbers(parsed)); }

std::string AnyJSONValue::toJson() const { return json::write_generic(value_); }

}  // namespace kestrella_ui

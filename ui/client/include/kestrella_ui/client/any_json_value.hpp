#pragma once
// AnyJSONValue: the free-form "data" of an ok reply, parsed once and held as
// a generic JSON value whose nested objects and arrays are plain values.
//
// Numbers: a whole number that fits in 64 bits is an integer (5.0 reads as
// 5; 18446744073709551615 stays exact), anything else a double. Null, and a
// value the reader gave nothing for, is the null marker. Objects keep their
// keys in ascending order; a key given twice keeps the later value.

#include <cstdint>
#include <optional>
#include <string>

#include "kestrella_core/json.hpp"

namespace kestrella_ui {

// The generic JSON value type of reply data (objects ordered by key).
using JsonValue = kestrella_core::json::Generic;

class AnyJSONValue {
 public:
  AnyJSONValue() = default;  // the null marker
  explicit AnyJSONValue(JsonValue value);
  // From the reader's value, with whole numbers turned into integers.
  static AnyJSONValue fromParsed(const kestrella_core::json::Value& parsed);

  const JsonValue& value() const noexcept { return value_; }
  bool isNull() const noexcept { return value_.is_null(); }
  // The object view the readers take, or nullptr when not an object.
  const JsonValue* object() const noexcept { return value_.is_object() ? &value_ : nullptr; }

  // Compact JSON text of the value.
  std::string toJson() const;

  bool operator==(const AnyJSONValue&) const = default;

 private:
  JsonValue value_;
};

// Whole numbers of a parsed value made integers, recursively (see above).
JsonValue normalizeNumbers(const kestrella_core::json::Value& parsed);

}  // namespace kestrella_ui

#pragma once
// The XML property-list subset the stand-in reader understands: dict, key,
// string, integer, real, true, false, array, data and date.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace plist_tool {

struct Value {
  enum class Kind { String, Integer, Real, Boolean, Date, Data, Array, Dict };
  Kind kind = Kind::Dict;
  // String: the text; Integer: its decimal text; Date: the ISO 8601 text;
  // Data: the decoded bytes.
  std::string text;
  double real = 0.0;
  bool boolean = false;
  // Array items, or dict values in document order.
  std::vector<Value> items;
  // Dict keys, parallel to items.
  std::vector<std::string> keys;

  // The value of `key` in a dict (the last one when a key repeats).
  const Value* find(std::string_view key) const;
};

// Parses an XML property list; the error describes what was wrong.
std::expected<Value, std::string> parse_xml(std::string_view document);

// The text Print shows for a value (without the final newline).
std::string print_value(const Value& value);

}  // namespace plist_tool

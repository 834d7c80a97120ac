/*
 * Turns parsed JSON values into C++ scalars, words and records, and phrases the error when a value
 * does not fit. Scalars go through the Decoder specialisations, records through a Fields table
 * whose entries hold a key, a setter and the flags for absent members. Fields reads from a
 * finished value or directly from a Reader, and the Reader path adds a text position to its
 * errors. Setters run as elements are met, so a failed read may leave the target partly filled.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "kestrella_core/json/decode.hpp"

namespace kestrella_core::json {

namespace {

std::string with_elements(const std::string& expecting, std::size_t n) {
  return expecting + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// An integer value as (negative?, magnitude), or none for a non-integer.
struct Integer {
  bool negative = false;
  // Stays 0 for a negative integer, so test `negative` before using it.
  std::uint64_t magnitude = 0;
  std::int64_t signed_value = 0;
};

// The unsigned test comes first because is_number_integer() is also true for unsigned numbers;
// read as int64_t, one above 9223372036854775807 would come out negative.
std::optional<Integer> integer_of(const Value& value) {
  if (value.is_number_unsigned()) {
    return Integer{false, value.get<std::uint64_t>(), 0};
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return Integer{false, static_cast<std::uint64_t>(v), v};
    return Integer{true, 0, v};
  }
  return std::nullopt;
}

// Tells a wrong type from a wrong value: 1.5 is an invalid type, while -1 and, for u32, 4294967296
// are invalid values. The comparison uses the 64-bit magnitude, before the cast could cut it.
template <class T>
Result<T> read_unsigned(const Value& value, std::string_view expecting) {
  auto integer = integer_of(value);
  if (!integer) return std::unexpected(invalid_type(unexpected(value), expecting));
  if (integer->negative) return std::unexpected(invalid_value(unexpected_integer(integer->signed_value), expecting));
  if (integer->magnitude > std::numeric_limits<T>::max()) {
    return std::unexpected(invalid_value(unexpected_unsigned(integer->magnitude), expecting));
  }
  return static_cast<T>(integer->magnitude);
}

std::optional<double> number_of(const Value& value) {
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return std::nullopt;
}

}  // namespace

Result<bool> Decoder<bool>::read(const Value& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(unexpected(value), "a boolean"));
  return value.get<bool>();
}

Result<std::uint32_t> Decoder<std::uint32_t>::read(const Value& value) {
  return read_unsigned<std::uint32_t>(value, "u32");
}

Result<std::uint64_t> Decoder<std::uint64_t>::read(const Value& value) {
  return read_unsigned<std::uint64_t>(value, "u64");
}

Result<std::int64_t> Decoder<std::int64_t>::read(const Value& value) {
  auto integer = integer_of(value);
  if (!integer) return std::unexpected(invalid_type(unexpected(value), "i64"));
  if (integer->negative) return integer->signed_value;
  if (integer->magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(invalid_value(unexpected_unsigned(integer->magnitude), "i64"));
  }
  return static_cast<std::int64_t>(integer->magnitude);
}

Result<float> Decoder<float>::read(const Value& value) {
  // Integers convert directly (always within the float range); doubles go
  // through the range-checked conversion.
  if (value.is_number_unsigned()) return static_cast<float>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<float>(value.get<std::int64_t>());
  if (value.is_number_float()) return to_f32(value.get<double>());
  return std::unexpected(invalid_type(unexpected(value), "f32"));
}

Result<double> Decoder<double>::read(const Value& value) {
  auto number = number_of(value);
  if (!number) return std::unexpected(invalid_type(unexpected(value), "f64"));
  return *number;
}

Result<std::string> Decoder<std::string>::read(const Value& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(unexpected(value), "a string"));
  return value.get_ref<const std::string&>();
}

// Reads "12" as 12. The first-character test keeps out leading blanks, which the Reader would
// skip, and words such as true. "-1" and "1.5" are numbers and pass on to the u32 decoder, which
// refuses them.
Result<std::uint32_t> read_u32_key(std::string_view key) {
  // The key text is read as a JSON number that must fill it completely.
  if (key.empty() || !(key[0] == '-' || (key[0] >= '0' && key[0] <= '9'))) {
    return std::unexpected(Error{"expected numeric key", std::nullopt});
  }
  Reader reader(key);
  auto number = reader.read_value();
  // The column is the count of bytes used, so "12 " stops at 2 of 3 and is refused.
  if (!number || reader.position().column != key.size() || !number->is_number()) {
    return std::unexpected(Error{"expected numeric key", std::nullopt});
  }
  return Decoder<std::uint32_t>::read(*number);
}

// Accepts a bare word or a map of one entry, such as {"word":null} or {"word":{}}, and returns the
// word's index in `words`. An unknown word is reported before its content is looked at.
Result<std::size_t> read_word(const Value& value, std::span<const std::string_view> words) {
  auto find = [&](const std::string& word) -> Result<std::size_t> {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == word) return i;
    }
    return std::unexpected(unknown_variant(word, words));
  };
  if (value.is_string()) return find(value.get_ref<const std::string&>());
  if (value.is_object()) {
    const auto& entries = value.get_ref<const Value::object_t&>();
    if (entries.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
    const auto& [word, inner] = entries.front();
    auto index = find(word);
    if (!index) return index;
    const bool unit = inner.is_null() || (inner.is_object() && inner.empty());
    if (!unit) return std::unexpected(invalid_type(unexpected(inner), "unit"));
    return index;
  }
  return std::unexpected(invalid_type(unexpected(value), "string or map"));
}

// For a variant without fields: leftover array elements are an error, whereas leftover object keys
// are ignored.
Result<void> read_unit_rest(const Value& rest) {
  if (rest.is_array() && !rest.empty()) return std::unexpected(invalid_length(rest.size(), in_sequence(0)));
  return {};
}

std::optional<std::size_t> Fields::find(std::string_view key) const noexcept {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].key == key) return i;
  }
  return std::nullopt;
}

// `seen` runs parallel to fields_. A defaulted field keeps what it holds, an optional one is set
// to null, and the first other absent field in table order is the error. `defaulted` is tested
// first, so it wins when both flags are set.
Result<void> Fields::missing_check(const std::vector<bool>& seen) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (seen[i]) continue;
    const auto& field = fields_[i];
    if (field.defaulted) continue;
    if (field.optional) {
      // An absent optional is none, whatever the member held before.
      if (auto r = field.set(Value(nullptr)); !r) return r;
      continue;
    }
    return std::unexpected(missing_field(field.key));
  }
  return {};
}

// Keys may come in any order and unknown ones are skipped, even when repeated; a known key may
// appear only once.
Result<void> Fields::read_object(const Value& value) const {
  std::vector<bool> seen(fields_.size(), false);
  for (const auto& [key, element] : value.get_ref<const Value::object_t&>()) {
    const auto index = find(key);
    if (!index) continue;
    if (seen[*index]) return std::unexpected(duplicate_field(fields_[*index].key));
    seen[*index] = true;
    if (auto r = fields_[*index].set(element); !r) return r;
  }
  return missing_check(seen);
}

// Elements match fields by position. A short array is accepted only if each field past its end is
// defaulted; being optional does not help here. Surplus elements are refused after the first n
// have been set.
Result<void> Fields::read_array(const Value& value) const {
  const std::size_t count = value.size();
  const std::size_t n = fields_.size();
  for (std::size_t i = 0; i < count && i < n; ++i) {
    if (auto r = fields_[i].set(value[i]); !r) return r;
  }
  for (std::size_t i = count; i < n; ++i) {
    if (!fields_[i].defaulted) return std::unexpected(invalid_length(i, with_elements(expecting_, n)));
  }
  if (count > n) return std::unexpected(invalid_length(count, in_sequence(n)));
  return {};
}

Result<void> Fields::read(const Value& value) const {
  if (value.is_object()) return read_object(value);
  if (value.is_array()) return read_array(value);
  return std::unexpected(invalid_type(unexpected(value), expecting_));
}

// An array is parsed whole and then decoded, so a decoding error in it is placed after its end. An
// object is decoded entry by entry, so a setter's error is placed just after the element that
// caused it.
Result<void> Fields::read(Reader& reader) const {
  auto c = reader.peek_token();
  if (c == '[') {
    auto value = reader.read_value();
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto r = read_array(*value); !r) return std::unexpected(reader.locate(std::move(r.error())));
    return {};
  }
  if (c != '{') return std::unexpected(reader.invalid_type_here(expecting_));

  if (auto r = reader.enter_container(); !r) return r;
  std::vector<bool> seen(fields_.size(), false);
  bool first = true;
  for (;;) {
    auto key = reader.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const auto index = find(**key);
    if (index && seen[*index]) {
      // Moves past a "}" directly after the key; otherwise only blanks are skipped. In
      // {"a":1,"a":2} the error lands at column 10, before the colon.
      reader.recover_object_end();
      return std::unexpected(reader.locate(duplicate_field(fields_[*index].key)));
    }
    if (auto r = reader.colon(); !r) return r;
    auto element = reader.read_value();  // unknown keys too: their text must be valid
    if (!element) return std::unexpected(std::move(element.error()));
    if (!index) continue;
    seen[*index] = true;
    if (auto r = fields_[*index].set(*element); !r) return std::unexpected(reader.locate(std::move(r.error())));
  }
  if (auto r = missing_check(seen); !r) {
    // Counts the closing brace in: for {} the missing field is reported at column 2.
    reader.recover_object_end();
    return std::unexpected(reader.locate(std::move(r.error())));
  }
  return reader.leave_object();
}

}  // namespace kestrella_core::json

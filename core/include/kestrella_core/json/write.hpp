#pragma once
// Building and writing JSON.
//
// Records and messages are built as `Value`s with their keys in declaration
// order (to_value / write_record / write_tagged) and written with write():
// compact, every float as a 32-bit float in its shortest text ("1.0", "0.7",
// "1e-7"), non-finite floats as null. The daemon's reply data are generic
// values (`Generic`, keys ascending) written with write_generic(): floats as
// 64-bit ("0.699999988079071" for 0.7f widened). Texts are escaped as JSON
// requires; a byte sequence that is not UTF-8 is written as U+FFFD, so the
// writers always produce valid JSON and never throw.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kestrella_core/json/decode.hpp"
#include "kestrella_core/json/value.hpp"

namespace kestrella_core::json {

// Compact text; floats as 32-bit (a float that is not exactly a 32-bit value
// is written as a 64-bit one, so nothing is lost).
std::string write(const Value& value);
// The state-file layout: two spaces per level, "key": value, one member or
// element per line, empty objects and arrays as {} and [], no final newline.
std::string write_pretty(const Value& value);
// Compact text of a generic value; floats as 64-bit.
std::string write_generic(const Generic& value);

template <class T>
Value to_value(const T& value);

template <class T>
concept HasToValue = requires(const T& t) {
  { t.to_value() } -> std::same_as<Value>;
};

namespace detail {
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V>
struct is_map<std::map<K, V>> : std::true_type {};

template <class T, class... Opts>
bool skipped(const T& member) {
  bool skip = false;
  if constexpr ((false || ... || std::is_same_v<Opts, SkipIfNone>)) skip = skip || !member.has_value();
  if constexpr ((false || ... || std::is_same_v<Opts, SkipIfEmpty>)) skip = skip || member.empty();
  if constexpr ((false || ... || std::is_same_v<Opts, SkipIfFalse>)) skip = skip || !member;
  return skip;
}
}  // namespace detail

// The writing side of describe(): appends each field to an object.
class FieldWriter {
 public:
  explicit FieldWriter(Value& object) : object_(object) {}
  template <class T, class... Opts>
  FieldWriter& operator()(std::string_view key, const T& member, const Opts&...) {
    if (detail::skipped<T, Opts...>(member)) return *this;
    object_[std::string(key)] = to_value(member);
    return *this;
  }

 private:
  Value& object_;
};

template <Describable T>
Value write_record(const T& record) {
  Value object = Value::object();
  FieldWriter writer(object);
  T::describe(record, writer);
  return object;
}

template <WordEnum E>
std::string_view enum_wire(E value) {
  for (const auto& word : EnumWords<E>::words) {
    if (word.value == value) return word.wire;
  }
  return {};
}

template <class T>
Value to_value(const T& value) {
  if constexpr (std::is_same_v<T, Value>) {
    return value;
  } else if constexpr (std::is_same_v<T, Generic>) {
    return from_generic(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(value);
  } else if constexpr (std::is_integral_v<T>) {
    return Value(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value(static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Value(std::string(std::string_view(value)));
  } else if constexpr (detail::is_optional<T>::value) {
    return value ? to_value(*value) : Value(nullptr);
  } else if constexpr (detail::is_vector<T>::value) {
    Value array = Value::array();
    for (const auto& element : value) array.push_back(to_value(element));
    return array;
  } else if constexpr (detail::is_pair<T>::value) {
    Value array = Value::array();
    array.push_back(to_value(value.first));
    array.push_back(to_value(value.second));
    return array;
  } else if constexpr (detail::is_map<T>::value) {
    Value object = Value::object();
    for (const auto& [key, element] : value) {
      if constexpr (std::is_integral_v<std::remove_cvref_t<decltype(key)>>) {
        object[std::to_string(key)] = to_value(element);
      } else {
        object[std::string(key)] = to_value(element);
      }
    }
    return object;
  } else if constexpr (HasToValue<T>) {
    return value.to_value();
  } else if constexpr (Describable<T>) {
    return write_record(value);
  } else if constexpr (WordEnum<T>) {
    return Value(std::string(enum_wire(value)));
  } else {
    static_assert(detail::always_false_v<T>, "no JSON writer for this type");
  }
}

// A tagged message: the tag first, then the variant's fields in declaration
// order (a newtype variant's record merged beside the tag).
template <class Variant>
Value write_tagged(const Variant& message, std::string_view tag_key) {
  Value object = Value::object();
  std::visit(
      [&]<class Alt>(const Alt& alt) {
        object[std::string(tag_key)] = std::string(Alt::json_tag);
        if constexpr (Newtype<Alt>) {
          Value inner = to_value(alt.*Alt::json_newtype);
          for (auto& [key, element] : inner.get_ref<Value::object_t&>()) object[key] = std::move(element);
        } else if constexpr (Describable<Alt>) {
          FieldWriter writer(object);
          Alt::describe(alt, writer);
        }
      },
      message);
  return object;
}

}  // namespace kestrella_core::json

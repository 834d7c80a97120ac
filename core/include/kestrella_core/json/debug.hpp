#pragma once
// Diagnostic renderings for log lines, driven by the same describe():
//   record      Name { field: value, other: value }   (no fields: Name)
//   newtype     Name(inner)
//   integers    decimal; floats shortest with a fraction (1.0, 0.25)
//   bool        true / false
//   text        between double quotes with backslash escapes
//   optional    Some(value) / None
//   sequence    [a, b];  pair (a, b);  map {key: value, ...}
//   enum word   its debug name (SampleRate, Float32)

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
#include "kestrella_core/json/write.hpp"

namespace kestrella_core::json {

template <class T>
std::string debug(const T& value);

template <class T>
concept HasDebugName = requires(const T& t) {
  { t.debug_name() } -> std::same_as<std::string>;
};

// The rendering side of describe(): "key: value" joined by ", ".
class FieldDebugger {
 public:
  explicit FieldDebugger(std::string& out) : out_(out) {}
  template <class T, class... Opts>
  FieldDebugger& operator()(std::string_view key, const T& member, const Opts&...) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += key;
    out_ += ": ";
    out_ += debug(member);
    return *this;
  }
  bool empty() const noexcept { return first_; }

 private:
  std::string& out_;
  bool first_ = true;
};

template <Describable T>
std::string debug_record(const T& record, std::string_view name) {
  std::string fields;
  FieldDebugger debugger(fields);
  T::describe(record, debugger);
  if (debugger.empty()) return std::string(name);
  return std::string(name) + " { " + fields + " }";
}

template <WordEnum E>
std::string_view enum_debug(E value) {
  for (const auto& word : EnumWords<E>::words) {
    if (word.value == value) return word.debug;
  }
  return {};
}

template <class T>
std::string debug(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, float>) {
    return format_f32(value);
  } else if constexpr (std::is_same_v<T, double>) {
    return format_f64(value);
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, Generic>) {
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return debug_string(value);
  } else if constexpr (detail::is_optional<T>::value) {
    return value ? "Some(" + debug(*value) + ")" : std::string("None");
  } else if constexpr (detail::is_vector<T>::value) {
    std::string out = "[";
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      out += debug(element);
    }
    return out + "]";
  } else if constexpr (detail::is_pair<T>::value) {
    return "(" + debug(value.first) + ", " + debug(value.second) + ")";
  } else if constexpr (detail::is_map<T>::value) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, element] : value) {
      if (!first) out += ", ";
      first = false;
      out += debug(key) + ": " + debug(element);
    }
    return out + "}";
  } else if constexpr (HasDebugName<T>) {
    return value.debug_name();
  } else if constexpr (Newtype<T>) {
    return std::string(T::json_name) + "(" + debug(value.*T::json_newtype) + ")";
  } else if constexpr (Describable<T>) {
    return debug_record(value, T::json_name);
  } else if constexpr (WordEnum<T>) {
    return std::string(enum_debug(value));
  } else if constexpr (requires { T::json_name; }) {
    return std::string(T::json_name);  // a variant without fields
  } else {
    static_assert(detail::always_false_v<T>, "no diagnostic rendering for this type");
  }
}

// A tagged message: its variant's rendering.
template <class Variant>
std::string debug_variant(const Variant& message) {
  return std::visit([](const auto& alt) { return debug(alt); }, message);
}

}  // namespace kestrella_core::json

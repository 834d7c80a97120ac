#pragma once
// Declarative decoding of records and tagged messages on top of the reader.
//
// A record describes its fields once, in declaration order; the same
// description drives reading (Fields), writing (write.hpp) and the
// diagnostic rendering (debug.hpp):
//
//   struct KnownThing {
//     static constexpr std::string_view json_name = "KnownThing";
//     std::string uid;
//     std::optional<std::uint32_t> priority;
//     bool excluded = false;
//     template <class S, class F> static void describe(S& s, F& f) {
//       f("uid", s.uid);                                 // required
//       f("priority", s.priority, json::skip_if_none);   // absent: none; not written when none
//       f("excluded", s.excluded, json::defaulted);      // absent: keeps its initial value
//     }
//   };
//   json::decode<KnownThing>(value);            // from a value, no positions
//   json::read_record_text<KnownThing>(text);   // from text, with positions
//
// Field rules (object form): entries are walked in order; an entry naming a
// field is converted at once (its error ends decoding); a field named twice
// fails with "duplicate field"; other keys are skipped unread; at the end the
// first required field (in declaration order) that did not appear fails with
// "missing field". A std::optional field is none when absent or null. Array
// form: the values in declaration order; a missing value fails with "invalid
// length {i}, expected struct X with {n} elements" unless that field and all
// after it are defaulted; extra values fail with "invalid length {count},
// expected {n} elements in sequence".
//
// Tagged messages are a std::variant of alternatives, each with
// `json_name` (its type name) and `json_tag` (its wire word) and either a
// describe() (fields beside the tag), a `json_newtype` member pointer (the
// fields of one record merged beside the tag) or nothing (no fields; every
// other key is ignored).

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kestrella_core/json/reader.hpp"
#include "kestrella_core/json/value.hpp"

namespace kestrella_core::json {

// --- Field options ---

// Absent on reading (or missing at the end of the array form): the field
// keeps the value it had before decoding.
struct Defaulted {};
inline constexpr Defaulted defaulted{};
// Like defaulted on reading; not written when the optional holds nothing.
struct SkipIfNone {};
inline constexpr SkipIfNone skip_if_none{};
// Like defaulted on reading; not written when the container is empty.
struct SkipIfEmpty {};
inline constexpr SkipIfEmpty skip_if_empty{};
// Like defaulted on reading; not written when false.
struct SkipIfFalse {};
inline constexpr SkipIfFalse skip_if_false{};
// Reads the field with `fn(const Value&) -> Result<T>` instead of the
// type's own decoder.
template <class Fn>
struct ReadWith {
  Fn fn;
};
template <class Fn>
ReadWith<Fn> read_with(Fn fn) {
  return ReadWith<Fn>{fn};
}

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_read_with : std::false_type {};
template <class Fn>
struct is_read_with<ReadWith<Fn>> : std::true_type {};
template <class Opt>
inline constexpr bool reads_defaulted_v = std::is_same_v<Opt, Defaulted> || std::is_same_v<Opt, SkipIfNone> ||
                                          std::is_same_v<Opt, SkipIfEmpty> || std::is_same_v<Opt, SkipIfFalse>;
template <class T>
inline constexpr bool always_false_v = false;
}  // namespace detail

// --- Enumerations written as bare words ---

template <class E>
struct EnumWord {
  E value;
  std::string_view wire;   // JSON text
  std::string_view debug;  // diagnostic rendering
};

// Specialise for an enumeration with
//   static constexpr std::array<EnumWord<E>, N> words{...};
// A word reads from the JSON string, or from an object whose only key is
// the word and whose value is null or an empty object.
template <class E>
struct EnumWords;

// --- Concepts ---

class Fields;

template <class T>
concept HasFromValue = requires(const Value& v) {
  { T::from_value(v) } -> std::same_as<Result<T>>;
};
template <class T>
concept Describable = requires(T& t, Fields& f) {
  T::describe(t, f);
};
template <class T>
concept Record = Describable<T> && requires {
  T::json_name;
};
template <class T>
concept Newtype = requires {
  T::json_newtype;
};
template <class E>
concept WordEnum = std::is_enum_v<E> && requires {
  EnumWords<E>::words;
};

template <class T>
struct Decoder;

template <class T>
Result<T> decode(const Value& value) {
  return Decoder<T>::read(value);
}

// --- Fields: the reading side of describe() ---

class Fields {
 public:
  // `expecting` names the record in errors: "struct AppSettings",
  // "struct variant DriverMessage::DriverRegister".
  explicit Fields(std::string expecting) : expecting_(std::move(expecting)) {}

  template <class T, class... Opts>
  Fields& operator()(std::string_view key, T& member, const Opts&... opts) {
    Field field;
    field.key = key;
    field.defaulted = (false || ... || detail::reads_defaulted_v<Opts>);
    field.optional = detail::is_optional<T>::value;
    if constexpr ((false || ... || detail::is_read_with<Opts>::value)) {
      (set_reader(field, member, opts), ...);
    } else {
      field.set = [&member](const Value& v) -> Result<void> {
        auto r = decode<T>(v);
        if (!r) return std::unexpected(std::move(r.error()));
        member = std::move(*r);
        return {};
      };
    }
    fields_.push_back(std::move(field));
    return *this;
  }

  // Object or array form; errors carry no position.
  Result<void> read(const Value& value) const;
  // From text at the reader's cursor; errors carry positions.
  Result<void> read(Reader& reader) const;

  const std::string& expecting() const noexcept { return expecting_; }

 private:
  struct Field {
    std::string_view key;
    std::function<Result<void>(const Value&)> set;
    bool defaulted = false;
    bool optional = false;
  };

  template <class T, class Opt>
  static void set_reader(Field& field, T& member, const Opt& opt) {
    if constexpr (detail::is_read_with<Opt>::value) {
      field.set = [&member, fn = opt.fn](const Value& v) -> Result<void> {
        auto r = fn(v);
        if (!r) return std::unexpected(std::move(r.error()));
        member = std::move(*r);
        return {};
      };
    }
  }

  std::optional<std::size_t> find(std::string_view key) const noexcept;
  Result<void> read_object(const Value& value) const;
  Result<void> read_array(const Value& value) const;
  Result<void> missing_check(const std::vector<bool>& seen) const;

  std::string expecting_;
  std::vector<Field> fields_;
};

template <Record T>
Result<T> read_record(const Value& value) {
  T out{};
  Fields fields("struct " + std::string(T::json_name));
  T::describe(out, fields);
  if (auto r = fields.read(value); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// A record from one text: the record must be the only value in it. Errors
// are positioned: a repeated field just after its key, a field that does not
// convert just after its value, a missing field just after the closing brace.
template <Record T>
Result<T> read_record_text(std::string_view text) {
  T out{};
  Fields fields("struct " + std::string(T::json_name));
  T::describe(out, fields);
  Reader reader(text);
  if (auto r = fields.read(reader); !r) return std::unexpected(std::move(r.error()));
  if (auto r = reader.finish(); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Index of the word (string or single-key object form) among `words`.
Result<std::size_t> read_word(const Value& value, std::span<const std::string_view> words);

template <WordEnum E>
Result<E> read_enum(const Value& value) {
  constexpr std::size_t count = EnumWords<E>::words.size();
  std::array<std::string_view, count> wires{};
  for (std::size_t i = 0; i < count; ++i) wires[i] = EnumWords<E>::words[i].wire;
  auto index = read_word(value, wires);
  if (!index) return std::unexpected(std::move(index.error()));
  return EnumWords<E>::words[*index].value;
}

// --- Decoders of the value types ---

template <class T>
struct Decoder {
  static Result<T> read(const Value& value) {
    if constexpr (HasFromValue<T>) {
      return T::from_value(value);
    } else if constexpr (Record<T>) {
      return read_record<T>(value);
    } else if constexpr (WordEnum<T>) {
      return read_enum<T>(value);
    } else {
      static_assert(detail::always_false_v<T>, "no JSON decoder for this type");
    }
  }
};

// "a boolean"
template <>
struct Decoder<bool> {
  static Result<bool> read(const Value& value);
};
// "u32": integers 0 to 4294967295; a negative or larger integer is an
// invalid value, anything else (floats included) an invalid type.
template <>
struct Decoder<std::uint32_t> {
  static Result<std::uint32_t> read(const Value& value);
};
// "u64"
template <>
struct Decoder<std::uint64_t> {
  static Result<std::uint64_t> read(const Value& value);
};
// "i64"
template <>
struct Decoder<std::int64_t> {
  static Result<std::int64_t> read(const Value& value);
};
// "f32": any number, converted to the nearest float (beyond the float range:
// the infinity of its sign).
template <>
struct Decoder<float> {
  static Result<float> read(const Value& value);
};
// "f64"
template <>
struct Decoder<double> {
  static Result<double> read(const Value& value);
};
// "a string"
template <>
struct Decoder<std::string> {
  static Result<std::string> read(const Value& value);
};
// Any value.
template <>
struct Decoder<Value> {
  static Result<Value> read(const Value& value) { return value; }
};
template <>
struct Decoder<Generic> {
  static Result<Generic> read(const Value& value) { return to_generic(value); }
};
// null: none.
template <class T>
struct Decoder<std::optional<T>> {
  static Result<std::optional<T>> read(const Value& value) {
    if (value.is_null()) return std::optional<T>{};
    auto r = decode<T>(value);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>{std::move(*r)};
  }
};
// "a sequence"
template <class T>
struct Decoder<std::vector<T>> {
  static Result<std::vector<T>> read(const Value& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(unexpected(value), "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& element : value) {
      auto r = decode<T>(element);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
};
// "a tuple of size 2": an array of exactly two elements.
template <class A, class B>
struct Decoder<std::pair<A, B>> {
  static Result<std::pair<A, B>> read(const Value& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(unexpected(value), "a tuple of size 2"));
    if (value.size() < 2) return std::unexpected(invalid_length(value.size(), "a tuple of size 2"));
    auto first = decode<A>(value[0]);
    if (!first) return std::unexpected(std::move(first.error()));
    auto second = decode<B>(value[1]);
    if (!second) return std::unexpected(std::move(second.error()));
    if (value.size() > 2) return std::unexpected(invalid_length(value.size(), in_sequence(2)));
    return std::pair<A, B>{std::move(*first), std::move(*second)};
  }
};

// A map key holding an unsigned 32-bit integer as decimal text ("501").
Result<std::uint32_t> read_u32_key(std::string_view key);

// "a map": a JSON object; a key given twice keeps the later value.
template <class T>
struct Decoder<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Value& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(unexpected(value), "a map"));
    std::map<std::string, T> out;
    for (const auto& [key, element] : value.get_ref<const Value::object_t&>()) {
      auto r = decode<T>(element);
      if (!r) return std::unexpected(std::move(r.error()));
      out.insert_or_assign(key, std::move(*r));
    }
    return out;
  }
};
// Keys are unsigned 32-bit integers written as decimal text.
template <class T>
struct Decoder<std::map<std::uint32_t, T>> {
  static Result<std::map<std::uint32_t, T>> read(const Value& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(unexpected(value), "a map"));
    std::map<std::uint32_t, T> out;
    for (const auto& [key, element] : value.get_ref<const Value::object_t&>()) {
      auto k = read_u32_key(key);
      if (!k) return std::unexpected(std::move(k.error()));
      auto r = decode<T>(element);
      if (!r) return std::unexpected(std::move(r.error()));
      out.insert_or_assign(*k, std::move(*r));
    }
    return out;
  }
};

// --- Tagged messages ---

// The tag key ("command") and the enumeration's type name ("DriverMessage"),
// which the errors quote ("internally tagged enum DriverMessage",
// "struct variant DriverMessage::DriverRegister").
struct TagSpec {
  std::string_view key;
  std::string_view enum_name;
};

template <class Variant>
struct VariantWords;
template <class... Alts>
struct VariantWords<std::variant<Alts...>> {
  static constexpr std::array<std::string_view, sizeof...(Alts)> tags{Alts::json_tag...};
};

// The rest of a variant without fields: an object is ignored whole; an array
// must be empty.
Result<void> read_unit_rest(const Value& rest);

template <class Alt>
Result<Alt> read_alternative(const Value& rest, std::string_view enum_name) {
  Alt alt{};
  if constexpr (Newtype<Alt>) {
    using Inner = std::remove_cvref_t<decltype(alt.*Alt::json_newtype)>;
    auto inner = decode<Inner>(rest);
    if (!inner) return std::unexpected(std::move(inner.error()));
    alt.*Alt::json_newtype = std::move(*inner);
  } else if constexpr (Describable<Alt>) {
    Fields fields("struct variant " + std::string(enum_name) + "::" + std::string(Alt::json_name));
    Alt::describe(alt, fields);
    if (auto r = fields.read(rest); !r) return std::unexpected(std::move(r.error()));
  } else {
    if (auto r = read_unit_rest(rest); !r) return std::unexpected(std::move(r.error()));
  }
  return alt;
}

namespace detail {
template <class Variant, std::size_t I>
Result<Variant> read_alternative_at(const Value& rest, std::string_view enum_name) {
  auto alt = read_alternative<std::variant_alternative_t<I, Variant>>(rest, enum_name);
  if (!alt) return std::unexpected(std::move(alt.error()));
  return Variant(std::in_place_index<I>, std::move(*alt));
}
template <class Variant, std::size_t... I>
Result<Variant> read_variant_index(std::size_t index, const Value& rest, std::string_view enum_name,
                                   std::index_sequence<I...>) {
  using Fn = Result<Variant> (*)(const Value&, std::string_view);
  static constexpr Fn table[] = {&read_alternative_at<Variant, I>...};
  return table[index](rest, enum_name);
}
}  // namespace detail

// Decodes the held-back entries of a split tagged message.
template <class Variant>
Result<Variant> read_tagged_rest(const TaggedValue& tagged, std::string_view enum_name) {
  return detail::read_variant_index<Variant>(tagged.index, tagged.rest, enum_name,
                                             std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// A tagged message from a value already read (no positions).
template <class Variant>
Result<Variant> read_tagged(const Value& value, TagSpec spec) {
  auto tagged = split_tagged_value(value, spec.key, spec.enum_name, VariantWords<Variant>::tags);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return read_tagged_rest<Variant>(*tagged, spec.enum_name);
}

// A tagged message from one text. Errors met while the text is read (syntax,
// top-level type, the tag, trailing characters) are positioned; errors of
// the held-back fields are not, and are reported before trailing characters.
template <class Variant>
Result<Variant> read_tagged_text(std::string_view text, TagSpec spec) {
  Reader reader(text);
  auto tagged = read_tagged_value(reader, spec.key, spec.enum_name, VariantWords<Variant>::tags);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  auto out = read_tagged_rest<Variant>(*tagged, spec.enum_name);
  if (!out) return out;
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return out;
}

}  // namespace kestrella_core::json

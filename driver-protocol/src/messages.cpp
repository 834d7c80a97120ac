/*
 * Converts driver messages, events, notifications and replies between C++ variants and JSON. The
 * first three carry a tag that names the variant, so reading finds the tag and then reads that
 * variant's fields. Replies carry no tag: the shapes are tried in the order of the Variant
 * alternatives and the first that fits wins, which makes that order part of the protocol. Replies
 * use json::Generic instead of json::Value because they become the data part of a response
 * envelope.
 */
#include "kestrella_driver_protocol/messages.hpp"

namespace kestrella_driver_protocol {

std::string_view debug_name(FormatChangeTrigger trigger) noexcept { return json::enum_debug(trigger); }

// --- DriverEvent ---

json::Result<DriverEvent> DriverEvent::from_value(const json::Value& value) {
  auto variant = json::read_tagged<Variant>(value, json_tag_spec);
  if (!variant) return std::unexpected(std::move(variant.error()));
  return DriverEvent{std::move(*variant)};
}

json::Value DriverEvent::to_value() const { return json::write_tagged(value, json_tag_spec.key); }

std::string DriverEvent::to_json() const { return json::write(to_value()); }

std::string DriverEvent::debug_name() const { return json::debug_variant(value); }

// --- DriverMessage ---

json::Result<DriverMessage> DriverMessage::from_json(std::string_view text) {
  // Reads straight from the text, so an error about the tag or the syntax can name a line and
  // column, which from_value has no text to derive.
  auto variant = json::read_tagged_text<Variant>(text, json_tag_spec);
  if (!variant) return std::unexpected(std::move(variant.error()));
  return DriverMessage{std::move(*variant)};
}

json::Result<DriverMessage> DriverMessage::from_value(const json::Value& value) {
  auto variant = json::read_tagged<Variant>(value, json_tag_spec);
  if (!variant) return std::unexpected(std::move(variant.error()));
  return DriverMessage{std::move(*variant)};
}

json::Value DriverMessage::to_value() const { return json::write_tagged(value, json_tag_spec.key); }

std::string DriverMessage::to_json() const { return json::write(to_value()); }

std::string DriverMessage::debug_name() const { return json::debug_variant(value); }

// --- DriverResponse ---

namespace {

// One shape of the untagged reply data; its own error is dropped.
template <class Alt>
std::optional<Alt> try_shape(const json::Value& data) {
  if constexpr (std::is_same_v<Alt, DriverResponse::Query>) {
    // The settings map of this shape wants its keys as numbers, and an
    // object key is always text: only the empty object reads.
    if (data.is_object() && data.empty()) return Alt{};
    return std::nullopt;
  } else {
    auto alt = json::read_alternative<Alt>(data, "DriverResponse");
    if (!alt) return std::nullopt;
    return std::move(*alt);
  }
}

template <std::size_t I = 0>
std::optional<DriverResponse::Variant> first_shape(const json::Value& data) {
  if constexpr (I == std::variant_size_v<DriverResponse::Variant>) {
    return std::nullopt;
  } else {
    using Alt = std::variant_alternative_t<I, DriverResponse::Variant>;
    if (auto alt = try_shape<Alt>(data)) return DriverResponse::Variant(std::in_place_index<I>, std::move(*alt));
    return first_shape<I + 1>(data);
  }
}

}  // namespace

json::Result<DriverResponse> DriverResponse::from_value(const json::Generic& data) {
  if (auto variant = first_shape(json::from_generic(data))) return DriverResponse{std::move(*variant)};
  // The errors of the single shapes are gone by now, so this fixed text is all the caller learns,
  // with no position.
  return std::unexpected(json::Error{"data did not match any variant of untagged enum DriverResponse", std::nullopt});
}

json::Generic DriverResponse::to_value() const {
  return std::visit(
      []<class Alt>(const Alt& alt) -> json::Generic {
        // A newtype alternative is written as its one member with no wrapping object, so Query
        // becomes the bare settings map; the others are written as records with named fields.
        if constexpr (json::Newtype<Alt>) {
          return json::to_generic(json::to_value(alt.*Alt::json_newtype));
        } else {
          return json::to_generic(json::write_record(alt));
        }
      },
      value);
}

std::string DriverResponse::debug_name() const { return json::debug_variant(value); }

// Use this for the data of a settings query. DriverResponse::from_value cannot return a filled
// Query, while this decode turns text keys such as "501" into the number 501 and fails on a key
// that is not a number.
json::Result<std::map<std::uint32_t, AppSettings>> read_settings_map(const json::Generic& data) {
  return json::decode<std::map<std::uint32_t, AppSettings>>(json::from_generic(data));
}

// --- DriverNotification ---

json::Result<DriverNotification> DriverNotification::from_json(std::string_view text) {
  auto variant = json::read_tagged_text<Variant>(text, json_tag_spec);
  if (!variant) return std::unexpected(std::move(variant.error()));
  return DriverNotification{std::move(*variant)};
}

json::Result<DriverNotification> DriverNotification::from_value(const json::Value& value) {
  auto variant = json::read_tagged<Variant>(value, json_tag_spec);
  if (!variant) return std::unexpected(std::move(variant.error()));
  return DriverNotification{std::move(*variant)};
}

json::Value DriverNotification::to_value() const { return json::write_tagged(value, json_tag_spec.key); }

std::string DriverNotification::to_json() const { return json::write(to_value()); }

std::string DriverNotification::debug_name() const { return json::debug_variant(value); }

}  // namespace kestrella_driver_protocol

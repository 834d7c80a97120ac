/*
 * Decodes a daemon push, a JSON object whose "notification" key names its kind, into a variant
 * with one alternative per kind. The name is looked up among the tags of the alternatives, and its
 * position selects the reader for the remaining keys. fieldsJson goes the other way and writes the
 * payload without the tag.
 */
#include "kestrella_ui/client/client_notification.hpp"

namespace kestrella_ui {

namespace json = kestrella_core::json;

namespace json_read {

// A value of the wrong type reads as absent, not as an error.
json::Result<std::optional<std::string>> textOrNone(const json::Value& value) {
  if (!value.is_string()) return std::optional<std::string>{};
  return std::optional<std::string>{value.get<std::string>()};
}

}  // namespace json_read

namespace {

constexpr std::string_view kEnumName = "ClientNotification";

template <class Variant>
struct Tags;
template <class... Kinds>
struct Tags<std::variant<Kinds...>> {
  // Follows the order of the variant's alternatives, so a position here is also the alternative's
  // index.
  static constexpr std::array<std::string_view, sizeof...(Kinds)> names{Kinds::json_tag...};
};
using KindNames = Tags<ClientNotification::Variant>;

}  // namespace

json::Result<ClientNotification> ClientNotification::fromParsed(const json::Value& parsed) {
  if (!parsed.is_object()) {
    return std::unexpected(json::invalid_type(json::unexpected(parsed), "internally tagged enum ClientNotification"));
  }
  const json::Value* tag = nullptr;
  // Runs through all the keys without stopping, so the last one of that name would win.
  for (const auto& [key, element] : parsed.get_ref<const json::Value::object_t&>()) {
    if (key == "notification") tag = &element;
  }
  if (!tag) return std::unexpected(json::missing_field("notification"));
  if (!tag->is_string()) return std::unexpected(json::invalid_type(json::unexpected(*tag), "a string"));
  const auto& name = tag->get_ref<const std::string&>();
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < KindNames::names.size(); ++i) {
    if (KindNames::names[i] == name) index = i;
  }
  if (!index) return std::unexpected(json::Error{"Unknown notification: " + name, std::nullopt});
  // The payload keys stand beside "notification"; the kind's reader skips
  // the keys it does not name.
  auto kind = json::read_tagged_rest<Variant>(json::TaggedValue{*index, parsed}, kEnumName);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return ClientNotification(std::move(*kind));
}

json::Result<ClientNotification> ClientNotification::fromJson(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return fromParsed(*parsed);
}

std::string_view ClientNotification::name() const {
  return std::visit([](const auto& kind) { return std::decay_t<decltype(kind)>::json_tag; }, value);
}

std::string ClientNotification::fieldsJson() const {
  // The tag is written along with the fields and then taken out, which leaves just the payload.
  json::Value fields = json::write_tagged(value, "notification");
  fields.erase("notification");
  return json::write(fields);
}

}  // namespace kestrella_ui

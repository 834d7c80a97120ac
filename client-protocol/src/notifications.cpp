#include "kestrella_client_protocol/notifications.hpp"

namespace kestrella_client_protocol {

namespace json = kestrella_core::json;

json::Result<ClientNotification> ClientNotification::from_json(std::string_view text) {
  auto decoded = json::read_tagged_text<Variant>(text, json_tag_spec);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return ClientNotification(std::move(*decoded));
}

std::string ClientNotification::to_json() const { return json::write(json::write_tagged(value, json_tag_spec.key)); }

std::string ClientNotification::debug_name() const { return json::debug_variant(value); }

std::string_view ClientNotification::tag() const {
  return std::visit([](const auto& kind) { return std::decay_t<decltype(kind)>::json_tag; }, value);
}

}  // namespace kestrella_client_protocol

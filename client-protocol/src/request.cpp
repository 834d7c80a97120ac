/*
 * Turns a request into tagged JSON and back through the shared JSON templates; the reader and the
 * writer both take the key from json_tag_spec, so they cannot disagree on it.
 */
#include "kestrella_client_protocol/request.hpp"

namespace kestrella_client_protocol {

namespace json = kestrella_core::json;

json::Result<Request> Request::from_json(std::string_view text) {
  auto decoded = json::read_tagged_text<Variant>(text, json_tag_spec);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return Request{std::move(*decoded)};
}

std::string Request::to_json() const { return json::write(json::write_tagged(value, json_tag_spec.key)); }

std::string Request::debug_name() const { return json::debug_variant(value); }

std::string_view Request::command() const {
  // The tag is a static member of the alternative's type, so decay_t strips the const reference
  // before naming it.
  return std::visit([](const auto& alt) { return std::decay_t<decltype(alt)>::json_tag; }, value);
}

}  // namespace kestrella_client_protocol

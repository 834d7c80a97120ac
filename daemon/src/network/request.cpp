/*
 * Turns tagged JSON text into one alternative of the request variant, handing a decoding error
 * back to the caller, and reads the command name from the held alternative's static tag.
 */
#include "kestrella_daemon/network/request.hpp"

namespace kestrella_daemon::network::request {

json::Result<Request> Request::from_json(std::string_view text) {
  auto decoded = json::read_tagged_text<Variant>(text, json_tag_spec);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return Request{std::move(*decoded)};
}

std::string Request::debug_name() const { return json::debug_variant(value); }

std::string_view Request::command() const {
  return std::visit([](const auto& alt) { return std::decay_t<decltype(alt)>::json_tag; }, value);
}

}  // namespace kestrella_daemon::network::request

/*
 * Converts a Response between JSON text, parsed JSON values and its variant of Ok and Err. Both
 * readers leave the choice of alternative to the tagged reader and pass its error on unchanged.
 */
#include "kestrella_core/response.hpp"

namespace kestrella_core {

json::Result<Response> Response::from_json(std::string_view text) {
  auto variant = json::read_tagged_text<Variant>(text, json_tag_spec);
  if (!variant) return std::unexpected(std::move(variant.error()));
  return Response{std::move(*variant)};
}

json::Result<Response> Response::from_value(const json::Value& value) {
  auto variant = json::read_tagged<Variant>(value, json_tag_spec);
  if (!variant) return std::unexpected(std::move(variant.error()));
  return Response{std::move(*variant)};
}

std::string Response::to_json() const {
  if (const auto* ok = std::get_if<Ok>(&value)) {
    // The envelope is joined by hand because data goes through write_generic.
    return R"({"status":"ok","data":)" + json::write_generic(ok->data) + "}";
  }
  json::Value object = json::Value::object();
  object["status"] = "err";
  object["message"] = std::get<Err>(value).message;
  return json::write(object);
}

}  // namespace kestrella_core

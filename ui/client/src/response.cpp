/*
 * Converts a daemon reply between JSON text and a Response that holds either Ok or Err. fromJson
 * parses the line and passes the tree to fromParsed, which reads the status first and then only
 * the field that status needs. Malformed input comes back as a json::Error in the result. toJson
 * goes the other way.
 */
#include "kestrella_ui/client/response.hpp"

#include <optional>

namespace kestrella_ui {

namespace json = kestrella_core::json;

namespace {

// The last entry under `key` (the reader keeps repeated keys).
const json::Value* member(const json::Value& object, std::string_view key) {
  const json::Value* found = nullptr;
  // The value must already be known to be an object; fromParsed checks that before its first call
  // here.
  for (const auto& [k, v] : object.get_ref<const json::Value::object_t&>()) {
    // There is no break, so with "status":"err" followed by "status":"ok" the reply reads as ok.
    if (k == key) found = &v;
  }
  return found;
}

}  // namespace

// The pointer leads into this Response, so it must not outlive it or a change of its value.
const AnyJSONValue* Response::data() const noexcept {
  const auto* ok = std::get_if<Ok>(&value);
  return ok ? &ok->data : nullptr;
}

const std::string* Response::message() const noexcept {
  const auto* err = std::get_if<Err>(&value);
  return err ? &err->message : nullptr;
}

json::Result<Response> Response::fromParsed(const json::Value& parsed) {
  if (!parsed.is_object()) return std::unexpected(json::invalid_type(json::unexpected(parsed), "struct Response"));
  const auto* status = member(parsed, "status");
  if (!status) return std::unexpected(json::missing_field("status"));
  if (!status->is_string()) return std::unexpected(json::invalid_type(json::unexpected(*status), "a string"));
  const auto& text = status->get_ref<const std::string&>();
  if (text == "ok") {
    const auto* data = member(parsed, "data");
    // Only an absent key fails: "data":null is found as a null value and accepted.
    if (!data) return std::unexpected(json::missing_field("data"));
    return Response{Ok{AnyJSONValue::fromParsed(*data)}};
  }
  if (text == "err") {
    const auto* message = member(parsed, "message");
    if (!message) return std::unexpected(json::missing_field("message"));
    if (!message->is_string()) return std::unexpected(json::invalid_type(json::unexpected(*message), "a string"));
    return Response{Err{message->get<std::string>()}};
  }
  // The match is exact, so "OK" ends here as well.
  return std::unexpected(json::Error{"Unknown status: " + text, std::nullopt});
}

json::Result<Response> Response::fromJson(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return fromParsed(*parsed);
}

std::string Response::toJson() const {
  if (const auto* ok = std::get_if<Ok>(&value)) {
    // The data is already JSON text once written, so it is joined in as it is; data of true gives
    // {"status":"ok","data":true}.
    return R"({"status":"ok","data":)" + ok->data.toJson() + "}";
  }
  json::Value object = json::Value::object();
  object["status"] = "err";
  object["message"] = std::get<Err>(value).message;
  return json::write(object);
}

}  // namespace kestrella_ui

#pragma once
// Response: the envelope of every daemon reply, {"status":"ok","data":...}
// or {"status":"err","message":"..."}.

#include <string>
#include <string_view>
#include <variant>

#include "kestrella_core/json.hpp"
#include "kestrella_ui/client/any_json_value.hpp"

namespace kestrella_ui {

struct Response {
  struct Ok {
    AnyJSONValue data;
    bool operator==(const Ok&) const = default;
  };
  struct Err {
    std::string message;
    bool operator==(const Err&) const = default;
  };
  std::variant<Ok, Err> value;

  bool isOk() const noexcept { return std::holds_alternative<Ok>(value); }
  const AnyJSONValue* data() const noexcept;
  const std::string* message() const noexcept;

  // "status" must be text; "ok" needs "data" (null is kept as the null
  // marker), "err" needs "message" as text; any other status fails with
  // "Unknown status: <status>". Other keys are ignored.
  static kestrella_core::json::Result<Response> fromParsed(const kestrella_core::json::Value& parsed);
  static kestrella_core::json::Result<Response> fromJson(std::string_view line);
  // "status" first, then "data" or "message".
  std::string toJson() const;

  bool operator==(const Response&) const = default;
};

}  // namespace kestrella_ui

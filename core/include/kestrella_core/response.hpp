#pragma once
// The envelope of every daemon reply, to clients and to the plug-in alike:
// {"status":"ok","data":...} or {"status":"err","message":"..."}.

#include <string>
#include <string_view>
#include <variant>

#include "kestrella_core/json.hpp"

namespace kestrella_core {

/// Unified response type for all daemon responses.
///
/// All responses use this structure for consistent error handling.
struct Response {
  struct Ok {
    static constexpr std::string_view json_name = "Ok";
    static constexpr std::string_view json_tag = "ok";
    // Any JSON value; reply data are generic values (keys ascending).
    json::Generic data;
    template <class S, class F>
    static void describe(S& s, F& f) {
      f("data", s.data);
    }
    bool operator==(const Ok&) const = default;
  };
  struct Err {
    static constexpr std::string_view json_name = "Err";
    static constexpr std::string_view json_tag = "err";
    std::string message;
    template <class S, class F>
    static void describe(S& s, F& f) {
      f("message", s.message);
    }
    bool operator==(const Err&) const = default;
  };
  using Variant = std::variant<Ok, Err>;
  static constexpr json::TagSpec json_tag_spec{"status", "Response"};

  Variant value;

  static Response ok(json::Generic data) { return Response{Ok{std::move(data)}}; }
  static Response err(std::string message) { return Response{Err{std::move(message)}}; }

  bool is_ok() const noexcept { return std::holds_alternative<Ok>(value); }

  // Reads one line: "status" may stand anywhere; "data" is kept as a
  // generic value.
  static json::Result<Response> from_json(std::string_view text);
  static json::Result<Response> from_value(const json::Value& value);
  // The tag first, the data's floats widened to 64 bits and its keys in
  // ascending order.
  std::string to_json() const;

  bool operator==(const Response&) const = default;
};

}  // namespace kestrella_core

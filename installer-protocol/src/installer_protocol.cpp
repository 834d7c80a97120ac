/*
 * Converts calls, replies and the greeting between structs and single lines of JSON, without the
 * closing newline. Reading a call goes in stages: parse the text, read the id, read the tagged
 * call, check its paths. The stage that fails decides whether the error carries an id, and so
 * whether the reader can answer it.
 */
#include "kestrella_shared/installer_protocol.hpp"

namespace kestrella_shared {

namespace json = kestrella_core::json;

namespace {

// Only the id of a call line, read before the call itself so that a call
// that fails to decode can still be answered.
struct CallId {
  static constexpr std::string_view json_name = "InstallerCallId";
  std::uint64_t id = 0;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("id", s.id);
  }
};

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

// Writes the id first, then copies the members of the tagged call after it. A call field named
// "id" would overwrite the message's id.
std::string encode_call(const CallMessage& message) {
  json::Value object = json::Value::object();
  object["id"] = message.id;
  const json::Value call = json::write_tagged(message.call, kCallTag.key);
  for (const auto& [key, value] : call.items()) object[key] = value;
  return json::write(object);
}

std::expected<CallMessage, CallDecodeError> decode_call(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return std::unexpected(CallDecodeError{std::nullopt, value.error().to_string()});
  // An id that is missing, negative or a string fails here, so the error names none.
  auto id = json::decode<CallId>(*value);
  if (!id) return std::unexpected(CallDecodeError{std::nullopt, id.error().to_string()});
  auto call = json::read_tagged<Call>(*value, kCallTag);
  // From here on the id is known and goes into the errors.
  if (!call) return std::unexpected(CallDecodeError{id->id, call.error().to_string()});
  // Paths go to the file system as C strings: a NUL would silently cut one.
  const bool nul = std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        // A new call that carries a path needs its own branch, or it falls through to false
        // unchecked.
        if constexpr (std::is_same_v<T, calls::InstallDriver>) return has_nul(c.driverPath);
        if constexpr (std::is_same_v<T, calls::InstallDaemon>) return has_nul(c.daemonPath);
        if constexpr (std::is_same_v<T, calls::RunPackage>) return has_nul(c.packagePath);
        return false;
      },
      *call);
  if (nul) return std::unexpected(CallDecodeError{id->id, "path contains a NUL character"});
  return CallMessage{id->id, std::move(*call)};
}

std::string encode_reply(const Reply& reply) { return json::write(json::to_value(reply)); }

json::Result<Reply> decode_reply(std::string_view line) { return json::read_record_text<Reply>(line); }

std::string encode_greeting(const Greeting& greeting) { return json::write(json::to_value(greeting)); }

json::Result<Greeting> decode_greeting(std::string_view line) { return json::read_record_text<Greeting>(line); }

std::string_view call_name(const Call& call) {
  // The view stays valid after the call, since json_tag is a static constant of the type.
  return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::json_tag; }, call);
}

}  // namespace kestrella_shared

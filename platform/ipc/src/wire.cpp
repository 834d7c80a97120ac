/*
 * Converts property addresses, qualifiers, property values, failure rules and audio samples to
 * JSON and back, leaving binary parts to the base64 functions. Readers check the shape of what
 * they get and mostly answer bad input with none, but the qualifier reader ignores bad parts, and
 * members read through value() throw when present with an unsuitable type. A throw inside a
 * request handler reaches the peer as a "bad request" reply.
 */
#include "platform_ipc/wire.hpp"

#include <cstring>

namespace platform::ipc {

Json address_to_json(const AudioObjectPropertyAddress& a) { return Json::array({a.mSelector, a.mScope, a.mElement}); }

std::optional<AudioObjectPropertyAddress> address_from_json(const Json& j) {
  if (!j.is_array() || j.size() != 3) return std::nullopt;
  for (const auto& v : j) {
    // Negative and fractional numbers are refused. So is a Json built in code from a signed int,
    // even a positive one, because the library keeps it as signed.
    if (!v.is_number_unsigned()) return std::nullopt;
  }
  return AudioObjectPropertyAddress{j[0].get<UInt32>(), j[1].get<UInt32>(), j[2].get<UInt32>()};
}

// Both members may be written, and an empty qualifier becomes {}, which reads back as empty.
Json qualifier_to_json(const hal::Qualifier& q) {
  Json j = Json::object();
  if (q.string) j["string"] = *q.string;
  if (!q.bytes.empty()) j["bytes"] = base64_encode(q.bytes.data(), q.bytes.size());
  return j;
}

// Does not report failure: a value that is no object, a member of the wrong type or bad base64
// leaves that part unset.
hal::Qualifier qualifier_from_json(const Json& j) {
  hal::Qualifier q;
  if (!j.is_object()) return q;
  if (auto it = j.find("string"); it != j.end() && it->is_string()) q.string = it->get<std::string>();
  if (auto it = j.find("bytes"); it != j.end() && it->is_string()) {
    if (auto bytes = base64_decode(it->get<std::string>())) q.bytes = std::move(*bytes);
  }
  return q;
}

Json data_to_json(const hal::PropertyData& d) {
  if (d.string) return {{"string", *d.string}};
  // The bytes are written even when empty, because data_from_json refuses an object with neither
  // "string" nor "bytes".
  return {{"bytes", base64_encode(d.bytes.data(), d.bytes.size())}, {"element_size", d.element_size}};
}

std::optional<hal::PropertyData> data_from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  hal::PropertyData d;
  // A string wins over bytes, as in data_to_json, and leaves element_size at its default.
  if (auto it = j.find("string"); it != j.end() && it->is_string()) {
    d.string = it->get<std::string>();
    return d;
  }
  auto it = j.find("bytes");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  auto bytes = base64_decode(it->get<std::string>());
  if (!bytes) return std::nullopt;
  d.bytes = std::move(*bytes);
  d.element_size = j.value("element_size", 0u);
  return d;
}

Json failure_to_json(const hal::FailureSpec& f) {
  return {{"target", f.target},
          {"selector", hal::fourcc_text(f.selector)},
          {"op", hal::failure_op_text(f.op)},
          {"status", f.status},
          {"count", f.count}};
}

// Missing members take defaults: target "*", op "get", count 1, while selector and status keep
// those of FailureSpec. The error text is set only when none is returned, and a null error is
// allowed.
std::optional<hal::FailureSpec> failure_from_json(const Json& j, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<hal::FailureSpec> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (!j.is_object()) return fail("a failure is an object");
  hal::FailureSpec f;
  f.target = j.value("target", std::string("*"));
  if (auto it = j.find("selector"); it != j.end()) {
    if (it->is_number_unsigned()) {
      f.selector = it->get<UInt32>();
    } else if (it->is_string()) {
      // Selectors come as numbers or as text, and a lone "*" is passed on as "****".
      auto code = hal::parse_fourcc(it->get<std::string>() == "*" ? "****" : it->get<std::string>());
      if (!code) return fail("bad selector");
      f.selector = *code;
    } else {
      return fail("bad selector");
    }
  }
  if (auto op = hal::parse_failure_op(j.value("op", std::string("get")))) {
    f.op = *op;
  } else {
    return fail("op is one of get, size, set, listen, any");
  }
  if (auto it = j.find("status"); it != j.end()) {
    // Signed numbers are accepted here, unlike for the selector, since a status may be negative.
    if (it->is_number_integer()) {
      f.status = it->get<OSStatus>();
    } else if (it->is_string()) {
      auto code = hal::parse_fourcc(it->get<std::string>());
      if (!code) return fail("bad status");
      f.status = OSStatus(*code);
    } else {
      return fail("bad status");
    }
  }
  f.count = j.value("count", 1);
  return f;
}

Json samples_to_json(const std::vector<float>& samples) {
  // Takes the floats as they lie in memory, so the little-endian form relies on a little-endian
  // host: 1.0f is 00 00 80 3F, sent as "AACAPw==".
  return base64_encode(samples.data(), samples.size() * sizeof(float));
}

std::optional<std::vector<float>> samples_from_json(const Json& j) {
  if (!j.is_string()) return std::nullopt;
  auto bytes = base64_decode(j.get<std::string>());
  // Whole floats only: eight characters without padding decode to 6 bytes, which is refused.
  if (!bytes || bytes->size() % sizeof(float) != 0) return std::nullopt;
  std::vector<float> samples(bytes->size() / sizeof(float));
  // Copied rather than cast, as the byte buffer holds no float objects. An empty vector may have a
  // null data pointer, hence the test.
  if (!samples.empty()) std::memcpy(samples.data(), bytes->data(), bytes->size());
  return samples;
}

}  // namespace platform::ipc

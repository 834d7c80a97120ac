#include "kestrella_client_protocol/notifications.hpp"

#include <iterator>

#include <fmt/format.h>

namespace kestrella_client_protocol {

namespace json = kestrella_core::json;

namespace {

// The heartbeat lists every application the daemon tracks, tens of
// thousands while a client floods it with pids, every 10 s. Written straight
// out it takes a small part of the time the general writer needs to build
// its tree first (over 200 ms for 110,000 entries, time in which the
// connection writing it serves nothing else). The text is the general
// writer's, byte for byte (the wire tests compare the two).
std::string heartbeat_json(const Heartbeat& heartbeat, std::string_view tag_key) {
  std::string out;
  out.reserve(96 + heartbeat.apps.size() * 80);
  auto to = std::back_inserter(out);
  fmt::format_to(to, R"({{"{}":"{}","apps":[)", tag_key, client_notification::HeartbeatPush::json_tag);
  bool first = true;
  for (const auto& app : heartbeat.apps) {
    fmt::format_to(to, R"({}{{"pid":{},"gain_bits":{},"mute":{},"audio_state":"{}"}})", first ? "" : ",", app.pid,
                   app.gain_bits, app.mute, json::enum_wire(app.audio_state));
    first = false;
  }
  fmt::format_to(to, R"(],"daemon_uptime_secs":{},"sequence":{}}})", heartbeat.daemon_uptime_secs, heartbeat.sequence);
  return out;
}

}  // namespace

std::string ClientNotification::to_json_generic() const {
  return json::write(json::write_tagged(value, json_tag_spec.key));
}

json::Result<ClientNotification> ClientNotification::from_json(std::string_view text) {
  auto decoded = json::read_tagged_text<Variant>(text, json_tag_spec);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return ClientNotification(std::move(*decoded));
}

std::string ClientNotification::to_json() const {
  if (const auto* push = std::get_if<Heartbeat>(&value)) return heartbeat_json(push->heartbeat, json_tag_spec.key);
  return to_json_generic();
}

std::string ClientNotification::debug_name() const { return json::debug_variant(value); }

std::string_view ClientNotification::tag() const {
  return std::visit([](const auto& kind) { return std::decay_t<decltype(kind)>::json_tag; }, value);
}

}  // namespace kestrella_client_protocol

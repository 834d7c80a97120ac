#include "kestrella_client_protocol/notifications.hpp"

#include <iterator>

#include <fmt/format.h>

#include "kestrella_core/json/append.hpp"

namespace kestrella_client_protocol {

namespace json = kestrella_core::json;

// The metadata object of an application entry, the keys that are known in
// the general writer's order; shared by the app-list snapshot and the
// daemon's list reply, which both write entries straight out.
void append_app_metadata(std::string& out, const AppMetadata& m) {
  auto to = std::back_inserter(out);
  out += R"(,"metadata":{)";
  bool first = true;
  auto key = [&](std::string_view name) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += name;
    out += "\":";
  };
  if (m.app_name) {
    key("app_name");
    json::append_string(out, *m.app_name);
  }
  if (m.bundle_id) {
    key("bundle_id");
    json::append_string(out, *m.bundle_id);
  }
  if (m.bundle_path) {
    key("bundle_path");
    json::append_string(out, *m.bundle_path);
  }
  if (m.is_system_process) {
    key("is_system_process");
    out += *m.is_system_process ? "true" : "false";
  }
  if (m.last_seen) {
    key("last_seen");
    fmt::format_to(to, "{}", *m.last_seen);
  }
  if (m.pending_refresh) {
    key("pending_refresh");
    out += "true";
  }
  out += '}';
}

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

// One application as its record writes it: the metadata only when known,
// and of it only the members that hold a value (pending_refresh when true).
void append_app_entry(std::string& out, const AppSnapshotEntry& app) {
  auto to = std::back_inserter(out);
  fmt::format_to(to, R"({{"pid":{},"settings":{{"gain":)", app.pid);
  json::append_f32(out, app.settings.gain);
  fmt::format_to(to, R"(,"mute":{},"added":{},"pinned":{},"ignored":{}}})", app.settings.mute, app.settings.added,
                 app.settings.pinned, app.settings.ignored);
  if (app.metadata) append_app_metadata(out, *app.metadata);
  fmt::format_to(to, R"(,"audio_state":"{}"}})", json::enum_wire(app.audio_state));
}

// The periodic app-list snapshot lists every application too; written
// straight out for the same reason as the heartbeat, and byte for byte the
// general writer's text (the wire tests compare the two).
std::string app_list_snapshot_json(const AppListSnapshot& snapshot, std::string_view tag_key) {
  std::string out;
  out.reserve(128 + snapshot.apps.size() * 200);
  fmt::format_to(std::back_inserter(out), R"({{"{}":"{}","apps":[)", tag_key,
                 client_notification::AppListSnapshotPush::json_tag);
  bool first = true;
  for (const auto& app : snapshot.apps) {
    if (!first) out += ',';
    first = false;
    append_app_entry(out, app);
  }
  fmt::format_to(std::back_inserter(out), R"(],"sequence":{},"reason":)", snapshot.sequence);
  json::append_string(out, snapshot.reason);
  out += '}';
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
  if (const auto* push = std::get_if<AppListSnapshot>(&value)) {
    return app_list_snapshot_json(push->snapshot, json_tag_spec.key);
  }
  return to_json_generic();
}

std::string ClientNotification::debug_name() const { return json::debug_variant(value); }

std::string_view ClientNotification::tag() const {
  return std::visit([](const auto& kind) { return std::decay_t<decltype(kind)>::json_tag; }, value);
}

}  // namespace kestrella_client_protocol

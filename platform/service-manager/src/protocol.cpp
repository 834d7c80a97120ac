/*
 * Turns requests and replies into single lines of JSON and back; a decoder refuses a line whose
 * args or status is missing or mistyped.
 */
#include "service_manager/protocol.hpp"

#include <nlohmann/json.hpp>

namespace service_manager {

using nlohmann::json;

std::string encode(const Request& request) {
  // Indent -1 and escaped newlines inside strings leave the final newline as the only one; bytes
  // that are not UTF-8 are replaced, where the default handler would throw.
  return json{{"args", request.args}, {"cwd", request.cwd}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string encode(const Reply& reply) {
  return json{{"status", reply.status}, {"out", reply.out}, {"err", reply.err}}.dump(-1, ' ', false,
                                                                                     json::error_handler_t::replace) +
         "\n";
}

std::expected<Request, std::string> decode_request(const std::string& line) {
  // Unparsable text gives a discarded value instead of an exception, and is_object rejects it;
  // contains goes first because a const [] lookup needs the key to exist.
  const json j = json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains("args") || !j["args"].is_array()) {
    return std::unexpected(std::string("malformed request"));
  }
  Request request;
  for (const json& a : j["args"]) {
    if (!a.is_string()) return std::unexpected(std::string("malformed request"));
    request.args.push_back(a.get<std::string>());
  }
  if (j.contains("cwd") && j["cwd"].is_string()) request.cwd = j["cwd"].get<std::string>();
  return request;
}

std::expected<Reply, std::string> decode_reply(const std::string& line) {
  const json j = json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains("status") || !j["status"].is_number_integer()) {
    return std::unexpected(std::string("malformed reply"));
  }
  Reply reply;
  reply.status = j["status"].get<int>();
  // A missing or mistyped text is skipped, and the reply still counts.
  if (j.contains("out") && j["out"].is_string()) reply.out = j["out"].get<std::string>();
  if (j.contains("err") && j["err"].is_string()) reply.err = j["err"].get<std::string>();
  return reply;
}

}  // namespace service_manager

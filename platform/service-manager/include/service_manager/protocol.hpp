#pragma once
// The control socket speaks one request and one reply per connection, each a
// single line of JSON:
//   request  {"args": ["print", "gui/501/x"], "cwd": "/some/dir"}
//   reply    {"status": 0, "out": "...", "err": "..."}
// launchctl sends its arguments as given; the supervisor parses them and
// writes the texts launchctl prints, so the tool itself stays a relay.

#include <expected>
#include <string>
#include <vector>

namespace service_manager {

struct Request {
  std::vector<std::string> args;
  std::string cwd;
};

struct Reply {
  int status = 0;
  std::string out;
  std::string err;
};

std::string encode(const Request& request);
std::string encode(const Reply& reply);
std::expected<Request, std::string> decode_request(const std::string& line);
std::expected<Reply, std::string> decode_reply(const std::string& line);

// Longest request or reply line either side accepts.
inline constexpr std::size_t MAX_LINE = 1u << 20;

}  // namespace service_manager

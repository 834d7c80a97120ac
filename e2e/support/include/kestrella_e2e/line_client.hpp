#pragma once
// A client of the daemon's socket: newline-delimited JSON, replies paired in
// order, pushes kept aside for the test to wait on.

#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kestrella_client_protocol/request.hpp"
#include "kestrella_core/line_framer.hpp"

namespace kestrella_e2e {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class LineClient {
 public:
  static std::expected<LineClient, std::string> connect(const std::filesystem::path& socket,
                                                        std::chrono::milliseconds limit = 5s);
  LineClient(LineClient&& other) noexcept;
  LineClient& operator=(LineClient&& other) noexcept;
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;
  ~LineClient();

  // Writes the bytes as given (add the "\n" yourself).
  bool send_raw(std::string_view bytes);
  bool send_line(std::string_view line) { return send_raw(std::string(line) + "\n"); }
  // The next line received, pushes included; none on time-out or end of stream.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 5s);
  // True once the peer has closed (within the limit); lines still queued are dropped.
  bool closed_by_peer(std::chrono::milliseconds limit = 5s);

  // Sends one request and returns its reply (the next line carrying
  // "status"); lines carrying "type" or "notification" that arrive first are
  // kept as pushes.
  std::optional<Json> request(const Json& request, std::chrono::milliseconds limit = 5s);
  std::optional<Json> request_line(std::string_view line, std::chrono::milliseconds limit = 5s);
  // The same for a request written by the client protocol's encoder.
  std::optional<Json> command(const kestrella_client_protocol::Request& request, std::chrono::milliseconds limit = 5s) {
    return request_line(request.to_json(), limit);
  }

  // The first push (already received or arriving within the limit) whose
  // "type" is `type` and that matches `filter`; it is removed from the queue
  // with every push before it.
  std::optional<Json> wait_push(const std::string& type, std::chrono::milliseconds limit = 5s,
                                const std::function<bool(const Json&)>& filter = {});
  std::deque<Json>& pushes() { return pushes_; }
  int fd() const { return fd_; }

 private:
  explicit LineClient(int fd) : fd_(fd) {}
  bool fill(std::chrono::milliseconds limit);
  std::optional<std::string> take_line();
  static bool is_push(const Json& j);

  int fd_ = -1;
  // The daemon is the peer under test, not a hostile one: no length limit.
  kestrella_core::LineFramer framer_{std::numeric_limits<std::size_t>::max()};
  std::deque<Json> pushes_;
};

}  // namespace kestrella_e2e

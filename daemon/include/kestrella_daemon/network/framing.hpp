#pragma once
// Cutting a connection's bytes into lines and telling what each line is:
// a plug-in message, a client request, or neither. Needs no socket.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "kestrella_daemon/network/request.hpp"
#include "kestrella_driver_protocol/messages.hpp"

namespace kestrella_daemon::network::client {

// Longer lines are refused and end the connection, so that a peer cannot
// make the daemon buffer without bound.
inline constexpr std::size_t MAX_LINE_LENGTH = 1024 * 1024;

// --- Line framing ---

enum class LineErrorKind { Io, InvalidUtf8, TooLong };
struct LineError {
  LineErrorKind kind;
  std::error_code io;
  std::string message() const;
};

// Cuts the bytes of a stream into lines: "\n" ends a line, a "\r" before it
// is dropped, bytes after the last "\n" form a last line at the end of the
// stream. Each line must be UTF-8.
class LineFramer {
 public:
  explicit LineFramer(std::size_t max_line = MAX_LINE_LENGTH) : max_line_(max_line) {}
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  void finish() { finished_ = true; }
  // A complete line, an error, or none when more bytes are needed (or, after
  // finish(), when the stream has ended).
  std::optional<std::expected<std::string, LineError>> next();
  bool ended() const { return finished_ && buffer_.empty(); }

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;
  std::size_t max_line_;
  bool finished_ = false;
};

// Removes Unicode white space from both ends.
std::string_view trim_line(std::string_view line);

// The outcome of classifying one trimmed, non-empty line.
struct DriverLine {
  kestrella_driver_protocol::DriverMessage message;
};
struct RequestLine {
  request::Request request;
};
struct InvalidLine {
  std::string reply_message;  // "invalid json: ..."
};
using Classified = std::variant<DriverLine, RequestLine, InvalidLine>;
Classified classify_line(std::string_view line);

}  // namespace kestrella_daemon::network::client

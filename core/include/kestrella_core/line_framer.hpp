#pragma once
// Cutting a stream's bytes into lines, for every reader of newline-delimited
// JSON (the daemon's connections, the plug-in's link, test clients). Holds no
// socket: the caller feeds what it read, so it can be fuzzed on its own.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrella_core {

// Longer lines are refused and end the connection, so that a peer cannot
// make a reader buffer without bound.
inline constexpr std::size_t MAX_LINE_LENGTH = 1024 * 1024;

enum class LineErrorKind { Io, InvalidUtf8, TooLong };
struct LineError {
  LineErrorKind kind;
  std::error_code io;  // for Io, set by the reader that owns the stream
  std::string message() const;
};

// "\n" ends a line, a "\r" before it is dropped, bytes after the last "\n"
// form a last line at the end of the stream. Each line must be UTF-8.
class LineFramer {
 public:
  explicit LineFramer(std::size_t max_line = MAX_LINE_LENGTH) : max_line_(max_line) {}
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  void finish() { finished_ = true; }
  // A complete line, an error, or none when more bytes are needed (or, after
  // finish(), when the stream has ended).
  std::optional<std::expected<std::string, LineError>> next();
  bool ended() const { return finished_ && start_ == buffer_.size(); }

 private:
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // bytes already searched for "\n"
  std::size_t max_line_;
  bool finished_ = false;
};

}  // namespace kestrella_core

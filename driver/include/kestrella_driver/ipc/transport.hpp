#pragma once
// The plug-in's line transport to the daemon: a connected Unix-domain stream
// socket, the shared slot every sender writes through, one buffered line
// reader per connection, and the two operations that frame messages as
// one JSON object plus a line feed.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrella_core/line_framer.hpp"
#include "kestrella_core/response.hpp"
#include "kestrella_driver_protocol/messages.hpp"

namespace kestrella_driver::ipc::transport {

// A failure with its outermost message (what log lines and counters show)
// and the underlying cause.
struct TransportError {
  std::string message;
  std::string cause;
  [[nodiscard]] const std::string& what() const noexcept { return message; }
};

// One descriptor of a connected stream socket; closes it when dropped.
class UnixStream {
 public:
  UnixStream() = default;
  explicit UnixStream(int fd) noexcept : fd_(fd) {}
  ~UnixStream() { close(); }
  UnixStream(UnixStream&& other) noexcept : fd_(other.release()) {}
  UnixStream& operator=(UnixStream&& other) noexcept;
  UnixStream(const UnixStream&) = delete;
  UnixStream& operator=(const UnixStream&) = delete;

  // "Failed to connect to daemon at {path}" on failure.
  static std::expected<UnixStream, TransportError> connect(const std::string& path);

  // Time-outs belong to the socket: they hold for every descriptor of it.
  std::expected<void, TransportError> set_read_timeout(std::chrono::milliseconds timeout);
  std::expected<void, TransportError> set_write_timeout(std::chrono::milliseconds timeout);
  // A second descriptor of the same socket ("Failed to clone socket for reading").
  [[nodiscard]] std::expected<UnixStream, TransportError> try_clone() const;

  // Writes `text` and a line feed, every byte, waiting (bounded by the write
  // time-out); never raises SIGPIPE. One write when the socket takes it all,
  // so the reader wakes once per line. A failure carries its errno and
  // whether the text itself went out (only the line feed failed).
  struct LineWriteFailure {
    int error = 0;
    bool text_written = false;
  };
  [[nodiscard]] std::expected<void, LineWriteFailure> write_line(std::string_view text) const;

  // Ends both directions of the socket for every descriptor of it.
  void shutdown() const noexcept;
  void close() noexcept;
  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] bool is_open() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The write side every sender shares: absent while not connected.
struct WriteStreamSlot {
  std::mutex mutex;
  std::optional<UnixStream> stream;
};
using WriteStream = std::shared_ptr<WriteStreamSlot>;

// Succeeds when the process at the other end of `stream` runs as
// `expected_uid` (the kernel's peer credentials); the error names the uid
// and pid that hold the socket otherwise.
std::expected<void, TransportError> check_daemon_user(const UnixStream& stream, const std::string& path,
                                                      uid_t expected_uid);

// Reads lines through a buffer of its own (reads of 8,192 bytes). One
// reader serves a whole connection, so bytes that arrive after a line stay
// for the next read. The daemon is trusted: its lines have no length limit.
class LineReader {
 public:
  static constexpr std::size_t BUFFER_SIZE = 8192;
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed, or nothing at the end of the
  // stream. A read error (the read time-out included) or a line that is not
  // valid UTF-8 fails with `failure_message`.
  std::expected<std::optional<std::string>, TransportError> read_line(const std::string& failure_message);

 private:
  int fd_;
  kestrella_core::LineFramer framer_{std::numeric_limits<std::size_t>::max()};
};

// The message as compact JSON, then the line feed (one write while the
// socket takes both; the failure names the part that did not go out).
// "Failed to serialize message", "Failed to write to socket", "Failed to write newline".
std::expected<void, TransportError> send_message(const UnixStream& stream,
                                                 const kestrella_driver_protocol::DriverMessage& message);

// Reads lines until one decodes as a reply envelope; other lines are skipped
// (DEBUG). Failures: "Failed to read response".
std::expected<kestrella_core::Response, TransportError> recv_response(LineReader& reader);

}  // namespace kestrella_driver::ipc::transport

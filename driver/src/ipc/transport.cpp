/*
 * Carries newline-terminated JSON messages between the driver and the daemon over a Unix stream
 * socket. A caller connects, can have check_daemon_user() confirm who holds the other end, and
 * then pairs send_message() with recv_response() on a LineReader. Failures come back as a
 * TransportError made of a fixed description and the system's reason, so errno has to be read
 * before another call can change it. LineReader takes raw chunks from the socket and leaves the
 * splitting into lines to its framer.
 */
#include "kestrella_driver/ipc/transport.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "kestrella_logging/logger.hpp"

namespace kestrella_driver::ipc::transport {
namespace {

const auto& log() {
  static const auto logger = kestrella_logging::logger("kestrella_driver::ipc::transport");
  return logger;
}

std::string errno_text(int error) { return std::strerror(error); }

// Splits the milliseconds because tv_usec must stay below one million: 1500 ms becomes 1 s and
// 500000 us. A timeout of zero means no timeout at all to the socket layer, so a wait can then
// last forever.
std::expected<void, TransportError> set_timeout(int fd, int option, std::chrono::milliseconds timeout,
                                                const char* failure) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
    return std::unexpected(TransportError{failure, errno_text(errno)});
  }
  return {};
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text of nothing but whitespace must leave here, because substr() throws when its start is
  // npos.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

UnixStream& UnixStream::operator=(UnixStream&& other) noexcept {
  // On self-assignment close() would throw away the very descriptor that is about to be taken
  // over.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

std::expected<UnixStream, TransportError> UnixStream::connect(const std::string& path) {
  const std::string failure = "Failed to connect to daemon at " + path;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, so that a zero byte from the cleared address still ends the path.
  // With a 108-byte sun_path, 107 characters fit and 108 do not.
  if (path.size() >= sizeof address.sun_path) {
    return std::unexpected(TransportError{failure, "path too long for a Unix socket"});
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  UnixStream stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!stream.is_open()) return std::unexpected(TransportError{failure, errno_text(errno)});
  int rc = 0;
  do {
    rc = ::connect(stream.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(TransportError{failure, errno_text(errno)});
  return stream;
}

// Compares the uid the kernel recorded for the peer with the expected one. The peer does not
// supply this value in a message, so the check can run before anything is read or written.
std::expected<void, TransportError> check_daemon_user(const UnixStream& stream, const std::string& path,
                                                      uid_t expected_uid) {
  ucred cred{};
  socklen_t length = sizeof cred;
  const std::string failure = "Refusing daemon at " + path;
  if (::getsockopt(stream.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    return std::unexpected(TransportError{failure, "peer credentials unavailable: " + errno_text(errno)});
  }
  if (cred.uid != expected_uid) {
    return std::unexpected(TransportError{failure, "the socket is held by uid " + std::to_string(cred.uid) + " (pid " +
                                                       std::to_string(cred.pid) + "), not by uid " +
                                                       std::to_string(expected_uid) + " whose audio this is"});
  }
  return {};
}

std::expected<void, TransportError> UnixStream::set_read_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(fd_, SO_RCVTIMEO, timeout, "Failed to set read timeout");
}

std::expected<void, TransportError> UnixStream::set_write_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(fd_, SO_SNDTIMEO, timeout, "Failed to set write timeout");
}

// The new descriptor refers to the same open socket: timeouts apply to both, shutdown() on one
// ends both, while closing one leaves the other usable. The clone is close-on-exec like the
// original.
std::expected<UnixStream, TransportError> UnixStream::try_clone() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(TransportError{"Failed to clone socket for reading", errno_text(errno)});
  return UnixStream(fd);
}

// Sends text and line feed as one logical message and counts progress over both in done. With 10
// bytes of text the total is 11: if the first send takes 4, the next offers 6 bytes plus the line
// feed, and once done is 10 only the line feed is left. After a failure the peer may already hold
// part of the line.
std::expected<void, UnixStream::LineWriteFailure> UnixStream::write_line(std::string_view text) const {
  static constexpr char newline = '\n';
  const std::size_t total = text.size() + 1;
  std::size_t done = 0;
  while (done < total) {
    iovec parts[2];
    int count = 0;
    // The const_cast is needed because iovec has no const form; sendmsg() only reads from these
    // buffers.
    if (done < text.size()) parts[count++] = {const_cast<char*>(text.data() + done), text.size() - done};
    parts[count++] = {const_cast<char*>(&newline), 1};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_NOSIGNAL: a daemon that went away must not kill the audio server.
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The second value tells whether the whole text had gone out and just the line feed was
      // missing, which send_message() uses to choose its wording.
      return std::unexpected(LineWriteFailure{errno, done >= text.size()});
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Ends both directions but keeps the descriptor open, so a thread blocked in recv() on this socket
// or a clone wakes up without its descriptor number being reused under it.
void UnixStream::shutdown() const noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void UnixStream::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  // Marks the stream as closed, so a second close() cannot hit an unrelated file that has since
  // been given the same number.
  fd_ = -1;
}

// Returns a line, an empty optional at the end of the stream, or an error. The framer is asked
// before the socket because one chunk may hold several lines, and receiving first could block
// while a complete line is waiting. An expired read timeout surfaces as an error from recv().
std::expected<std::optional<std::string>, TransportError> LineReader::read_line(const std::string& failure_message) {
  for (;;) {
    if (auto line = framer_.next()) {
      if (!*line) return std::unexpected(TransportError{failure_message, line->error().message()});
      return std::optional<std::string>(std::move(**line));
    }
    // A last line without its line feed still counts as a line.
    if (framer_.ended()) return std::optional<std::string>{};
    char chunk[BUFFER_SIZE];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(TransportError{failure_message, errno_text(errno)});
    }
    if (n == 0) {
      // The loop goes round once more instead of returning, so that next() can still hand out an
      // unterminated last line before ended() is tested.
      framer_.finish();
      continue;
    }
    framer_.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
}

std::expected<void, TransportError> send_message(const UnixStream& stream,
                                                 const kestrella_driver_protocol::DriverMessage& message) {
  std::string json;
  json.reserve(128);
  // An exception from the serialiser is turned into an ordinary error here, before any byte has
  // been sent.
  try {
    json += message.to_json();
  } catch (const std::exception& e) {
    return std::unexpected(TransportError{"Failed to serialize message", e.what()});
  }
  // The JSON and its line feed go out together: the daemon wakes once per
  // message instead of once for the text and again for the line feed.
  if (auto written = stream.write_line(json); !written) {
    const auto& failure = written.error();
    return std::unexpected(TransportError{
        failure.text_written ? "Failed to write newline" : "Failed to write to socket", errno_text(failure.error)});
  }
  return {};
}

// Lines that do not parse as a Response are logged and passed over, with no limit on their number.
// End of stream is an error here, unlike in read_line(), because the caller is still owed an
// answer.
std::expected<kestrella_core::Response, TransportError> recv_response(LineReader& reader) {
  static const std::string failure = "Failed to read response";
  for (;;) {
    auto line = reader.read_line(failure);
    if (!line) return std::unexpected(line.error());
    if (!line->has_value()) return std::unexpected(TransportError{failure, "end of stream"});
    auto response = kestrella_core::Response::from_json(**line);
    if (response) return std::move(*response);
    log()->debug("Skipping non-Response message while waiting for response: {}", trim(**line));
  }
}

}  // namespace kestrella_driver::ipc::transport

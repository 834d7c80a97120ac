#include "kestrella_driver/ipc/transport.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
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
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

UnixStream& UnixStream::operator=(UnixStream&& other) noexcept {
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

std::expected<void, TransportError> UnixStream::set_read_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(fd_, SO_RCVTIMEO, timeout, "Failed to set read timeout");
}

std::expected<void, TransportError> UnixStream::set_write_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(fd_, SO_SNDTIMEO, timeout, "Failed to set write timeout");
}

std::expected<UnixStream, TransportError> UnixStream::try_clone() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(TransportError{"Failed to clone socket for reading", errno_text(errno)});
  return UnixStream(fd);
}

std::expected<void, int> UnixStream::write_all(const char* data, std::size_t size) const {
  while (size > 0) {
    // MSG_NOSIGNAL: a daemon that went away must not kill the audio server.
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

void UnixStream::shutdown() const noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void UnixStream::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<std::optional<std::string>, TransportError> LineReader::read_line(const std::string& failure_message) {
  for (;;) {
    const auto newline = buffer_.find('\n', start_);
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(start_, newline - start_);
      start_ = newline + 1;
      if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
      }
      if (!valid_utf8(line)) {
        return std::unexpected(TransportError{failure_message, "stream did not contain valid UTF-8"});
      }
      return line;
    }
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    char chunk[BUFFER_SIZE];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(TransportError{failure_message, errno_text(errno)});
    }
    if (n == 0) {
      // A last line without its line feed still counts as a line.
      if (buffer_.empty()) return std::optional<std::string>{};
      std::string line = std::exchange(buffer_, {});
      if (!valid_utf8(line)) {
        return std::unexpected(TransportError{failure_message, "stream did not contain valid UTF-8"});
      }
      return line;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::expected<void, TransportError> send_message(const UnixStream& stream,
                                                 const kestrella_driver_protocol::DriverMessage& message) {
  std::string json;
  json.reserve(128);
  try {
    json += message.to_json();
  } catch (const std::exception& e) {
    return std::unexpected(TransportError{"Failed to serialize message", e.what()});
  }
  if (auto written = stream.write_all(json.data(), json.size()); !written) {
    return std::unexpected(TransportError{"Failed to write to socket", errno_text(written.error())});
  }
  if (auto written = stream.write_all("\n", 1); !written) {
    return std::unexpected(TransportError{"Failed to write newline", errno_text(written.error())});
  }
  return {};
}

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

bool valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  const auto n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= n) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace kestrella_driver::ipc::transport

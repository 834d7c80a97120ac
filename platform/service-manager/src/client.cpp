/*
 * Carries one request to the supervisor over a Unix stream socket and waits for the one-line
 * reply. The order matters: connect, check which user is on the other end, and only then send, so
 * a refused peer never receives the arguments. A failure on the way becomes an error text.
 */
#include "service_manager/client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace service_manager {

std::expected<Reply, std::string> call_supervisor(const std::string& socket_path, const Request& request) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path has to hold the path and its terminating zero, so a path exactly as long as the array
  // is refused too; the copy below relies on that.
  if (socket_path.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long: " + socket_path);
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected("no service supervisor at " + socket_path + " (" + std::strerror(errno) + ")");
  }
  // A supervisor runs as root or as the user it serves; anyone else who got
  // to bind this path first is not asked.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || (peer.uid != 0 && peer.uid != ::getuid())) {
    return std::unexpected("the service supervisor at " + socket_path + " runs as another user (uid " +
                           std::to_string(peer.uid) + "); not asking it");
  }
  const std::string data = encode(request);
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE, which by
    // default ends the process.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string("sending the request failed: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  std::string line;
  char buffer[65536];
  // A reply may arrive in pieces, so reading goes on until a newline is seen or the size bound is
  // passed.
  while (line.find('\n') == std::string::npos && line.size() <= MAX_LINE * 8) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string("the service supervisor closed the connection without a reply"));
    line.append(buffer, static_cast<std::size_t>(n));
  }
  return decode_reply(line.substr(0, line.find('\n')));
}

}  // namespace service_manager

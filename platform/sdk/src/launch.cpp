/*
 * Hands out the listening Unix socket that the process holds on descriptor 3, but only if it is
 * bound to the path derived from the requested name. A descriptor that is not listening, has
 * another family or is bound elsewhere gives ESRCH.
 */
#include "platform/launch.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "platform/paths.h"

namespace platform {

std::string mach_service_path(std::string_view name) { return map_path("/var/run/" + std::string(name) + ".sock"); }

std::expected<int, int> launch_activate_socket(std::string_view name) {
  constexpr int fd = 3;
  int accepting = 0;
  socklen_t len = sizeof accepting;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || accepting == 0) {
    return std::unexpected(ESRCH);
  }
  sockaddr_un addr{};
  socklen_t addr_len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) return std::unexpected(errno);
  if (addr.sun_family != AF_UNIX) return std::unexpected(ESRCH);
  const std::string expected = mach_service_path(name);
  // A path may fill sun_path with no NUL, hence the bounded length.
  const std::size_t path_len = ::strnlen(addr.sun_path, sizeof addr.sun_path);
  if (std::string_view(addr.sun_path, path_len) != expected) return std::unexpected(ESRCH);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace platform

/*
 * Works out the served user from the environment, and the audio server's identity from a brief
 * connection to its socket. Both read their variable on each call, so nothing is cached.
 */
#include "platform/session.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace platform {

uid_t console_user() {
  const char* value = std::getenv(kConsoleUserEnv);
  if (value != nullptr && *value != '\0') {
    const std::string_view text(value);
    unsigned long uid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    // The whole value must be a number: "501" is taken, while "501x" falls back to the real uid.
    if (ec == std::errc() && end == text.data() + text.size()) return static_cast<uid_t>(uid);
  }
  return ::getuid();
}

std::optional<AudioServerProcess> audio_server_process() {
  const char* path = std::getenv("AUDIOHOST_SOCKET");
  if (path == nullptr || *path == '\0') return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equal length is refused too, since strcpy also writes the NUL.
  if (std::strlen(path) >= sizeof(address.sun_path)) return std::nullopt;
  std::strcpy(address.sun_path, path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<AudioServerProcess> found;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0) found = AudioServerProcess{cred.pid, cred.uid};
  }
  ::close(fd);
  return found;
}

}  // namespace platform

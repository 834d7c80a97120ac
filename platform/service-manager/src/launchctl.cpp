// launchctl: the command-line front of the service supervisor (launchd-agent).
// It sends its arguments and working folder to the supervisor, prints what
// comes back on standard output and standard error, and exits with the
// status the supervisor chose. Without a supervisor it exits with status 5.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "service_manager/paths.hpp"
#include "service_manager/protocol.hpp"

namespace {

constexpr int ST_NO_SUPERVISOR = 5;

int fail(const std::string& message) {
  std::fprintf(stderr, "launchctl: %s\n", message.c_str());
  return ST_NO_SUPERVISOR;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  service_manager::Request request;
  for (int i = 1; i < argc; ++i) request.args.emplace_back(argv[i]);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) request.cwd = cwd;

  // Targets in the system domain go to the system supervisor.
  bool system = false;
  for (const std::string& a : request.args) system = system || a == "system" || a.starts_with("system/");
  auto connect_to = [](const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      const int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
    return fd;
  };
  // A tree without a system supervisor has no system services: the user's
  // supervisor then answers that the target does not exist.
  int fd = system ? connect_to(service_manager::system_control_socket_path()) : -1;
  const std::string path = service_manager::control_socket_path(::getuid());
  if (fd < 0) fd = connect_to(path);
  if (fd < 0) {
    return fail("no service supervisor at " + path + " (" + std::strerror(errno) + "); start launchd-agent");
  }
  // A supervisor runs as root or as this user; a socket that another user
  // bound at the path (in a folder they made first) gets no request.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || (peer.uid != 0 && peer.uid != ::getuid())) {
    ::close(fd);
    return fail("the service supervisor's socket is served by another user (uid " + std::to_string(peer.uid) +
                "), not by root or this user; not asking it");
  }
  if (!write_all(fd, service_manager::encode(request))) {
    return fail(std::string("sending the request failed: ") + std::strerror(errno));
  }
  // The reply may come only after a job has stopped: wait without limit.
  std::string line;
  char buffer[65536];
  while (line.find('\n') == std::string::npos && line.size() <= service_manager::MAX_LINE * 8) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("the service supervisor closed the connection without a reply");
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto reply = service_manager::decode_reply(line.substr(0, line.find('\n')));
  if (!reply) return fail(reply.error());
  std::fwrite(reply->out.data(), 1, reply->out.size(), stdout);
  std::fwrite(reply->err.data(), 1, reply->err.size(), stderr);
  std::fflush(stdout);
  return reply->status;
}

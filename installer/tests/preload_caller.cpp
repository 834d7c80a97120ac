// A library that another user preloads into our genuine application
// (LD_PRELOAD): before the application's own code runs, it connects to the
// helper from inside that process, sends each line of
// KESTRELLA_PRELOAD_CALLS as a call to the socket KESTRELLA_PRELOAD_SOCKET
// and writes the greeting and every reply to KESTRELLA_PRELOAD_OUT, then
// ends the process. The helper sees the
// genuine program behind the connection; what it does must still be safe.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

__attribute__((constructor)) void call_the_helper() {
  const char* calls = std::getenv("KESTRELLA_PRELOAD_CALLS");
  const char* out_path = std::getenv("KESTRELLA_PRELOAD_OUT");
  const char* socket_path = std::getenv("KESTRELLA_PRELOAD_SOCKET");
  if (calls == nullptr || out_path == nullptr || socket_path == nullptr) return;
  const int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const std::string path = socket_path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1));
  if (const char* hold = std::getenv("KESTRELLA_PRELOAD_HOLD")) {
    const int count = std::atoi(hold);
    int fds[256];
    for (int i = 0; i < count && i < 256; ++i) {
      fds[i] = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fds[i], reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(5);
    }
    int greeted = 0;
    for (int i = 0; i < count && i < 256; ++i) {
      pollfd p{fds[i], POLLIN, 0};
      char c = 0;
      if (::poll(&p, 1, 5000) == 1 && ::read(fds[i], &c, 1) == 1) ++greeted;
    }
    const std::string text = "greeted " + std::to_string(greeted) + "\n";
    [[maybe_unused]] const auto w = ::write(out, text.data(), text.size());
    // Held until the test lets go: KESTRELLA_PRELOAD_RELEASE names a file
    // whose appearance ends the process.
    if (const char* release = std::getenv("KESTRELLA_PRELOAD_RELEASE")) {
      while (::access(release, F_OK) != 0) ::usleep(10'000);
    }
    ::_exit(0);
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(5);
  std::string lines = calls;
  if (!lines.empty() && lines.back() != '\n') lines += '\n';
  // The greeting first, then one reply per call.
  std::size_t expected = 1;
  for (const char c : lines) expected += c == '\n' ? 1 : 0;
  if (::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(lines.size())) ::_exit(4);
  std::size_t seen = 0;
  char buffer[4096];
  while (seen < expected) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) seen += buffer[i] == '\n' ? 1 : 0;
    [[maybe_unused]] const auto w = ::write(out, buffer, static_cast<std::size_t>(n));
  }
  // With KESTRELLA_PRELOAD_AWAIT_END set, whether the helper then ended the
  // connection by itself ("ended" or "still open" after the replies).
  if (seen == expected && std::getenv("KESTRELLA_PRELOAD_AWAIT_END") != nullptr) {
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    const bool ended = ::poll(&p, 1, 20'000) == 1 && ::read(fd, &c, 1) == 0;
    const char* text = ended ? "ended\n" : "still open\n";
    [[maybe_unused]] const auto w = ::write(out, text, std::strlen(text));
  }
  ::_exit(seen == expected ? 0 : 3);
}

}  // namespace

// installer-probe: a caller of the installer helper for tests and benches.
// Placed in a bundle as the application's executable, it connects to the
// helper's socket, reads the greeting and sends each argument as one call
// (a JSON object without "id"; the probe numbers them), all at once, then
// prints each reply line. Exit status: 0 all answered, 3 closed without a greeting, 4 closed
// before every reply came, 5 no socket.
//
//   installer-probe '{"call":"ping"}' '{"call":"getVersion"}'
//   installer-probe --raw LINE      send LINE as it stands, print what comes back

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kestrella_shared/installer_protocol.hpp"
#include "platform/launch.h"

namespace {

int connect_helper() {
  const std::string path = platform::mach_service_path(kestrella_shared::kKestrellaInstallerMachServiceName);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

struct Lines {
  int fd;
  std::string buffer;
  // The next line, or false at the end of the stream.
  bool next(std::string& line) {
    for (;;) {
      const auto nl = buffer.find('\n');
      if (nl != std::string::npos) {
        line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return true;
      }
      char chunk[65536];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

bool send_all(int fd, const std::string& data) {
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
  const int fd = connect_helper();
  if (fd < 0) {
    std::fprintf(stderr, "installer-probe: cannot connect: %s\n", std::strerror(errno));
    return 5;
  }
  Lines lines{fd, {}};
  std::string line;
  if (!lines.next(line) || !kestrella_shared::decode_greeting(line)) {
    std::puts("closed without greeting");
    return 3;
  }
  std::vector<std::string> calls;
  bool raw = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--raw") {
      raw = true;
      continue;
    }
    std::string call = argv[i];
    if (!raw) call = R"({"id":)" + std::to_string(calls.size() + 1) + "," + call.substr(call.find('{') + 1);
    calls.push_back(call);
  }
  // All calls in one go, as a client that has several to make sends them:
  // the helper answers them in order.
  std::string all;
  for (const std::string& call : calls) all += call + "\n";
  if (!all.empty() && !send_all(fd, all)) {
    std::puts("closed");
    return 4;
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (!lines.next(line)) {
      std::puts("closed");
      return 4;
    }
    std::puts(line.c_str());
    std::fflush(stdout);
  }
  return 0;
}

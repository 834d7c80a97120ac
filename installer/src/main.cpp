// KestrellaInstaller: the privileged installer helper. Started as root by
// the system supervisor when a caller connects to its service socket, which
// it is handed as an open listener. It takes no arguments.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "installer_tool.hpp"
#include "kestrella_shared/installer_protocol.hpp"
#include "platform/launch.h"

namespace {

// Written to when the supervisor asks the helper to stop (SIGTERM) or on
// SIGINT; the serving loop reads it and stops in an orderly way.
int stop_pipe[2] = {-1, -1};

void ask_to_stop(int) {
  const int saved = errno;
  [[maybe_unused]] const auto n = ::write(stop_pipe[1], "s", 1);
  errno = saved;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  // No supplementary groups: a caller's path is opened with the caller's
  // uid and gid alone (see operations.cpp), never with root's groups too.
  if (::getuid() == 0) ::setgroups(0, nullptr);
  auto listener = platform::launch_activate_socket(kestrella_shared::kKestrellaInstallerMachServiceName);
  if (!listener) {
    std::fprintf(stderr, "KestrellaInstaller: no listening socket for %s: %s\n",
                 std::string(kestrella_shared::kKestrellaInstallerMachServiceName).c_str(),
                 std::strerror(listener.error()));
    return 78;
  }
  if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction action {};
    action.sa_handler = ask_to_stop;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
  }
  static kestrella_installer::InstallerTool tool(*listener, stop_pipe[0]);
  tool.run();
}

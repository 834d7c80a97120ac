// KestrellaInstaller: the privileged installer helper. Started as root by
// the system supervisor when a caller connects to its service socket, which
// it is handed as an open listener. It takes no arguments.

#include <grp.h>
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "installer_tool.hpp"
#include "kestrella_shared/installer_protocol.hpp"
#include "platform/launch.h"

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
  static kestrella_installer::InstallerTool tool(*listener);
  tool.run();
}

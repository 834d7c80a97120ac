// launchd-agent: the per-user service supervisor of the platform stand-in.
//
//   launchd-agent
//
// Loads the property lists in ~/Library/LaunchAgents (under PLATFORM_ROOT),
// starts the jobs that run at load, keeps alive those that ask for it and
// serves launchctl on <root>/tmp/launchd-agent.<uid>/control.sock. SIGTERM or
// SIGINT stop every job (SIGTERM, then SIGKILL after its exit time-out) and
// end the supervisor.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include <asio.hpp>

#include "service_manager/paths.hpp"
#include "supervisor.hpp"

int main(int argc, char** argv) {
  if (argc > 1) {
    const bool help = std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help";
    std::fputs(
        "Usage: launchd-agent\n"
        "Supervises this user's LaunchAgents; control it with launchctl.\n",
        help ? stdout : stderr);
    return help ? 0 : 64;
  }
  // A client that hangs up before its reply must not end the supervisor.
  ::signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);
  const uid_t uid = ::getuid();
  service_manager::Supervisor supervisor(io, uid, service_manager::control_socket_path(uid));
  if (auto started = supervisor.start(); !started) {
    std::fprintf(stderr, "launchd-agent: %s\n", started.error().c_str());
    return 1;
  }
  supervisor.load_folder(service_manager::launch_agents_dir());
  io.run();
  return 0;
}

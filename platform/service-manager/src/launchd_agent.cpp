// launchd-agent: the per-user service supervisor of the platform stand-in.
//
//   launchd-agent
//   launchd-agent --system [--approve-all]
//
// Loads the property lists in ~/Library/LaunchAgents (under PLATFORM_ROOT),
// starts the jobs that run at load, keeps alive those that ask for it and
// serves launchctl on <root>/tmp/launchd-agent.<uid>/control.sock. SIGTERM or
// SIGINT stop every job (SIGTERM, then SIGKILL after its exit time-out) and
// end the supervisor.
//
// With --system (root only) it is the machine's supervisor instead: it loads
// the daemons of /System/Library/LaunchDaemons and /Library/LaunchDaemons and
// the approved registrations of applications, and serves launchctl's
// "system" targets on /var/run/launchd-system/control.sock (all mapped).
// --approve-all approves every registration as it is made, for test trees
// that stand for an administrator who always says yes.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include <asio.hpp>

#include "platform/paths.h"
#include "service_manager/paths.hpp"
#include "supervisor.hpp"

int main(int argc, char** argv) {
  bool system = false;
  bool approve_all = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--system") {
      system = true;
      continue;
    }
    if (a == "--approve-all") {
      approve_all = true;
      continue;
    }
    const bool help = a == "-h" || a == "--help";
    std::fputs(
        "Usage: launchd-agent [--system [--approve-all]]\n"
        "Supervises this user's LaunchAgents, or with --system the machine's daemons;\n"
        "control it with launchctl.\n",
        help ? stdout : stderr);
    return help ? 0 : 64;
  }
  if (approve_all && !system) {
    std::fputs("launchd-agent: --approve-all needs --system\n", stderr);
    return 64;
  }
  if (system && ::geteuid() != 0) {
    std::fputs("launchd-agent: --system must run as root\n", stderr);
    return 1;
  }
  // A client that hangs up before its reply must not end the supervisor.
  ::signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);
  const uid_t uid = ::getuid();
  service_manager::Supervisor supervisor(
      io, uid, system ? service_manager::system_control_socket_path() : service_manager::control_socket_path(uid),
      system);
  if (auto started = supervisor.start(); !started) {
    std::fprintf(stderr, "launchd-agent: %s\n", started.error().c_str());
    return 1;
  }
  if (system) {
    supervisor.load_folder(platform::map_path("/System/Library/LaunchDaemons"));
    supervisor.load_folder(platform::map_path("/Library/LaunchDaemons"));
    supervisor.load_registrations(approve_all);
  } else {
    supervisor.load_folder(service_manager::launch_agents_dir());
  }
  io.run();
  return 0;
}

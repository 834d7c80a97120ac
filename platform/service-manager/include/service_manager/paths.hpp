#pragma once
// Where the supervisor keeps its state and finds the user's agents. Both go
// through platform::map_path, so a private PLATFORM_ROOT (and a HOME inside
// it) keeps everything in one tree.

#include <sys/types.h>
#include <string>

namespace service_manager {

// "<root>/tmp/launchd-agent.<uid>": the supervisor's state folder.
std::string state_dir(uid_t uid);
// The control socket inside the state folder.
std::string control_socket_path(uid_t uid);
// The system supervisor's control socket: "/var/run/launchd-system/control.sock".
std::string system_control_socket_path();
// The user's "~/Library/LaunchAgents" folder.
std::string launch_agents_dir();

}  // namespace service_manager

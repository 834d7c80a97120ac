/*
 * Works out where the supervisor's sockets and the user's agents lie under the mapped root;
 * launchctl and the supervisor both call it, so they meet at one path.
 */
#include "service_manager/paths.hpp"

#include <string>

#include "platform/paths.h"

namespace service_manager {

std::string state_dir(uid_t uid) { return platform::map_path("/tmp/launchd-agent." + std::to_string(uid)); }

std::string control_socket_path(uid_t uid) { return state_dir(uid) + "/control.sock"; }

std::string system_control_socket_path() { return platform::map_path("/var/run/launchd-system/control.sock"); }

std::string launch_agents_dir() { return platform::map_path("~/Library/LaunchAgents"); }

}  // namespace service_manager

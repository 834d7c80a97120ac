#pragma once
// Launch-on-demand services. A system job whose property list names a
// service under "MachServices" is reached through a Unix socket that the
// supervisor binds and listens on; when a caller connects, the supervisor
// starts the job and hands it that listening socket as descriptor 3.

#include <expected>
#include <string>
#include <string_view>

namespace platform {

// The socket of a named service: map_path("/var/run/<name>.sock").
std::string mach_service_path(std::string_view name);

// The listening socket the supervisor handed over for `name`: descriptor 3
// when it is a listening Unix socket bound to mach_service_path(name).
// Returns the descriptor (close-on-exec set), or the errno that explains why
// there is none (ESRCH: not started by a supervisor for this service).
std::expected<int, int> launch_activate_socket(std::string_view name);

}  // namespace platform

#pragma once
// One request to a supervisor's control socket and its reply.

#include <expected>
#include <string>

#include "service_manager/protocol.hpp"

namespace service_manager {

std::expected<Reply, std::string> call_supervisor(const std::string& socket_path, const Request& request);

}  // namespace service_manager

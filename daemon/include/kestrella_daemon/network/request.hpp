#pragma once
// A client's request, as the daemon names it: the wire form lives in the
// client protocol library.

#include "kestrella_client_protocol/request.hpp"

namespace kestrella_daemon::network::request {

namespace kind = kestrella_client_protocol::request;
using kestrella_client_protocol::Request;

}  // namespace kestrella_daemon::network::request

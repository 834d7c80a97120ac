#pragma once
// What the daemon knows about the application behind a process.

#include "kestrella_client_protocol/records.hpp"

namespace kestrella_daemon::state::shared {

using kestrella_client_protocol::AppMetadata;

}  // namespace kestrella_daemon::state::shared

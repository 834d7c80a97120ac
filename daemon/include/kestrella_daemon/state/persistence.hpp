#pragma once

#include <expected>
#include <filesystem>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/error.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::state::persistence {

// HOME/Library/Application Support/Kestrella/daemon_state.json ("/tmp" for
// a missing home directory).
std::filesystem::path state_file_path();

// The saved state, or defaults when the file is missing, unreadable or
// cannot be decoded (the last logged as a warning).
asio::awaitable<shared::SharedState> load_state();

// Writes the state through a temporary file beside the state file and a
// rename. Saves are serialised process-wide.
asio::awaitable<std::expected<void, Error>> save_state(shared::SharedState state);

}  // namespace kestrella_daemon::state::persistence

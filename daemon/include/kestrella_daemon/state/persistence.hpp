#pragma once
// Where the state file lives, and saving, loading and removing it.

#include <expected>
#include <filesystem>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/error.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::state::persistence {

// <home>/Library/Application Support/Kestrella/daemon_state.json, the home
// folder being HOME when set and not empty, else the user database's entry
// for the current user; without either, /tmp/Kestrella/daemon_state.json.
// Worked out anew on every call.
std::filesystem::path state_file_path();

// The saved state, or defaults when the file is missing or unreadable
// (silently) or cannot be decoded (with a warning).
asio::awaitable<shared::SharedState> load_state();

// Writes the state's file text to a new temporary file beside the state
// file, forces it to storage, renames it over the state file and forces the
// folder entry to storage. Saves run one at a time, so overlapping saves
// never mix their writes and the last text built is the last one written.
// Logs nothing on failure; the state file then keeps its previous content.
asio::awaitable<std::expected<void, Error>> save_state(shared::SharedState state);

// Deletes the state file; success when there is none.
asio::awaitable<std::expected<void, Error>> remove_state_file();

}  // namespace kestrella_daemon::state::persistence

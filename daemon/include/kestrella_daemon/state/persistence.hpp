#pragma once
// Where the state file lives, and saving, loading and removing it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/error.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::state::persistence {

// <home>/Library/Application Support/Kestrella/daemon_state.json, the home
// folder being HOME when set and not empty, else the user database's entry
// for the current user; without either, /tmp/Kestrella/daemon_state.json.
// Worked out anew on every call.
std::filesystem::path state_file_path();

// A state file larger than this is set aside unread.
inline constexpr std::uint64_t MAX_STATE_FILE_BYTES = 16u << 20;

// What reading the state file gave.
struct LoadedFile {
  enum class Status {
    Loaded,      // the file's settings
    Missing,     // no file: defaults
    Unreadable,  // not a readable, decodable regular file: defaults
  };
  shared::SharedState state;
  Status status = Status::Missing;
  // Where an unreadable file was moved ("daemon_state.json.corrupt-<UTC
  // time>"), before anything could be written over it; none when it could
  // not be moved.
  std::optional<std::filesystem::path> set_aside;
};

// Reads and decodes the state file. The file is opened without following a
// link and without waiting on a FIFO; anything that is not a regular file of
// at most MAX_STATE_FILE_BYTES that decodes is unreadable: it is logged,
// renamed aside, and defaults are returned.
asio::awaitable<LoadedFile> read_state_file();

// The saved state, or defaults (see read_state_file).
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

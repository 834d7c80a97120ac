#pragma once
// Where the state file lives, and saving, loading and removing it.

#include <cstddef>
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

// How many set-aside damaged copies are kept (the newest ones); a larger
// one keeps its first MAX_STATE_FILE_BYTES in a new file, or, when its name
// is not its only one, loses only that name.
inline constexpr std::size_t KEPT_DAMAGED_COPIES = 5;

// The kept copy of the last state a save wrote completely, beside the file.
std::filesystem::path last_good_file_path();

// What reading the state file gave.
struct LoadedFile {
  enum class Status {
    Loaded,      // the file's settings
    Missing,     // neither the file nor a kept copy: defaults (a first launch)
    Repaired,    // the file decoded but for some values, or was cut short: the rest of it
    Restored,    // the file was missing or unreadable: the kept copy's settings
    Unreadable,  // nothing of the file or its kept copy could be read: defaults
  };
  shared::SharedState state;
  Status status = Status::Missing;
  // Where a damaged file was moved ("daemon_state.json.corrupt-<UTC
  // time>"), before anything could be written over it; none when it could
  // not be moved.
  std::optional<std::filesystem::path> set_aside;
  // Repaired and Restored: the settings kept (applications, remembered
  // devices, configuration values).
  std::uint32_t restored = 0;
  // Where the last good copy was moved when it was damaged too
  // ("daemon_state.json.last-good.corrupt-<UTC time>").
  std::optional<std::filesystem::path> copy_set_aside = std::nullopt;

  // The file on disk is not (or no longer) what was loaded: a save is owed.
  bool damaged() const {
    return status == Status::Repaired || status == Status::Restored || status == Status::Unreadable;
  }
};

// Reads and decodes the state file. The file is opened without following a
// link and without waiting on a FIFO; anything that is not a regular file of
// the current user with a single name, of at most MAX_STATE_FILE_BYTES, is
// unreadable. A link the user made in its place is followed (once resolved)
// only to such a file. A file that decodes but for some values keeps the rest; an
// unreadable one is restored from the last good copy; when that copy is
// damaged too, it is set aside as well and the complete entries before a
// cut in either are kept. A damaged file is logged and renamed aside; only
// the newest KEPT_DAMAGED_COPIES of those are kept. The settings folder
// loses group and other write access.
asio::awaitable<LoadedFile> read_state_file();

// Removes the temporary files that saves killed half-way left beside the
// state file. Only for start-up, while no save of this daemon runs.
asio::awaitable<void> remove_stale_temporary_files();

// The saved state, or defaults (see read_state_file).
asio::awaitable<shared::SharedState> load_state();

// Writes the state's file text to a new temporary file beside the state
// file, forces it to storage, renames it over the state file and forces the
// folder entry to storage; then keeps the same text as the last good copy.
// Where the user linked the file (or the copy) to a regular file of theirs
// with one name, that file is replaced the same way and the link stays.
// Records in the state's file health whether saving works. Saves run one at a time, so overlapping saves
// never mix their writes and the last text built is the last one written.
// Logs nothing on failure; the state file then keeps its previous content.
asio::awaitable<std::expected<void, Error>> save_state(shared::SharedState state);

// Deletes the state file and its kept copy; success when there is none.
asio::awaitable<std::expected<void, Error>> remove_state_file();

}  // namespace kestrella_daemon::state::persistence

#pragma once
// The state file's JSON form: which part of the shared state is kept, how it
// is laid out, and how a file's text becomes a new state.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/error.hpp"
#include "kestrella_daemon/state/shared.hpp"
#include "kestrella_daemon/state/shared/device_config.hpp"
#include "kestrella_daemon/state/shared/registry.hpp"

namespace kestrella_daemon::state::shared::serialization {

// The pretty-printed file text of the given registry and configuration.
// Keeps the applications that are added, pinned or ignored and have a
// display name (or wait for theirs to be looked up again, marked
// pending_refresh); of several with the same bundle identifier only the
// most recently seen. Logs a warning for each other flagged entry without a
// name.
std::string write_snapshot_json(const AppRegistry& apps, const DeviceConfig& config);

// Locks the registry, then the configuration, and writes the file text
// while holding both.
asio::awaitable<std::expected<std::string, Error>> to_snapshot_json(SharedState state);

// SharedState::from_snapshot_json is the reader; it lives with this writer.

// What a damaged file still held.
struct RepairedState {
  SharedState state;
  // Each value or entry left out, by where it was and why.
  std::vector<std::string> dropped;
  // Settings kept: applications, remembered devices and configuration values.
  std::uint32_t restored = 0;
};

// Reads as much as it can of a file that SharedState::from_snapshot_json
// rejects: a member of the wrong type or out of range takes its default, an
// entry of "settings", "metadata" or "known_devices" that does not decode is
// left out alone. An application whose settings entry decodes is kept even
// when its name is lost: its metadata is marked pending_refresh, and the
// name is looked up again from its process. Fails only when the text is not
// JSON holding an object (or the array form); the error is the reader's
// message.
std::expected<RepairedState, std::string> decode_damaged_snapshot(std::string_view text);

// The complete part of a text that was cut short (a save or a copy that
// stopped half-way): every top-level member and every entry of "settings",
// "metadata" and "known_devices" that ends before the cut, read as
// decode_damaged_snapshot reads a file. A member or entry that the cut went
// through is left out whole. None when the text holds no complete part.
std::optional<RepairedState> salvage_cut_snapshot(std::string_view text);

}  // namespace kestrella_daemon::state::shared::serialization

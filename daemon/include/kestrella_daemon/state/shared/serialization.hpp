#pragma once
// The state file's JSON form: which part of the shared state is kept, how it
// is laid out, and how a file's text becomes a new state.

#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/error.hpp"
#include "kestrella_daemon/state/shared.hpp"
#include "kestrella_daemon/state/shared/device_config.hpp"
#include "kestrella_daemon/state/shared/registry.hpp"

namespace kestrella_daemon::state::shared::serialization {

// The pretty-printed file text of the given registry and configuration.
// Keeps the applications that are added, pinned or ignored and have a
// display name; of several with the same bundle identifier only the most
// recently seen. Logs a warning for each flagged entry without a name.
std::string write_snapshot_json(const AppRegistry& apps, const DeviceConfig& config);

// Locks the registry, then the configuration, and writes the file text
// while holding both.
asio::awaitable<std::expected<std::string, Error>> to_snapshot_json(SharedState state);

// SharedState::from_snapshot_json is the reader; it lives with this writer.

}  // namespace kestrella_daemon::state::shared::serialization

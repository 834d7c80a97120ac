#pragma once
// The registry entries of a process that the plug-in reports: its settings,
// its metadata entry, the consequence of the added-flag decision, and the
// metadata a lookup found. Each takes the registry lock only for its own
// steps and announces after releasing it.

#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>

#include "kestrella_core/app_settings.hpp"
#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::network::server {

// The pid's settings; created with the defaults (and announced to the
// clients) when it had none. The plug-in hears of them when `tell_plugin`.
asio::awaitable<kestrella_core::AppSettings> get_or_create_settings(const ServerContext& context, std::uint32_t pid,
                                                                    bool tell_plugin);

// Makes sure the pid has a metadata entry, stamps it as seen now, asks for a
// save and announces it when it has a name. Returns a copy.
asio::awaitable<state::shared::AppMetadata> ensure_metadata_entry(const ServerContext& context, std::uint32_t pid);

// Merges looked-up metadata into the pid's entry while the pid still has
// settings, asks for a save and announces it; none when the settings are gone.
asio::awaitable<std::optional<state::shared::AppMetadata>> store_metadata(const ServerContext& context,
                                                                          std::uint32_t pid,
                                                                          state::shared::AppMetadata metadata);

// Carries out what try_mark_added decided.
asio::awaitable<void> apply_auto_add(const ServerContext& context, std::uint32_t pid,
                                     state::shared::MarkAddedOutcome outcome);

// After a metadata lookup: finishes a deferred auto-add of the pid, or marks
// a pinned/ignored pid with a named application as added; saves and tells
// the clients when anything changed.
asio::awaitable<void> complete_pending_auto_add(const ServerContext& context, std::uint32_t pid,
                                                const state::shared::AppMetadata& metadata);

}  // namespace kestrella_daemon::network::server

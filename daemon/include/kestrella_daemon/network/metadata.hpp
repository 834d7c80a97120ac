#pragma once
// The asynchronous layer around the process-to-application lookup: one
// lookup in flight per pid, each run on the blocking pool under a time-out,
// retried while no application name is known, and merged into the registry
// with a push to the clients.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::network::metadata {

using state::shared::AppMetadata;

// How long one lookup may take and how the retries are spaced; tests use
// shorter ones.
struct LookupTiming {
  std::chrono::steady_clock::duration fetch_timeout = std::chrono::seconds(5);
  std::chrono::steady_clock::duration first_retry_delay = std::chrono::seconds(2);  // doubled after each retry
  int retries = 3;
};

// Marks a lookup for the pid as in flight; false (with a debug line) when one
// already is. Callers start a refresh only on true.
bool try_begin_lookup(std::uint32_t pid);
void end_lookup(std::uint32_t pid);

// One lookup through the state's process lookup on the runtime's pool for
// slow jobs (never the blocking pool that saves use); none when it times out
// or fails; an empty record without a lookup when the process is not
// running. The icon and executable paths are dropped.
asio::awaitable<std::optional<AppMetadata>> fetch_metadata(
    state::shared::SharedState state, std::uint32_t pid,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(5));

// fetch_metadata, retried while the result has no application name and the
// process is alive; an empty record when no name was found.
asio::awaitable<AppMetadata> lookup_with_retry(state::shared::SharedState state, std::uint32_t pid,
                                               LookupTiming timing = {});

// Names, bundle identifier and path present in `newer` replace the stored
// ones, as does its system flag; pending_refresh is cleared; last_seen stays.
void merge_metadata(AppMetadata& stored, const AppMetadata& newer);

// The lookup task for one pid, started after try_begin_lookup returned true;
// ends the lookup whatever happens. With `announce_audio_started`, a process
// shown as playing is announced as started once its name is known.
asio::awaitable<void> refresh_metadata(ServerContext context, std::uint32_t pid, bool announce_audio_started,
                                       LookupTiming timing = {});

// For a running process: try_begin_lookup and, when it succeeds,
// refresh_metadata spawned as the task "metadata_refresh". True when a
// refresh was started; a pid with no running process starts none.
bool spawn_metadata_refresh(const asio::any_io_executor& executor, const ServerContext& context, std::uint32_t pid,
                            bool announce_audio_started, LookupTiming timing = {});

// A duration as log lines show it: "5s", "250ms", "1.5s".
std::string debug_duration(std::chrono::steady_clock::duration duration);

}  // namespace kestrella_daemon::network::metadata

#pragma once
// What the plug-in's stream, activity and client-list events do to the
// applications: playback per process (by its open streams), the switch of
// the system default while anything plays, the playing/idle/stopped states
// from the activity reports, the set-up of processes seen for the first time
// or seen late, and the hand-over of settings when a pid is reused.

#include <cstddef>
#include <string_view>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "kestrella_core/app_settings.hpp"
#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/state/shared.hpp"
#include "kestrella_driver_protocol/messages.hpp"

namespace kestrella_daemon::state::shared {

struct InheritOutcome {
  enum class Kind { None, Copied, Migrated };
  Kind kind = Kind::None;
  std::uint32_t old_pid = 0;
  kestrella_core::AppSettings settings;
};

// With the registry held by the caller: the first other pid of the same
// bundle identifier whose metadata is settled and whose settings the user
// touched (added, pinned or ignored) gives its settings to `new_pid`; copied
// when that process still runs, moved (with its metadata, marked for
// refresh) when it is gone.
InheritOutcome inherit_settings(AppRegistry& apps, const ProcessLookup& lookup, std::uint32_t new_pid,
                                const std::string& bundle_id);

}  // namespace kestrella_daemon::state::shared

namespace kestrella_daemon::network::handlers::events {

using kestrella_driver_protocol::DriverEvent;

// The plug-in numbers its streams in decimal; longer ids are refused.
inline constexpr std::size_t MAX_STREAM_ID_LENGTH = 20;
// Open streams tracked per process; more are played but not tracked.
inline constexpr std::size_t MAX_STREAMS_PER_PID = 64;

bool is_valid_stream_id(std::string_view id);

asio::awaitable<void> handle_stream_started(const DriverEvent::AudioStreamStarted& event,
                                            const ServerContext& context);
asio::awaitable<void> handle_stream_stopped(const DriverEvent::AudioStreamStopped& event,
                                            const ServerContext& context);
asio::awaitable<void> handle_audio_activity(std::span<const std::uint32_t> active_pids, const ServerContext& context);
asio::awaitable<void> handle_client_list(const DriverEvent::ClientList& event, const ServerContext& context);

// Sets up a pid that plays without a seen stream start (no default switch),
// then looks it up in the task "late_discovery_metadata".
asio::awaitable<void> handle_late_discovery(const ServerContext& context, std::uint32_t pid);
// Task bodies; the pid's lookup was begun (try_begin_lookup) by the starter
// and is ended here however the task ends.
asio::awaitable<void> run_late_discovery_metadata(ServerContext context, std::uint32_t pid);
asio::awaitable<void> run_metadata_lookup(std::uint32_t pid, ServerContext context);

}  // namespace kestrella_daemon::network::handlers::events

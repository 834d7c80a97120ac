#pragma once
// What the plug-in's stream, activity and client-list events do to the
// applications: playback per process (by its open streams), the switch of
// the system default while anything plays, the playing/idle/stopped states
// from the activity reports, the set-up of processes seen for the first time
// or seen late, and the hand-over of settings when a pid is reused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "kestrella_core/app_settings.hpp"
#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/state/shared.hpp"
#include "kestrella_driver_protocol/messages.hpp"

namespace kestrella_daemon::network::handlers::events {

using kestrella_driver_protocol::DriverEvent;

// The plug-in numbers its streams in decimal; longer ids are refused.
inline constexpr std::size_t MAX_STREAM_ID_LENGTH = 20;
// Open streams tracked per process; more are played but not tracked.
inline constexpr std::size_t MAX_STREAMS_PER_PID = 64;

bool is_valid_stream_id(std::string_view id);

asio::awaitable<void> handle_stream_started(const DriverEvent::AudioStreamStarted& event, const ServerContext& context);
asio::awaitable<void> handle_stream_stopped(const DriverEvent::AudioStreamStopped& event, const ServerContext& context);
asio::awaitable<void> handle_audio_activity(std::span<const std::uint32_t> active_pids, const ServerContext& context);
asio::awaitable<void> handle_client_list(const DriverEvent::ClientList& event, const ServerContext& context);

// Sets up a pid that plays without a seen stream start (no default switch):
// a pid without settings takes its application's, looked up first (the
// defaults only for an application nobody configured); what the lookup did
// not find is asked again in the task "late_discovery_metadata".
asio::awaitable<void> handle_late_discovery(const ServerContext& context, std::uint32_t pid);
// Task bodies; the pid's lookup was begun (try_begin_lookup) by the starter
// and is ended here however the task ends. With `settle`, the pid (given the
// defaults while its application was not known) takes its application's
// settings once the lookup finds it.
asio::awaitable<void> run_late_discovery_metadata(ServerContext context, std::uint32_t pid, bool settle = false);
asio::awaitable<void> run_metadata_lookup(std::uint32_t pid, ServerContext context);

}  // namespace kestrella_daemon::network::handlers::events

#pragma once
// Per-process runtime state: settings, metadata, playback and activity.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "kestrella_client_protocol/records.hpp"
#include "kestrella_core/app_settings.hpp"
#include "kestrella_daemon/state/shared/app_metadata.hpp"

namespace kestrella_daemon::state::shared {

using Instant = std::chrono::steady_clock::time_point;

struct ActivityTracker {
  Instant last_audio{};
  std::optional<Instant> active_since;
  bool shown_as_playing = false;
  bool idle = false;
  bool resume_pending = false;
};

using kestrella_client_protocol::AudioState;

enum class MarkAddedOutcome { Marked, AlreadyAdded, Deferred, NoSettings };

using kestrella_client_protocol::AppSnapshotEntry;

struct AppRegistry {
  std::unordered_map<std::uint32_t, kestrella_core::AppSettings> settings;
  std::unordered_map<std::uint32_t, AppMetadata> metadata;
  std::unordered_set<std::uint32_t> currently_playing;
  std::unordered_map<std::uint32_t, ActivityTracker> activity;
  std::unordered_set<std::uint32_t> pending_auto_add;
  // Open stream ids per playing pid: a process leaves currently_playing only
  // when its last stream stops.
  std::unordered_map<std::uint32_t, std::unordered_set<std::string>> streams;
  // When each process's last stream stopped, until a stream of it starts
  // again. The plug-in's activity reports right after a stop still name the
  // process (its final cycles, collected after the stop was sent); they are
  // no sign of new sound, which always comes with a new stream.
  std::unordered_map<std::uint32_t, Instant> stopped_at;
};

}  // namespace kestrella_daemon::state::shared

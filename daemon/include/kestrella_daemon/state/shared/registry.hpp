#pragma once
// Per-process runtime state: settings, metadata, playback and activity.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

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

enum class AudioState { Playing, Idle, Inactive };

}  // namespace kestrella_daemon::state::shared

// Written "playing", "idle", "inactive".
template <>
struct kestrella_core::json::EnumWords<kestrella_daemon::state::shared::AudioState> {
  using E = kestrella_daemon::state::shared::AudioState;
  static constexpr std::array<EnumWord<E>, 3> words{{
      {E::Playing, "playing", "Playing"},
      {E::Idle, "idle", "Idle"},
      {E::Inactive, "inactive", "Inactive"},
  }};
};

namespace kestrella_daemon::state::shared {

enum class MarkAddedOutcome { Marked, AlreadyAdded, Deferred, NoSettings };

struct AppSnapshotEntry {
  std::uint32_t pid = 0;
  kestrella_core::AppSettings settings;
  std::optional<AppMetadata> metadata;
  AudioState audio_state = AudioState::Inactive;

  // The metadata is left out when none is known.
  static constexpr std::string_view json_name = "AppSnapshotEntry";
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
    f("settings", s.settings);
    f("metadata", s.metadata, kestrella_core::json::skip_if_none);
    f("audio_state", s.audio_state);
  }
};

struct AppRegistry {
  std::unordered_map<std::uint32_t, kestrella_core::AppSettings> settings;
  std::unordered_map<std::uint32_t, AppMetadata> metadata;
  std::unordered_set<std::uint32_t> currently_playing;
  std::unordered_map<std::uint32_t, ActivityTracker> activity;
  std::unordered_set<std::uint32_t> pending_auto_add;
  // Open stream ids per playing pid: a process leaves currently_playing only
  // when its last stream stops.
  std::unordered_map<std::uint32_t, std::unordered_set<std::string>> streams;
};

}  // namespace kestrella_daemon::state::shared

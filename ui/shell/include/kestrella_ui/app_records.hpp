#pragma once
// The daemon's per-application records as the interface holds them. The
// daemon client library decodes them from the wire; until its records are
// in the tree the application list keeps these plain forms.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrella_ui {

enum class AudioState { playing, idle, inactive };

struct AppSettings {
  float gain = 1.0f;
  bool mute = false;
  bool added = false;
  bool pinned = false;
  bool ignored = false;
  bool operator==(const AppSettings&) const = default;
};

struct AppMetadata {
  std::optional<std::string> appName;
  std::optional<std::string> bundleId;
  std::optional<std::string> bundlePath;
  std::optional<bool> isSystemProcess;
  std::optional<std::int64_t> lastSeen;  // Unix seconds
  bool operator==(const AppMetadata&) const = default;
};

struct AppInfo {
  AppSettings settings;
  std::optional<AppMetadata> metadata;
  std::optional<AudioState> audioState;
  bool operator==(const AppInfo&) const = default;
};

struct AppSnapshotEntry {
  std::uint32_t pid = 0;
  AppSettings settings;
  std::optional<AppMetadata> metadata;
  AudioState audioState = AudioState::inactive;
  bool operator==(const AppSnapshotEntry&) const = default;
};

struct AppListSnapshot {
  std::vector<AppSnapshotEntry> apps;
  std::uint64_t sequence = 0;
  std::string reason;
  bool operator==(const AppListSnapshot&) const = default;
};

}  // namespace kestrella_ui

#pragma once
// One process the daemon reports: one row of the application list.

#include <QDateTime>
#include <QImage>
#include <QMetaType>
#include <QString>

#include <cstdint>
#include <optional>
#include <variant>

#include "kestrella_ui/client/app_records.hpp"

namespace kestrella_ui {

// "Just now" under a minute (and for a moment in the future), then whole
// minutes "5m ago", hours "2h ago" and days "3d ago"; each bound exclusive.
QString relativeTimeString(const QDateTime& at, const QDateTime& now = QDateTime::currentDateTimeUtc());

struct AppStatus {
  // reconnecting: the row is what the daemon last said; the connection is
  // down and the next snapshot replaces it.
  enum class Kind { active, idle, lastPlayed, reconnecting };
  Kind kind = Kind::active;
  QString lastPlayed;  // the relative time, for lastPlayed
  bool operator==(const AppStatus&) const = default;
};

struct AppEntry {
  std::uint32_t id = 0;
  std::uint32_t pid = 0;
  AppInfo info;
  QImage icon;  // null: none
  AudioState audioState = AudioState::inactive;
  // Kept from a lost connection until the next snapshot replaces it.
  bool reconnecting = false;

  static AppEntry make(std::uint32_t pid, AppInfo info, QImage icon, AudioState state) {
    return AppEntry{pid, pid, std::move(info), std::move(icon), state, false};
  }

  bool isActive() const { return audioState == AudioState::playing || audioState == AudioState::idle; }
  // Read anew each time: the metadata's name (an empty one too), else the
  // running application's, else that of the application responsible for
  // the process or of a parent up to ten steps away, else "Process <pid>".
  QString name() const;
  std::optional<AppStatus> status(const QDateTime& now = QDateTime::currentDateTimeUtc()) const;
  // The spoken status line: "Pinned" when pinned, then the activity
  // ("currently playing audio", "idle", "last played <when>"), joined with
  // ", "; empty when neither applies.
  QString accessibilityStatusText(const QDateTime& now = QDateTime::currentDateTimeUtc()) const;

  const AppMetadata* metadata() const { return info.metadata ? &*info.metadata : nullptr; }
  std::optional<std::string> bundleId() const { return info.metadata ? info.metadata->bundleId : std::nullopt; }
  std::int64_t lastSeenOrZero() const {
    return info.metadata && info.metadata->lastSeen ? *info.metadata->lastSeen : 0;
  }

  // The pid, the five settings and the shown audio state; metadata, icon
  // and the daemon's audio state do not count.
  friend bool operator==(const AppEntry& a, const AppEntry& b) {
    return a.pid == b.pid && a.info.settings == b.info.settings && a.audioState == b.audioState;
  }
  // Whether what a row shows beyond equality changed: metadata or icon.
  bool sameLook(const AppEntry& other) const {
    return info.metadata == other.info.metadata && icon.cacheKey() == other.icon.cacheKey() &&
           reconnecting == other.reconnecting;
  }
};

// The name of the application that owns an auxiliary process, through the
// shared workspace; none when there is none within ten parents.
std::optional<QString> responsibleAppName(std::uint32_t pid);

}  // namespace kestrella_ui

Q_DECLARE_METATYPE(kestrella_ui::AppEntry)

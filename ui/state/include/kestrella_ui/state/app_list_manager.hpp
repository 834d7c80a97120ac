#pragma once
// Keeps KestrellaState::apps in step with the daemon: list replies,
// app-list snapshots, single-application pushes, removal at the user's
// request and the clean-up of entries whose process has died. Every change
// of the list ends with updateSections(), which derives the five lists.
// Main thread only.

#include <QCoroTask>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "kestrella_ui/client/snapshots.hpp"
#include "kestrella_ui/state/app_entry.hpp"
#include "kestrella_ui/state/app_sections.hpp"
#include "kestrella_ui/state/icon_cache.hpp"
#include "kestrella_ui/state/state_services.hpp"
#include "kestrella_ui/state/workspace.hpp"

namespace kestrella_ui {

class KestrellaState;

class AppListManager {
 public:
  explicit AppListManager(KestrellaState* coordinator);

  IconCache& iconCache() { return iconCache_; }
  PidSet& interactingInPlaying() { return interactingInPlaying_; }
  PidSet& interactingInSaved() { return interactingInSaved_; }
  std::uint64_t lastAppListSequence() const { return lastAppListSequence_; }
  void setLivenessProbe(LivenessProbe probe) { probe_ = std::move(probe); }

  // Sections (the five derived lists and the selection's pruning).
  void updateSections();

  // Updates.
  void replaceApps(const AppInfoMap& apps);
  // The first snapshot after connectionStarted() is applied whatever its
  // sequence (a restarted daemon counts from 0 again); later ones only when
  // their sequence is greater than the last applied.
  void handleAppListSnapshot(const AppListSnapshot& snapshot);
  void connectionStarted() { snapshotSinceConnect_ = false; }
  // A lost connection: the next daemon may number its snapshots from the
  // start again, so the last applied sequence goes back to 0 too.
  void connectionLost() {
    lastAppListSequence_ = 0;
    snapshotSinceConnect_ = false;
    held_.clear();
  }
  // A restarted daemon reports the applications that were playing as
  // inactive (or not at all) until the plug-in speaks to it again. Their
  // rows, marked as reconnecting, stay until the daemon's list has them
  // active again, a push about their playing comes, or this time has passed.
  void setReconnectHold(std::chrono::milliseconds hold) { reconnectHold_ = hold; }
  bool holdsRows() const { return !held_.empty(); }
  // The rows went another way (a disconnect, a cycle that gave up).
  void dropHolds() { held_.clear(); }
  void sortApps();
  QCoro::Task<void> removeApp(std::uint32_t pid);
  void removeDeadDuplicates(const std::optional<std::string>& bundleId, std::uint32_t keeping);
  QCoro::Task<void> refreshSettings(std::uint32_t pid);

  // Push handlers.
  void handleSettingsRemoved(std::uint32_t pid);
  void handleSettingsMigrated(std::uint32_t oldPid, std::uint32_t newPid, const AppSettings& settings,
                              const std::optional<AppMetadata>& metadata);
  void handleAllSettingsReset();
  void handleAudioStarted(std::uint32_t pid);
  void handleAudioIdle(std::uint32_t pid);
  void handleAudioStopped(std::uint32_t pid);
  void handleMetadataUpdated(std::uint32_t pid, const AppMetadata& metadata);

  QCoro::Task<void> fetchAndAddApp(std::uint32_t pid);
  QCoro::Task<void> createEntryFromMetadata(std::uint32_t pid, AppMetadata metadata);
  void addDefaultEntry(std::uint32_t pid, const std::optional<AppMetadata>& metadata, const QImage& icon);

 private:
  AppEntry makeEntry(std::uint32_t pid, AppInfo info, AudioState state);
  // Index of the first entry with this pid, or -1.
  qsizetype indexOf(std::uint32_t pid) const;
  void storeApps(QList<AppEntry> apps);
  // The same with the sort keys of `apps` already read (sortKeys).
  void storeApps(QList<AppEntry> apps, SortKeys keys);
  void updateSections(const SortKeys* keys);
  // Puts the held rows into a list from the daemon, in place of its rows
  // for those pids; a pid it lists active is no longer held.
  void applyHolds(QList<AppEntry>& next);
  // The end of the hold: each row still held becomes the daemon's own row,
  // or goes when the daemon lists none.
  void releaseHolds();
  void releaseHold(std::uint32_t pid);

  QPointer<KestrellaState> coordinator_;
  IconCache iconCache_;
  PidSet interactingInPlaying_;
  PidSet interactingInSaved_;
  std::uint64_t lastAppListSequence_ = 0;
  bool snapshotSinceConnect_ = false;
  LivenessProbe probe_;
  struct Held {
    AppEntry kept;                   // the row from before, still marked
    std::optional<AppEntry> daemon;  // the daemon's own row, if it lists one
  };
  std::map<std::uint32_t, Held> held_;
  std::uint64_t holdGeneration_ = 0;
  std::chrono::milliseconds reconnectHold_ = std::chrono::seconds(5);
};

}  // namespace kestrella_ui

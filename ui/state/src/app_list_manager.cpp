/*
 * Keeps the interface's application list in step with the daemon by turning snapshots, list
 * replies and pushes into entries of KestrellaState. Changes are made on a copy of the list, which
 * storeApps() puts into the state before it prunes the selection and rebuilds the sections. After
 * a lost connection, held_ keeps the rows that were playing until the daemon reports them active
 * or the hold runs out. Coroutines look up the state and the row again after each wait, because
 * both can have changed or gone by then.
 */
#include "kestrella_ui/state/app_list_manager.hpp"

#include <QPointer>
#include <QScopeGuard>

#include <QTimer>

#include <algorithm>
#include <vector>

#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/logger.hpp"
#include "kestrella_ui/state/selection_manager.hpp"

namespace kestrella_ui {

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

// A value from the daemon as a log message quotes it (escaped and cut).
QString text(const std::optional<std::string>& value, const char* absent) {
  return value ? untrusted(QString::fromStdString(*value)) : QString::fromLatin1(absent);
}

RequestError notConnected() { return RequestError{QStringLiteral("Not connected to daemon")}; }

// A missing service becomes an ordinary failed result, so callers handle "not connected" and a
// daemon error in the same branch.
QCoro::Task<std::expected<AppInfoMap, RequestError>> listFrom(AppListRequests* requests) {
  if (requests == nullptr) co_return std::unexpected(notConnected());
  co_return co_await requests->list();
}

QCoro::Task<std::expected<void, RequestError>> removeFrom(AppListRequests* requests, std::uint32_t pid) {
  if (requests == nullptr) co_return std::unexpected(notConnected());
  co_return co_await requests->remove(pid);
}

// Lists the fields of one list in the state, with its change signal.
struct Section {
  AppListModel* model;
  void (KestrellaState::*changed)();
};

}  // namespace

AppListManager::AppListManager(KestrellaState* coordinator) : coordinator_(coordinator) {}

// The index holds only until the next store or sort; look it up again after either. It is -1 both
// for an unknown pid and when the state is gone.
qsizetype AppListManager::indexOf(std::uint32_t pid) const {
  if (!coordinator_) return -1;
  const auto& apps = coordinator_->apps();
  for (qsizetype i = 0; i < apps.size(); ++i) {
    if (apps[i].pid == pid) return i;
  }
  return -1;
}

// The state must have the list first, because updateSections() reads it back from there.
void AppListManager::storeApps(QList<AppEntry> apps) {
  if (!coordinator_) return;
  coordinator_->setApps(apps);
  updateSections();
}

// The keys must be in the order of the list, one for each entry. Passing them on lets the sections
// be built without working out every name a second time.
void AppListManager::storeApps(QList<AppEntry> apps, SortKeys keys) {
  if (!coordinator_) return;
  coordinator_->setApps(apps);
  if (!coordinator_) return;
  // The keys belong to this very list; should a receiver of the change have
  // stored another one meanwhile, its names are read anew.
  const bool same =
      coordinator_->apps().constData() == apps.constData() && static_cast<std::size_t>(apps.size()) == keys.size();
  // Copies of a QList share their storage until one is written, so an equal data pointer shows
  // that the state still holds this very list.
  updateSections(same ? &keys : nullptr);
}

AppEntry AppListManager::makeEntry(std::uint32_t pid, AppInfo info, AudioState state) {
  std::optional<QString> path;
  bool system = false;
  if (info.metadata) {
    if (info.metadata->bundlePath) path = QString::fromStdString(*info.metadata->bundlePath);
    system = info.metadata->isSystemProcess.value_or(false);
  }
  QImage icon = iconCache_.icon(pid, path, system);
  return AppEntry::make(pid, std::move(info), std::move(icon), state);
}

// --- Sections ---

void AppListManager::updateSections() { updateSections(nullptr); }

// Brings everything derived from the list up to date: first the selection, then the five section
// models, and at the end one signal that they agree again. Without keys, buildSections() is called
// without them too.
void AppListManager::updateSections(const SortKeys* keys) {
  KestrellaState* state = coordinator_.data();
  if (state == nullptr) return;

  // A pid that has left the list must leave the selection as well, or a bulk action would still
  // address it.
  PidSet all;
  for (const auto& entry : state->apps()) all.insert(entry.pid);
  auto& selection = state->selectionManager();
  QSet<std::uint32_t> kept;
  for (auto pid : selection.selectedPIDs()) {
    if (all.contains(pid)) kept.insert(pid);
  }
  selection.setSelectedPIDs(kept);

  Sections sections =
      keys != nullptr
          ? buildSections(state->apps(), interactingInPlaying_, interactingInSaved_, state->showSavedApps(), *keys)
          : buildSections(state->apps(), interactingInPlaying_, interactingInSaved_, state->showSavedApps());
  const std::pair<QList<AppEntry>*, Section> lists[] = {
      {&sections.pinned, {&state->pinned_, &KestrellaState::pinnedAppsChanged}},
      {&sections.playing, {&state->playing_, &KestrellaState::playingAppsChanged}},
      {&sections.saved, {&state->saved_, &KestrellaState::savedAppsChanged}},
      {&sections.ignored, {&state->ignored_, &KestrellaState::ignoredAppsChanged}},
      {&sections.allSaved, {&state->allSaved_, &KestrellaState::allSavedAppsChanged}},
  };
  // The models are updated one after another, so a row going from the playing to the saved list
  // can be in neither for a moment. The raised count marks that time.
  ++state->applyingSections_;
  const QPointer<KestrellaState> alive(state);
  {
    // Ended however a receiver leaves: a count left raised would keep the
    // combined views from ever following the lists again.
    const auto applied = qScopeGuard([alive] {
      if (alive) --alive->applyingSections_;
    });
    for (const auto& [list, section] : lists) {
      // Compared before apply(), since afterwards the model holds the new list and no difference
      // would be left to announce.
      const bool differs = *list != section.model->entries();
      // Rows equal by AppEntry equality still learn a new name or icon.
      section.model->apply(*list);
      if (differs) (state->*section.changed)();
    }
  }
  if (alive) emit alive->sectionsApplied();
}

// --- Updates ---

void AppListManager::replaceApps(const AppInfoMap& apps) {
  if (!coordinator_) return;
  QList<AppEntry> next;
  for (const auto& [pid, info] : apps) {
    const AudioState state = info.audioState.value_or(AudioState::inactive);
    next.push_back(makeEntry(pid, info, state));
  }
  // Held rows go in before the keys are made, so they are sorted with the rest and the keys match
  // the list one to one.
  applyHolds(next);
  SortKeys keys = sortKeys(next);
  sortByName(next, keys);
  storeApps(std::move(next), std::move(keys));
}

// Takes the daemon's complete list as the new one. The first snapshot of a connection also decides
// which old rows are held, so that playing applications do not vanish while they reconnect.
void AppListManager::handleAppListSnapshot(const AppListSnapshot& snapshot) {
  if (!coordinator_) return;
  // With the last sequence at 7, snapshots 7 and 5 are dropped and 8 is taken. The first one of a
  // connection is accepted whatever its number, so a count that starts again at 1 does no harm.
  if (snapshotSinceConnect_ && snapshot.sequence <= lastAppListSequence_) {
    qCDebug(lcShell).noquote()
        << QStringLiteral("Ignoring stale app list snapshot %1 <= %2").arg(snapshot.sequence).arg(lastAppListSequence_);
    return;
  }
  qCDebug(lcShell).noquote() << QStringLiteral("Processing app list snapshot %1: reason=%2, apps=%3")
                                    .arg(snapshot.sequence)
                                    .arg(QString::fromStdString(snapshot.reason))
                                    .arg(snapshot.apps.size());
  lastAppListSequence_ = snapshot.sequence;
  // Read before the flag is set on the next line, or no snapshot would ever count as the first.
  const bool firstOfConnection = !snapshotSinceConnect_;
  snapshotSinceConnect_ = true;
  QList<AppEntry> next;
  for (const auto& record : snapshot.apps) {
    next.push_back(
        makeEntry(record.pid, AppInfo{record.settings, record.metadata, record.audioState}, record.audioState));
  }
  if (firstOfConnection) {
    // The rows kept through the lost connection that were playing.
    held_.clear();
    // This works only before storeApps(), while the state still has the rows from the old
    // connection.
    for (const auto& old : coordinator_->apps()) {
      if (old.reconnecting && old.isActive()) held_.emplace(old.pid, Held{old, std::nullopt});
    }
    if (!held_.empty()) {
      // A timer acts only if its generation is still current: after a second reconnect raises the
      // count from 1 to 2, the timer of 1 does nothing and cannot cut the newer hold short. The
      // timer is bound to the state and does not fire once that is gone.
      const std::uint64_t generation = ++holdGeneration_;
      QTimer::singleShot(reconnectHold_, coordinator_.data(), [this, generation] {
        if (generation == holdGeneration_) releaseHolds();
      });
    }
  }
  applyHolds(next);
  SortKeys keys = sortKeys(next);
  sortByName(next, keys);
  storeApps(std::move(next), std::move(keys));
}

// Merges the held rows into a fresh list. If the daemon reports the pid as active, the hold ends
// and the daemon's row stands. If it reports the pid as not active, the held row is shown in its
// place with the daemon's settings. If the pid is missing, the held row is added.
void AppListManager::applyHolds(QList<AppEntry>& next) {
  for (auto it = held_.begin(); it != held_.end();) {
    const auto found = std::find_if(next.begin(), next.end(), [&](const AppEntry& e) { return e.pid == it->first; });
    if (found != next.end() && found->isActive()) {
      it = held_.erase(it);
      continue;
    }
    Held& held = it->second;
    if (found != next.end()) {
      // The daemon's own version is put aside, so releaseHolds() can show it when the hold runs
      // out.
      held.daemon = *found;
      // The daemon's settings are the ones in force.
      held.kept.info.settings = found->info.settings;
      *found = held.kept;
    } else {
      // An older list may have had this pid. Forgetting that version makes releaseHolds() remove
      // the row instead of bringing back outdated data.
      held.daemon.reset();
      next.push_back(held.kept);
    }
    ++it;
  }
}

// Ends all holds when their time is up: a row the daemon knows takes the daemon's version, and one
// it does not know is removed.
void AppListManager::releaseHolds() {
  if (!coordinator_ || held_.empty()) return;
  QList<AppEntry> apps = coordinator_->apps();
  for (const auto& [pid, held] : held_) {
    for (qsizetype i = 0; i < apps.size(); ++i) {
      // A row that is no longer marked reconnecting has been settled in the meantime and keeps its
      // present state.
      if (apps[i].pid != pid || !apps[i].reconnecting) continue;
      if (held.daemon) {
        apps[i] = *held.daemon;
      } else {
        apps.removeAt(i);
      }
      break;
    }
  }
  // Cleared before storing, so a list that arrives from now on is not merged with these rows
  // again.
  held_.clear();
  storeApps(std::move(apps));
  sortApps();
}

// Ends the hold of one pid early, when a push has told what its audio does. The row stays and only
// loses its reconnecting mark; the caller then sets the audio state.
void AppListManager::releaseHold(std::uint32_t pid) {
  if (held_.erase(pid) == 0 || !coordinator_) return;
  if (const auto i = indexOf(pid); i >= 0 && coordinator_->apps()[i].reconnecting) {
    QList<AppEntry> apps = coordinator_->apps();
    apps[i].reconnecting = false;
    storeApps(std::move(apps));
  }
}

void AppListManager::sortApps() {
  if (!coordinator_) return;
  QList<AppEntry> apps = coordinator_->apps();
  SortKeys keys = sortKeys(apps);
  sortActiveThenName(apps, keys);
  storeApps(std::move(apps), std::move(keys));
}

// The daemon is asked first, and the row goes only once it has agreed; on failure the row stays
// and the error is shown. Other entries with the same bundle id are then removed in the same way.
QCoro::Task<void> AppListManager::removeApp(std::uint32_t pid) {
  QPointer<KestrellaState> state = coordinator_;
  if (!state) co_return;
  AppListRequests* requests = state->appListRequests();
  // Noted before the wait, because the row may be gone by the time the daemon answers.
  std::optional<std::string> bundle;
  if (const auto i = indexOf(pid); i >= 0) bundle = state->apps()[i].bundleId();
  interactingInPlaying_.erase(pid);
  interactingInSaved_.erase(pid);

  auto removed = co_await removeFrom(requests, pid);
  if (!state) co_return;
  if (!removed) {
    state->setErrorMessage(QStringLiteral("Failed to remove app: ") + removed.error().description);
    co_return;
  }
  {
    QList<AppEntry> apps = state->apps();
    apps.removeIf([pid](const AppEntry& e) { return e.pid == pid; });
    storeApps(std::move(apps));
  }
  // Without this test, two entries that both lack a bundle id would compare equal, and removing
  // one would take all such entries along.
  if (bundle) {
    // The pids are collected first, since the list can change during each wait in the loop below
    // and must not be iterated across it.
    std::vector<std::uint32_t> duplicates;
    for (const auto& entry : state->apps()) {
      if (entry.bundleId() == bundle) duplicates.push_back(entry.pid);
    }
    const QString bundleText = untrusted(QString::fromStdString(*bundle));
    for (const auto other : duplicates) {
      qCInfo(lcShell).noquote()
          << QStringLiteral("Also removing duplicate entry PID %1 with same bundle_id %2").arg(other).arg(bundleText);
      interactingInPlaying_.erase(other);
      interactingInSaved_.erase(other);
      auto result = co_await removeFrom(state ? state->appListRequests() : nullptr, other);
      if (!state) co_return;
      // A failure for a duplicate is only logged, and the loop goes on with the others.
      if (!result) {
        qCWarning(lcShell).noquote() << QStringLiteral("Failed to remove duplicate PID %1 from daemon: %2")
                                            .arg(other)
                                            .arg(result.error().description);
      }
    }
    // Matches by bundle id, not by the collected pids, so an entry of this bundle that appeared
    // during the waits goes too.
    QList<AppEntry> apps = state->apps();
    apps.removeIf([&](const AppEntry& e) { return e.bundleId() == bundle; });
    storeApps(std::move(apps));
  }
  state->setErrorMessage(std::nullopt);
}

// Removes rows whose process has ended if they share the bundle id, or if they are inactive and
// not added. The row of `keeping` stays in any case. With the same bundle id, a dead pid 100 is
// removed while a live pid 200 keeps its row, so two running instances can both be listed.
void AppListManager::removeDeadDuplicates(const std::optional<std::string>& bundleId, std::uint32_t keeping) {
  if (!coordinator_) return;
  PidSet marked;
  for (const auto& entry : coordinator_->apps()) {
    if (entry.pid == keeping) continue;
    // Without a bundle id no row counts as the same application, and only the second reason for
    // removal is left.
    const bool sameBundle = bundleId && entry.bundleId() == bundleId;
    const bool unshown = entry.audioState == AudioState::inactive && !entry.info.settings.added;
    // The process is asked about only when its row would go: each name
    // that arrives would otherwise ask about every row of a long list.
    if ((!sameBundle && !unshown) || probe_.isAlive(entry.pid)) continue;
    if (sameBundle) {
      qCDebug(lcShell).noquote() << QStringLiteral("Removing stale entry PID %1 (bundleId match: %2, process dead)")
                                        .arg(entry.pid)
                                        .arg(untrusted(QString::fromStdString(*bundleId)));
      marked.insert(entry.pid);
    } else if (entry.audioState == AudioState::inactive && !entry.info.settings.added) {
      qCDebug(lcShell).noquote()
          << QStringLiteral("Removing stale entry PID %1 (process dead, not shown, not saved)").arg(entry.pid);
      marked.insert(entry.pid);
    }
  }
  if (marked.empty()) return;
  for (auto pid : marked) {
    interactingInPlaying_.erase(pid);
    interactingInSaved_.erase(pid);
  }
  QList<AppEntry> apps = coordinator_->apps();
  apps.removeIf([&](const AppEntry& e) { return marked.contains(e.pid); });
  storeApps(std::move(apps));
  qCInfo(lcShell).noquote() << QStringLiteral("Cleaned up %1 stale entry(s) for dead processes").arg(marked.size());
  sortApps();
}

// Fetches the whole list but takes over only the settings of this one pid; its metadata and audio
// state stay as they are. A pid missing from the reply or from the list changes nothing.
QCoro::Task<void> AppListManager::refreshSettings(std::uint32_t pid) {
  QPointer<KestrellaState> state = coordinator_;
  if (!state) co_return;
  auto reply = co_await listFrom(state->appListRequests());
  if (!state) co_return;
  if (!reply) {
    qCDebug(lcShell).noquote()
        << QStringLiteral("Failed to refresh settings for PID %1: %2").arg(pid).arg(reply.error().description);
    co_return;
  }
  const auto found = reply->find(pid);
  if (found == reply->end()) co_return;
  const auto i = indexOf(pid);
  if (i < 0) co_return;
  QList<AppEntry> apps = state->apps();
  const bool before = apps[i].info.settings.added;
  apps[i].info.settings = found->second.settings;
  storeApps(std::move(apps));
  const bool after = found->second.settings.added;
  // When added goes from false to true, the application has just become a saved one, so leftover
  // rows of its ended processes are cleared. The other direction is only logged.
  if (before != after) {
    qCInfo(lcShell).noquote() << QStringLiteral("Refreshed settings for PID %1: added %2->%3")
                                     .arg(pid)
                                     .arg(boolText(before), boolText(after));
    if (!before && after) {
      removeDeadDuplicates(found->second.metadata ? found->second.metadata->bundleId : std::nullopt, pid);
    }
  }
}

// --- Push handlers ---

void AppListManager::handleSettingsRemoved(std::uint32_t pid) {
  if (!coordinator_) return;
  interactingInPlaying_.erase(pid);
  interactingInSaved_.erase(pid);
  const auto i = indexOf(pid);
  if (i < 0) {
    qCWarning(lcShell).noquote()
        << QStringLiteral("Received settings_removed for unknown PID %1 - possible sync issue").arg(pid);
    return;
  }
  QList<AppEntry> apps = coordinator_->apps();
  // Taken while the entry still exists, for the log message after its removal.
  const QString name = apps[i].name();
  apps.removeAt(i);
  storeApps(std::move(apps));
  qCInfo(lcShell).noquote()
      << QStringLiteral("Removed app entry PID %1 (%2) due to settings_removed").arg(pid).arg(untrusted(name));
}

void AppListManager::handleAllSettingsReset() {
  if (!coordinator_) return;
  const auto n = coordinator_->apps().size();
  interactingInPlaying_.clear();
  interactingInSaved_.clear();
  // The rows stay until the resync's list replaces them in one step: a
  // reset (also the one a lagging connection gets for what it missed) must
  // not show "No apps playing" while the list is fetched again.
  qCInfo(lcShell).noquote() << QStringLiteral("Re-reading all %1 apps due to all_settings_reset").arg(n);
}

// Moves an application's settings from one pid to another, for instance from 100 to 200. The row
// of 100 goes; a row of 200 is updated if there is one, else made with the icon and, where needed,
// the last-seen time of the old row.
void AppListManager::handleSettingsMigrated(std::uint32_t oldPid, std::uint32_t newPid, const AppSettings& settings,
                                            const std::optional<AppMetadata>& metadata) {
  if (!coordinator_) return;
  std::optional<AppEntry> old;
  if (const auto i = indexOf(oldPid); i >= 0) {
    QList<AppEntry> apps = coordinator_->apps();
    old = apps[i];
    apps.removeAt(i);
    interactingInPlaying_.erase(oldPid);
    interactingInSaved_.erase(oldPid);
    storeApps(std::move(apps));
    qCInfo(lcShell).noquote()
        << QStringLiteral("Removed old app entry PID %1 as part of migration to PID %2").arg(oldPid).arg(newPid);
  }
  if (const auto i = indexOf(newPid); i >= 0) {
    QList<AppEntry> apps = coordinator_->apps();
    apps[i].info.settings = settings;
    storeApps(apps);
    if (metadata) {
      apps[i].info.metadata = metadata;
      storeApps(apps);
    }
    // The migration says nothing about sound, so the row counts as inactive until an audio push
    // for the new pid arrives.
    apps[i].audioState = AudioState::inactive;
    storeApps(std::move(apps));
    sortApps();
    qCInfo(lcShell).noquote() << QStringLiteral("Updated existing app entry PID %1 with migrated settings from PID %2")
                                     .arg(newPid)
                                     .arg(oldPid);
    return;
  }
  QImage icon;
  if (old && !old->icon.isNull()) {
    icon = old->icon;
  } else {
    std::optional<QString> path;
    if (metadata && metadata->bundlePath) path = QString::fromStdString(*metadata->bundlePath);
    icon = iconCache_.icon(newPid, path, metadata ? metadata->isSystemProcess.value_or(false) : false);
  }
  std::optional<AppMetadata> kept = metadata;
  // Fills a gap only: a last-seen time in the new metadata wins, and without new metadata nothing
  // is carried over.
  if (kept && !kept->lastSeen && old && old->info.metadata && old->info.metadata->lastSeen) {
    kept->lastSeen = old->info.metadata->lastSeen;
  }
  {
    QList<AppEntry> apps = coordinator_->apps();
    apps.push_back(AppEntry::make(newPid, AppInfo{settings, kept, std::nullopt}, icon, AudioState::inactive));
    storeApps(std::move(apps));
  }
  std::vector<qsizetype> indices;
  for (qsizetype i = 0; i < coordinator_->apps().size(); ++i) {
    if (coordinator_->apps()[i].pid == newPid) indices.push_back(i);
  }
  if (indices.size() >= 2) {
    qCWarning(lcShell).noquote()
        << QStringLiteral("Migration race for PID %1, removing %2 duplicate(s)").arg(newPid).arg(indices.size() - 1);
    // Goes from the highest index down, so the removals do not shift the indices still to come.
    // With rows at 2, 5 and 9, the one at 9 stays and 5 and then 2 are removed.
    for (auto it = indices.rbegin() + 1; it != indices.rend(); ++it) {
      QList<AppEntry> apps = coordinator_->apps();
      apps.removeAt(*it);
      storeApps(std::move(apps));
    }
  }
  sortApps();
  qCInfo(lcShell).noquote() << QStringLiteral("Migrated app settings from PID %1 to PID %2 (%3)")
                                   .arg(oldPid)
                                   .arg(newPid)
                                   .arg(text(metadata ? metadata->appName : std::nullopt, "unknown"));
}

// A known row is shown as playing at once and its settings are refreshed afterwards; an unknown
// pid first has to be fetched.
void AppListManager::handleAudioStarted(std::uint32_t pid) {
  if (!coordinator_) return;
  // Were the hold left in place, its timer could later put the daemon's older, inactive version
  // over this playing row.
  releaseHold(pid);
  if (const auto i = indexOf(pid); i >= 0) {
    QList<AppEntry> apps = coordinator_->apps();
    apps[i].audioState = AudioState::playing;
    storeApps(std::move(apps));
    sortApps();
    (void)refreshSettings(pid);
    return;
  }
  qCInfo(lcShell).noquote() << QStringLiteral("Audio started for unknown PID %1 - fetching app info").arg(pid);
  (void)fetchAndAddApp(pid);
}

QCoro::Task<void> AppListManager::fetchAndAddApp(std::uint32_t pid) {
  QPointer<KestrellaState> state = coordinator_;
  if (!state) co_return;
  auto reply = co_await listFrom(state->appListRequests());
  if (!state) co_return;
  if (!reply) {
    qCCritical(lcShell).noquote()
        << QStringLiteral("Failed to fetch app info for PID %1: %2").arg(pid).arg(reply.error().description);
    co_return;
  }
  const auto found = reply->find(pid);
  if (found == reply->end()) co_return;
  AppInfo info = found->second;
  if (info.metadata && info.metadata->bundleId) {
    const auto& bundle = *info.metadata->bundleId;
    // Only the first other entry of the same bundle is consulted. Its pinned and ignored flags can
    // switch the new entry's flags on but not off, and only in this copy of the settings.
    for (const auto& entry : state->apps()) {
      if (entry.pid == pid || entry.bundleId() != bundle) continue;
      if (entry.info.settings.pinned && !info.settings.pinned) {
        info.settings.pinned = true;
        qCInfo(lcShell).noquote() << QStringLiteral("Inherited pinned=true from existing entry for %1")
                                         .arg(untrusted(QString::fromStdString(bundle)));
      }
      if (entry.info.settings.ignored && !info.settings.ignored) {
        info.settings.ignored = true;
        qCInfo(lcShell).noquote() << QStringLiteral("Inherited ignored=true from existing entry for %1")
                                         .arg(untrusted(QString::fromStdString(bundle)));
      }
      break;
    }
  }
  std::optional<QString> path;
  if (info.metadata && info.metadata->bundlePath) path = QString::fromStdString(*info.metadata->bundlePath);
  QImage icon = iconCache_.icon(pid, path, info.metadata ? info.metadata->isSystemProcess.value_or(false) : false);
  // Must follow the loop above, because it may remove the very entry the flags were inherited
  // from.
  removeDeadDuplicates(info.metadata ? info.metadata->bundleId : std::nullopt, pid);
  // The fetch was caused by an audio start, so a missing audio state counts as playing here, while
  // other ways of making an entry take it as inactive.
  const AudioState audio = info.audioState.value_or(AudioState::playing);
  const QString name = info.metadata && info.metadata->appName ? QString::fromStdString(*info.metadata->appName)
                                                               : QStringLiteral("PID %1").arg(pid);
  // Copied only now, since removeDeadDuplicates() may have stored a shorter list; an earlier copy
  // would bring the removed rows back.
  QList<AppEntry> apps = state->apps();
  // Another push (a second audio_started, a settings announcement) may have
  // made the entry while the list was on its way: one pid, one entry.
  if (const auto i = indexOf(pid); i >= 0) {
    apps[i].info = std::move(info);
    apps[i].icon = std::move(icon);
    apps[i].audioState = audio;
    storeApps(std::move(apps));
    sortApps();
    qCDebug(lcShell).noquote() << QStringLiteral("Updated app entry PID %1 that appeared while fetching").arg(pid);
    co_return;
  }
  apps.push_back(AppEntry::make(pid, std::move(info), std::move(icon), audio));
  storeApps(std::move(apps));
  sortApps();
  qCInfo(lcShell).noquote() << QStringLiteral("Added new playing app: %1").arg(untrusted(name));
}

// An unknown pid is ignored here and not fetched, unlike on an audio start.
void AppListManager::handleAudioIdle(std::uint32_t pid) {
  if (!coordinator_) return;
  releaseHold(pid);
  const auto i = indexOf(pid);
  if (i < 0) return;
  QList<AppEntry> apps = coordinator_->apps();
  apps[i].audioState = AudioState::idle;
  storeApps(std::move(apps));
  sortApps();
}

// The row is not deleted when the sound ends; it becomes inactive, and its added flag then decides
// whether it counts as saved.
void AppListManager::handleAudioStopped(std::uint32_t pid) {
  if (!coordinator_) return;
  releaseHold(pid);
  interactingInPlaying_.erase(pid);
  if (indexOf(pid) < 0) {
    qCInfo(lcShell).noquote() << QStringLiteral("Audio stopped for unknown PID %1").arg(pid);
    return;
  }
  {
    QList<AppEntry> apps = coordinator_->apps();
    apps[indexOf(pid)].audioState = AudioState::inactive;
    storeApps(std::move(apps));
  }
  sortApps();
  // Looked up again because the sort above can have moved the row.
  const AppEntry& entry = coordinator_->apps()[indexOf(pid)];
  const bool added = entry.info.settings.added;
  qCInfo(lcShell).noquote() << QStringLiteral("Audio stopped for PID %1 (%2): added=%3, now in savedApps=%4")
                                   .arg(pid)
                                   .arg(untrusted(entry.name()))
                                   .arg(boolText(added), boolText(added && !entry.isActive()));
}

void AppListManager::handleMetadataUpdated(std::uint32_t pid, const AppMetadata& metadata) {
  if (!coordinator_) return;
  qCInfo(lcShell).noquote() << QStringLiteral("Received metadataUpdated for PID %1: %2, bundleId=%3, bundlePath=%4")
                                   .arg(pid)
                                   .arg(text(metadata.appName, "unknown"), text(metadata.bundleId, "nil"),
                                        text(metadata.bundlePath, "nil"));
  // Done before the index is looked up, since removing rows shifts the ones behind them.
  removeDeadDuplicates(metadata.bundleId, pid);
  const auto i = indexOf(pid);
  if (i < 0) {
    (void)createEntryFromMetadata(pid, metadata);
    return;
  }
  // The name, the icon and the row's place in one store: each store
  // brings every section up to date, and a name can move the row.
  QList<AppEntry> apps = coordinator_->apps();
  apps[i].info.metadata = metadata;
  const bool system = metadata.isSystemProcess.value_or(false);
  // A bundle path means the icon is looked up anew. Without one, an icon the row already has is
  // kept, and only an empty one is filled.
  if (metadata.bundlePath) {
    apps[i].icon = iconCache_.icon(pid, QString::fromStdString(*metadata.bundlePath), system);
  } else if (apps[i].icon.isNull()) {
    apps[i].icon = iconCache_.icon(pid, std::nullopt, system);
  }
  qCInfo(lcShell).noquote() << QStringLiteral("Updated metadata for existing entry PID %1: %2")
                                   .arg(pid)
                                   .arg(text(metadata.appName, "unknown"));
  SortKeys keys = sortKeys(apps);
  sortActiveThenName(apps, keys);
  storeApps(std::move(apps), std::move(keys));
}

// Makes the row for a pid that was known only by its metadata, after asking the daemon for its
// settings. The metadata is taken by value, because the caller's reference may no longer be valid
// after the wait.
QCoro::Task<void> AppListManager::createEntryFromMetadata(std::uint32_t pid, AppMetadata metadata) {
  QPointer<KestrellaState> state = coordinator_;
  if (!state) co_return;
  std::optional<QString> path;
  if (metadata.bundlePath) path = QString::fromStdString(*metadata.bundlePath);
  const QImage icon = iconCache_.icon(pid, path, metadata.isSystemProcess.value_or(false));
  auto reply = co_await listFrom(state->appListRequests());
  if (!state) co_return;
  const QString appName = text(metadata.appName, "unknown");
  if (!reply) {
    // A row that appeared during the wait is better than defaults, so it is left alone.
    if (indexOf(pid) >= 0) co_return;
    addDefaultEntry(pid, metadata, icon);
    qCWarning(lcShell).noquote() << QStringLiteral("Failed to fetch settings for PID %1, using defaults: %2")
                                        .arg(pid)
                                        .arg(reply.error().description);
    sortApps();
    co_return;
  }
  if (const auto found = reply->find(pid); found != reply->end()) {
    const AppInfo& info = found->second;
    // Another push may have made the row in the meantime; updating it keeps to one entry for each
    // pid.
    if (const auto i = indexOf(pid); i >= 0) {
      QList<AppEntry> apps = state->apps();
      const bool before = apps[i].info.settings.added;
      apps[i].info.settings = info.settings;
      storeApps(apps);
      apps[i].info.metadata = metadata;
      storeApps(std::move(apps));
      if (before != info.settings.added) {
        qCInfo(lcShell).noquote() << QStringLiteral("Updated existing entry for PID %1: added %2->%3")
                                         .arg(pid)
                                         .arg(boolText(before), boolText(info.settings.added));
      }
    } else {
      QList<AppEntry> apps = state->apps();
      const AudioState audio = info.audioState.value_or(AudioState::inactive);
      apps.push_back(AppEntry::make(pid, AppInfo{info.settings, metadata, info.audioState}, icon, audio));
      storeApps(std::move(apps));
      qCInfo(lcShell).noquote() << QStringLiteral("Created app entry for PID %1 from metadata: %2, added=%3")
                                       .arg(pid)
                                       .arg(appName, boolText(info.settings.added));
    }
  } else if (indexOf(pid) < 0) {
    addDefaultEntry(pid, metadata, icon);
    qCInfo(lcShell).noquote() << QStringLiteral("Created app entry for PID %1 with defaults: %2").arg(pid).arg(appName);
  }
  sortApps();
}

// Appends without looking for an existing row and without sorting. The caller must have made sure
// that the pid has none, and must call sortApps() afterwards.
void AppListManager::addDefaultEntry(std::uint32_t pid, const std::optional<AppMetadata>& metadata,
                                     const QImage& icon) {
  if (!coordinator_) return;
  QList<AppEntry> apps = coordinator_->apps();
  apps.push_back(AppEntry::make(pid, AppInfo{AppSettings{}, metadata, std::nullopt}, icon, AudioState::inactive));
  storeApps(std::move(apps));
}

}  // namespace kestrella_ui

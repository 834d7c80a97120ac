/*
 * Turns four lists of the application state into the one filtered, sorted list the tab shows, with
 * the spoken texts for its rows. State signals queue a refresh for the next turn of the event
 * loop, while a new search text, chip or state refreshes at once. A refresh reads the state's
 * lists, filters and sorts them, and has the list model apply the result as small row changes. The
 * row actions go the other way: they send requests through the state and leave the rows alone, so
 * a row changes when the state's lists do.
 */
#include "apps_tab_view_model.hpp"

#include <QCollator>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>

#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"

namespace kestrella_ui {

// The text does double duty as the spoken kind and as the first half of a row's key, so two kinds
// must never share one word.
QString typeText(StoredAppType type) {
  switch (type) {
    case StoredAppType::pinned:
      return QStringLiteral("pinned");
    case StoredAppType::saved:
      return QStringLiteral("saved");
    case StoredAppType::ignored:
      return QStringLiteral("ignored");
  }
  return {};
}

namespace {

// An absent status gives an empty string, which the caller takes as a sign to leave the activity
// out of the label.
QString activityText(const std::optional<AppStatus>& status) {
  if (!status) return {};
  switch (status->kind) {
    case AppStatus::Kind::active:
      return QStringLiteral("currently playing audio");
    case AppStatus::Kind::idle:
      return QStringLiteral("idle");
    case AppStatus::Kind::lastPlayed:
      return QStringLiteral("last played ") + status->lastPlayed;
    case AppStatus::Kind::reconnecting:
      return QStringLiteral("reconnecting");
  }
  return {};
}

// As the status indicator takes it: "active", "idle" or the relative time.
QString statusIndicatorText(const std::optional<AppStatus>& status) {
  if (!status) return {};
  switch (status->kind) {
    case AppStatus::Kind::active:
      return QStringLiteral("active");
    case AppStatus::Kind::idle:
      return QStringLiteral("idle");
    case AppStatus::Kind::lastPlayed:
      return status->lastPlayed;
    case AppStatus::Kind::reconnecting:
      return QStringLiteral("Reconnecting…");
  }
  return {};
}

// The product is cut toward zero: 0.756 gives 75, where rounding would give 76. Converting a float
// outside int's range is undefined, hence the two limits, which also catch a finite gain whose
// product overflows to infinity. A NaN would pass both tests, so the caller replaces it first.
int truncatedPercent(float gain) {
  const float product = gain * 100.0f;
  if (product >= static_cast<float>(INT_MAX)) return INT_MAX;
  if (product <= static_cast<float>(INT_MIN)) return INT_MIN;
  return static_cast<int>(product);
}

// Gives for example "saved-42". Alone it isn't unique within the list; apply() adds an occurrence
// number.
QString rowKey(const StoredApp& row) { return typeText(row.type) + QLatin1Char('-') + QString::number(row.entry.pid); }

}  // namespace

QString storedRowAccessibilityDescription(const QString& name, StoredAppType type,
                                          const std::optional<AppStatus>& status, bool mute, float gain) {
  QStringList parts{name, typeText(type)};
  // An ignored row is described by name and kind alone.
  if (type != StoredAppType::ignored) {
    if (const QString activity = activityText(status); !activity.isEmpty()) parts << activity;
    if (mute) {
      parts << QStringLiteral("muted");
    } else {
      // Must come before truncatedPercent, which can't take a NaN. An infinite gain is also read
      // as 1.0, so it is spoken as 100 percent without "boosted".
      const float shown = std::isfinite(gain) ? gain : 1.0f;
      QString volume = QStringLiteral("volume %1 percent").arg(truncatedPercent(shown));
      // Tests the gain and not the truncated percentage, so 1.004 is spoken as "volume 100
      // percent, boosted".
      if (shown > 1.0f) volume += QStringLiteral(", boosted");
      parts << volume;
    }
  }
  return parts.join(QStringLiteral(", "));
}

QString storedRowAccessibilityHint(StoredAppType type) {
  switch (type) {
    case StoredAppType::pinned:
      return QStringLiteral("Activate to unpin or remove this app");
    case StoredAppType::saved:
      return QStringLiteral("Activate to pin or remove this app");
    case StoredAppType::ignored:
      return QStringLiteral("Activate to stop ignoring this app");
  }
  return {};
}

QList<StoredApp> filterStoredApps(const QList<AppEntry>& pinned, const QList<AppEntry>& allSaved,
                                  const QList<AppEntry>& playing, const QList<AppEntry>& ignored, bool showPinned,
                                  bool showSaved, bool showIgnored, const QString& searchText) {
  struct Named {
    StoredApp row;
    QString name;
  };
  // The name is fetched once per entry and kept beside the row, since both the search and the sort
  // need it.
  std::vector<Named> rows;
  auto add = [&](const QList<AppEntry>& list, StoredAppType type) {
    for (const auto& entry : list) {
      QString name = entry.name();
      if (!searchText.isEmpty() && !name.contains(searchText, Qt::CaseInsensitive)) continue;
      rows.push_back({{entry, type}, std::move(name)});
    }
  };
  // The order of these calls decides ties: the sort below is stable, so rows with equal names stay
  // pinned, saved, playing, ignored.
  if (showPinned) add(pinned, StoredAppType::pinned);
  if (showSaved) {
    add(allSaved, StoredAppType::saved);
    add(playing, StoredAppType::saved);
  }
  if (showIgnored) add(ignored, StoredAppType::ignored);

  // One key per name, of its case-folded form (the collator's own case
  // insensitivity does not reach its sort keys): the sort compares keys,
  // not strings through the locale.
  QCollator collator;
  // Each key carries the index of its row, so the sort shifts small pairs and not whole entries.
  std::vector<std::pair<QCollatorSortKey, std::size_t>> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) keys.emplace_back(collator.sortKey(rows[i].name.toCaseFolded()), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first.compare(b.first) < 0; });
  QList<StoredApp> out;
  out.reserve(static_cast<qsizetype>(rows.size()));
  // Moving out of rows is fine here because each index occurs once in keys.
  for (const auto& [key, i] : keys) out.push_back(std::move(rows[i].row));
  return out;
}

// --- StoredAppListModel ---

StoredAppListModel::StoredAppListModel(QObject* parent) : QAbstractListModel(parent) {}

int StoredAppListModel::rowCount(const QModelIndex& parent) const {
  // A flat list: a valid parent is a row, and rows have no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant StoredAppListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rows_.size()) return {};
  const StoredApp& row = rows_[index.row()];
  const AppEntry& entry = row.entry;
  switch (role) {
    case Qt::DisplayRole:
    case NameRole:
      return entry.name();
    case PidRole:
      return entry.pid;
    case TypeRole:
      return typeText(row.type);
    case RowIdRole:
      return rowKey(row);
    case GainRole:
      return static_cast<double>(entry.info.settings.gain);
    case MuteRole:
      return entry.info.settings.mute;
    case StatusRole:
      return statusIndicatorText(entry.status());
    case HasIconRole:
      return !entry.icon.isNull();
    case AccessibilityDescriptionRole:
      return storedRowAccessibilityDescription(entry.name(), row.type, entry.status(), entry.info.settings.mute,
                                               entry.info.settings.gain);
    case AccessibilityHintRole:
      return storedRowAccessibilityHint(row.type);
    case IsLastRole:
      // Compares pids and not positions, so a second row of the same application, say under
      // another kind, also answers true. apply() relies on this when it decides whom to notify.
      return !rows_.isEmpty() && rows_.last().entry.pid == entry.pid;
    case IconRole:
      return QVariant::fromValue(entry.icon);
    default:
      return {};
  }
}

QHash<int, QByteArray> StoredAppListModel::roleNames() const {
  return {
      {PidRole, "pid"},
      {NameRole, "name"},
      {TypeRole, "type"},
      {RowIdRole, "rowId"},
      {GainRole, "gain"},
      {MuteRole, "mute"},
      {StatusRole, "status"},
      {HasIconRole, "hasIcon"},
      {AccessibilityDescriptionRole, "accessibilityDescription"},
      {AccessibilityHintRole, "accessibilityHint"},
      {IsLastRole, "isLast"},
      {IconRole, "icon"},
  };
}

// Works in two passes, removals first and then a walk along the target order, so that views see
// single removes, moves and inserts and can keep the delegates of surviving rows. rows_ and keys_
// run in parallel: whatever is done to one must be done to the other between the same begin and
// end calls.
void StoredAppListModel::apply(const QList<StoredApp>& next) {
  const int before = count();
  const std::uint32_t lastPidBefore = rows_.isEmpty() ? 0 : rows_.last().entry.pid;

  // Keys of the target: kind-pid, then which occurrence of it (the list is
  // not de-duplicated, so the same pair may stand twice).
  std::map<QString, int> seen;
  QList<QString> targetKeys;
  targetKeys.reserve(next.size());
  for (const auto& row : next) {
    const QString key = rowKey(row);
    // A missing map entry starts at 0, so two rows of saved pid 42 get "saved-42#0" and
    // "saved-42#1". That makes the keys unique within the target, which the search in the second
    // pass depends on.
    targetKeys.push_back(key + QLatin1Char('#') + QString::number(seen[key]++));
  }
  const QSet<QString> wanted(targetKeys.cbegin(), targetKeys.cend());

  // 1. Remove the rows whose key is gone, bottom up, in runs.
  for (int row = count() - 1; row >= 0;) {
    if (wanted.contains(keys_[row])) {
      --row;
      continue;
    }
    // Extends the run upward to its first unwanted row. With A B C D where B and C are gone, row
    // is 2 and first becomes 1, one removal covers both, and the walk goes on at 0. Going bottom
    // up keeps the indexes still to be visited valid.
    int first = row;
    while (first > 0 && !wanted.contains(keys_[first - 1])) --first;
    beginRemoveRows({}, first, row);
    rows_.remove(first, row - first + 1);
    keys_.remove(first, row - first + 1);
    endRemoveRows();
    row = first - 1;
  }

  // 2. Walk the target order: keep, move up or insert each row in place.
  for (int row = 0; row < next.size(); ++row) {
    const StoredApp& want = next[row];
    const QString& key = targetKeys[row];
    // Rows before this one already match the target, so the search starts here and a hit can only
    // be at this row or below it. Once the walk ends nothing is left over, since the first pass
    // removed each key the target lacks.
    const int found = static_cast<int>(keys_.indexOf(key, row));
    if (found < 0) {
      beginInsertRows({}, row, row);
      rows_.insert(row, want);
      keys_.insert(row, key);
      endInsertRows();
      continue;
    }
    if (found != row) {
      // The move is always upward, which keeps the destination outside the moved row as
      // beginMoveRows requires. For a b c becoming c a b, c moves from 2 to 0, and a and b are
      // then found in place.
      beginMoveRows({}, found, found, {}, row);
      rows_.move(found, row);
      keys_.move(found, row);
      endMoveRows();
    }
    // The key covers only kind and pid, so a kept row may still hold old contents. Either
    // comparison failing replaces it, and naming no roles makes views read all of them again.
    if (!(rows_[row].entry == want.entry) || !rows_[row].entry.sameLook(want.entry)) {
      rows_[row] = want;
      emit dataChanged(index(row), index(row));
    }
  }

  // The divider test follows the last row's pid.
  const std::uint32_t lastPidAfter = rows_.isEmpty() ? 0 : rows_.last().entry.pid;
  // A new last row changes the IsLastRole answer of rows that were otherwise untouched, so the
  // whole list is told, for that role alone.
  if (lastPidAfter != lastPidBefore && !rows_.isEmpty()) {
    emit dataChanged(index(0), index(count() - 1), {IsLastRole});
  }
  if (count() != before) emit countChanged();
}

// --- AppsTabViewModel ---

AppsTabViewModel::AppsTabViewModel(QObject* parent) : QObject(parent) {}

AppsTabViewModel::AppsTabViewModel(KestrellaState* state, QObject* parent) : QObject(parent) { setAppState(state); }

QObject* AppsTabViewModel::appState() const { return state_.data(); }

// An object of another type casts to null and is treated as no state. The old connections are cut
// first, so a state that is replaced but still alive can't trigger refreshes here.
void AppsTabViewModel::setAppState(QObject* state) {
  auto* typed = qobject_cast<KestrellaState*>(state);
  if (typed == state_.data()) return;
  for (const auto& c : connections_) disconnect(c);
  connections_.clear();
  state_ = typed;
  if (typed != nullptr) {
    for (auto signal :
         {&KestrellaState::appsChanged, &KestrellaState::pinnedAppsChanged, &KestrellaState::playingAppsChanged,
          &KestrellaState::allSavedAppsChanged, &KestrellaState::ignoredAppsChanged}) {
      connections_ << connect(typed, signal, this, &AppsTabViewModel::scheduleRefresh);
    }
    // A new name or icon reaches the lists' rows without a list change.
    for (AppListModel* model :
         {typed->pinnedAppsModel(), typed->playingAppsModel(), typed->allSavedAppsModel(), typed->ignoredAppsModel()}) {
      connections_ << connect(model, &QAbstractItemModel::dataChanged, this, &AppsTabViewModel::scheduleRefresh);
    }
  }
  // Runs directly and not through scheduleRefresh, so the rows already belong to the new state
  // when appStateChanged is emitted.
  refresh();
  emit appStateChanged();
}

// As in the chip setters below, an equal value returns early without a signal, and the refresh
// comes before the signal so that handlers find the new rows.
void AppsTabViewModel::setSearchText(const QString& text) {
  if (text == searchText_) return;
  searchText_ = text;
  refresh();
  emit searchTextChanged();
}

void AppsTabViewModel::setShowPinned(bool on) {
  if (on == showPinned_) return;
  showPinned_ = on;
  refresh();
  emit showPinnedChanged();
}

void AppsTabViewModel::setShowSaved(bool on) {
  if (on == showSaved_) return;
  showSaved_ = on;
  refresh();
  emit showSavedChanged();
}

void AppsTabViewModel::setShowIgnored(bool on) {
  if (on == showIgnored_) return;
  showIgnored_ = on;
  refresh();
  emit showIgnoredChanged();
}

int AppsTabViewModel::pinnedCount() const { return state_ ? static_cast<int>(state_->pinnedApps().size()) : 0; }

// Adds both lists the saved chip governs, so an application in both counts twice, just as it is
// listed twice. The counts ignore the chips and the search.
int AppsTabViewModel::savedCount() const {
  return state_ ? static_cast<int>(state_->allSavedApps().size() + state_->playingApps().size()) : 0;
}

int AppsTabViewModel::ignoredCount() const { return state_ ? static_cast<int>(state_->ignoredApps().size()) : 0; }

// The order of the tests matters, and the title and subtitle repeat it: no applications at all
// wins over a search without matches, which wins over chips that hide everything.
QString AppsTabViewModel::emptyStateIcon() const {
  if (filtered_.count() > 0) return {};
  if (!state_ || state_->apps().isEmpty()) return QStringLiteral("app.dashed");
  if (!searchText_.isEmpty()) return QStringLiteral("magnifyingglass");
  return QStringLiteral("line.3.horizontal.decrease.circle");
}

QString AppsTabViewModel::emptyStateTitle() const {
  if (filtered_.count() > 0) return {};
  if (!state_ || state_->apps().isEmpty()) return QStringLiteral("No apps");
  if (!searchText_.isEmpty()) return QStringLiteral("No matches");
  return QStringLiteral("No apps to show");
}

QString AppsTabViewModel::emptyStateSubtitle() const {
  if (filtered_.count() > 0) return {};
  if (!state_ || state_->apps().isEmpty()) return QStringLiteral("Apps will appear here as you use them");
  if (!searchText_.isEmpty()) return {};
  return QStringLiteral("Adjust filters to see apps");
}

void AppsTabViewModel::scheduleRefresh() {
  if (refreshQueued_) return;
  refreshQueued_ = true;
  // One burst of state signals ends in a single refresh. Passing this as context drops the call if
  // the view model is destroyed first, and clearing the flag before refreshing lets a change that
  // arrives meanwhile queue another.
  QTimer::singleShot(0, this, [this] {
    refreshQueued_ = false;
    refresh();
  });
}

void AppsTabViewModel::refresh() {
  // Where the followed row stands before the change, and as which kind.
  const auto indexOfPid = [this](std::uint32_t pid) -> int {
    const auto& rows = filtered_.rows();
    for (int i = 0; i < rows.size(); ++i) {
      if (rows[i].entry.pid == pid) return i;
    }
    return -1;
  };
  // Must be read before apply(), which discards the old positions and kinds.
  const int followedBefore = followedPid_ ? indexOfPid(*followedPid_) : -1;
  const std::optional<StoredAppType> followedType =
      followedBefore >= 0 ? std::optional(filtered_.rows()[followedBefore].type) : std::nullopt;
  if (!state_) {
    filtered_.apply({});
  } else {
    filtered_.apply(filterStoredApps(state_->pinnedApps(), state_->allSavedApps(), state_->playingApps(),
                                     state_->ignoredApps(), showPinned_, showSaved_, showIgnored_, searchText_));
  }
  emit countsChanged();
  emit emptyStateChanged();
  // The followed application had no row even before this change, so there is no focus to hand on.
  if (followedPid_ && followedBefore < 0) followedPid_.reset();
  if (followedPid_) {
    const int now = indexOfPid(*followedPid_);
    // The same row is still there: its delegate, and the focus, stay.
    if (now >= 0 && filtered_.rows()[now].type == *followedType) return;
    followedPid_.reset();
    // Following ends before the signal goes out, so a handler may call followRow again. If the
    // last of five rows goes, min(4, 3) picks row 3; if the only row goes, min(0, -1) gives -1.
    emit focusRowRequested(now >= 0 ? now : std::min(followedBefore, filtered_.count() - 1));
  }
}

void AppsTabViewModel::followRow(quint32 pid) { followedPid_ = pid; }

namespace {

// State and call are taken by value because the coroutine may outlive its caller's arguments.
// Since this is a free function, its frame holds no pointer to the view model either.
template <class Call>
QCoro::Task<void> onVolume(QPointer<KestrellaState> state, Call call) {
  if (!state || state->volumeRequests() == nullptr) co_return;
  co_await call(*state->volumeRequests());
}

}  // namespace

QCoro::Task<void> AppsTabViewModel::pin(std::uint32_t pid) {
  return onVolume(state_, [pid](VolumeRequests& v) { return v.setPinned(pid, true); });
}

QCoro::Task<void> AppsTabViewModel::unpin(std::uint32_t pid) {
  return onVolume(state_, [pid](VolumeRequests& v) { return v.setPinned(pid, false); });
}

QCoro::Task<void> AppsTabViewModel::ignore(std::uint32_t pid) {
  return onVolume(state_, [pid](VolumeRequests& v) { return v.setIgnored(pid, true); });
}

QCoro::Task<void> AppsTabViewModel::unignore(std::uint32_t pid) {
  return onVolume(state_, [pid](VolumeRequests& v) { return v.setIgnored(pid, false); });
}

namespace {

// Removal goes through the app list and not through the volume requests, so it needs only a state.
QCoro::Task<void> removeThroughList(QPointer<KestrellaState> state, std::uint32_t pid) {
  if (!state) co_return;
  co_await state->appList().removeApp(pid);
}

}  // namespace

QCoro::Task<void> AppsTabViewModel::remove(std::uint32_t pid) { return removeThroughList(state_, pid); }

// The returned tasks are dropped, which leaves the coroutines running but their outcome unobserved
// here. An unknown action does nothing.
void AppsTabViewModel::act(const QString& action, quint32 pid) {
  // Each runs on by itself; the menu does not wait.
  if (action == QLatin1String("pin")) {
    pin(pid);
  } else if (action == QLatin1String("unpin")) {
    unpin(pid);
  } else if (action == QLatin1String("ignore")) {
    ignore(pid);
  } else if (action == QLatin1String("unignore")) {
    unignore(pid);
  } else if (action == QLatin1String("remove")) {
    remove(pid);
  }
}

}  // namespace kestrella_ui

/*
 * Shows a flat list of application entries to Qt views and turns one list into the next with
 * row-level signals instead of a model reset, so views keep the state they hold for rows that
 * stay. The rows live in entries_, which apply rewrites and the read methods look up by row and
 * role. Rows are matched by pid: the same pid is the same row, whatever else in the entry has
 * changed.
 */
#include "kestrella_ui/state/app_list_model.hpp"

#include <unordered_map>
#include <unordered_set>

namespace kestrella_ui {

namespace {

QString stateText(AudioState state) {
  switch (state) {
    case AudioState::playing:
      return QStringLiteral("playing");
    case AudioState::idle:
      return QStringLiteral("idle");
    case AudioState::inactive:
      return QStringLiteral("inactive");
  }
  return {};
}

// Only lastPlayed carries its own text; the other kinds map to fixed words, and an entry with no
// status gives an empty string.
QString statusText(const std::optional<AppStatus>& status) {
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

}  // namespace

AppListModel::AppListModel(QObject* parent) : QAbstractListModel(parent) {}

int AppListModel::rowCount(const QModelIndex& parent) const {
  // Rows have no children, so a valid parent must answer 0, or a tree-aware view would look for
  // rows below each row.
  return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant AppListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= entries_.size()) return {};
  return entryData(entries_[index.row()], role);
}

QVariant AppListModel::entryData(const AppEntry& entry, int role) {
  switch (role) {
    case Qt::DisplayRole:
    case NameRole:
      return entry.name();
    case PidRole:
      return entry.pid;
    case GainRole:
      return entry.info.settings.gain;
    case MuteRole:
      return entry.info.settings.mute;
    case AddedRole:
      return entry.info.settings.added;
    case PinnedRole:
      return entry.info.settings.pinned;
    case IgnoredRole:
      return entry.info.settings.ignored;
    case AudioStateRole:
      return stateText(entry.audioState);
    case IsActiveRole:
      return entry.isActive();
    case StatusRole:
      return statusText(entry.status());
    case BundleIdRole:
      // A missing bundle id becomes an empty string, not an invalid QVariant, so the role keeps
      // one type.
      return entry.bundleId() ? QString::fromStdString(*entry.bundleId()) : QString();
    case HasIconRole:
      return !entry.icon.isNull();
    case AccessibilityStatusTextRole:
      return entry.accessibilityStatusText();
    case IconRole:
      return QVariant::fromValue(entry.icon);
    default:
      return {};
  }
}

QHash<int, QByteArray> AppListModel::roleNames() const {
  // This replaces the default role names, so QML sees just these; entryData still answers
  // Qt::DisplayRole for widget views.
  return {
      {PidRole, "pid"},
      {NameRole, "name"},
      {GainRole, "gain"},
      {MuteRole, "mute"},
      {AddedRole, "added"},
      {PinnedRole, "pinned"},
      {IgnoredRole, "ignored"},
      {AudioStateRole, "audioState"},
      {IsActiveRole, "isActive"},
      {StatusRole, "status"},
      {BundleIdRole, "bundleId"},
      {HasIconRole, "hasIcon"},
      {AccessibilityStatusTextRole, "accessibilityStatusText"},
      {IconRole, "icon"},
  };
}

// Takes pids [1,2,3,4] to [3,1,5] like this: 4 and 2 are removed, 3 moves above 1, and 5 is
// inserted at row 2. Each change to entries_ sits between its begin and end calls, as Qt requires.
void AppListModel::apply(const QList<AppEntry>& next) {
  const int before = count();

  // 1. Remove the rows whose pid is gone (bottom up, in runs).
  std::unordered_set<std::uint32_t> wanted;
  for (const auto& entry : next) wanted.insert(entry.pid);
  // Going bottom up keeps the row numbers still to be visited valid after a removal.
  for (int row = static_cast<int>(entries_.size()) - 1; row >= 0;) {
    if (wanted.contains(entries_[row].pid)) {
      --row;
      continue;
    }
    int first = row;
    while (first > 0 && !wanted.contains(entries_[first - 1].pid)) --first;
    beginRemoveRows({}, first, row);
    entries_.remove(first, row - first + 1);
    endRemoveRows();
    row = first - 1;
  }

  // 2. Walk the target order: keep, move up, or insert each row in place.
  for (int row = 0; row < next.size(); ++row) {
    const AppEntry& target = next[row];
    // Rows above this one already match next, so the search for a moved pid can start just below.
    if (row < entries_.size() && entries_[row].pid == target.pid) {
      if (!(entries_[row] == target) || !entries_[row].sameLook(target)) {
        entries_[row] = target;
        emit dataChanged(index(row), index(row));
      }
      continue;
    }
    int found = -1;
    for (int j = row + 1; j < entries_.size(); ++j) {
      if (entries_[j].pid == target.pid) {
        found = j;
        break;
      }
    }
    if (found >= 0) {
      // The destination is the row to insert before; found is greater than row here, so the move
      // is never onto itself, which Qt rejects.
      beginMoveRows({}, found, found, {}, row);
      entries_.move(found, row);
      endMoveRows();
      if (!(entries_[row] == target) || !entries_[row].sameLook(target)) {
        entries_[row] = target;
        emit dataChanged(index(row), index(row));
      }
    } else {
      beginInsertRows({}, row, row);
      entries_.insert(row, target);
      endInsertRows();
    }
  }
  // A list that named a pid twice leaves rows beyond its end.
  if (entries_.size() > next.size()) {
    beginRemoveRows({}, static_cast<int>(next.size()), static_cast<int>(entries_.size()) - 1);
    entries_.resize(next.size());
    endRemoveRows();
  }
  // Sent once, after the rows have settled, and not when removals and insertions cancel out.
  if (count() != before) emit countChanged();
}

}  // namespace kestrella_ui

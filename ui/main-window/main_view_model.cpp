/*
 * Feeds the main panel: joins the state's three application lists into one keyed row model and
 * answers the panel's questions, keys and buttons. Setting a state subscribes to its lists and
 * flags. A list change leads to refresh(), which hands the lists to MainSections::apply() and then
 * emits changed(); a change of connection, selection or save error emits changed() alone. While
 * the state is applying its sections, list changes only mark a refresh as pending, and
 * sectionsApplied carries it out. The answers are worked out from the state at each call and fall
 * back to false, zero or empty without one.
 */
#include "main_view_model.hpp"

#include <QGuiApplication>
#include <QScreen>

#include <QCoroTask>

#include <QSet>

#include <utility>

#include "kestrella_ui/state/app_list_model.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/neighbour_windows.hpp"
#include "kestrella_ui/state/preferences.hpp"
#include "kestrella_ui/state/selection_manager.hpp"
#include "kestrella_ui/state/toggle_view_model.hpp"

namespace kestrella_ui {

// --- MainSections ---

MainSections::MainSections(QObject* parent) : QAbstractListModel(parent) {}

QString MainSections::keyFor(Section section, std::uint32_t pid) {
  switch (section) {
    case Section::pinned:
      return QStringLiteral("pinned-%1").arg(pid);
    case Section::playing:
      return QStringLiteral("playing-%1").arg(pid);
    case Section::saved:
      return QStringLiteral("saved-%1").arg(pid);
  }
  // The switch names every Section, so only a value cast from outside the enum gets here.
  return {};
}

// A valid parent is a row of this flat list, and rows have no children.
int MainSections::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant MainSections::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rows_.size()) return {};
  const Row& row = rows_[index.row()];
  switch (role) {
    case KeyRole:
      return row.key;
    case SectionRole:
      return row.section == Section::pinned    ? QStringLiteral("pinned")
             : row.section == Section::playing ? QStringLiteral("playing")
                                               : QStringLiteral("saved");
    case DimmedRole:
      return row.section == Section::saved;
    case ShowRemoveButtonRole:
      // A playing row offers removal once its audio state is anything but playing; a pinned row
      // does not offer it in either case.
      return row.section == Section::saved ||
             (row.section == Section::playing && row.entry.audioState != AudioState::playing);
    case InSavedSectionRole:
      return row.section == Section::saved;
    default:
      // Roles that this model does not add itself are answered from the entry, the way
      // AppListModel answers them.
      return AppListModel::entryData(row.entry, role);
  }
}

QHash<int, QByteArray> MainSections::roleNames() const {
  // A temporary AppListModel lends its role names, so the roles that data() passes on to
  // entryData() keep their names here. The added roles must stay clear of its numbers, or insert()
  // would replace a borrowed name.
  QHash<int, QByteArray> names = AppListModel().roleNames();
  names.insert(KeyRole, "key");
  names.insert(SectionRole, "section");
  names.insert(DimmedRole, "dimmed");
  names.insert(ShowRemoveButtonRole, "showRemoveButton");
  names.insert(InSavedSectionRole, "inSavedSection");
  return names;
}

// Edits rows_ in place until its keys and order match `next`. With rows A B C D and the target D B
// E, the first pass removes C, then A, leaving B D; the second moves D to the front, keeps B and
// inserts E. Keys within `next` must be distinct, because the second pass does not trim rows
// beyond the target's end.
void MainSections::apply(const QList<AppEntry>& pinned, const QList<AppEntry>& playing, const QList<AppEntry>& saved,
                         bool withSaved) {
  QList<Row> next;
  next.reserve(pinned.size() + playing.size() + (withSaved ? saved.size() : 0));
  for (const auto& e : pinned) next.append({keyFor(Section::pinned, e.pid), Section::pinned, e});
  for (const auto& e : playing) next.append({keyFor(Section::playing, e.pid), Section::playing, e});
  if (withSaved)
    for (const auto& e : saved) next.append({keyFor(Section::saved, e.pid), Section::saved, e});

  // Compared at the end, so countChanged is emitted at most once per call, and not at all when as
  // many rows arrive as leave.
  const int before = count();
  // 1. Rows whose key is gone leave (bottom up, in runs).
  QSet<QString> wanted;
  for (const auto& r : next) wanted.insert(r.key);
  // Going upwards from the last row, a removal shifts only rows that were already checked, so the
  // index stays right.
  for (int i = static_cast<int>(rows_.size()) - 1; i >= 0;) {
    if (wanted.contains(rows_[i].key)) {
      --i;
      continue;
    }
    // Neighbouring unwanted rows leave in one removal: with rows 2 to 4 unwanted, i = 4 gives
    // first = 2, three rows go and the scan resumes at 1.
    int first = i;
    while (first > 0 && !wanted.contains(rows_[first - 1].key)) --first;
    beginRemoveRows({}, first, i);
    rows_.remove(first, i - first + 1);
    endRemoveRows();
    i = first - 1;
  }
  // 2. Walk the target order: keep (updating content), move up, or insert.
  for (int i = 0; i < next.size(); ++i) {
    const Row& target = next[i];
    if (i < rows_.size() && rows_[i].key == target.key) {
      // Equality alone does not settle it: sameLook() is asked as well, so an entry that compares
      // equal but looks different is still stored and announced.
      if (!(rows_[i].entry == target.entry) || !rows_[i].entry.sameLook(target.entry)) {
        rows_[i].entry = target.entry;
        emit dataChanged(index(i), index(i));
      }
      continue;
    }
    int found = -1;
    // Rows before i already match the target, so the wanted row can only be further down.
    for (int j = i + 1; j < rows_.size(); ++j) {
      if (rows_[j].key == target.key) {
        found = j;
        break;
      }
    }
    if (found >= 0) {
      // The move is always upwards, so the destination that beginMoveRows() expects, the row to
      // land in front of, is the same index i that QList::move() takes. For a downward move the
      // two would differ by one.
      beginMoveRows({}, found, found, {}, i);
      rows_.move(found, i);
      endMoveRows();
      // The move carried the old content along, so it is compared again at its new place.
      if (!(rows_[i].entry == target.entry) || !rows_[i].entry.sameLook(target.entry)) {
        rows_[i].entry = target.entry;
        emit dataChanged(index(i), index(i));
      }
    } else {
      beginInsertRows({}, i, i);
      rows_.insert(i, target);
      endInsertRows();
    }
  }
  if (count() != before) emit countChanged();
}

// --- MainViewModel ---

MainViewModel::MainViewModel(QObject* parent) : QObject(parent) {}

MainViewModel::MainViewModel(KestrellaState* state, QObject* parent) : QObject(parent) { setAppState(state); }

QObject* MainViewModel::appState() const { return state_.data(); }

void MainViewModel::setAppState(QObject* object) {
  // An object of another type casts to null and is treated as no state at all.
  auto* state = qobject_cast<KestrellaState*>(object);
  if (state == state_) return;
  // Without this, a state that is no longer shown would go on triggering refreshes.
  for (const auto& c : connections_) disconnect(c);
  connections_.clear();
  state_ = state;
  if (state) {
    // The lists change one after the other, a row at a time: the combined
    // rows are built once, when the last list is done. Built at each row,
    // a list of 500 took a quarter of a million row copies to arrive.
    auto follow = [this] {
      if (state_ && state_->isApplyingSections()) {
        refreshPending_ = true;
        return;
      }
      refresh();
    };
    // The combined rows hold copies of the entries, so changed content has to be followed as well
    // as rows that come, go or move.
    for (AppListModel* model : {state->pinnedAppsModel(), state->playingAppsModel(), state->savedAppsModel()}) {
      connections_ << connect(model, &QAbstractItemModel::rowsInserted, this, follow)
                   << connect(model, &QAbstractItemModel::rowsRemoved, this, follow)
                   << connect(model, &QAbstractItemModel::rowsMoved, this, follow)
                   << connect(model, &QAbstractItemModel::dataChanged, this, follow)
                   << connect(model, &QAbstractItemModel::modelReset, this, follow);
    }
    connections_ << connect(state, &KestrellaState::sectionsApplied, this,
                            [this] {
                              // The flag is cleared before refresh() runs, and a round in which
                              // nothing was noted rebuilds nothing.
                              if (!std::exchange(refreshPending_, false)) return;
                              refresh();
                            })
                 << connect(state, &KestrellaState::showSavedAppsChanged, this, follow)
                 << connect(state, &KestrellaState::isConnectedChanged, this, &MainViewModel::changed)
                 << connect(state, &KestrellaState::audioSystemRespondingChanged, this, &MainViewModel::changed)
                 << connect(state, &KestrellaState::isWaitingForDeviceChanged, this, &MainViewModel::changed)
                 << connect(&state->selectionManager(), &SelectionManager::selectedPIDsChanged, this,
                            &MainViewModel::changed)
                 << connect(&state->preferences(), &PreferencesManager::saveErrorChanged, this,
                            &MainViewModel::changed);
  }
  // Also needed for a null state, where it empties the rows.
  refresh();
  emit appStateChanged();
}

// The rows are brought up to date before changed() is emitted, so a listener that reads the
// sections then finds the new ones.
void MainViewModel::refresh() {
  if (state_) {
    sections_.apply(state_->pinnedApps(), state_->playingApps(), state_->savedApps(), shouldShowSavedSection());
  } else {
    sections_.apply({}, {}, {}, false);
  }
  emit changed();
}

bool MainViewModel::shouldShowIssueBanner() const {
  // Waiting for the device hides this banner whatever the connection says.
  if (!state_ || state_->isWaitingForDevice()) return false;
  // Connected, the banner still says when the audio system does not answer
  // the daemon: the sound stops, and it is not the daemon's fault.
  return !state_->isConnected() || !state_->audioSystemResponding();
}

QString MainViewModel::preferencesBannerText() const {
  return state_ ? state_->preferences().saveWarning() : QString();
}

bool MainViewModel::shouldShowSavedSection() const {
  return state_ && !state_->savedApps().isEmpty() && state_->showSavedApps();
}

// Saved applications count only while their section shows: with nothing pinned or playing and the
// saved ones hidden, this is false.
bool MainViewModel::hasVisibleApps() const {
  return state_ && (!state_->pinnedApps().isEmpty() || !state_->playingApps().isEmpty() || shouldShowSavedSection());
}

bool MainViewModel::hasSelection() const { return state_ && !state_->selectionManager().selectedPIDs().isEmpty(); }

int MainViewModel::selectedCount() const {
  return state_ ? static_cast<int>(state_->selectionManager().selectedPIDs().size()) : 0;
}

QList<AppEntry> MainViewModel::allApps() const {
  if (!state_) return {};
  // The saved list is empty while its section hides; select-all still
  // takes those applications, as the section would show them.
  return state_->pinnedApps() + state_->playingApps() +
         (state_->showSavedApps() ? state_->savedApps() : state_->allSavedApps());
}

QObject* MainViewModel::toggleVM() const { return state_ ? &state_->toggleVM() : nullptr; }

bool MainViewModel::handleKey(int key, int modifiers) {
  if (!state_) return false;
  if (key == Qt::Key_Escape) {
    if (state_->selectionManager().selectedPIDs().isEmpty()) return false;
    state_->selectionManager().setSelectedPIDs({});
    return true;
  }
  // Ctrl stands where the other platform's Command key does.
  if (key == Qt::Key_A && (modifiers & Qt::ControlModifier)) {
    state_->selectionManager().selectAll(allApps());
    return true;
  }
  return false;
}

void MainViewModel::toggleSelection(quint32 pid) {
  if (state_) state_->selectionManager().toggle(pid);
}

bool MainViewModel::isSelected(quint32 pid) const {
  return state_ && state_->selectionManager().selectedPIDs().contains(pid);
}

void MainViewModel::dismissNotification() {
  if (state_) state_->connection().dismissNotification();
}

void MainViewModel::performNotificationAction() {
  if (!state_) return;
  const auto& shown = state_->currentNotification();
  // A notification without an action stays where it is; this call does not dismiss it.
  if (!shown || !shown->action) return;
  // A copy: the handler may replace the notification it came from.
  const auto handler = shown->action->handler;
  // An action with an empty handler still leads to the dismissal below.
  if (handler) handler();
  // The handler may have brought about the end of the state, so the pointer is tested again.
  if (state_) state_->connection().dismissNotification();
}

void MainViewModel::centreOnScreen(QWindow* window) {
  if (window == nullptr) return;
  const QWindow* parent = window->transientParent();
  // The transient parent's screen comes first, then the window's own, then the primary one;
  // without any screen the window stays put.
  QScreen* screen = parent != nullptr && parent->screen() != nullptr ? parent->screen() : window->screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  // The area's own origin is added because a screen need not start at 0,0. An area at 0,30 of 1920
  // × 1050 puts an 800 × 600 window at 560,255. A window larger than the area gets a negative
  // offset and sticks out equally on both sides.
  window->setPosition(area.x() + (area.width() - window->width()) / 2,
                      area.y() + (area.height() - window->height()) / 2);
}

void MainViewModel::showDiagnostics() { diagnosticsWindows().show(state_.data()); }

namespace {
// A free function that takes the pointer by value: the coroutine keeps its own copy and does not
// depend on the view model that started it.
QCoro::Task<void> toggleDevice(QPointer<KestrellaState> state) {
  if (!state) co_return;
  co_await state->toggleVM().toggle();
}
}  // namespace

// The task is dropped on purpose: a QCoro task starts at once and runs on without its handle.
void MainViewModel::enable() { toggleDevice(state_); }

void MainViewModel::closeSheet() {
  if (state_) state_->setActiveSheet(std::nullopt);
}

QString BannerText::waitingMessage(int elapsedSeconds) {
  // The text changes at exactly 10: 9 still reads as loading.
  return elapsedSeconds < 10 ? QStringLiteral("Loading driver...")
                             : QStringLiteral("Installing driver, this can take a minute...");
}

// The match is exact and case-sensitive; any other text, an empty one included, reads "Info".
QString BannerText::spokenKind(const QString& type) {
  if (type == QLatin1String("error")) return QStringLiteral("Error");
  if (type == QLatin1String("warning")) return QStringLiteral("Warning");
  return QStringLiteral("Info");
}

}  // namespace kestrella_ui

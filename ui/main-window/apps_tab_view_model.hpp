#pragma once
// The settings window's Apps tab: the applications the system remembers in
// three kinds (pinned, saved, ignored), narrowed by three chips and a
// search, and the five row actions. `filteredApps` is a list model kept in
// step with the state by a keyed diff (key: kind and pid), so a row keeps
// its delegate, and the slider model it owns, across every update.

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <optional>

#include "kestrella_ui/state/app_entry.hpp"

namespace kestrella_ui {

class KestrellaState;

enum class StoredAppType { pinned, saved, ignored };
QString typeText(StoredAppType type);  // "pinned", "saved", "ignored"

// The row's spoken label: the name, the kind, then for pinned and saved
// rows the activity and either "muted" or "volume N percent" (the gain
// times 100 in single precision, truncated), with ", boosted" above 1. A
// gain that is not a number reads as 100 percent.
QString storedRowAccessibilityDescription(const QString& name, StoredAppType type,
                                          const std::optional<AppStatus>& status, bool mute, float gain);
QString storedRowAccessibilityHint(StoredAppType type);

struct StoredApp {
  AppEntry entry;
  StoredAppType type = StoredAppType::saved;
};

// The list the tab shows: the kinds whose chip is on (pinned; saved then
// playing; ignored), kept when the name contains the search text (case
// insensitive, the text as typed), then stably sorted by name, case
// insensitive by the locale's rules. Not de-duplicated.
QList<StoredApp> filterStoredApps(const QList<AppEntry>& pinned, const QList<AppEntry>& allSaved,
                                  const QList<AppEntry>& playing, const QList<AppEntry>& ignored, bool showPinned,
                                  bool showSaved, bool showIgnored, const QString& searchText);

class StoredAppListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    PidRole = Qt::UserRole + 1,
    NameRole,
    TypeRole,
    RowIdRole,
    GainRole,
    MuteRole,
    StatusRole,
    HasIconRole,
    AccessibilityDescriptionRole,
    AccessibilityHintRole,
    // No divider follows the row: its pid is the last row's pid.
    IsLastRole,
    // The application's icon (a QImage), null when it has none.
    IconRole,
  };

  explicit StoredAppListModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(rows_.size()); }
  const QList<StoredApp>& rows() const { return rows_; }
  // Brings the rows to `next` by kind, pid and occurrence (an application
  // in two lists of one kind is listed twice): removes, moves, inserts and
  // announces changed rows; never resets.
  void apply(const QList<StoredApp>& next);

 signals:
  void countChanged();

 private:
  QList<StoredApp> rows_;
  // Each row's identity: its kind and pid, and which occurrence of that
  // pair it is.
  QList<QString> keys_;
};

class AppsTabViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* appState READ appState WRITE setAppState NOTIFY appStateChanged)
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
  Q_PROPERTY(bool showPinned READ showPinned WRITE setShowPinned NOTIFY showPinnedChanged)
  Q_PROPERTY(bool showSaved READ showSaved WRITE setShowSaved NOTIFY showSavedChanged)
  Q_PROPERTY(bool showIgnored READ showIgnored WRITE setShowIgnored NOTIFY showIgnoredChanged)
  Q_PROPERTY(QAbstractListModel* filteredApps READ filteredAppsModel CONSTANT)
  Q_PROPERTY(int pinnedCount READ pinnedCount NOTIFY countsChanged)
  Q_PROPERTY(int savedCount READ savedCount NOTIFY countsChanged)
  Q_PROPERTY(int ignoredCount READ ignoredCount NOTIFY countsChanged)
  Q_PROPERTY(QString emptyStateIcon READ emptyStateIcon NOTIFY emptyStateChanged)
  Q_PROPERTY(QString emptyStateTitle READ emptyStateTitle NOTIFY emptyStateChanged)
  Q_PROPERTY(QString emptyStateSubtitle READ emptyStateSubtitle NOTIFY emptyStateChanged)

 public:
  explicit AppsTabViewModel(QObject* parent = nullptr);
  explicit AppsTabViewModel(KestrellaState* state, QObject* parent = nullptr);

  QObject* appState() const;
  void setAppState(QObject* state);
  QString searchText() const { return searchText_; }
  void setSearchText(const QString& text);
  bool showPinned() const { return showPinned_; }
  void setShowPinned(bool on);
  bool showSaved() const { return showSaved_; }
  void setShowSaved(bool on);
  bool showIgnored() const { return showIgnored_; }
  void setShowIgnored(bool on);

  StoredAppListModel& filteredApps() { return filtered_; }
  const StoredAppListModel& filteredApps() const { return filtered_; }
  QAbstractListModel* filteredAppsModel() { return &filtered_; }
  int pinnedCount() const;
  int savedCount() const;
  int ignoredCount() const;
  // The empty state's icon, title and subtitle (empty while rows show).
  QString emptyStateIcon() const;
  QString emptyStateTitle() const;
  QString emptyStateSubtitle() const;

  // Recomputes filteredApps now (the state's changes are gathered and
  // applied once the event loop runs).
  void refresh();

  QCoro::Task<void> pin(std::uint32_t pid);
  QCoro::Task<void> unpin(std::uint32_t pid);
  QCoro::Task<void> ignore(std::uint32_t pid);
  QCoro::Task<void> unignore(std::uint32_t pid);
  QCoro::Task<void> remove(std::uint32_t pid);
  // The menu's items: start the action and return.
  Q_INVOKABLE void act(const QString& action, quint32 pid);
  // The keyboard focus is on this application's row (its menu): it stays
  // with the row through the next change of the list that takes the row
  // away. A row of another kind for the application (pinned after saved)
  // takes it, else the row now in the old one's place, else none (-1):
  // focusRowRequested.
  Q_INVOKABLE void followRow(quint32 pid);

 signals:
  void appStateChanged();
  void searchTextChanged();
  void showPinnedChanged();
  void showSavedChanged();
  void showIgnoredChanged();
  void countsChanged();
  void emptyStateChanged();
  // The row (of filteredApps) that takes the followed row's focus; -1: the
  // list is empty.
  void focusRowRequested(int row);

 private:
  void scheduleRefresh();

  QPointer<KestrellaState> state_;
  QString searchText_;
  bool showPinned_ = true;
  bool showSaved_ = true;
  bool showIgnored_ = true;
  bool refreshQueued_ = false;
  std::optional<std::uint32_t> followedPid_;
  StoredAppListModel filtered_;
  QList<QMetaObject::Connection> connections_;
};

}  // namespace kestrella_ui

#pragma once
// The main panel's questions about the app-wide state: which banner shows,
// whether there is anything to list, whether the saved section shows, who
// takes part in a select-all, and the one list the panel shows.
//
// MainSections joins the pinned, playing and saved lists into one list
// model keyed "pinned-<pid>", "playing-<pid>" or "saved-<pid>". It follows
// its sources by key: a row that stays keeps its place in the view (and
// so its delegate and row model) through every push; an application that
// changes section leaves under one key and arrives under another, so it
// gets a new row. It is never reset.

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QWindow>

#include <cstdint>

#include "kestrella_ui/state/app_entry.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"

namespace kestrella_ui {

class KestrellaState;
class KestrellaToggleViewModel;

class MainSections : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum class Section { pinned, playing, saved };
  enum Role {
    KeyRole = Qt::UserRole + 100,
    SectionRole,
    DimmedRole,
    ShowRemoveButtonRole,
    InSavedSectionRole,
  };
  struct Row {
    QString key;
    Section section;
    AppEntry entry;
  };

  explicit MainSections(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(rows_.size()); }
  const QList<Row>& rows() const { return rows_; }

  // Brings the rows to the state's lists (the saved ones only when
  // `withSaved`), by key.
  void apply(const QList<AppEntry>& pinned, const QList<AppEntry>& playing, const QList<AppEntry>& saved,
             bool withSaved);

  static QString keyFor(Section section, std::uint32_t pid);

 signals:
  void countChanged();

 private:
  QList<Row> rows_;
};

class MainViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* appState READ appState WRITE setAppState NOTIFY appStateChanged)
  Q_PROPERTY(bool shouldShowIssueBanner READ shouldShowIssueBanner NOTIFY changed)
  // "Kestrella cannot save its preferences: <reason>" while the
  // preferences' writes fail; empty otherwise.
  Q_PROPERTY(QString preferencesBannerText READ preferencesBannerText NOTIFY changed)
  Q_PROPERTY(bool hasVisibleApps READ hasVisibleApps NOTIFY changed)
  Q_PROPERTY(bool shouldShowSavedSection READ shouldShowSavedSection NOTIFY changed)
  Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY changed)
  Q_PROPERTY(int selectedCount READ selectedCount NOTIFY changed)
  Q_PROPERTY(kestrella_ui::MainSections* sections READ sections CONSTANT)
  Q_PROPERTY(QObject* toggleVM READ toggleVM NOTIFY appStateChanged)

 public:
  explicit MainViewModel(QObject* parent = nullptr);
  explicit MainViewModel(KestrellaState* state, QObject* parent = nullptr);

  QObject* appState() const;
  void setAppState(QObject* state);
  KestrellaState* state() const { return state_; }

  bool shouldShowIssueBanner() const;
  QString preferencesBannerText() const;
  bool hasVisibleApps() const;
  bool shouldShowSavedSection() const;
  bool hasSelection() const;
  int selectedCount() const;
  // Pinned, then playing, then saved (also while the saved section hides).
  QList<AppEntry> allApps() const;
  MainSections* sections() { return &sections_; }
  QObject* toggleVM() const;

  // Keys, as the panel hands them on. Each returns whether it handled the
  // key: Escape only with a selection to clear; Ctrl+A selects all
  // (handled also with nothing to select); anything else is passed on.
  Q_INVOKABLE bool handleKey(int key, int modifiers);
  Q_INVOKABLE void toggleSelection(quint32 pid);
  Q_INVOKABLE bool isSelected(quint32 pid) const;

  // The banner's buttons and the empty state's "Enable".
  Q_INVOKABLE void dismissNotification();
  // Runs the shown notification's action once, then dismisses it.
  Q_INVOKABLE void performNotificationAction();
  Q_INVOKABLE void showDiagnostics();
  Q_INVOKABLE void enable();
  Q_INVOKABLE void closeSheet();
  // Puts `window` in the middle of its screen's free area (the transient
  // parent's screen when it has one), as the other windows open.
  Q_INVOKABLE static void centreOnScreen(QWindow* window);

 signals:
  void appStateChanged();
  void changed();

 private:
  void refresh();

  QPointer<KestrellaState> state_;
  MainSections sections_;
  QList<QMetaObject::Connection> connections_;
  // A list changed while the state brought its lists up to date.
  bool refreshPending_ = false;
};

// The banners' texts.
class BannerText : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit BannerText(QObject* parent = nullptr) : QObject(parent) {}
  // The waiting banner's text after `elapsedSeconds` whole seconds.
  Q_INVOKABLE static QString waitingMessage(int elapsedSeconds);
  // "Error", "Warning" or "Info" for a notification type text.
  Q_INVOKABLE static QString spokenKind(const QString& type);
};

}  // namespace kestrella_ui

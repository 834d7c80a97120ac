#pragma once
// One derived section of the application list as a list model for the
// views. A new list is applied by pid: rows that left are removed, new rows
// inserted, rows that moved are moved and rows whose content changed get
// dataChanged, so row delegates (and the row view models they own) survive
// every update. The model is never reset.

#include <QAbstractListModel>
#include <QList>

#include "kestrella_ui/state/app_entry.hpp"

namespace kestrella_ui {

class AppListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    PidRole = Qt::UserRole + 1,
    NameRole,
    GainRole,
    MuteRole,
    AddedRole,
    PinnedRole,
    IgnoredRole,
    AudioStateRole,
    IsActiveRole,
    StatusRole,
    BundleIdRole,
    HasIconRole,
    AccessibilityStatusTextRole,
    IconRole,
  };

  explicit AppListModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  // One role of an entry, as data() gives it (for models that join lists).
  static QVariant entryData(const AppEntry& entry, int role);

  int count() const { return static_cast<int>(entries_.size()); }
  const QList<AppEntry>& entries() const { return entries_; }
  // Brings the rows to `next` by pid. Rows equal by AppEntry equality whose
  // metadata and icon are the same are left alone.
  void apply(const QList<AppEntry>& next);

 signals:
  void countChanged();

 private:
  QList<AppEntry> entries_;
};

}  // namespace kestrella_ui

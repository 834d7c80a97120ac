#pragma once
// The main panel's multi-selection, by pid (so it survives re-sorting), and
// the bulk actions over it. A bulk action works on the selection as it was
// when it started: clearing the selection meanwhile changes nothing.

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QVariantList>

#include <cstdint>

#include "kestrella_ui/state/app_entry.hpp"

namespace kestrella_ui {

class KestrellaState;

class SelectionManager : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList selectedPIDs READ selectedPIDList NOTIFY selectedPIDsChanged)

 public:
  explicit SelectionManager(KestrellaState* state, QObject* parent = nullptr);

  const QSet<std::uint32_t>& selectedPIDs() const { return selectedPIDs_; }
  QVariantList selectedPIDList() const;
  // Announces a change on every assignment, the same set too.
  void setSelectedPIDs(const QSet<std::uint32_t>& pids);

  void selectAll(const QList<AppEntry>& entries);
  Q_INVOKABLE void toggle(quint32 pid);
  Q_INVOKABLE void clear() { setSelectedPIDs({}); }

  QCoro::Task<void> setMuteForSelected(bool mute);
  QCoro::Task<void> setPinnedForSelected(bool pinned);
  QCoro::Task<void> setVolumeForSelected(float gain);

 signals:
  void selectedPIDsChanged();

 private:
  QPointer<KestrellaState> state_;
  QSet<std::uint32_t> selectedPIDs_;
};

}  // namespace kestrella_ui

#pragma once
// What the row views ask of the daemon, for QML: each call starts its
// request and returns at once; the row changes when the reply or the
// daemon's push has updated the application list.

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QObject>

#include <cstdint>

#include "app_opener.hpp"

namespace kestrella_ui {

class KestrellaState;

class RowActions : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit RowActions(QObject* parent = nullptr) : QObject(parent) {}

  // The state's volume requests' setMute(pid, mute); nothing without a
  // state or while the connection has not wired its services.
  Q_INVOKABLE void setMute(QObject* state, quint32 pid, bool mute);
  Q_INVOKABLE void setPinned(QObject* state, quint32 pid, bool pinned);
  // Gain 1.0, then, once that has been answered, unmute.
  Q_INVOKABLE void resetToDefaults(QObject* state, quint32 pid);
  Q_INVOKABLE void remove(QObject* state, quint32 pid);
  // Ignores the application, then tells the user how it went (see ignore()).
  Q_INVOKABLE void ignore(QObject* state, quint32 pid, const QString& name);
  // Opens the application of the state's entry for `pid` (see app_opener).
  Q_INVOKABLE void openApplication(QObject* state, quint32 pid);

  // The ignore itself: "<name> ignored" with "Manage" (the settings window
  // on its Apps tab) only when the daemon agreed; otherwise an error banner
  // "Failed to ignore app: " and the reason.
  static QCoro::Task<void> ignore(KestrellaState* state, std::uint32_t pid, QString name);
  static QCoro::Task<void> resetToDefaults(KestrellaState* state, std::uint32_t pid);

  // Tests record the programs the icon would start.
  static void setLauncher(Launcher launcher);
};

}  // namespace kestrella_ui

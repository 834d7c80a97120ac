#pragma once
// What the row views ask of the daemon, for QML: each call starts its
// request and returns at once; the row changes when the reply or the
// daemon's push has updated the application list.

#include <QtQml/qqmlregistration.h>
#include <QObject>

namespace kestrella_ui {

class RowActions : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit RowActions(QObject* parent = nullptr) : QObject(parent) {}

  // The state's volume requests' setMute(pid, mute); nothing without a
  // state or while the connection has not wired its services.
  Q_INVOKABLE void setMute(QObject* state, quint32 pid, bool mute);
};

}  // namespace kestrella_ui

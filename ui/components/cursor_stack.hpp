#pragma once
// The application's cursor stack for the views: the pointing hand pushed
// over a link and popped when the pointer leaves (QGuiApplication's
// override cursors).

#include <QtQml/qqmlregistration.h>
#include <QObject>

namespace kestrella_ui {

class CursorStack : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit CursorStack(QObject* parent = nullptr) : QObject(parent) {}

  Q_INVOKABLE void pushPointingHand();
  Q_INVOKABLE void pop();
};

}  // namespace kestrella_ui

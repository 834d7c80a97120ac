#pragma once
// Takes a Qt Quick window down in an order the accessibility bridge
// survives.
//
// Qt 6.4 tells the bridge of every item whose effective visibility
// changes, also while the item is being destroyed: an item destroyed under
// a hidden parent (a closed popup's list, a page behind the current one)
// loses its parent first, turns "visible" again and is announced to an
// assistive tool as shown, from inside its own destructor; with a reader
// listening, that announcement reaches into the dying item and crashes.
// prepareForDestruction() closes the window's popups (menus, combo lists,
// dialogs) at once, hides the window, then marks every item of it hidden
// on its own, while all of them are whole: what is destroyed afterwards no
// longer changes visibility and is announced to no one. Call it before
// the window is deleted; the window is unusable
// afterwards.
//
// `WindowTeardown.prepare(window)` does the same from QML.

#include <QtQml/qqmlregistration.h>
#include <QObject>

class QQuickItem;
class QQuickWindow;

namespace kestrella_ui {

void prepareForDestruction(QQuickWindow* window);

class WindowTeardown : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  // A window, or the item of one (its window is meant).
  Q_INVOKABLE void prepare(QObject* windowOrItem);
};

}  // namespace kestrella_ui

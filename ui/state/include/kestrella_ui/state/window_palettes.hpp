#pragma once
// The look chosen in the preferences, on every window. The application
// palette alone does not reach Qt Quick Controls everywhere: on X11 the
// style keeps the platform's palette, so buttons, menus and toolbars stayed
// light in a dark window. Each window's own palette (its `palette`
// property, inherited by its items and popups) is set to the application
// palette, for every window shown from now on and whenever it changes.

#include <QObject>

class QWindow;

namespace kestrella_ui {

class WindowPalettes : public QObject {
  Q_OBJECT

 public:
  // Watches the application from now on (once per process) and applies the
  // palette to every window there is.
  static void follow();
  // The application palette onto this window's palette, every colour group.
  static void apply(QWindow& window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace kestrella_ui

#pragma once
// Keeps the application's windows on screen: each time a top-level window
// is shown, it is moved (never resized) so that its frame lies inside the
// available area of its screen; a window larger than that area gets its
// top-left corner there. A sheet placed under its parent, a saved frame
// from a larger screen: nothing opens partly below or beside the screen.

#include <QObject>

class QWindow;

namespace kestrella_ui {

class WindowsOnScreen : public QObject {
  Q_OBJECT

 public:
  // Watches every window of the application from now on (one per process).
  static void install();
  // Moves the window inside its screen's available area now.
  static void keepOnScreen(QWindow& window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace kestrella_ui

/*
 * Moves top-level windows back inside the usable area of their screen when they are shown.
 * install() puts one filter on the application object, which sees the events of its windows, and
 * keepOnScreen() does the move.
 */
#include "kestrella_ui/app/windows_on_screen.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QMargins>
#include <QScreen>
#include <QWindow>

#include <algorithm>

namespace kestrella_ui {

void WindowsOnScreen::install() {
  static WindowsOnScreen* filter = nullptr;
  if (filter != nullptr || QGuiApplication::instance() == nullptr) return;
  filter = new WindowsOnScreen();
  filter->setParent(QGuiApplication::instance());
  QGuiApplication::instance()->installEventFilter(filter);
}

void WindowsOnScreen::keepOnScreen(QWindow& window) {
  QScreen* screen = window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  // The frame as the window manager draws it (none before it has said).
  const QMargins frame = window.frameMargins();
  const QRect outer = window.geometry().marginsAdded(frame);
  QPoint topLeft = outer.topLeft();
  // QRect::right() is the last column inside, hence the + 1: with columns 0 to 1919, a frame 400
  // wide at 1800 moves to 1520. The outer max wins for a window wider than the area, keeping its
  // left edge in view.
  topLeft.setX(std::max(area.left(), std::min(topLeft.x(), area.right() + 1 - outer.width())));
  topLeft.setY(std::max(area.top(), std::min(topLeft.y(), area.bottom() + 1 - outer.height())));
  if (topLeft != outer.topLeft()) window.setFramePosition(topLeft);
}

bool WindowsOnScreen::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Show) {
    if (auto* window = qobject_cast<QWindow*>(watched); window != nullptr && window->isTopLevel()) {
      keepOnScreen(*window);
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace kestrella_ui

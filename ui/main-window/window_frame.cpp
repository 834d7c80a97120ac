/*
 * Moves or resizes a window during a press, first by asking the window system and, if that
 * declines, by following the pointer itself. In the second case begin() records the starting point
 * and installs an event filter, dragTo() sets the geometry on each move, and finish() ends the
 * drag. An engaged `edges_` marks such a drag; engaged but empty, it means a move.
 */
#include "window_frame.hpp"

#include <QMouseEvent>

#include <algorithm>

namespace kestrella_ui {

WindowFrame::WindowFrame(QObject* parent) : QObject(parent) {}

void WindowFrame::setWindow(QWindow* window) {
  if (window_ == window) return;
  // Has to run before the pointer changes, since it removes the filter from the old window.
  finish();
  window_ = window;
  emit windowChanged();
}

void WindowFrame::startMove(QPointF global) {
  if (!window_) return;
  if (window_->startSystemMove()) return;
  begin(Qt::Edges(), global);
}

void WindowFrame::startResize(int edges, QPointF global) {
  if (!window_) return;
  const Qt::Edges which = Qt::Edges::fromInt(edges);
  // No edges would mean a move in begin(), so such a press is ignored.
  if (which == Qt::Edges() || window_->startSystemResize(which)) return;
  begin(which, global);
}

void WindowFrame::begin(Qt::Edges edges, QPointF global) {
  edges_ = edges;
  pressed_ = global;
  // Each step is computed from this starting geometry, so limits and rounding do not add up over
  // the drag.
  start_ = window_->geometry();
  // The pointer's position on the screen as the window system reports it
  // with each event: a position taken within the window would move with
  // the window.
  window_->installEventFilter(this);
  emit draggingChanged();
}

bool WindowFrame::eventFilter(QObject* watched, QEvent* event) {
  // Tests whether a drag is under way, not which edges it has. The events are still passed on to
  // the window.
  if (watched == window_ && edges_) {
    if (event->type() == QEvent::MouseMove) {
      dragTo(static_cast<QMouseEvent*>(event)->globalPosition());
    } else if (event->type() == QEvent::MouseButtonRelease) {
      dragTo(static_cast<QMouseEvent*>(event)->globalPosition());
      finish();
    }
  }
  return QObject::eventFilter(watched, event);
}

void WindowFrame::dragTo(QPointF global) {
  if (!edges_ || !window_) return;
  const QPoint delta = (global - pressed_).toPoint();
  window_->setGeometry(dragged(start_, *edges_, delta, window_->minimumSize()));
}

void WindowFrame::finish() {
  // Makes a second call harmless, as when the release arrives both here and from QML.
  if (!edges_) return;
  edges_.reset();
  if (window_) window_->removeEventFilter(this);
  emit draggingChanged();
}

QRect WindowFrame::dragged(const QRect& start, Qt::Edges edges, QPoint delta, QSize minimum) {
  if (edges == Qt::Edges()) return start.translated(delta);
  QRect r = start;
  const int minWidth = std::max(1, minimum.width());
  const int minHeight = std::max(1, minimum.height());
  // QRect's right() is left + width - 1. With left 100, width 400 and a minimum of 300, right is
  // 499 and left stops at 499 + 1 - 300 = 200.
  if (edges.testFlag(Qt::LeftEdge)) r.setLeft(std::min(start.left() + delta.x(), start.right() + 1 - minWidth));
  if (edges.testFlag(Qt::RightEdge)) r.setRight(std::max(start.right() + delta.x(), start.left() + minWidth - 1));
  if (edges.testFlag(Qt::TopEdge)) r.setTop(std::min(start.top() + delta.y(), start.bottom() + 1 - minHeight));
  if (edges.testFlag(Qt::BottomEdge)) r.setBottom(std::max(start.bottom() + delta.y(), start.top() + minHeight - 1));
  return r;
}

}  // namespace kestrella_ui

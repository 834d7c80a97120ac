#pragma once
// Moves and resizes a window without the window manager's frame, from a
// press on its title strip or on one of its edges: the window system's own
// move or resize (it follows the pointer, snaps and knows the screens) when
// it offers one, and otherwise the window follows the pointer itself,
// never smaller than its minimum size.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QWindow>

#include <optional>

namespace kestrella_ui {

class WindowFrame : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QWindow* window READ window WRITE setWindow NOTIFY windowChanged)
  // A drag that the window follows itself is under way.
  Q_PROPERTY(bool dragging READ dragging NOTIFY draggingChanged)

 public:
  explicit WindowFrame(QObject* parent = nullptr);

  QWindow* window() const { return window_; }
  void setWindow(QWindow* window);
  bool dragging() const { return edges_.has_value(); }

  // A press at `global` (screen coordinates) on the title strip: moves.
  Q_INVOKABLE void startMove(QPointF global);
  // A press on the given edges (Qt::Edges, a corner is two): resizes.
  Q_INVOKABLE void startResize(int edges, QPointF global);
  // The pointer moved to `global` while pressed (the window's own mouse
  // events also arrive here while the drag lasts).
  Q_INVOKABLE void dragTo(QPointF global);
  // The press ended.
  Q_INVOKABLE void finish();

  // The geometry a drag from `start` by `delta` gives on `edges` (none: a
  // move), never smaller than `minimum`; the opposite edges stay put.
  static QRect dragged(const QRect& start, Qt::Edges edges, QPoint delta, QSize minimum);

 signals:
  void windowChanged();
  void draggingChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void begin(Qt::Edges edges, QPointF global);

  QPointer<QWindow> window_;
  std::optional<Qt::Edges> edges_;
  QPointF pressed_;
  QRect start_;
};

}  // namespace kestrella_ui

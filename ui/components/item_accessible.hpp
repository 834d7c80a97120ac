#pragma once
// The common part of an accessibility element drawn by one Qt Quick item
// with no elements of its own inside (a button laid over its drawing, the
// slider): its place in the tree, its screen rectangle and its window. The
// derived element adds its role, texts, state and interfaces.

#include <QAccessible>
#include <QAccessibleObject>
#include <QQuickItem>
#include <QQuickWindow>

namespace kestrella_ui {

class ItemAccessible : public QAccessibleObject {
 public:
  explicit ItemAccessible(QQuickItem* item) : QAccessibleObject(item) {}

  QQuickItem* item() const { return static_cast<QQuickItem*>(object()); }

  // The nearest enclosing item that is an accessibility element, else the
  // window.
  QAccessibleInterface* parent() const override {
    for (QQuickItem* above = item()->parentItem(); above != nullptr; above = above->parentItem()) {
      if (QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(above)) return iface;
    }
    return item()->window() != nullptr ? QAccessible::queryAccessibleInterface(item()->window()) : nullptr;
  }
  // The drawn shapes are not elements of their own.
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }

  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    const QQuickItem* self = item();
    if (self->window() == nullptr) return {};
    const QPointF topLeft = self->mapToGlobal(QPointF(0, 0));
    return QRectF(topLeft, QSizeF(self->width(), self->height())).toAlignedRect();
  }
  QWindow* window() const override { return item()->window(); }
};

}  // namespace kestrella_ui

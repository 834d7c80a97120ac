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

// A read-only text of one piece, for an element whose value a reader
// speaks as text (Qt 6.4's bridge has no value text of its own): no
// selection, no cursor, no attributes. The element supplies valueText().
class ReadOnlyValueText : public QAccessibleTextInterface {
 public:
  virtual QString valueText() const = 0;

  void selection(int, int* start, int* end) const override { *start = *end = 0; }
  int selectionCount() const override { return 0; }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  int cursorPosition() const override { return 0; }
  void setCursorPosition(int) override {}
  QString text(int start, int end) const override { return valueText().mid(start, end - start); }
  int characterCount() const override { return static_cast<int>(valueText().size()); }
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  QString attributes(int, int* start, int* end) const override {
    *start = 0;
    *end = characterCount();
    return {};
  }
};

}  // namespace kestrella_ui

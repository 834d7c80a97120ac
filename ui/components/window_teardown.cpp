#include "window_teardown.hpp"

#include <QMetaObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QVariant>

#include <cstring>

namespace kestrella_ui {

namespace {

// Qt Quick Controls' popups (menus, combo box lists, dialogs, tool tips)
// are items of their own, outside the window's tree of items while closed.
bool isPopup(const QObject* object) {
  for (const QMetaObject* type = object->metaObject(); type != nullptr; type = type->superClass()) {
    if (std::strcmp(type->className(), "QQuickPopup") == 0) return true;
  }
  return false;
}

void collect(QQuickItem* item, QSet<QQuickItem*>& items, QList<QPointer<QQuickItem>>& order) {
  if (item == nullptr || items.contains(item)) return;
  items.insert(item);
  order.append(item);
  const QList<QQuickItem*> children = item->childItems();
  for (QQuickItem* child : children) collect(child, items, order);
}

// The popup's own item: the topmost item above its content.
QQuickItem* popupItem(QObject* popup) {
  auto* content = qvariant_cast<QQuickItem*>(popup->property("contentItem"));
  if (content == nullptr) content = qvariant_cast<QQuickItem*>(popup->property("background"));
  QQuickItem* top = content;
  while (top != nullptr && top->parentItem() != nullptr && !top->parentItem()->inherits("QQuickOverlay")) {
    top = top->parentItem();
  }
  return top;
}

void closePopup(QObject* popup) {
  // No exit transition: the popup is gone now, not after an animation
  // that would outlive the window.
  popup->setProperty("exit", QVariant::fromValue<QObject*>(nullptr));
  if (popup->property("opened").toBool() || popup->property("visible").toBool()) {
    QMetaObject::invokeMethod(popup, "close", Qt::DirectConnection);
  }
}

void prepareTree(QQuickWindow* window) {
  // The popups first, closed while the window still shows them.
  QList<QPointer<QObject>> popups;
  const QList<QObject*> owned = window->findChildren<QObject*>();
  for (QObject* object : owned) {
    if (isPopup(object)) popups.append(object);
  }
  for (const QPointer<QObject>& popup : popups) {
    if (popup) closePopup(popup);
  }
  window->hide();

  // Every item: the window's tree, the closed popups' own items with their
  // lists' delegates, and the items the window owns outside its tree.
  QSet<QQuickItem*> items;
  QList<QPointer<QQuickItem>> order;
  collect(window->contentItem(), items, order);
  for (const QPointer<QObject>& popup : popups) {
    if (popup) collect(popupItem(popup), items, order);
  }
  const QList<QQuickItem*> others = window->findChildren<QQuickItem*>();
  for (QQuickItem* item : others) collect(item, items, order);
  // Parents first: each item's change is told while it is whole; its
  // descendants are hidden by then, and marking them hidden changes nothing
  // a tool is told of.
  for (const QPointer<QQuickItem>& item : order) {
    if (item) item->setVisible(false);
  }
}

}  // namespace

void prepareForDestruction(QQuickWindow* window) {
  if (window == nullptr) return;
  prepareTree(window);
}

void WindowTeardown::prepare(QObject* windowOrItem) {
  if (auto* window = qobject_cast<QQuickWindow*>(windowOrItem)) {
    prepareForDestruction(window);
  } else if (auto* item = qobject_cast<QQuickItem*>(windowOrItem)) {
    prepareForDestruction(item->window());
  }
}

}  // namespace kestrella_ui

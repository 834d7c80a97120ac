#pragma once
// A control as one accessibility element, for views drawn from plain
// items: its role, name, description, value text, whether it is enabled
// and checked, and the press action. Qt Quick's attached Accessible (6.4)
// has no value text and no disabled state, so a screen reader would hear a
// disabled button as usable and a menu button without its current choice.
//
// Lay it over the drawn control (anchors.fill), give it an attached
// Accessible.role too (that makes an item an element of Qt Quick's tree),
// and leave the drawn item out of the tree (Accessible.ignored); pressed()
// is the assistive press. When the drawn item takes the keyboard focus, name
// it as focusTarget: the element then reads focusable and focused with it.
// A value is also the element's text (read-only) and leads its
// description, as the bridge of Qt 6.4 passes no value text on.

#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QQuickItem>
#include <QString>

namespace kestrella_ui {

class AccessibleControl : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  // Button, ButtonMenu, CheckBox, ... (QAccessible::Role; QML's
  // Accessible.Button and the like).
  Q_PROPERTY(int role READ role WRITE setRole NOTIFY changed)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
  Q_PROPERTY(QString description READ description WRITE setDescription NOTIFY changed)
  Q_PROPERTY(QString value READ value WRITE setValue NOTIFY changed)
  Q_PROPERTY(bool checkable READ checkable WRITE setCheckable NOTIFY changed)
  Q_PROPERTY(bool checked READ checked WRITE setChecked NOTIFY changed)
  Q_PROPERTY(QQuickItem* focusTarget READ focusTarget WRITE setFocusTarget NOTIFY changed)

 public:
  explicit AccessibleControl(QQuickItem* parent = nullptr);

  int role() const { return role_; }
  void setRole(int role);
  QString name() const { return name_; }
  void setName(const QString& name);
  QString description() const { return description_; }
  void setDescription(const QString& description);
  QString value() const { return value_; }
  void setValue(const QString& value);
  bool checkable() const { return checkable_; }
  void setCheckable(bool checkable);
  bool checked() const { return checked_; }
  void setChecked(bool checked);
  QQuickItem* focusTarget() const { return focusTarget_; }
  void setFocusTarget(QQuickItem* target);

  // Enabled is the item's own (and its parents') enabled state.
  Q_INVOKABLE void press();

 signals:
  void changed();
  void pressed();

 private:
  void announce(int kind);

  int role_ = 0x2B;  // QAccessible::Button
  QString name_;
  QString description_;
  QString value_;
  bool checkable_ = false;
  bool checked_ = false;
  QPointer<QQuickItem> focusTarget_;
  QMetaObject::Connection focusWatch_;
};

// Tells assistive tools of a change they cannot see: the highlighted item
// of an open list whose keyboard focus stays on its combo box. A screen
// reader speaks the element that takes the focus, so the item is announced
// as focused (it reads focused and selected through its own state).
class Assistive : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  Q_INVOKABLE void announceFocus(QQuickItem* item);
  // Tells that `item` has just come into view (its "showing" state set):
  // a reader announces a notification that shows. Qt 6.4 tells of an
  // item's own show only while the item is already an element of the tree,
  // which an item left out of the tree while hidden is not yet.
  Q_INVOKABLE void announceShown(QQuickItem* item);
};

}  // namespace kestrella_ui

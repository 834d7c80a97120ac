/*
 * Exposes a drawn control to assistive tools through Qt's accessibility layer. An adapter made by
 * a factory holds no copy of the control's data: each query reads the control's current
 * properties. The setters work in the other direction, storing a changed property, emitting
 * changed() and, for some properties, sending an accessibility event. A press request from a tool
 * goes through the adapter to press(), which emits pressed(). Events are sent only while
 * accessibility is active.
 */
#include "accessible_control.hpp"

#include <QAccessible>
#include <QQuickWindow>

#include <mutex>

#include "item_accessible.hpp"

namespace kestrella_ui {

namespace {

class ControlAccessible : public ItemAccessible, public QAccessibleActionInterface, public ReadOnlyValueText {
 public:
  explicit ControlAccessible(AccessibleControl* control) : ItemAccessible(control) {}

  AccessibleControl* control() const { return static_cast<AccessibleControl*>(object()); }

  QString text(QAccessible::Text t) const override {
    switch (t) {
      case QAccessible::Name:
        return control()->name();
      case QAccessible::Description: {
        // The value leads, so value "Large" with description "Text size" reads "Large. Text size";
        // when either is empty, the other stands alone without the separator.
        const QString value = control()->value();
        const QString description = control()->description();
        if (value.isEmpty()) return description;
        return description.isEmpty() ? value : value + QStringLiteral(". ") + description;
      }
      case QAccessible::Value:
        return control()->value();
      default:
        return {};
    }
  }
  QAccessible::Role role() const override { return static_cast<QAccessible::Role>(control()->role()); }
  QAccessible::State state() const override {
    QAccessible::State state;
    const AccessibleControl* c = control();
    // An item outside a window, or in a hidden one, counts as invisible even if its own visible
    // flag is set.
    state.invisible = !c->isVisible() || c->window() == nullptr || !c->window()->isVisible();
    state.disabled = !c->isEnabled();
    state.checkable = c->checkable();
    // A leftover checked flag must not show on a plain button: checkable false with checked true
    // reads as unchecked.
    state.checked = c->checkable() && c->checked();
    state.hasPopup = c->role() == QAccessible::ButtonMenu;
    // An element the keyboard reaches says so, and says when it has the
    // focus: a reader speaks the element that has it. A control laid over a
    // drawn one that takes the focus itself speaks for that one.
    const QQuickItem* focus = c->focusTarget() != nullptr ? c->focusTarget() : c;
    state.focusable = focus->activeFocusOnTab();
    state.focused = focus->hasActiveFocus();
    return state;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
    // The text interface is offered only while there is a value, so a control without one does not
    // present itself as empty text.
    if (type == QAccessible::TextInterface && !control()->value().isEmpty()) {
      return static_cast<QAccessibleTextInterface*>(this);
    }
    return ItemAccessible::interface_cast(type);
  }

  // The value as the element's text, read-only.
  QString valueText() const override { return control()->value(); }

  QStringList actionNames() const override {
    if (!control()->isEnabled()) return {};
    return {pressAction()};
  }
  // Other action names are ignored. The enabled check is left to press(), so a request that
  // arrives after the control was disabled does nothing.
  void doAction(const QString& name) override {
    if (name == pressAction()) control()->press();
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

// Returning null for other objects lets Qt go on to the factories installed earlier.
QAccessibleInterface* controlFactory(const QString&, QObject* object) {
  if (auto* control = qobject_cast<AccessibleControl*>(object)) return new ControlAccessible(control);
  return nullptr;
}

}  // namespace

AccessibleControl::AccessibleControl(QQuickItem* parent) : QQuickItem(parent) {
  // One factory serves every control, so only the first one constructed installs it.
  static std::once_flag once;
  // Installed after Qt Quick's own factory, so it is asked first.
  std::call_once(once, [] { QAccessible::installFactory(&controlFactory); });
  connect(this, &QQuickItem::enabledChanged, this, [this] {
    if (!QAccessible::isActive()) return;
    QAccessible::State changedState;
    // In a state change event a set bit means "this state changed", not its new value; the tool
    // reads that from state(). So disabled is set here on enabling too.
    changedState.disabled = true;
    QAccessibleStateChangeEvent event(this, changedState);
    QAccessible::updateAccessibility(&event);
  });
  // The element's own state says where the focus is (see state()).
  connect(this, &QQuickItem::activeFocusChanged, this, [this] {
    if (!QAccessible::isActive()) return;
    QAccessible::State changedState;
    changedState.focused = true;
    QAccessibleStateChangeEvent change(this, changedState);
    QAccessible::updateAccessibility(&change);
  });
}

void AccessibleControl::announce(int kind) {
  if (!QAccessible::isActive()) return;
  QAccessibleEvent event(this, static_cast<QAccessible::Event>(kind));
  QAccessible::updateAccessibility(&event);
}

void AccessibleControl::setRole(int role) {
  if (role == role_) return;
  role_ = role;
  emit changed();
}

// The field is stored before the event goes out, because a tool may query the name while handling
// it. An equal name returns early and stays silent.
void AccessibleControl::setName(const QString& name) {
  if (name == name_) return;
  name_ = name;
  emit changed();
  announce(QAccessible::NameChanged);
}

void AccessibleControl::setDescription(const QString& description) {
  if (description == description_) return;
  description_ = description;
  emit changed();
  announce(QAccessible::DescriptionChanged);
}

void AccessibleControl::setValue(const QString& value) {
  if (value == value_) return;
  value_ = value;
  emit changed();
  announce(QAccessible::ValueChanged);
}

void AccessibleControl::setCheckable(bool checkable) {
  if (checkable == checkable_) return;
  checkable_ = checkable;
  emit changed();
}

void AccessibleControl::setChecked(bool checked) {
  if (checked == checked_) return;
  checked_ = checked;
  emit changed();
  if (!QAccessible::isActive()) return;
  QAccessible::State changedState;
  changedState.checked = true;
  QAccessibleStateChangeEvent event(this, changedState);
  QAccessible::updateAccessibility(&event);
}

// The old watch is cut first, or the former target would keep reporting its focus as this
// element's. A null target leaves no watch, and state() falls back to this item's own focus.
void AccessibleControl::setFocusTarget(QQuickItem* target) {
  if (target == focusTarget_) return;
  if (focusWatch_) disconnect(focusWatch_);
  focusTarget_ = target;
  if (target != nullptr) {
    // The focus the drawn item takes is this element's: a screen reader
    // hears it arrive.
    focusWatch_ = connect(target, &QQuickItem::activeFocusChanged, this, [this](bool has) {
      if (!QAccessible::isActive()) return;
      QAccessible::State changedState;
      changedState.focused = true;
      QAccessibleStateChangeEvent stateEvent(this, changedState);
      QAccessible::updateAccessibility(&stateEvent);
      // Losing focus sends only the state change; the focus event is for its arrival.
      if (has) announce(QAccessible::Focus);
    });
  }
  emit changed();
}

// Sends the event only; the keyboard focus stays where it is.
void Assistive::announceFocus(QQuickItem* item) {
  if (item == nullptr || !QAccessible::isActive()) return;
  QAccessibleEvent focus(item, QAccessible::Focus);
  QAccessible::updateAccessibility(&focus);
}

void Assistive::announceShown(QQuickItem* item) {
  if (item == nullptr || !item->isVisible() || !QAccessible::isActive()) return;
  QAccessibleEvent shown(item, QAccessible::ObjectShow);
  QAccessible::updateAccessibility(&shown);
}

// Leaves checked as it is; a handler of pressed() has to update it.
void AccessibleControl::press() {
  if (isEnabled()) emit pressed();
}

}  // namespace kestrella_ui

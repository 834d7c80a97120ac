/*
 * Presents a SliderControl to assistive technology as one slider element without children. Qt gets
 * the element from a factory, then asks it for the numeric value, the increase and decrease
 * actions, and a read-only text holding the spoken value. The element stores no state of its own:
 * answers are read from the slider at the time of the call, and changes are passed on to it. The
 * factory has to be installed before Qt can find any of this.
 */
#include "slider_accessible.hpp"

#include <QAccessible>
#include <QAccessibleObject>
#include <QQuickWindow>

#include <mutex>

#include "slider_control.hpp"

namespace kestrella_ui {

namespace {

class SliderAccessible : public QAccessibleObject,
                         public QAccessibleValueInterface,
                         public QAccessibleActionInterface,
                         public QAccessibleTextInterface {
 public:
  explicit SliderAccessible(SliderControl* slider) : QAccessibleObject(slider) {}

  // The plain cast holds because the factory creates this element only for an object it has
  // already checked to be a SliderControl.
  SliderControl* slider() const { return static_cast<SliderControl*>(object()); }

  // The nearest enclosing item that is an accessibility element, else the
  // window.
  QAccessibleInterface* parent() const override {
    // Items for which Qt returns no interface are passed over, so layout wrappers don't show up as
    // parents.
    for (QQuickItem* item = slider()->parentItem(); item != nullptr; item = item->parentItem()) {
      if (QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item)) return iface;
    }
    // A slider that is in no window has no parent to report.
    return slider()->window() != nullptr ? QAccessible::queryAccessibleInterface(slider()->window()) : nullptr;
  }
  // The drawn shapes are not elements of their own.
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }

  // The name and the spoken value are separate answers; other kinds of text, such as a
  // description, come back empty.
  QString text(QAccessible::Text t) const override {
    switch (t) {
      case QAccessible::Name:
        return slider()->accessibilityLabelText();
      case QAccessible::Value:
        return slider()->accessibleValueText();
      default:
        return {};
    }
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    const SliderControl* s = slider();
    if (s->window() == nullptr) return {};
    const QPointF topLeft = s->mapToGlobal(QPointF(0, 0));
    // Rounds outward to whole pixels so that no edge is cut off: a left edge at 10.4 and a width
    // of 100 cover 10 to 111.
    return QRectF(topLeft, QSizeF(s->width(), s->height())).toAlignedRect();
  }
  QAccessible::Role role() const override { return QAccessible::Slider; }
  QAccessible::State state() const override {
    QAccessible::State state;
    const SliderControl* s = slider();
    state.invisible = !s->isVisible();
    state.disabled = !s->isEnabled();
    // Tells only whether the slider has a window, not whether it is scrolled out of view.
    state.offscreen = s->window() == nullptr;
    state.focusable = s->activeFocusOnTab();
    state.focused = s->hasActiveFocus();
    return state;
  }
  QWindow* window() const override { return slider()->window(); }

  // The result is a void pointer, so each cast has to pick its base explicitly: the bases lie at
  // different addresses within the object, and returning this unchanged would hand the caller the
  // wrong one. An interface added to the class also needs a line here.
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    if (type == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleObject::interface_cast(type);
  }

  QVariant currentValue() const override { return slider()->value(); }
  // A value set directly is applied as an adjustment: stepped, clamped and
  // committed by the caller's end-of-edit handling.
  void setCurrentValue(const QVariant& value) override {
    bool ok = false;
    const double v = value.toDouble(&ok);
    // A value that doesn't convert to a number, such as an empty variant, leaves the slider as it
    // is.
    if (ok) slider()->setFromAssistant(v);
  }
  QVariant maximumValue() const override { return slider()->to(); }
  QVariant minimumValue() const override { return slider()->from(); }
  // Five of the slider's own steps: a stepSize of 0.01 is reported as 0.05.
  QVariant minimumStepSize() const override { return 5 * slider()->stepSize(); }

  // These are Qt's predefined action names, and doAction compares against the same ones; any other
  // name is ignored.
  QStringList actionNames() const override { return {increaseAction(), decreaseAction()}; }
  void doAction(const QString& name) override {
    if (name == increaseAction()) {
      slider()->increment();
    } else if (name == decreaseAction()) {
      slider()->decrement();
    }
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

  // The spoken value ("150 percent, boosted, muted") as the element's
  // text, read-only: the numeric value alone says nothing of the boost or
  // the mute.
  QString valueText() const { return slider()->accessibleValueText(); }
  // There is no caret or selection in this text, so the range is reported as empty at 0 and
  // requests to change it are ignored.
  void selection(int, int* start, int* end) const override { *start = *end = 0; }
  int selectionCount() const override { return 0; }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  int cursorPosition() const override { return 0; }
  void setCursorPosition(int) override {}
  // The end is exclusive: 0 to 3 of "150 percent" gives "150". The text is read afresh on each
  // call and may have become shorter since its length was asked; mid() then cuts the range at the
  // end.
  QString text(int start, int end) const override { return valueText().mid(start, end - start); }
  int characterCount() const override { return static_cast<int>(valueText().size()); }
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  // The whole text is reported as one run without attributes.
  QString attributes(int, int* start, int* end) const override {
    *start = 0;
    *end = characterCount();
    return {};
  }
};

// Returning null for other objects lets Qt go on to the next factory. Qt takes over the new
// element and deletes it.
QAccessibleInterface* sliderFactory(const QString&, QObject* object) {
  if (auto* slider = qobject_cast<SliderControl*>(object)) return new SliderAccessible(slider);
  return nullptr;
}

}  // namespace

// May be called repeatedly; the first call does the work. That call has to come after Qt Quick has
// installed its factory, since a later one won't change the order.
void installSliderAccessibility() {
  static std::once_flag once;
  // Installed after Qt Quick's own factory, so it is asked first.
  std::call_once(once, [] { QAccessible::installFactory(&sliderFactory); });
}

}  // namespace kestrella_ui

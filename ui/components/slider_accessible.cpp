#include "slider_accessible.hpp"

#include <QAccessible>
#include <QQuickWindow>

#include <mutex>

#include "item_accessible.hpp"
#include "slider_control.hpp"

namespace kestrella_ui {

namespace {

class SliderAccessible : public ItemAccessible,
                         public QAccessibleValueInterface,
                         public QAccessibleActionInterface,
                         public ReadOnlyValueText {
 public:
  explicit SliderAccessible(SliderControl* slider) : ItemAccessible(slider) {}

  SliderControl* slider() const { return static_cast<SliderControl*>(object()); }

  QString text(QAccessible::Text t) const override {
    switch (t) {
      case QAccessible::Name:
        return slider()->accessibilityLabelText();
      case QAccessible::Value:
        return slider()->accessibleValueText();
      // Also the description, which a reader speaks after the number: the
      // number alone says nothing of the unit, the boost or the mute.
      case QAccessible::Description:
        return slider()->accessibleValueText();
      default:
        return {};
    }
  }
  QAccessible::Role role() const override { return QAccessible::Slider; }
  QAccessible::State state() const override {
    QAccessible::State state;
    const SliderControl* s = slider();
    state.invisible = !s->isVisible();
    state.disabled = !s->isEnabled();
    state.offscreen = s->window() == nullptr;
    state.focusable = s->activeFocusOnTab();
    state.focused = s->hasActiveFocus();
    return state;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    if (type == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return ItemAccessible::interface_cast(type);
  }

  // In percent, as the slider is spoken: a reader reads the number of the
  // value interface as it stands (a gain of 1.2 would be heard "1.20").
  QVariant currentValue() const override { return sliderPercent(slider()->value()); }
  // A value set directly (in percent) is applied as an adjustment: stepped,
  // clamped and committed by the caller's end-of-edit handling.
  void setCurrentValue(const QVariant& value) override {
    bool ok = false;
    const double v = value.toDouble(&ok);
    if (ok) slider()->setFromAssistant(v / 100.0);
  }
  QVariant maximumValue() const override { return sliderPercent(slider()->to()); }
  QVariant minimumValue() const override { return sliderPercent(slider()->from()); }
  QVariant minimumStepSize() const override { return sliderPercent(5 * slider()->stepSize()); }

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
  QString valueText() const override { return slider()->accessibleValueText(); }
};

QAccessibleInterface* sliderFactory(const QString&, QObject* object) {
  if (auto* slider = qobject_cast<SliderControl*>(object)) return new SliderAccessible(slider);
  return nullptr;
}

}  // namespace

void installSliderAccessibility() {
  static std::once_flag once;
  // Installed after Qt Quick's own factory, so it is asked first.
  std::call_once(once, [] { QAccessible::installFactory(&sliderFactory); });
}

}  // namespace kestrella_ui

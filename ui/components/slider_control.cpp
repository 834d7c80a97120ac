/*
 * Turns pointer, keyboard and assistive input into a value and tells QML where to draw the thumb.
 * A pointer gesture runs through pressAt, dragTo and release; keys and assistive tools go through
 * commitAdjusted, which leaves the dragging state alone. Both paths store the result with
 * setValue, whose geometryChanged signal moves the tooltip anchor through the connection made in
 * the constructor. Changing the range or the step does not touch the stored value; thumbX clamps
 * only what is drawn.
 */
#include "slider_control.hpp"

#include <QAccessible>
#include <QKeyEvent>
#include <QMouseEvent>

#include <algorithm>
#include <cmath>

#include "slider_accessible.hpp"

namespace kestrella_ui {

double snapToStep(double raw, double lower, double upper, double step) {
  if (!std::isfinite(raw)) return lower;
  double v = raw;
  if (step > 0 && std::isfinite(step)) v = std::round(raw / step) * step;
  return std::clamp(v, lower, upper);
}

QString percentText(double value) {
  return QString::number(static_cast<long long>(std::round(value * 100.0))) + QLatin1Char('%');
}

QString sliderValueText(double value, bool muted) {
  QString text = QString::number(static_cast<long long>(std::round(value * 100.0))) + QStringLiteral(" percent");
  if (value > 1.0) text += QStringLiteral(", boosted");
  if (muted) text += QStringLiteral(", muted");
  return text;
}

double sliderPercent(double value) { return std::round(value * 100.0); }

SliderControl::SliderControl(QQuickItem* parent) : QQuickItem(parent) {
  installSliderAccessibility();
  setImplicitHeight(20.0);
  setAcceptedMouseButtons(Qt::LeftButton);
  setAcceptHoverEvents(true);
  // Tab reaches the slider; its arrow keys adjust it.
  setActiveFocusOnTab(true);
  // The tooltip anchor follows the thumb whenever the thumb moves.
  connect(this, &SliderControl::geometryChanged, this, &SliderControl::followThumb);
}

// With width 114, a 14 wide thumb, range 0 to 2 and value 1.5, the usable width is 100 and the
// centre lies at 0.75 × 100 + 7 = 82. An unusable range returns half the thumb, which also keeps
// the division away from zero.
double SliderControl::thumbX() const {
  const double half = thumbDiameter() / 2.0;
  if (!rangeIsUsable() || !std::isfinite(value_)) return half;
  const double v = std::clamp(value_, from_, to_);
  return (v - from_) / (to_ - from_) * usableWidth() + half;
}

double SliderControl::unityX() const {
  const double half = thumbDiameter() / 2.0;
  if (!rangeIsUsable()) return half;
  // Not clamped: unityMarkerVisible is false while to_ is 1.0 or less, when this position would
  // fall at or past the right end.
  return (1.0 - from_) / (to_ - from_) * usableWidth() + half;
}

bool SliderControl::unityMarkerVisible() const { return showUnityMarker_ && to_ > 1.0 && rangeIsUsable(); }

void SliderControl::setValue(double value) {
  if (value == value_) return;
  // Taken before the change, because a new value need not change the text: 0.501 and 0.502 both
  // read "50 percent", and spokenValueChanged is then skipped.
  const QString before = accessibleValueText();
  value_ = value;
  emit valueChanged();
  emit geometryChanged();
  if (QAccessible::isActive()) {
    QAccessibleValueChangeEvent event(this, sliderPercent(value_));
    QAccessible::updateAccessibility(&event);
  }
  if (accessibleValueText() != before) spokenValueChanged();
}

void SliderControl::spokenValueChanged() {
  emit accessibleValueTextChanged();
  // The spoken value is also the element's description: a reader with the
  // slider in focus says the new one ("105 percent, boosted").
  if (QAccessible::isActive()) {
    QAccessibleEvent event(this, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&event);
  }
}

void SliderControl::setFrom(double from) {
  if (from == from_) return;
  // value_ is left as it is even if it now lies outside the range, so QML may assign from, to and
  // value in any order without losing the value.
  from_ = from;
  emit rangeChanged();
  emit geometryChanged();
}

void SliderControl::setTo(double to) {
  if (to == to_) return;
  to_ = to;
  emit rangeChanged();
  emit geometryChanged();
}

void SliderControl::setStepSize(double step) {
  if (step == step_) return;
  step_ = step;
  emit stepSizeChanged();
}

void SliderControl::setMuted(bool muted) {
  if (muted == muted_) return;
  muted_ = muted;
  emit mutedChanged();
  // Muting adds or removes ", muted", so the text is sure to differ and needs no comparison as in
  // setValue.
  spokenValueChanged();
}

void SliderControl::setCompact(bool compact) {
  if (compact == compact_) return;
  compact_ = compact;
  setImplicitHeight(compact_ ? 14.0 : 20.0);
  emit compactChanged();
  // The thumb's diameter has changed, and with it the usable width and the thumb's position.
  emit geometryChanged();
}

void SliderControl::setShowUnityMarker(bool show) {
  if (show == showUnityMarker_) return;
  showUnityMarker_ = show;
  emit showUnityMarkerChanged();
  emit geometryChanged();
}

void SliderControl::setAccessibilityLabelText(const QString& text) {
  if (text == label_) return;
  label_ = text;
  emit accessibilityLabelTextChanged();
}

void SliderControl::setAccentColor(const QColor& color) {
  if (color == accent_) return;
  accent_ = color;
  emit accentColorChanged();
}

void SliderControl::setThumbXPosition(double x) {
  if (x == thumbXPosition_) return;
  thumbXPosition_ = x;
  emit thumbXPositionChanged();
}

void SliderControl::followThumb() { setThumbXPosition(thumbX()); }

bool SliderControl::pressAt(double x) {
  if (!rangeIsUsable()) return false;
  dragTo(x);
  return true;
}

void SliderControl::dragTo(double x) {
  if (!rangeIsUsable() || !std::isfinite(x)) return;
  // The first call opens the gesture, so draggingChanged and editingChanged(true) go out before
  // the first moved.
  if (!dragging_) {
    dragging_ = true;
    emit draggingChanged();
    emit editingChanged(true);
  }
  const double half = thumbDiameter() / 2.0;
  const double usable = usableWidth();
  // Maps the pointer to a fraction of the thumb's travel: with width 114 and a 14 wide thumb, x =
  // 57 gives (57 − 7) / 100 = 0.5. A pointer beyond either end is held at 0 or 1.
  const double f = std::clamp((x - half) / usable, 0.0, 1.0);
  const double raw = from_ + f * (to_ - from_);
  const double v = snapToStep(raw, from_, to_, step_);
  // A new value puts the tooltip over the snapped thumb (the value's change
  // moves it there); within one step it follows the pointer.
  if (v == value_) setThumbXPosition(f * usable + half);
  // Stored before moved is emitted, so a handler that reads value sees the new one. moved goes out
  // even when snapping left the value unchanged.
  setValue(v);
  emit moved(v);
}

void SliderControl::release() {
  // A mouse release and the loss of the grab can both arrive for one gesture; this check lets only
  // the first one emit editingChanged(false).
  if (!dragging_) return;
  dragging_ = false;
  emit draggingChanged();
  emit editingChanged(false);
}

void SliderControl::setHovered(bool hovered) {
  if (hovered == hovered_) return;
  hovered_ = hovered;
  emit hoveredChanged();
}

void SliderControl::adjust(double delta) {
  // Only the range is checked, not the width, so keys still work on a slider too narrow to drag.
  if (!(to_ > from_)) return;
  // The sum is not snapped: from 0.333 with step 0.01, an increment gives 0.383. At the end of the
  // range the value stays put but is still committed.
  const double v = delta > 0 ? std::min(to_, value_ + delta) : std::max(from_, value_ + delta);
  commitAdjusted(v);
}

void SliderControl::commitAdjusted(double value) {
  setValue(value);
  emit accessibilityAdjusted(value);
  emit editingChanged(false);
}

void SliderControl::setFromAssistant(double value) {
  if (!(to_ > from_) || !std::isfinite(value)) return;
  commitAdjusted(snapToStep(value, from_, to_, step_));
}

void SliderControl::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Right:
    case Qt::Key_Up:
      increment();
      break;
    case Qt::Key_Left:
    case Qt::Key_Down:
      decrement();
      break;
    // A page is a tenth of the range; Home and End go to its ends.
    case Qt::Key_PageUp:
      // The page length is snapped too: range 0 to 1 with step 0.03 turns a tenth into round(3.33)
      // × 0.03 = 0.09.
      adjust(snapToStep(from_ + (to_ - from_) / 10, from_, to_, step_) - from_);
      break;
    case Qt::Key_PageDown:
      adjust(-(snapToStep(from_ + (to_ - from_) / 10, from_, to_, step_) - from_));
      break;
    case Qt::Key_Home:
      if (to_ > from_) commitAdjusted(from_);
      break;
    case Qt::Key_End:
      if (to_ > from_) commitAdjusted(to_);
      break;
    default:
      // Returning here skips the accept below, so a key the slider does not use travels on to its
      // parent item.
      event->ignore();
      return;
  }
  event->accept();
}

void SliderControl::increment() { adjust(5 * step_); }
void SliderControl::decrement() { adjust(-5 * step_); }

void SliderControl::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !pressAt(event->position().x())) {
    event->ignore();
    return;
  }
  event->accept();
}

void SliderControl::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_) {
    event->ignore();
    return;
  }
  dragTo(event->position().x());
  event->accept();
}

void SliderControl::mouseReleaseEvent(QMouseEvent* event) {
  if (!dragging_) {
    event->ignore();
    return;
  }
  release();
  event->accept();
}

// When another item takes the grab, no release event follows; without this dragging_ would stay
// true.
void SliderControl::mouseUngrabEvent() { release(); }

void SliderControl::hoverEnterEvent(QHoverEvent* event) {
  setHovered(true);
  event->accept();
}

void SliderControl::hoverLeaveEvent(QHoverEvent* event) {
  setHovered(false);
  event->accept();
}

void SliderControl::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  // Horizontal positions depend on the width alone, so a move or a change of height emits nothing.
  if (newGeometry.width() != oldGeometry.width()) emit geometryChanged();
}

}  // namespace kestrella_ui

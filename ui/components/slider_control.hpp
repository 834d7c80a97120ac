#pragma once
// The volume slider's behaviour without its drawing: geometry, the drag
// with snapping and clamping, the tooltip and the accessibility texts.
// StyledSlider.qml draws it. A value written into `value` from outside only
// moves the thumb; only a gesture emits `moved`, `editingChanged` and
// `accessibilityAdjusted`, so a pushed value is never sent back.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickItem>
#include <QString>

namespace kestrella_ui {

// (raw / step) rounded half away from zero, times step, clamped into
// lower..upper. A step that is not positive leaves raw as it is (clamped).
double snapToStep(double raw, double lower, double upper, double step);
// n = value × 100 rounded half away from zero; "n%".
QString percentText(double value);
// "n percent", then ", boosted" above 1.0, then ", muted".
QString sliderValueText(double value, bool muted);
// The value as a reader hears it: value × 100 rounded half away from zero.
double sliderPercent(double value);

class SliderControl : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double value READ value WRITE setValue NOTIFY valueChanged)
  Q_PROPERTY(double from READ from WRITE setFrom NOTIFY rangeChanged)
  Q_PROPERTY(double to READ to WRITE setTo NOTIFY rangeChanged)
  Q_PROPERTY(double stepSize READ stepSize WRITE setStepSize NOTIFY stepSizeChanged)
  Q_PROPERTY(bool muted READ muted WRITE setMuted NOTIFY mutedChanged)
  Q_PROPERTY(bool compact READ compact WRITE setCompact NOTIFY compactChanged)
  Q_PROPERTY(bool showUnityMarker READ showUnityMarker WRITE setShowUnityMarker NOTIFY showUnityMarkerChanged)
  Q_PROPERTY(QString accessibilityLabelText READ accessibilityLabelText WRITE setAccessibilityLabelText NOTIFY
                 accessibilityLabelTextChanged)
  Q_PROPERTY(QColor accentColor READ accentColor WRITE setAccentColor NOTIFY accentColorChanged)

  Q_PROPERTY(bool dragging READ dragging NOTIFY draggingChanged)
  Q_PROPERTY(bool hovered READ hovered NOTIFY hoveredChanged)
  Q_PROPERTY(double thumbDiameter READ thumbDiameter NOTIFY compactChanged)
  Q_PROPERTY(double trackHeight READ trackHeight NOTIFY compactChanged)
  Q_PROPERTY(double tooltipOffsetY READ tooltipOffsetY NOTIFY compactChanged)
  Q_PROPERTY(double thumbX READ thumbX NOTIFY geometryChanged)
  Q_PROPERTY(double unityX READ unityX NOTIFY geometryChanged)
  Q_PROPERTY(bool unityMarkerVisible READ unityMarkerVisible NOTIFY geometryChanged)
  Q_PROPERTY(double thumbXPosition READ thumbXPosition NOTIFY thumbXPositionChanged)
  Q_PROPERTY(QString tooltipText READ tooltipText NOTIFY valueChanged)
  Q_PROPERTY(QString accessibleValueText READ accessibleValueText NOTIFY accessibleValueTextChanged)

 public:
  explicit SliderControl(QQuickItem* parent = nullptr);

  double value() const { return value_; }
  void setValue(double value);
  double from() const { return from_; }
  void setFrom(double from);
  double to() const { return to_; }
  void setTo(double to);
  double stepSize() const { return step_; }
  void setStepSize(double step);
  bool muted() const { return muted_; }
  void setMuted(bool muted);
  bool compact() const { return compact_; }
  void setCompact(bool compact);
  bool showUnityMarker() const { return showUnityMarker_; }
  void setShowUnityMarker(bool show);
  QString accessibilityLabelText() const { return label_; }
  void setAccessibilityLabelText(const QString& text);
  QColor accentColor() const { return accent_; }
  void setAccentColor(const QColor& color);

  bool dragging() const { return dragging_; }
  bool hovered() const { return hovered_; }
  double thumbDiameter() const { return compact_ ? 10.0 : 14.0; }
  double trackHeight() const { return compact_ ? 3.0 : 4.0; }
  double tooltipOffsetY() const { return compact_ ? -16.0 : -20.0; }
  // The width the thumb's centre travels: width − thumb; not positive when
  // the control is no wider than its thumb.
  double usableWidth() const { return width() - thumbDiameter(); }
  // Centre of the thumb for the value, drawn clamped into the range.
  double thumbX() const;
  double unityX() const;
  bool unityMarkerVisible() const;
  double thumbXPosition() const { return thumbXPosition_; }
  QString tooltipText() const { return percentText(value_); }
  QString accessibleValueText() const { return sliderValueText(value_, muted_); }

  // The gesture, in the control's own coordinates; the mouse handlers call
  // these. A press on a control without usable width (or with an empty
  // range) is refused: returns false and changes nothing.
  bool pressAt(double x);
  void dragTo(double x);
  void release();
  void setHovered(bool hovered);
  // The accessibility adjustments: five steps up or down, then
  // editingChanged(false).
  Q_INVOKABLE void increment();
  Q_INVOKABLE void decrement();
  // A value an assistive tool sets directly: snapped to the step, clamped
  // into the range, then reported as an adjustment (accessibilityAdjusted,
  // then editingChanged(false)), so the caller commits it. A value that is
  // not a number changes nothing.
  Q_INVOKABLE void setFromAssistant(double value);

 signals:
  void valueChanged();
  void rangeChanged();
  void stepSizeChanged();
  void mutedChanged();
  void compactChanged();
  void showUnityMarkerChanged();
  void accessibilityLabelTextChanged();
  void accentColorChanged();
  void draggingChanged();
  void hoveredChanged();
  void geometryChanged();
  void thumbXPositionChanged();
  void accessibleValueTextChanged();
  // A gesture began (true) or ended (false); false also after an
  // accessibility adjustment.
  void editingChanged(bool editing);
  // Every value a drag produces.
  void moved(double value);
  // The value an accessibility increment or decrement set.
  void accessibilityAdjusted(double value);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseUngrabEvent() override;
  void hoverEnterEvent(QHoverEvent* event) override;
  void hoverLeaveEvent(QHoverEvent* event) override;
  // With the keyboard focus, the arrow keys adjust as an assistive tool
  // does (five steps up or down), Page Up and Page Down by a tenth of the
  // range, Home and End to its ends.
  void keyPressEvent(QKeyEvent* event) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

 private:
  bool rangeIsUsable() const { return to_ > from_ && usableWidth() > 0; }
  void setThumbXPosition(double x);
  void followThumb();
  void adjust(double delta);
  void commitAdjusted(double value);
  void spokenValueChanged();

  double value_ = 0.0;
  double from_ = 0.0;
  double to_ = 1.0;
  double step_ = 0.01;
  bool muted_ = false;
  bool compact_ = false;
  bool showUnityMarker_ = false;
  QString label_;
  QColor accent_;
  bool dragging_ = false;
  bool hovered_ = false;
  double thumbXPosition_ = 0.0;
};

}  // namespace kestrella_ui

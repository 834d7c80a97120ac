// The slider's behaviour without a window (geometry, drag, snapping,
// clamping, tooltip, accessibility), then the drawn control with a mouse.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "slider_control.hpp"

namespace kestrella_ui {
namespace {

struct GeometryCase {
  const char* what;
  double width;
  bool compact;
  double from;
  double to;
  double value;
  double thumbX;
  double unityX;
  bool marker;
};

TEST(SliderGeometry, ThumbAndUnityMarker) {
  const GeometryCase cases[] = {
      // Regular: thumb 14, usable = width − 14 = 200.
      {"lower bound", 214, false, 0, 2, 0.0, 7, 107, true},
      {"unity in the middle of 0..2", 214, false, 0, 2, 1.0, 107, 107, true},
      {"150 %", 214, false, 0, 2, 1.5, 157, 107, true},
      {"upper bound", 214, false, 0, 2, 2.0, 207, 107, true},
      {"0..1 has no marker", 214, false, 0, 1, 0.5, 107, 207, false},
      // Compact: thumb 10, usable 200.
      {"compact unity", 210, true, 0, 2, 1.0, 105, 105, true},
      {"compact 0..1 at 0.25", 210, true, 0, 1, 0.25, 55, 205, false},
      // Values outside the range are drawn clamped.
      {"above the range", 214, false, 0, 2, 3.5, 207, 107, true},
      {"below the range", 214, false, 0, 2, -1.0, 7, 107, true},
      {"not a number", 214, false, 0, 2, std::nan(""), 7, 107, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SliderControl slider;
    slider.setCompact(c.compact);
    slider.setWidth(c.width);
    slider.setFrom(c.from);
    slider.setTo(c.to);
    slider.setShowUnityMarker(true);
    // Written last, when form, width and range are final, so the tooltip anchor taken over on this
    // write can be compared with the final thumb position.
    slider.setValue(c.value);
    EXPECT_DOUBLE_EQ(slider.thumbX(), c.thumbX);
    // The position is defined even when no marker is shown: in 0..1 the value 1 is the upper end,
    // so unityX is 7 + 200 = 207 while the marker stays hidden.
    EXPECT_DOUBLE_EQ(slider.unityX(), c.unityX);
    EXPECT_EQ(slider.unityMarkerVisible(), c.marker);
    // The tooltip anchor follows the thumb when the value is written.
    EXPECT_DOUBLE_EQ(slider.thumbXPosition(), c.thumbX);
  }
}

TEST(SliderGeometry, SizesOfTheTwoForms) {
  SliderControl slider;
  EXPECT_EQ(slider.implicitHeight(), 20);
  EXPECT_EQ(slider.thumbDiameter(), 14);
  EXPECT_EQ(slider.trackHeight(), 4);
  EXPECT_EQ(slider.tooltipOffsetY(), -20);
  // Switching an existing slider has to update every derived size, including the implicit height
  // that layouts use. The tooltip offsets are negative because y grows downwards and the tooltip
  // sits above.
  slider.setCompact(true);
  EXPECT_EQ(slider.implicitHeight(), 14);
  EXPECT_EQ(slider.thumbDiameter(), 10);
  EXPECT_EQ(slider.trackHeight(), 3);
  EXPECT_EQ(slider.tooltipOffsetY(), -16);
}

TEST(SliderGeometry, MarkerOnlyWhenAskedFor) {
  SliderControl slider;
  slider.setWidth(214);
  // The range 0..2 has 1 in its middle, so the only thing that keeps the marker away is that
  // showUnityMarker was not set.
  slider.setTo(2);
  EXPECT_FALSE(slider.unityMarkerVisible());
}

// A raw value, the range and step to snap it with, and the result.
struct SnapCase {
  double raw, lower, upper, step, expected;
};

// Steps are counted from zero, not from the lower bound: -0.5 by 1 in -1..1 is half a step below
// zero and goes to -1, while counting from -1 would give 0. A plain case: 0.756 / 0.01 = 75.6,
// rounded to 76 steps, gives 0.76.
TEST(SliderSnapping, WholeStepsHalvesAwayFromZeroClamped) {
  const SnapCase cases[] = {
      {0.756, 0, 2, 0.01, 0.76},
      {0.754, 0, 2, 0.01, 0.75},
      {0.5, 0, 2, 0.01, 0.5},
      {2.0, 0, 2, 0.01, 2.0},
      // Halves, with steps that make them exact.
      {0.25, 0, 2, 0.5, 0.5},
      {0.75, 0, 2, 0.5, 1.0},
      {-0.5, -1, 1, 1, -1},
      {0.5, -1, 1, 1, 1},
      {-0.25, -1, 1, 0.5, -0.5},
      // Clamped past either end.
      {2.3, 0, 2, 0.01, 2.0},
      {-0.2, 0, 2, 0.01, 0.0},
      {1.2, 0, 1, 0.01, 1.0},
  };
  for (const auto& c : cases) {
    // Most decimal steps have no exact binary form, so a product such as 76 × 0.01 may be off in
    // its last digits. The tolerance is far smaller than the smallest step used.
    EXPECT_NEAR(snapToStep(c.raw, c.lower, c.upper, c.step), c.expected, 1e-12)
        << c.raw << " in " << c.lower << ".." << c.upper << " by " << c.step;
  }
}

// The spoken text adds "boosted" only above 100 percent, so 1.0 goes without it and 1.01 has it,
// and puts "muted" last. The tooltip shows the percentage alone, whether muted or not.
TEST(SliderTexts, TooltipAndAccessibleValue) {
  struct Case {
    double value;
    bool muted;
    const char* tooltip;
    const char* spoken;
  };
  const Case cases[] = {
      {1.5, false, "150%", "150 percent, boosted"}, {1.5, true, "150%", "150 percent, boosted, muted"},
      {1.0, false, "100%", "100 percent"},          {1.01, false, "101%", "101 percent, boosted"},
      {0.5, true, "50%", "50 percent, muted"},      {0.0, false, "0%", "0 percent"},
      {0.755, false, "76%", "76 percent"},  // 75.5 rounds away from zero
  };
  for (const auto& c : cases) {
    SliderControl slider;
    slider.setTo(2);
    slider.setValue(c.value);
    slider.setMuted(c.muted);
    EXPECT_EQ(slider.tooltipText(), QString::fromUtf8(c.tooltip)) << c.value;
    EXPECT_EQ(slider.accessibleValueText(), QString::fromUtf8(c.spoken)) << c.value;
  }
}

// A slider 214 wide over 0..2: usable 200, so x = 7 + 100 × value.
struct DragFixture {
  SliderControl slider;
  // The spies are declared after the slider they watch, so they are built once it exists and
  // destroyed before it.
  QSignalSpy editing{&slider, &SliderControl::editingChanged};
  QSignalSpy moved{&slider, &SliderControl::moved};
  QSignalSpy adjusted{&slider, &SliderControl::accessibilityAdjusted};
  // The spies are already listening here, yet the tests count from zero: writing properties emits
  // none of the three signals.
  DragFixture() {
    slider.setWidth(214);
    slider.setTo(2);
    slider.setStepSize(0.01);
    slider.setValue(1.0);
  }
};

TEST(SliderDrag, PressAtTheLeadingEdgeSetsTheLowerBoundAndShowsTheTooltip) {
  DragFixture f;
  // Position 0 lies left of the thumb's lowest centre at 7 and would mean (0 - 7) / 100 = -0.07,
  // which is clamped to 0. The return value tells whether a drag began.
  ASSERT_TRUE(f.slider.pressAt(0));
  EXPECT_EQ(f.slider.value(), 0.0);
  EXPECT_TRUE(f.slider.dragging());  // the tooltip shows while dragging
  EXPECT_EQ(f.slider.tooltipText(), QStringLiteral("0%"));
  ASSERT_EQ(f.editing.size(), 1);
  EXPECT_EQ(f.editing.at(0).at(0).toBool(), true);
  // The press alone already reports a value; no movement is needed.
  ASSERT_EQ(f.moved.size(), 1);
  EXPECT_EQ(f.moved.at(0).at(0).toDouble(), 0.0);
}

TEST(SliderDrag, SnapsClampsAndReportsEveryValueButNotTheEnd) {
  DragFixture f;
  // The press hits the thumb at its centre and leaves the value at 1.0, but it is still reported
  // as the first of the five moved signals counted below.
  ASSERT_TRUE(f.slider.pressAt(107));
  EXPECT_DOUBLE_EQ(f.slider.value(), 1.0);

  f.slider.dragTo(7 + 75.6);  // 0.756
  EXPECT_NEAR(f.slider.value(), 0.76, 1e-12);
  EXPECT_EQ(f.slider.tooltipText(), QStringLiteral("76%"));
  // A new value puts the tooltip over the snapped thumb.
  EXPECT_DOUBLE_EQ(f.slider.thumbXPosition(), f.slider.thumbX());

  // 0.758 snaps to 0.76 again. The value does not change, but the move is still reported and
  // counts among the five.
  f.slider.dragTo(7 + 75.8);  // still 0.76: the tooltip follows the pointer
  EXPECT_NEAR(f.slider.value(), 0.76, 1e-12);
  EXPECT_NEAR(f.slider.thumbXPosition(), 7 + 75.8, 1e-9);

  // Far outside on either side the value stops at the bound and the tooltip at the outermost thumb
  // centre, 7 or 207, instead of following the pointer off the track.
  f.slider.dragTo(-40);
  EXPECT_EQ(f.slider.value(), 0.0);
  EXPECT_DOUBLE_EQ(f.slider.thumbXPosition(), 7);
  f.slider.dragTo(900);
  EXPECT_EQ(f.slider.value(), 2.0);
  EXPECT_DOUBLE_EQ(f.slider.thumbXPosition(), 207);
  EXPECT_EQ(f.slider.tooltipText(), QStringLiteral("200%"));

  // Ends the edit with editingChanged(false) only. A receiver that needs the final value has to
  // keep the one from the last moved signal.
  f.slider.release();
  EXPECT_FALSE(f.slider.dragging());
  ASSERT_EQ(f.editing.size(), 2);
  EXPECT_EQ(f.editing.at(1).at(0).toBool(), false);
  // Press and four moves; the release reports no value.
  ASSERT_EQ(f.moved.size(), 5);
  EXPECT_EQ(f.moved.at(4).at(0).toDouble(), 2.0);
  // Checks every reported value, not just the last, so an unsnapped value in the middle of a drag
  // would be noticed.
  for (const auto& call : f.moved) {
    const double v = call.at(0).toDouble();
    EXPECT_NEAR(v * 100, std::round(v * 100), 1e-9) << "not a whole percentage: " << v;
  }
}

// valueChanged follows every write, while the other three signals stand for user action. A view
// that writes the value back when it gets moved therefore does not set off another moved.
TEST(SliderDrag, AValueWrittenFromOutsideSendsNothing) {
  DragFixture f;
  QSignalSpy changed(&f.slider, &SliderControl::valueChanged);
  f.slider.setValue(1.37);
  // Beyond the range of 0..2 but still taken as a change: it is the second valueChanged, and only
  // the drawing is clamped.
  f.slider.setValue(5.0);
  EXPECT_EQ(changed.size(), 2);
  EXPECT_EQ(f.editing.size(), 0);
  EXPECT_EQ(f.moved.size(), 0);
  EXPECT_EQ(f.adjusted.size(), 0);
  EXPECT_DOUBLE_EQ(f.slider.thumbX(), 207);  // drawn clamped
}

TEST(SliderDrag, MutingChangesOnlyTheSpokenValue) {
  DragFixture f;
  // Taken before muting, to show that the thumb stays at the volume and does not drop to zero.
  const double before = f.slider.thumbX();
  f.slider.setMuted(true);
  EXPECT_EQ(f.slider.thumbX(), before);
  EXPECT_EQ(f.slider.accessibleValueText(), QStringLiteral("100 percent, muted"));
}

TEST(SliderBadInput, NoWiderThanItsThumbIgnoresPresses) {
  // With a thumb of 14 these widths leave a usable width of -14, -4 and 0. None is positive, so a
  // pointer position cannot be turned into a value.
  for (double width : {0.0, 10.0, 14.0}) {
    DragFixture f;
    f.slider.setWidth(width);
    EXPECT_FALSE(f.slider.pressAt(7)) << width;
    // Moving and releasing after a refused press must have no effect either, since no drag has
    // begun.
    f.slider.dragTo(3);
    f.slider.release();
    EXPECT_EQ(f.slider.value(), 1.0);
    EXPECT_FALSE(f.slider.dragging());
    EXPECT_EQ(f.editing.size(), 0);
    EXPECT_EQ(f.moved.size(), 0);
    // The position is still asked for while drawing, so an unusable width must not turn it into
    // infinity or NaN.
    EXPECT_TRUE(std::isfinite(f.slider.thumbX()));
    EXPECT_TRUE(std::isfinite(f.slider.unityX()));
  }
}

TEST(SliderBadInput, AnEmptyRangeIgnoresPresses) {
  DragFixture f;
  // With both bounds at 1 the range has length zero, and the value's share of it would be a
  // division by zero. The press is refused and the thumb still needs a finite position.
  f.slider.setFrom(1);
  f.slider.setTo(1);
  EXPECT_FALSE(f.slider.pressAt(50));
  EXPECT_EQ(f.moved.size(), 0);
  EXPECT_TRUE(std::isfinite(f.slider.thumbX()));
}

// Reads the slider as an assistive tool does. The value interface speaks in percent while the
// slider itself holds fractions, so 1.5 reads as 150 and the range 0..2 as 0 to 200.
TEST(SliderAccessibility, OneSliderElementWithValueTextAndActions) {
  DragFixture f;
  f.slider.setAccessibilityLabelText(QStringLiteral("Music volume"));
  f.slider.setValue(1.5);
  f.slider.setMuted(true);
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&f.slider);
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->role(), QAccessible::Slider);
  EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Music volume"));
  EXPECT_EQ(iface->text(QAccessible::Value), QStringLiteral("150 percent, boosted, muted"));
  // Track, thumb and marker must not appear as elements of their own; a reader would otherwise
  // stop at each.
  EXPECT_EQ(iface->childCount(), 0);
  // A reader speaks the number of the value interface as it stands, then
  // the description: the number is the percentage, the description says
  // the unit, the boost and the mute.
  EXPECT_EQ(iface->text(QAccessible::Description), QStringLiteral("150 percent, boosted, muted"));
  ASSERT_NE(iface->valueInterface(), nullptr);
  EXPECT_DOUBLE_EQ(iface->valueInterface()->currentValue().toDouble(), 150.0);
  EXPECT_DOUBLE_EQ(iface->valueInterface()->minimumValue().toDouble(), 0.0);
  EXPECT_DOUBLE_EQ(iface->valueInterface()->maximumValue().toDouble(), 200.0);
  // One adjustment moves five steps of 0.01, which is 5 in the percent scale of this interface.
  EXPECT_DOUBLE_EQ(iface->valueInterface()->minimumStepSize().toDouble(), 5.0);
  // The master volume's range, 0 to 1, reads 0 to 100.
  f.slider.setTo(1.0);
  // The interface fetched above is used again without a new query, so it has to read the slider's
  // present state and not a copy from the time it was made.
  f.slider.setValue(0.8);
  EXPECT_DOUBLE_EQ(iface->valueInterface()->currentValue().toDouble(), 80.0);
  EXPECT_DOUBLE_EQ(iface->valueInterface()->maximumValue().toDouble(), 100.0);
  EXPECT_EQ(iface->text(QAccessible::Description), QStringLiteral("80 percent, muted"));
  ASSERT_NE(iface->actionInterface(), nullptr);
  EXPECT_TRUE(iface->actionInterface()->actionNames().contains(QAccessibleActionInterface::increaseAction()));
  EXPECT_TRUE(iface->actionInterface()->actionNames().contains(QAccessibleActionInterface::decreaseAction()));
}

// An adjustment is a whole edit in itself: it reports the new value through accessibilityAdjusted
// and then ends with editingChanged(false), with no editingChanged(true) before it and no moved.
TEST(SliderAccessibility, IncrementAndDecrementMoveFiveStepsThenEndTheEdit) {
  struct Case {
    double start;
    bool up;
    double expected;
  };
  // The fourth and fifth kinds of case are the ends: 1.98 + 0.05 = 2.03 is clamped to 2.0, and
  // going up from 2.0 changes nothing but is still reported and ends the edit.
  const Case cases[] = {
      {1.0, true, 1.05}, {1.0, false, 0.95}, {1.98, true, 2.0}, {0.02, false, 0.0}, {2.0, true, 2.0},
  };
  for (const auto& c : cases) {
    DragFixture f;
    f.slider.setValue(c.start);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&f.slider);
    ASSERT_NE(iface, nullptr);
    iface->actionInterface()->doAction(c.up ? QAccessibleActionInterface::increaseAction()
                                            : QAccessibleActionInterface::decreaseAction());
    EXPECT_NEAR(f.slider.value(), c.expected, 1e-9) << c.start << (c.up ? " up" : " down");
    ASSERT_EQ(f.editing.size(), 1);
    EXPECT_EQ(f.editing.at(0).at(0).toBool(), false);
    ASSERT_EQ(f.adjusted.size(), 1);
    EXPECT_NEAR(f.adjusted.at(0).at(0).toDouble(), c.expected, 1e-9);
    EXPECT_EQ(f.moved.size(), 0);
    // Another direction does nothing.
    iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(f.editing.size(), 1);
  }
}

// A value an assistive tool sets directly (AT-SPI's Value.SetCurrentValue)
// is applied like an adjustment: snapped to the step, clamped, reported as
// adjusted and followed by the end of the edit, so the row commits it. The
// value speaks as text, too.
TEST(SliderAccessibility, AValueSetByAnAssistiveToolIsSteppedAndCommitted) {
  // The input is in percent, the expected value a fraction. 12.5 becomes 0.125, which is 12.5
  // steps of 0.01; the half rounds up to 13 steps and gives 0.13. 270 becomes 2.7 and is clamped
  // to 2.0.
  struct Case {
    double set;
    double expected;
    const char* spoken;
  };
  // Set in percent, as the value interface reads.
  const Case cases[] = {
      {77.3, 0.77, "77 percent"}, {150, 1.5, "150 percent, boosted"}, {270, 2.0, "200 percent, boosted"},
      {-100, 0.0, "0 percent"},   {12.5, 0.13, "13 percent"},
  };
  for (const auto& c : cases) {
    DragFixture f;
    f.slider.setValue(1.0);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&f.slider);
    ASSERT_NE(iface, nullptr);
    ASSERT_NE(iface->valueInterface(), nullptr);
    iface->valueInterface()->setCurrentValue(c.set);
    EXPECT_NEAR(f.slider.value(), c.expected, 1e-9) << c.set;
    ASSERT_EQ(f.adjusted.size(), 1) << c.set;
    EXPECT_NEAR(f.adjusted.at(0).at(0).toDouble(), c.expected, 1e-9);
    // A single signal, and it says false: the edit is ended without having been opened.
    ASSERT_EQ(f.editing.size(), 1);
    EXPECT_FALSE(f.editing.at(0).at(0).toBool());
    EXPECT_EQ(f.moved.size(), 0);
    ASSERT_NE(iface->textInterface(), nullptr);
    // Reads the whole text through its own character count, so a count that is too short would cut
    // the text and fail here.
    EXPECT_EQ(iface->textInterface()->text(0, iface->textInterface()->characterCount()), QString::fromLatin1(c.spoken));
  }
  // Not a number: nothing happens.
  DragFixture f;
  f.slider.setValue(1.0);
  // A failed conversion of a QVariant to a number yields 0, which is a valid volume. The slider
  // has to notice the failure, or this text would silence it.
  QAccessible::queryAccessibleInterface(&f.slider)->valueInterface()->setCurrentValue(QStringLiteral("loud"));
  EXPECT_EQ(f.slider.value(), 1.0);
  EXPECT_EQ(f.editing.size(), 0);
}

// With the keyboard focus the arrow keys adjust as the assistive actions do,
// Page Up and Page Down by a tenth of the range, Home and End to its ends.
TEST(SliderKeyboard, ArrowKeysStepFiveAndEndTheEditOtherKeysPassOn) {
  // The expected value from a start of 1.0, and whether the slider uses the key. Page Up adds a
  // tenth of the range 0..2, so 1.0 becomes 1.2, while an arrow adds five steps of 0.01.
  struct Case {
    Qt::Key key;
    double expected;
    bool accepted;
  };
  const Case cases[] = {
      {Qt::Key_Right, 1.05, true},   {Qt::Key_Up, 1.05, true},  {Qt::Key_Left, 0.95, true},
      {Qt::Key_Down, 0.95, true},    {Qt::Key_A, 1.0, false},   {Qt::Key_PageUp, 1.2, true},
      {Qt::Key_PageDown, 0.8, true}, {Qt::Key_Home, 0.0, true}, {Qt::Key_End, 2.0, true},
  };
  for (const auto& c : cases) {
    DragFixture f;
    f.slider.setValue(1.0);
    EXPECT_TRUE(f.slider.activeFocusOnTab());
    QKeyEvent press(QEvent::KeyPress, c.key, Qt::NoModifier);
    // Sent straight to the item, so neither a window nor the keyboard focus is needed.
    QCoreApplication::sendEvent(&f.slider, &press);
    EXPECT_NEAR(f.slider.value(), c.expected, 1e-9) << c.key;
    EXPECT_EQ(f.editing.size(), c.accepted ? 1 : 0);
    // A key event starts out accepted, so the slider has to ignore the keys it does not use. Only
    // then do they travel on to the parent items.
    EXPECT_EQ(press.isAccepted(), c.accepted);
  }
}

TEST(SliderAccessibility, HoverIsReportedInBothForms) {
  for (bool compact : {false, true}) {
    SliderControl slider;
    slider.setCompact(compact);
    QSignalSpy hovered(&slider, &SliderControl::hoveredChanged);
    slider.setHovered(true);
    EXPECT_TRUE(slider.hovered());
    slider.setHovered(false);
    // One signal for entering and one for leaving.
    EXPECT_EQ(hovered.size(), 2);
  }
}

// The drawn control with a real mouse: press, move, release.
TEST(StyledSlider, MouseDragInAWindow) {
  QQuickView view;
  // Makes the root item take the window's size, so at 214 wide the positions used below match
  // those of the tests without a window.
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.setSource(QUrl(QStringLiteral("qrc:/Kestrella/Components/StyledSlider.qml")));
  ASSERT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
  view.resize(214, 20);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  auto* slider = qobject_cast<SliderControl*>(view.rootObject());
  ASSERT_NE(slider, nullptr);
  slider->setTo(2);
  // Starts away from the middle so that the press at 107, which means 1.0, is a real change.
  slider->setValue(0.5);
  // Both spies start after the setup and see only what the mouse does.
  QSignalSpy editing(slider, &SliderControl::editingChanged);
  QSignalSpy moved(slider, &SliderControl::moved);

  QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(107, 10));
  EXPECT_TRUE(slider->dragging());
  EXPECT_DOUBLE_EQ(slider->value(), 1.0);
  QTest::mouseMove(&view, QPoint(157, 10));
  EXPECT_DOUBLE_EQ(slider->value(), 1.5);
  QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(157, 10));
  EXPECT_FALSE(slider->dragging());
  ASSERT_EQ(editing.size(), 2);
  // One for the press and one for the move; the release at the same place adds none.
  EXPECT_EQ(moved.size(), 2);

  // The element a screen reader finds is the slider's own.
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(slider);
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->text(QAccessible::Value), QStringLiteral("150 percent, boosted"));
}

// What a screen reader walks: the window's tree holds one Slider element,
// the slider's own, with its value text and no children.
TEST(StyledSlider, TheWindowsAccessibilityTreeHoldsOneSlider) {
  QQuickView view;
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  // Has to come before setSource, which creates the item: initial properties are applied during
  // creation, so the control starts with this range, value and label.
  view.setInitialProperties({{QStringLiteral("to"), 2.0},
                             {QStringLiteral("value"), 0.5},
                             {QStringLiteral("muted"), true},
                             {QStringLiteral("accessibilityLabelText"), QStringLiteral("Game volume")}});
  view.setSource(QUrl(QStringLiteral("qrc:/Kestrella/Components/StyledSlider.qml")));
  ASSERT_EQ(view.status(), QQuickView::Ready);
  view.resize(214, 20);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

  std::vector<QAccessibleInterface*> sliders;
  // Goes through the tree depth first and collects every slider. It is held in a std::function
  // because the lambda has to call itself by name.
  std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
    if (node == nullptr) return;
    if (node->role() == QAccessible::Slider) sliders.push_back(node);
    for (int i = 0; i < node->childCount(); ++i) walk(node->child(i));
  };
  walk(QAccessible::queryAccessibleInterface(&view));
  // A second entry would mean that a part of the control also presents itself as a slider and
  // would be read out twice.
  ASSERT_EQ(sliders.size(), 1u);
  EXPECT_EQ(sliders[0]->text(QAccessible::Name), QStringLiteral("Game volume"));
  EXPECT_EQ(sliders[0]->text(QAccessible::Value), QStringLiteral("50 percent, muted"));
  EXPECT_EQ(sliders[0]->childCount(), 0);
  // A reader also moves upwards, so the element has to be connected to the tree and not only
  // reachable from above.
  EXPECT_NE(sliders[0]->parent(), nullptr);
}

TEST(StyledSlider, NarrowControlInAWindowIgnoresThePress) {
  QQuickView view;
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.setSource(QUrl(QStringLiteral("qrc:/Kestrella/Components/StyledSlider.qml")));
  ASSERT_EQ(view.status(), QQuickView::Ready);
  // Two less than the thumb's 14, so the usable width is negative and a real press has to be
  // refused just as pressAt does without a window.
  view.resize(12, 20);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  auto* slider = qobject_cast<SliderControl*>(view.rootObject());
  ASSERT_NE(slider, nullptr);
  slider->setValue(0.3);
  QSignalSpy moved(slider, &SliderControl::moved);
  QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(6, 10));
  QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(6, 10));
  // The press at the middle would have set a new value on a wider control. Here nothing is
  // reported and 0.3 stays as written.
  EXPECT_EQ(moved.size(), 0);
  EXPECT_DOUBLE_EQ(slider->value(), 0.3);
}

}  // namespace
}  // namespace kestrella_ui

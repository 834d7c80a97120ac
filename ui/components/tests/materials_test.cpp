// The material table, the material item's redraws, and the glass and
// pointer modifiers as drawn in a window.
#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "environment.hpp"
#include "visual_effect_background.hpp"

namespace kestrella_ui {
namespace {

using VEB = VisualEffectBackground;

// Sets the rules for materialFill, whose second argument picks the dark palette and whose third
// allows translucency. A material added to the enumeration is checked only once it is listed in
// the loop.
TEST(MaterialTable, EveryMaterialTranslucentOrOpaqueInBothPalettes) {
  for (VEB::Material material :
       {VEB::Menu, VEB::Popover, VEB::Sidebar, VEB::WindowBackground, VEB::HudWindow, VEB::ToolTip}) {
    SCOPED_TRACE(static_cast<int>(material));
    const QColor light = VEB::materialFill(material, false, true);
    const QColor dark = VEB::materialFill(material, true, true);
    // Alpha has to lie strictly between 0.5 and 1 and be the same in both palettes, so a palette
    // switch changes the shade of a material but not how much shows through it.
    EXPECT_LT(light.alphaF(), 1.0f);
    EXPECT_GT(light.alphaF(), 0.5f);
    EXPECT_EQ(dark.alphaF(), light.alphaF());
    EXPECT_GT(light.lightnessF(), 0.8f);
    EXPECT_LT(dark.lightnessF(), 0.25f);
    const QColor opaque = VEB::materialFill(material, true, false);
    EXPECT_EQ(opaque.alphaF(), 1.0f);
    // rgb() reports alpha as fully opaque, so only the colour channels are compared: the opaque
    // variant is the dark fill with its transparency taken away, not another shade.
    EXPECT_EQ(opaque.rgb(), dark.rgb());
  }
}

// A Rectangle's border.width or border.color.
QVariant borderProperty(QQuickItem* rectangle, const char* name) {
  // A border is a grouped property, an object of its own, so it has to be fetched before its width
  // or colour can be read. Without one the invalid QVariant converts to 0, which fails the
  // caller's comparison instead of crashing.
  auto* border = rectangle->property("border").value<QObject*>();
  return border != nullptr ? border->property(name) : QVariant();
}

// Loads QML into a shown window; the root item is the window's content.
struct Window {
  QQuickView view;
  // Declared after the view and therefore destroyed before it, so the item leaves the scene while
  // the window and its engine still exist.
  std::unique_ptr<QQuickItem> root;

  // A constructor cannot stop the test by itself: on bad QML it records the failure and leaves
  // root null. child() then returns null, and the caller's ASSERT ends the test.
  explicit Window(const QByteArray& qml, QSize size = {200, 100}) {
    // Where the modules' qmldir files lie in the resources.
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(view.engine());
    component.setData(qml, QUrl(QStringLiteral("qrc:/test/inline.qml")));
    root.reset(qobject_cast<QQuickItem*>(component.create()));
    if (root == nullptr) {
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    // This sets only the visual parent, not the QObject parent, so root stays the sole owner and a
    // test may destroy the item early with root.reset().
    root->setParentItem(view.contentItem());
    view.resize(size);
    view.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
  }
  // Searches the descendants of root by objectName and type. The root itself is never found this
  // way, so tests that need it use w.root.
  template <typename T = QQuickItem>
  T* child(const char* name) const {
    return root ? root->findChild<T*>(QString::fromLatin1(name)) : nullptr;
  }
};

TEST(VisualEffectBackground, BlendingChoosesTranslucentOrOpaque) {
  Window w(R"(
    import QtQuick
    import Kestrella.Components
    Item {
      width: 200; height: 100
      VisualEffectBackground { objectName: "behind"; anchors.fill: parent; blendingMode: VisualEffectBackground.BehindWindow }
      VisualEffectBackground { objectName: "within"; anchors.fill: parent; blendingMode: VisualEffectBackground.WithinWindow; cornerRadius: 8 }
    })");
  auto* behind = w.child<VEB>("behind");
  auto* within = w.child<VEB>("within");
  ASSERT_TRUE(behind && within);
  // The offscreen window has no alpha channel: nothing to see behind it.
  EXPECT_EQ(behind->materialColor().alphaF(), 1.0f);
  // Blending within the window needs only what the window itself has drawn below the item, so the
  // missing alpha channel makes no difference here.
  EXPECT_LT(within->materialColor().alphaF(), 1.0f);
}

// Two materials share the window so that the test can tell a redraw per item from a redraw per
// window, and can later remove one while the other goes on listening.
TEST(VisualEffectBackground, EveryFocusWindowChangeRedrawsEachLiveMaterialOnce) {
  Window w(R"(
    import QtQuick
    import Kestrella.Components
    Item {
      width: 200; height: 100
      VisualEffectBackground { objectName: "a"; anchors.fill: parent }
      VisualEffectBackground { objectName: "b"; anchors.fill: parent }
    })");
  auto* a = w.child<VEB>("a");
  auto* b = w.child<VEB>("b");
  ASSERT_TRUE(a && b);
  // Changing the parameters changes this item in place: still one observer.
  a->setMaterial(VEB::Popover);
  a->setBlendingMode(VEB::WithinWindow);
  a->setCornerRadius(10);
  QCoreApplication::processEvents();
  // The counts are taken after the setters and the pending events, so whatever redraws those
  // caused are part of the baseline and only focus changes are measured.
  const int aBefore = a->redrawRequests();
  const int bBefore = b->redrawRequests();

  QWindow other;
  other.resize(10, 10);
  other.show();
  other.requestActivate();
  // Each activation is awaited before the next is requested. Without the wait the two requests
  // could merge into one focus change, and the expected difference of 2 would not hold.
  ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == &other; }));
  w.view.requestActivate();
  ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == &w.view; }));
  ASSERT_TRUE(QTest::qWaitFor([&] { return a->redrawRequests() == aBefore + 2; }));
  // The wait above ends as soon as the count reaches +2. Running the remaining events gives a
  // surplus redraw, such as one from a second observer, the chance to show up as +3.
  QCoreApplication::processEvents();
  EXPECT_EQ(a->redrawRequests(), aBefore + 2);
  EXPECT_EQ(b->redrawRequests(), bBefore + 2);

  // A released material hears nothing more (and nothing breaks).
  delete b;
  // The third focus change since the baseline, now with only one material alive: the count of a
  // goes from +2 to +3.
  other.requestActivate();
  ASSERT_TRUE(QTest::qWaitFor([&] { return a->redrawRequests() == aBefore + 3; }));
}

TEST(Environment, DarkFollowsTheApplicationPalette) {
  // The palette belongs to the whole application, so it is kept here and put back at the end;
  // otherwise later tests in the same process would run with the light test palette.
  const QPalette before = QGuiApplication::palette();
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(40, 40, 42));
  // Attached before the first palette is set, so that both switches are counted.
  QSignalSpy changed(&Environment::shared(), &Environment::darkChanged);
  QGuiApplication::setPalette(dark);
  EXPECT_TRUE(Environment::shared().dark());
  QPalette light;
  light.setColor(QPalette::Window, QColor(236, 236, 236));
  QGuiApplication::setPalette(light);
  EXPECT_FALSE(Environment::shared().dark());
  // One signal for the turn to dark and one for the turn to light, which presumes that the test
  // starts from a light palette.
  EXPECT_EQ(changed.size(), 2);
  QGuiApplication::setPalette(before);
}

struct GlassCase {
  const char* what;
  bool reduceTransparency;
  bool increaseContrast;
};

// All four combinations of the two switches, so a layer bound to the wrong switch fails in at
// least one row.
const GlassCase kGlassCases[] = {
    {"standard", false, false},
    {"reduce transparency", true, false},
    {"increase contrast", false, true},
    {"both", true, true},
};

// Writes both switches as literals, which detaches the item from the shared Environment. Each
// single-value arg() fills the lowest marker left, so the order of the calls matters: type,
// radius, then both booleans together. A radius of 12.0 is written as 12.
QByteArray glassQml(const char* type, double radius, const GlassCase& c) {
  return QStringLiteral(R"(
    import QtQuick
    import Kestrella.Components
    %1 {
      width: 200; height: 100
      cornerRadius: %2
      reduceTransparency: %3
      increaseContrast: %4
      Text { objectName: "content"; text: "content" }
    })")
      .arg(QLatin1String(type))
      .arg(radius)
      .arg(c.reduceTransparency ? "true" : "false", c.increaseContrast ? "true" : "false")
      .toUtf8();
}

TEST(GlassMaterial, FallbacksAndBorder) {
  for (const auto& c : kGlassCases) {
    for (double radius : {0.0, 12.0}) {
      SCOPED_TRACE(std::string(c.what) + " radius " + std::to_string(radius));
      Window w(glassQml("GlassMaterial", radius, c));
      auto* material = w.child<VEB>("material");
      auto* fill = w.child("opaqueFill");
      auto* border = w.child("border");
      ASSERT_TRUE(material && fill && border);
      // Material and opaque fill take turns: exactly one of them is visible in each case, decided
      // by reduceTransparency alone.
      EXPECT_EQ(material->isVisible(), !c.reduceTransparency);
      EXPECT_EQ(material->cornerRadius(), radius);
      EXPECT_EQ(fill->isVisible(), c.reduceTransparency);
      EXPECT_EQ(fill->property("radius").toDouble(), radius);
      EXPECT_EQ(fill->property("color").value<QColor>().alphaF(), 1.0f);  // opaque
      EXPECT_EQ(border->isVisible(), c.increaseContrast);
      // All three layers have to carry the same radius, or the fill or border would stand out at
      // the corners of the material.
      EXPECT_EQ(border->property("radius").toDouble(), radius);
      // Width and colour are checked even where the border is hidden, since only its visibility
      // depends on the contrast switch.
      EXPECT_EQ(borderProperty(border, "width").toDouble(), 1.0);
      // With eight bits a step of alpha is 1/255, about 0.004, so a tolerance of 0.01 covers the
      // rounding without letting a different opacity pass.
      EXPECT_NEAR(borderProperty(border, "color").value<QColor>().alphaF(), 0.3, 0.01);
      // Back to front: material, fill, content, border.
      EXPECT_GT(w.root->childItems().indexOf(border), w.root->childItems().indexOf(fill));
    }
  }
}

TEST(TintedGlassMaterial, TintFillKeptAndBorderByContrast) {
  for (const auto& c : kGlassCases) {
    SCOPED_TRACE(c.what);
    Window w(glassQml("TintedGlassMaterial", 8, c));
    auto* tint = w.child("tintFill");
    auto* material = w.child<VEB>("material");
    auto* fill = w.child("opaqueFill");
    auto* border = w.child("border");
    ASSERT_TRUE(tint && material && fill && border);
    EXPECT_TRUE(tint->isVisible());
    EXPECT_NEAR(tint->property("color").value<QColor>().alphaF(), 0.1, 0.01);
    EXPECT_EQ(material->material(), VEB::HudWindow);
    EXPECT_EQ(material->isVisible(), !c.reduceTransparency);
    EXPECT_EQ(fill->isVisible(), c.reduceTransparency);
    EXPECT_EQ(fill->property("radius").toDouble(), 8.0);
    // Unlike the plain glass, this one has a border in every case. Higher contrast doubles its
    // width from 0.5 to 1 and its alpha from 0.25 to 0.5.
    EXPECT_TRUE(border->isVisible());
    EXPECT_EQ(borderProperty(border, "width").toDouble(), c.increaseContrast ? 1.0 : 0.5);
    EXPECT_NEAR(borderProperty(border, "color").value<QColor>().alphaF(), c.increaseContrast ? 0.5 : 0.25, 0.01);
    // The border is decoration: if it took buttons or hover, it could keep them from the items it
    // covers.
    EXPECT_FALSE(border->acceptedMouseButtons());
    EXPECT_FALSE(border->acceptHoverEvents());
  }
}

// Neither switch is set in the QML, so the values have to come from Environment, and changes there
// have to reach an item that already exists.
TEST(GlassMaterial, FollowsTheEnvironmentByDefault) {
  Window w(R"(
    import QtQuick
    import Kestrella.Components
    GlassMaterial { width: 200; height: 100 })");
  auto* fill = w.child("opaqueFill");
  auto* border = w.child("border");
  ASSERT_TRUE(fill && border);
  EXPECT_FALSE(fill->isVisible());
  Environment::shared().setReduceTransparency(true);
  Environment::shared().setIncreaseContrast(true);
  EXPECT_TRUE(fill->isVisible());
  EXPECT_TRUE(border->isVisible());
  // Environment is shared by the tests of this process, so both switches go back to false. The
  // last check also shows that the fallback can be undone.
  Environment::shared().setReduceTransparency(false);
  Environment::shared().setIncreaseContrast(false);
  EXPECT_FALSE(fill->isVisible());
}

TEST(HoverHighlight, ShowsAndRaisesTheParentOnlyWhenEnabled) {
  // The expected highlight opacity and the number of parentHoverRaised signals for one entry of
  // the pointer.
  struct Case {
    bool enabled;
    double opacity;
    int raises;
  };
  for (const Case& c : {Case{true, 0.15, 1}, Case{false, 0.0, 0}}) {
    SCOPED_TRACE(c.enabled ? "enabled" : "disabled");
    Window w(QStringLiteral(R"(
      import QtQuick
      import Kestrella.Components
      Item {
        width: 200; height: 100
        HoverHighlight {
          objectName: "button"; x: 50; y: 30
          cornerRadius: 6; horizontalPadding: 4; verticalPadding: 4
          highlightEnabled: %1
          Rectangle { width: 20; height: 20; color: "gray" }
        }
      })")
                 .arg(c.enabled ? "true" : "false")
                 .toUtf8());
    auto* button = w.child("button");
    auto* highlight = w.child("highlight");
    ASSERT_TRUE(button && highlight);
    EXPECT_EQ(button->width(), 28);  // the padding belongs to the element
    // The content is 20 high with 4 of padding above and below: 4 + 20 + 4 = 28.
    EXPECT_EQ(button->height(), 28);
    EXPECT_EQ(highlight->property("radius").toDouble(), 6);
    // The item is known here only as a QQuickItem, which lacks this signal, so the signal has to
    // be named by string.
    QSignalSpy raised(button, SIGNAL(parentHoverRaised()));

    // Starts outside so that the next move counts as an entry. The item begins at (50, 30) and its
    // content at (54, 34), so (52, 32) hits the item but not the content.
    QTest::mouseMove(&w.view, QPoint(5, 5));
    QTest::mouseMove(&w.view, QPoint(52, 32));  // inside the padding
    // Only the enabled case has a change to wait for. The disabled one just runs the pending
    // events and checks that nothing happened.
    if (c.enabled) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return button->property("isHovering").toBool(); }));
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(button->property("isHovering").toBool(), c.enabled);
    EXPECT_DOUBLE_EQ(highlight->opacity(), c.opacity);
    EXPECT_EQ(raised.size(), c.raises);

    // Leaving hides the highlight and never lowers (or raises) the parent.
    QTest::mouseMove(&w.view, QPoint(5, 5));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !button->property("isHovering").toBool(); }));
    EXPECT_DOUBLE_EQ(highlight->opacity(), 0.0);
    EXPECT_EQ(raised.size(), c.raises);
  }
}

TEST(HoverHighlight, SwitchedOffWhileHoveredHidesAtOnce) {
  Window w(R"(
    import QtQuick
    import Kestrella.Components
    HoverHighlight {
      objectName: "button"; width: 100; height: 50
      Rectangle { width: 20; height: 20 }
    })");
  auto* highlight = w.child("highlight");
  ASSERT_NE(highlight, nullptr);
  QTest::mouseMove(&w.view, QPoint(150, 80));
  QTest::mouseMove(&w.view, QPoint(20, 20));
  ASSERT_TRUE(QTest::qWaitFor([&] { return highlight->opacity() > 0; }));
  // Neither a mouse move nor an event loop run comes before the check, so the highlight must
  // vanish through the property change itself, without waiting for the pointer to leave.
  w.root->setProperty("highlightEnabled", false);
  EXPECT_EQ(highlight->opacity(), 0.0);
}

TEST(IndentedDivider, InsetFromTheLeadingEdge) {
  for (double leading : {0.0, 16.0}) {
    Window w(QStringLiteral(R"(
      import QtQuick
      import Kestrella.Components
      IndentedDivider { width: 200; leading: %1 })")
                 .arg(leading)
                 .toUtf8());
    auto* line = w.child("line");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->x(), leading);
    // The inset shortens the line instead of shifting it: with a leading of 16 it runs from 16 for
    // 184 and still ends at 200.
    EXPECT_EQ(line->width(), 200 - leading);
    EXPECT_EQ(line->height(), 1);
  }
}

TEST(PointerCursor, EnterAndLeaveLeaveTheCursorStackAsItWas) {
  Window w(R"(
    import QtQuick
    import Kestrella.Components
    Item {
      width: 200; height: 100
      Text { objectName: "link"; x: 50; y: 40; width: 100; height: 20; text: "link"; PointerCursor {} }
    })");
  // The override stack belongs to the application, so the test is meaningful only if nothing was
  // left on it before.
  ASSERT_EQ(QGuiApplication::overrideCursor(), nullptr);
  QTest::mouseMove(&w.view, QPoint(5, 5));
  // The second round shows that entering works again after a leave.
  for (int round = 0; round < 2; ++round) {
    QTest::mouseMove(&w.view, QPoint(100, 50));
    ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::overrideCursor() != nullptr; }));
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::PointingHandCursor);
    QTest::mouseMove(&w.view, QPoint(110, 52));  // moving within pushes nothing more
    QTest::mouseMove(&w.view, QPoint(5, 5));
    // A single leave has to empty the stack. Had the move inside the link pushed a second cursor,
    // one pop would leave the first in place and this wait would fail.
    ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::overrideCursor() == nullptr; }));
  }
  // A cursor pushed by someone else stays where it was.
  QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  QTest::mouseMove(&w.view, QPoint(100, 50));
  QTest::mouseMove(&w.view, QPoint(5, 5));
  QCoreApplication::processEvents();
  ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
  // Takes back the test's own cursor; the empty stack afterwards shows that the link left none of
  // its own underneath.
  QGuiApplication::restoreOverrideCursor();
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST(PointerCursor, ALinkRemovedUnderThePointerPopsWhatItPushed) {
  Window w(R"(
    import QtQuick
    import Kestrella.Components
    Item {
      width: 200; height: 100
      Text { objectName: "link"; anchors.fill: parent; text: "link"; PointerCursor {} }
    })");
  QTest::mouseMove(&w.view, QPoint(100, 50));
  ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::overrideCursor() != nullptr; }));
  // Destroys the link while the pointer is over it. No mouse move follows before the check, so the
  // cursor has to be taken back by the destruction itself.
  w.root.reset();
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

}  // namespace
}  // namespace kestrella_ui

/*
 * Paints a rectangle, rounded if asked, in a colour looked up by material, palette and
 * translucency. The colour is not stored: materialColor() works it out on each read from the
 * item's properties, the shared Environment and the window's format. Whatever can change one of
 * these therefore has to end in refill(), which tells bindings to read again and schedules a
 * repaint.
 */
#include "visual_effect_background.hpp"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>

#include "environment.hpp"

namespace kestrella_ui {

namespace {

struct MaterialRow {
  VisualEffectBackground::Material material;
  QRgb light;
  QRgb dark;
  double alpha;  // when translucent
};

// WindowBackground must keep its row: materialFill() calls itself with it for a material not found
// here, and without the row that call would never end.
constexpr MaterialRow kMaterials[] = {
    {VisualEffectBackground::Menu, qRgb(240, 240, 240), qRgb(44, 44, 46), 0.88},
    {VisualEffectBackground::Popover, qRgb(248, 248, 248), qRgb(40, 40, 42), 0.85},
    {VisualEffectBackground::Sidebar, qRgb(232, 232, 232), qRgb(36, 36, 38), 0.75},
    {VisualEffectBackground::WindowBackground, qRgb(236, 236, 236), qRgb(40, 40, 42), 0.95},
    {VisualEffectBackground::HudWindow, qRgb(242, 242, 244), qRgb(30, 30, 32), 0.78},
    {VisualEffectBackground::ToolTip, qRgb(250, 250, 250), qRgb(50, 50, 52), 0.90},
};

}  // namespace

QColor VisualEffectBackground::materialFill(Material material, bool dark, bool translucent) {
  for (const auto& row : kMaterials) {
    if (row.material != material) continue;
    QColor color(dark ? row.dark : row.light);
    // The alpha in the row counts only when translucent: HudWindow in the dark palette is (30, 30,
    // 32) at 0.78, or the same colour at 1.0.
    color.setAlphaF(translucent ? static_cast<float>(row.alpha) : 1.0f);
    return color;
  }
  // Not in the table: the window background's.
  return materialFill(WindowBackground, dark, translucent);
}

VisualEffectBackground::VisualEffectBackground(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  // One observer per instance, dropped with it. The redraw is asked for
  // after the focus change has been handled.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
    connect(
        qGuiApp, &QGuiApplication::focusWindowChanged, this,
        [this] {
          ++redrawRequests_;
          emit redrawRequestsChanged();
          update();
        },
        Qt::QueuedConnection);
  }
  // A palette change alters the fill without any setter being called, so it goes through refill()
  // too.
  connect(&Environment::shared(), &Environment::darkChanged, this, &VisualEffectBackground::refill);
}

void VisualEffectBackground::setMaterial(Material material) {
  if (material == material_) return;
  material_ = material;
  emit materialChanged();
  refill();
}

void VisualEffectBackground::setBlendingMode(BlendingMode mode) {
  if (mode == blendingMode_) return;
  blendingMode_ = mode;
  emit blendingModeChanged();
  refill();
}

void VisualEffectBackground::setCornerRadius(double radius) {
  if (radius == cornerRadius_) return;
  cornerRadius_ = radius;
  emit cornerRadiusChanged();
  // The radius has no part in the colour, so a repaint is enough and materialColorChanged stays
  // quiet.
  update();
}

bool VisualEffectBackground::translucent() const {
  if (blendingMode_ == WithinWindow) return true;
  // Behind the window there is only something to see through a window
  // the compositor blends, that is one with an alpha channel.
  return window() != nullptr && window()->format().alphaBufferSize() > 0;
}

QColor VisualEffectBackground::materialColor() const {
  return materialFill(material_, Environment::shared().dark(), translucent());
}

void VisualEffectBackground::refill() {
  emit materialColorChanged();
  update();
}

void VisualEffectBackground::itemChange(ItemChange change, const ItemChangeData& data) {
  QQuickPaintedItem::itemChange(change, data);
  // Entering or leaving a window can change translucent(): with BehindWindow the fill is opaque
  // while there is no window, and may turn translucent once the item joins one with an alpha
  // buffer.
  if (change == ItemSceneChange) refill();
}

void VisualEffectBackground::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->setPen(Qt::NoPen);
  painter->setBrush(materialColor());
  const QRectF bounds(0, 0, width(), height());
  if (cornerRadius_ > 0) {
    painter->drawRoundedRect(bounds, cornerRadius_, cornerRadius_);
  } else {
    painter->drawRect(bounds);
  }
}

}  // namespace kestrella_ui

#pragma once
// A translucent material behind content. On this system a material is a
// fill from one table (material × light/dark). Blending within the window
// shows what lies behind inside the window through the fill; blending
// behind the window needs a compositor (a window with an alpha channel)
// and is drawn opaque without one. Every time a window of the application
// becomes the focus window the material is redrawn.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>

namespace kestrella_ui {

class VisualEffectBackground : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(Material material READ material WRITE setMaterial NOTIFY materialChanged)
  Q_PROPERTY(BlendingMode blendingMode READ blendingMode WRITE setBlendingMode NOTIFY blendingModeChanged)
  Q_PROPERTY(double cornerRadius READ cornerRadius WRITE setCornerRadius NOTIFY cornerRadiusChanged)
  Q_PROPERTY(QColor materialColor READ materialColor NOTIFY materialColorChanged)
  Q_PROPERTY(int redrawRequests READ redrawRequests NOTIFY redrawRequestsChanged)

 public:
  // The materials the views use; the values are those the design names.
  enum Material {
    Menu = 5,
    Popover = 6,
    Sidebar = 7,
    WindowBackground = 12,
    HudWindow = 13,
    ToolTip = 17,
  };
  Q_ENUM(Material)
  enum BlendingMode {
    BehindWindow = 0,
    WithinWindow = 1,
  };
  Q_ENUM(BlendingMode)

  // The one table: the fill of a material in the light or dark palette,
  // translucent or (without a compositor behind the window) opaque.
  static QColor materialFill(Material material, bool dark, bool translucent);

  explicit VisualEffectBackground(QQuickItem* parent = nullptr);

  Material material() const { return material_; }
  void setMaterial(Material material);
  BlendingMode blendingMode() const { return blendingMode_; }
  void setBlendingMode(BlendingMode mode);
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double radius);
  QColor materialColor() const;
  // How many focus-window changes have asked this material to redraw.
  int redrawRequests() const { return redrawRequests_; }

  void paint(QPainter* painter) override;

 signals:
  void materialChanged();
  void blendingModeChanged();
  void cornerRadiusChanged();
  void materialColorChanged();
  void redrawRequestsChanged();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& data) override;

 private:
  bool translucent() const;
  void refill();

  Material material_ = HudWindow;
  BlendingMode blendingMode_ = BehindWindow;
  double cornerRadius_ = 0.0;
  int redrawRequests_ = 0;
};

}  // namespace kestrella_ui

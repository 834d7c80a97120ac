/*
 * Paints an image file as a flat shape in one colour, using the file's transparency as the
 * outline. The setters store the path or colour, notify and ask for a repaint; paint() then reads
 * the file afresh, recolours it and draws it centred. Nothing is cached between paints.
 */
#include "tinted_icon.hpp"

#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QQuickWindow>

#include <cmath>

namespace kestrella_ui {

namespace {

// "qrc:/x" names the resource ":/x"; anything else is a file path.
QString filePath(const QString& source) {
  if (source.startsWith(QLatin1String("qrc:/"))) return source.mid(3);
  return source;
}

}  // namespace

TintedIcon::TintedIcon(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setImplicitSize(16, 16);
  setAntialiasing(true);
}

void TintedIcon::setSource(const QString& source) {
  if (source == source_) return;
  source_ = source;
  emit sourceChanged();
  update();
}

void TintedIcon::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  emit colorChanged();
  update();
}

// Checks that the path exists, not that the image can be decoded; paint() draws nothing in that
// case.
bool TintedIcon::available() const { return !source_.isEmpty() && QFileInfo::exists(filePath(source_)); }

void TintedIcon::paint(QPainter* painter) {
  const double side = std::min(width(), height());
  if (side <= 0 || source_.isEmpty()) return;
  const double ratio = window() != nullptr ? window()->effectiveDevicePixelRatio() : 1.0;
  // Rounded up to whole device pixels: a side of 15 at ratio 1.25 is 18.75, so 19.
  const int pixels = static_cast<int>(std::ceil(side * ratio));
  QImageReader reader(filePath(source_));
  // Set before reading, so that an SVG is rendered at its final size and not enlarged afterwards.
  reader.setScaledSize(QSize(pixels, pixels));
  QImage image = reader.read();
  if (image.isNull()) return;
  image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  {
    // SourceIn keeps the image's alpha and replaces its colours. The inner scope ends this painter
    // before the image is drawn.
    QPainter tint(&image);
    tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
    tint.fillRect(image.rect(), color_);
  }
  const QRectF target((width() - side) / 2, (height() - side) / 2, side, side);
  painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
  painter->drawImage(target, image);
}

}  // namespace kestrella_ui

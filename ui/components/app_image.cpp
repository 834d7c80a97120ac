#include "app_image.hpp"

#include <QPainter>

namespace kestrella_ui {

AppImage::AppImage(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void AppImage::setImage(const QVariant& image) {
  QImage next = image.canConvert<QImage>() ? image.value<QImage>() : QImage();
  // The same pixels again (every push re-reads the role) cost no repaint.
  if (next.cacheKey() == image_.cacheKey() && next.isNull() == image_.isNull()) return;
  image_ = std::move(next);
  update();
  emit imageChanged();
}

void AppImage::paint(QPainter* painter) {
  if (image_.isNull()) return;
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  painter->drawImage(QRectF(0, 0, width(), height()), image_);
}

}  // namespace kestrella_ui

#pragma once
// An application's icon as the list hands it over (a QImage in the row's
// model data), drawn stretched to the item's size. A null image draws
// nothing; `hasImage` tells the view to show its placeholder instead.

#include <QtQml/qqmlregistration.h>
#include <QImage>
#include <QQuickPaintedItem>

namespace kestrella_ui {

class AppImage : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  // A var in QML: the model's role value, which may be empty.
  Q_PROPERTY(QVariant image READ image WRITE setImage NOTIFY imageChanged)
  Q_PROPERTY(bool hasImage READ hasImage NOTIFY imageChanged)

 public:
  explicit AppImage(QQuickItem* parent = nullptr);

  QVariant image() const { return QVariant::fromValue(image_); }
  void setImage(const QVariant& image);
  bool hasImage() const { return !image_.isNull(); }

  void paint(QPainter* painter) override;

 signals:
  void imageChanged();

 private:
  QImage image_;
};

}  // namespace kestrella_ui

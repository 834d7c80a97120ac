#pragma once
// A one-colour icon (an SVG or PNG drawn as a shape) painted in a colour,
// as the title strip draws the product's icon in the label colour.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>
#include <QString>

namespace kestrella_ui {

class TintedIcon : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  // The file could be read.
  Q_PROPERTY(bool available READ available NOTIFY sourceChanged)

 public:
  explicit TintedIcon(QQuickItem* parent = nullptr);

  QString source() const { return source_; }
  void setSource(const QString& source);
  QColor color() const { return color_; }
  void setColor(const QColor& color);
  bool available() const;

  void paint(QPainter* painter) override;

 signals:
  void sourceChanged();
  void colorChanged();

 private:
  QString source_;
  QColor color_ = Qt::black;
};

}  // namespace kestrella_ui

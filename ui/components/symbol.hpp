#pragma once
// The symbols the views name ("speaker.slash.fill", "pin.fill", ...) drawn
// as the Adwaita symbolic icons of the system's icon theme, tinted with the
// symbol's colour. One table maps every name the views use; a name outside
// it draws nothing.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>

namespace kestrella_ui {

// The Adwaita icon for a symbol name ("audio-volume-muted-symbolic"), or
// an empty text for a name outside the table.
QString adwaitaIconName(const QString& symbol);
// Every symbol name of the table.
QStringList knownSymbols();
// The file of an Adwaita symbolic icon drawn at least `pixels` tall (the
// largest there is when none is), or an empty text when the theme has none.
QString adwaitaIconFile(const QString& iconName, int pixels);
// The speaker for a volume (0 to 1) and mute: slashed when muted or below
// 0.01, then one, two or three waves below 0.33, below 0.66 and above.
QString speakerSymbolName(double volume, bool muted);

class Symbol : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(QString iconName READ iconName NOTIFY nameChanged)
  Q_PROPERTY(bool available READ available NOTIFY nameChanged)

 public:
  explicit Symbol(QQuickItem* parent = nullptr);

  QString name() const { return name_; }
  void setName(const QString& name);
  QColor color() const { return color_; }
  void setColor(const QColor& color);
  QString iconName() const { return adwaitaIconName(name_); }
  // The theme has an icon for the name.
  bool available() const;

  void paint(QPainter* painter) override;

 signals:
  void nameChanged();
  void colorChanged();

 private:
  QString name_;
  QColor color_ = Qt::black;
};

}  // namespace kestrella_ui

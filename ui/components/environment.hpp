#pragma once
// What the views read of their surroundings: the accessibility display
// options the application mirrors (reduced motion, reduced transparency,
// increased contrast) and whether the palette is dark. One shared
// instance; the application copies its accessibility preferences into it,
// tests and the screenshot tool set it directly.

#include <QtQml/qqmlregistration.h>
#include <QObject>

class QQmlEngine;
class QJSEngine;

namespace kestrella_ui {

class Environment : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)
  Q_PROPERTY(
      bool reduceTransparency READ reduceTransparency WRITE setReduceTransparency NOTIFY reduceTransparencyChanged)
  Q_PROPERTY(bool increaseContrast READ increaseContrast WRITE setIncreaseContrast NOTIFY increaseContrastChanged)
  Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)

 public:
  static Environment& shared();
  // The QML singleton: the shared instance, owned by C++.
  static Environment* create(QQmlEngine*, QJSEngine*);

  bool reduceMotion() const { return reduceMotion_; }
  void setReduceMotion(bool value);
  bool reduceTransparency() const { return reduceTransparency_; }
  void setReduceTransparency(bool value);
  bool increaseContrast() const { return increaseContrast_; }
  void setIncreaseContrast(bool value);
  // The application palette's window colour is dark.
  bool dark() const { return dark_; }

 signals:
  void reduceMotionChanged();
  void reduceTransparencyChanged();
  void increaseContrastChanged();
  void darkChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Environment();
  void readPalette();

  bool reduceMotion_ = false;
  bool reduceTransparency_ = false;
  bool increaseContrast_ = false;
  bool dark_ = false;
};

}  // namespace kestrella_ui

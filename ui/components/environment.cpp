/*
 * Keeps one process-wide set of display flags that QML and C++ share. The three accessibility
 * flags change through their setters, while dark is derived from the application palette, once at
 * construction and again on each palette change event the application object receives. A signal
 * goes out only when a flag really changes.
 */
#include "environment.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QJSEngine>
#include <QPalette>

namespace kestrella_ui {

Environment& Environment::shared() {
  static Environment* instance = new Environment();  // lives until the process ends
  return *instance;
}

Environment* Environment::create(QQmlEngine*, QJSEngine*) {
  Environment* instance = &shared();
  // Without this the QML engine may delete the instance when it shuts down, leaving shared() with
  // a dangling pointer.
  QJSEngine::setObjectOwnership(instance, QJSEngine::CppOwnership);
  return instance;
}

Environment::Environment() {
  readPalette();
  // The application object must exist before the first call to shared(): without it no filter is
  // installed and dark stays false.
  if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->installEventFilter(this);
}

void Environment::setReduceMotion(bool value) {
  if (value == reduceMotion_) return;
  reduceMotion_ = value;
  emit reduceMotionChanged();
}

void Environment::setReduceTransparency(bool value) {
  if (value == reduceTransparency_) return;
  reduceTransparency_ = value;
  emit reduceTransparencyChanged();
}

void Environment::setIncreaseContrast(bool value) {
  if (value == increaseContrast_) return;
  increaseContrast_ = value;
  emit increaseContrastChanged();
}

void Environment::readPalette() {
  // A plain QCoreApplication has no palette to read, so dark keeps its value.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return;
  const bool dark = QGuiApplication::palette().color(QPalette::Window).lightnessF() < 0.5;
  if (dark == dark_) return;
  dark_ = dark;
  emit darkChanged();
}

bool Environment::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) readPalette();
  return QObject::eventFilter(watched, event);
}

}  // namespace kestrella_ui

/*
 * Chooses a dark or light symbol colour for a given background and draws the tray icon in it.
 * glyphFor() compares WCAG contrast ratios built on relative luminance; iconIn() renders the SVG
 * at several sizes and tints each one.
 */
#include "kestrella_ui/app/tray_icon_colour.hpp"

#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cmath>

namespace kestrella_ui::tray_icon {

namespace {

constexpr int kIconPixels = 18;

double channel(double value) {
  const double v = value / 255.0;
  return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& colour) {
  return 0.2126 * channel(colour.red()) + 0.7152 * channel(colour.green()) + 0.0722 * channel(colour.blue());
}

}  // namespace

QColor darkGlyph() { return QColor(0x2E, 0x34, 0x36); }
QColor lightGlyph() { return QColor(0xF6, 0xF5, 0xF4); }

// The lighter colour goes on top, so the order of the arguments does not matter: black and white
// give 1.05 / 0.05 = 21, equal colours give 1.
double contrastRatio(const QColor& a, const QColor& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor glyphFor(const QColor& background) {
  return contrastRatio(darkGlyph(), background) >= contrastRatio(lightGlyph(), background) ? darkGlyph() : lightGlyph();
}

bool isDark(const QColor& colour) { return luminance(colour) < 0.18; }

QIcon iconIn(const QColor& colour) {
  QIcon icon;
  const QString file = QStringLiteral(":/Kestrella/MainWindow/MenuBarIcon.svg");
  for (const int pixels : {16, kIconPixels, 22, 24, 32, 2 * kIconPixels, 48}) {
    QImageReader reader(file);
    reader.setScaledSize(QSize(pixels, pixels));
    QImage image = reader.read();
    if (image.isNull()) continue;
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    {
      QPainter tint(&image);
      // SourceIn keeps the alpha of the drawn symbol and replaces its colour, so smoothed edges
      // survive the tint.
      tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
      tint.fillRect(image.rect(), colour);
    }
    icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

}  // namespace kestrella_ui::tray_icon

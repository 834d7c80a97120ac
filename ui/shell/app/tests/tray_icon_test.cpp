// The tray icon's colour: of its two glyphs, the one that stands out more
// from the tray's colour, at least 3:1 on every usual tray; and the icon
// drawn in the chosen colour.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include "kestrella_ui/app/tray_icon_colour.hpp"

namespace {

namespace tray = kestrella_ui::tray_icon;

TEST(TrayIcon, TheGlyphStandsOutFromTheTray) {
  struct Case {
    const char* tray;
    QColor background;
    bool lightGlyph;
  };
  const Case cases[] = {
      {"tint2's default (black at 60 % over a black root)", QColor("#000000"), true},
      {"a dark grey panel", QColor("#222222"), true},
      {"a mid grey panel", QColor("#5e5c64"), true},
      {"a light panel", QColor("#eeeeee"), false},
      {"a white panel", QColor("#ffffff"), false},
      {"a saturated blue panel", QColor("#1c71d8"), true},
      {"a yellow panel", QColor("#f6d32d"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tray);
    const QColor glyph = tray::glyphFor(c.background);
    EXPECT_EQ(glyph, c.lightGlyph ? tray::lightGlyph() : tray::darkGlyph());
    EXPECT_GE(tray::contrastRatio(glyph, c.background), 3.0);
  }
  // The ratio's ends and its symmetry.
  EXPECT_NEAR(tray::contrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
  EXPECT_NEAR(tray::contrastRatio(Qt::white, Qt::black), 21.0, 1e-9);
  EXPECT_NEAR(tray::contrastRatio(QColor("#2e3436"), QColor("#2e3436")), 1.0, 1e-9);
  // The old single glyph on a black tray: the fault this choice mends.
  EXPECT_LT(tray::contrastRatio(tray::darkGlyph(), Qt::black), 2.0);
}

TEST(TrayIcon, DrawnInTheChosenColourAtTheTraysSizes) {
  for (const QColor& colour : {tray::lightGlyph(), tray::darkGlyph()}) {
    const QIcon icon = tray::iconIn(colour);
    ASSERT_FALSE(icon.isNull());
    for (const int side : {16, 22, 24, 48}) {
      SCOPED_TRACE(side);
      const QImage image = icon.pixmap(side, side).toImage().convertToFormat(QImage::Format_ARGB32);
      ASSERT_EQ(image.width(), side);
      int opaque = 0;
      for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
          const QColor pixel = image.pixelColor(x, y);
          if (pixel.alpha() < 255) continue;
          ++opaque;
          EXPECT_EQ(pixel.rgb(), colour.rgb()) << x << "," << y;
        }
      }
      EXPECT_GT(opaque, side * side / 10) << "the symbol is drawn";
      // Its corners stay clear: there the tray's own colour shows.
      EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
      EXPECT_EQ(image.pixelColor(side - 1, side - 1).alpha(), 0);
    }
  }
}

}  // namespace

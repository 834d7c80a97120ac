/*
 * Checks the way from a symbol name to an Adwaita icon name and on to an image file, and then the
 * item that draws it. The SymbolTable tests call the lookup functions directly and read the icon
 * files themselves, so those must be present where the tests run. The SymbolItem test shows a real
 * window and judges the grabbed pixels.
 */
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QImage>
#include <QQuickView>
#include <QTest>

#include "symbol.hpp"

namespace kestrella_ui {
namespace {

TEST(SymbolTable, EveryNameHasAnAdwaitaIcon) {
  for (const QString& name : knownSymbols()) {
    const QString icon = adwaitaIconName(name);
    EXPECT_TRUE(icon.endsWith(QStringLiteral("-symbolic"))) << name.toStdString();
    const QString file = adwaitaIconFile(icon, 16);
    EXPECT_TRUE(QFileInfo::exists(file)) << name.toStdString() << " -> " << icon.toStdString();
  }
  EXPECT_TRUE(adwaitaIconName(QStringLiteral("no.such.symbol")).isEmpty());
}

TEST(SymbolTable, TheSpeakerForAVolume) {
  struct Case {
    double volume;
    bool muted;
    const char* symbol;
  };
  // The steps include their lower edge: 0.33 already gives wave 2 and 0.66 wave 3. Muting wins
  // over the level, so 1.0 muted is still slashed.
  const Case cases[] = {
      {0.0, false, "speaker.slash.fill"},   {0.01, false, "speaker.wave.1.fill"}, {0.33, false, "speaker.wave.2.fill"},
      {0.66, false, "speaker.wave.3.fill"}, {1.0, false, "speaker.wave.3.fill"},  {0.5, true, "speaker.slash.fill"},
      {1.0, true, "speaker.slash.fill"},
  };
  for (const auto& c : cases) {
    const QString symbol = speakerSymbolName(c.volume, c.muted);
    EXPECT_EQ(symbol, QString::fromLatin1(c.symbol)) << c.volume << (c.muted ? " muted" : "");
    EXPECT_FALSE(adwaitaIconName(symbol).isEmpty());
  }
}

TEST(SymbolTable, TheSmallestIconAtLeastAsLargeAsAsked) {
  const QString icon = QStringLiteral("audio-volume-muted-symbolic");
  EXPECT_EQ(QImage(adwaitaIconFile(icon, 16)).height(), 16);
  // 20 falls between sizes and goes up to 24; 4000 exceeds them all and gets the largest, 96.
  EXPECT_EQ(QImage(adwaitaIconFile(icon, 20)).height(), 24);
  EXPECT_EQ(QImage(adwaitaIconFile(icon, 4000)).height(), 96);
}

TEST(SymbolItem, DrawsTheIconInItsColour) {
  QQuickView view;
  view.setColor(Qt::white);
  // Declared after the view, so it is destroyed first, while its parent item still exists.
  Symbol symbol(view.contentItem());
  symbol.setSize(QSizeF(32, 32));
  symbol.setName(QStringLiteral("speaker.wave.2.fill"));
  symbol.setColor(QColor(200, 0, 0));
  EXPECT_TRUE(symbol.available());
  view.resize(32, 32);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  const QImage image = view.grabWindow();
  int red = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Edge pixels blended with the white background drop out: half covered, green is about 128,
      // not below 80.
      if (c.red() > 150 && c.green() < 80 && c.blue() < 80) ++red;
    }
  }
  EXPECT_GT(red, 20);
}

}  // namespace
}  // namespace kestrella_ui

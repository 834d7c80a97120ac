// The screenshot path view tests use: the fixture view loaded from its
// module's resources, drawn offscreen, saved by saveShot.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QImage>
#include <QQuickView>
#include <QSet>
#include <QTest>

#include "kestrella_ui/testing/shots.hpp"

namespace {

TEST(SaveShot, WritesTheProbeViewAtTheRequestedSize) {
  QQuickView view;
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.setSource(QUrl(QStringLiteral("qrc:/Kestrella/Testing/ProbeView.qml")));
  ASSERT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
  view.resize(480, 270);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

  const QString path = kestrella_ui::testing::saveShot(view, QStringLiteral("probe"));
  ASSERT_FALSE(path.isEmpty());
  EXPECT_EQ(path, kestrella_ui::testing::shotsDir() + QStringLiteral("/probe.png"));

  const QImage shot(path);
  ASSERT_FALSE(shot.isNull());
  EXPECT_EQ(shot.size(), QSize(480, 270));
  QSet<QRgb> colours;
  for (int y = 0; y < shot.height(); y += 3) {
    for (int x = 0; x < shot.width(); x += 3) colours.insert(shot.pixel(x, y));
  }
  // Background, text and the progress bar: far more than one colour.
  EXPECT_GT(colours.size(), 3);
}

TEST(SaveShot, RefusesANameThatIsNotAPlainFileName) {
  QQuickView view;
  view.resize(10, 10);
  for (const char* name : {"", "../probe", "a/b", ".hidden"}) {
    EXPECT_TRUE(kestrella_ui::testing::saveShot(view, QString::fromLatin1(name)).isEmpty()) << name;
  }
}

}  // namespace

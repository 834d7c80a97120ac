// Pictures of the components for a person to look at, in the light and the
// dark palette, with and without reduced transparency and increased
// contrast: build/<preset>/ui/shots/components-*.png. The checks only make
// sure each picture shows what it is named after.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include "environment.hpp"
#include "kestrella_ui/state/preferences.hpp"
#include "kestrella_ui/testing/shots.hpp"
#include "slider_control.hpp"

namespace kestrella_ui {
namespace {

struct Variant {
  const char* name;
  AppearanceMode appearance;
  bool reduceTransparency;
  bool increaseContrast;
};

TEST(ComponentShots, GalleryInEveryVariant) {
  const Variant variants[] = {
      {"components-light", AppearanceMode::light, false, false},
      {"components-dark", AppearanceMode::dark, false, false},
      {"components-light-reduce-transparency", AppearanceMode::light, true, false},
      {"components-dark-reduce-transparency", AppearanceMode::dark, true, false},
      {"components-light-increase-contrast", AppearanceMode::light, false, true},
  };
  const QPalette before = QGuiApplication::palette();
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    QGuiApplication::setPalette(appearancePalette(v.appearance));
    Environment::shared().setReduceTransparency(v.reduceTransparency);
    Environment::shared().setIncreaseContrast(v.increaseContrast);

    QQuickView view;
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    view.setSource(QUrl::fromLocalFile(QStringLiteral(KESTRELLA_SHOTS_QML_DIR "/Gallery.qml")));
    ASSERT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

    // The 150 % slider held down, so that its tooltip shows.
    auto* dragged = view.rootObject()->findChild<SliderControl*>(QStringLiteral("slider150"));
    ASSERT_NE(dragged, nullptr);
    ASSERT_TRUE(dragged->pressAt(dragged->thumbX()));
    // The third mute button under the pointer.
    auto* hovered = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("muteHovered"));
    ASSERT_NE(hovered, nullptr);
    QTest::mouseMove(&view, QPoint(1, 1));
    QTest::mouseMove(&view, hovered->mapToScene(QPointF(14, 14)).toPoint());
    ASSERT_TRUE(QTest::qWaitFor([&] { return hovered->property("isHovering").toBool(); }));
    QTest::qWait(50);

    const QString path = testing::saveShot(view, QString::fromLatin1(v.name));
    ASSERT_FALSE(path.isEmpty());
    const QImage shot(path);
    ASSERT_FALSE(shot.isNull());
    const bool darkPicture = shot.pixelColor(3, 3).lightnessF() < 0.5;
    EXPECT_EQ(darkPicture, v.appearance == AppearanceMode::dark);
    dragged->release();
  }
  Environment::shared().setReduceTransparency(false);
  Environment::shared().setIncreaseContrast(false);
  QGuiApplication::setPalette(before);
}

}  // namespace
}  // namespace kestrella_ui

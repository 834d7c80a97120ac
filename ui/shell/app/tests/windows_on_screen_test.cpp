// Windows open inside the screen's available area: one placed partly below
// or beside it is moved in when shown, one that fits stays where it is, one
// larger than the area gets its top-left corner there.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include "kestrella_ui/app/windows_on_screen.hpp"

namespace {

TEST(WindowsOnScreen, AShownWindowIsMovedInsideTheScreen) {
  kestrella_ui::WindowsOnScreen::install();
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // Each window's client rectangle as asked for; what the test expects of
  // its frame (the window manager's or the platform's border) once shown.
  enum class Expect { insideTouchingBottom, insideTouchingRight, atTopLeft, unmoved };
  const struct {
    const char* what;
    QRect geometry;
    Expect expect;
  } cases[] = {
      {"below the bottom (a sheet under its panel)", QRect(area.x() + 100, area.bottom() - 200, 300, 400),
       Expect::insideTouchingBottom},
      {"beyond the right edge", QRect(area.right() - 50, area.y() + 40, 200, 100), Expect::insideTouchingRight},
      {"above and left of it", QRect(area.x() - 80, area.y() - 40, 200, 100), Expect::atTopLeft},
      {"inside already", QRect(area.x() + 20, area.y() + 30, 200, 100), Expect::unmoved},
      {"larger than the area", QRect(area.x() + 10, area.y() + 10, area.width() + 100, area.height() + 100),
       Expect::atTopLeft},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QWindow window;
    window.setGeometry(c.geometry);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QRect frame = window.frameGeometry();
    EXPECT_EQ(window.size(), c.geometry.size()) << "moved, never resized";
    switch (c.expect) {
      case Expect::insideTouchingBottom:
        EXPECT_TRUE(area.contains(frame));
        EXPECT_EQ(frame.bottom(), area.bottom());
        EXPECT_EQ(window.x(), c.geometry.x());
        break;
      case Expect::insideTouchingRight:
        EXPECT_TRUE(area.contains(frame));
        EXPECT_EQ(frame.right(), area.right());
        EXPECT_EQ(window.y(), c.geometry.y());
        break;
      case Expect::atTopLeft:
        EXPECT_EQ(frame.topLeft(), area.topLeft());
        break;
      case Expect::unmoved:
        EXPECT_EQ(window.position(), c.geometry.topLeft());
        break;
    }
  }
}

}  // namespace

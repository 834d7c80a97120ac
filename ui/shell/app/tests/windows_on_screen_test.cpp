// Windows open inside the screen's available area: one placed partly below
// or beside it is moved in when shown, one that fits stays where it is, one
// larger than the area gets its top-left corner there.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include "kestrella_ui/windows_on_screen.hpp"

namespace {

TEST(WindowsOnScreen, AShownWindowIsMovedInsideTheScreen) {
  kestrella_ui::WindowsOnScreen::install();
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const struct {
    const char* what;
    QRect frame;
    QPoint expected;
  } cases[] = {
      {"below the bottom (a sheet under its panel)", QRect(area.x() + 100, area.bottom() - 200, 300, 400),
       QPoint(area.x() + 100, area.bottom() + 1 - 400)},
      {"beyond the right edge", QRect(area.right() - 50, area.y() + 10, 200, 100),
       QPoint(area.right() + 1 - 200, area.y() + 10)},
      {"above and left of it", QRect(area.x() - 80, area.y() - 40, 200, 100), QPoint(area.x(), area.y())},
      {"inside already", QRect(area.x() + 20, area.y() + 30, 200, 100), QPoint(area.x() + 20, area.y() + 30)},
      {"larger than the area", QRect(area.x() + 10, area.y() + 10, area.width() + 100, area.height() + 100),
       QPoint(area.x(), area.y())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QWindow window;
    window.setGeometry(c.frame);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.framePosition(), c.expected);
    EXPECT_EQ(window.size(), c.frame.size());
  }
}

}  // namespace

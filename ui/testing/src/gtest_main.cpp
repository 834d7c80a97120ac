// main() of every kestrella_ui_test program: GoogleTest inside a
// QGuiApplication, so that tests can use signals, sockets, timers and views
// on the main thread (QSignalSpy::wait, QTest::qWaitFor, QCoro::waitFor).
#include <gtest/gtest.h>

#include <QGuiApplication>

#include "kestrella_ui/testing/headless.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kestrella_ui::testing::useHeadlessDefaults();
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}

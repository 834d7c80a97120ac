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
  const int result = RUN_ALL_TESTS();
  // A request still waiting when its test's client went is woken with an
  // error from the event loop. If no later test ran the loop, let those
  // wake-ups run now: a coroutine left suspended is never freed, and the
  // leak checker would fail a program whose tests all passed.
  for (int round = 0; round < 10; ++round) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return result;
}

// The resilience suite on its own: what the application does when one of
// its arguments is "--run-resilience-tests" (its state, made as the
// application makes it, handed to the same function), without the rest of
// the application.
#include <QGuiApplication>
#include <QTimer>

#include <cstdio>

#include "kestrella_ui/kestrella_state.hpp"
#include "kestrella_ui/logger.hpp"
#include "kestrella_ui/resilience_cli.hpp"

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (!kestrella_ui::wantsResilienceTests(QCoreApplication::arguments())) {
    std::fputs("usage: kestrella-resilience-tests --run-resilience-tests\n", stderr);
    return 64;
  }
  // The interface's own log takes every log line, as in the application;
  // standard output carries only the suite's report.
  kestrella_ui::Logger::install();
  kestrella_ui::KestrellaState state;
  QTimer::singleShot(0, &app, [&state] {
    (void)kestrella_ui::runResilienceTestsCLI(state, [](int status) { QCoreApplication::exit(status); });
  });
  return QCoreApplication::exec();
}

// kestrella-ui-launch-probe [--quit]
//
// The interface's launch, timed from inside, against a running system (the
// environment of `./scripts/demo --interactive`): the launch sequence with
// the real component checks, offscreen, until the daemon is connected and
// the main panel lists applications; with --quit it then runs the
// termination (the automatic disabling when the daemon manages the output
// device) until the event loop ends. Prints one line:
//   launch <ms to connected with rows shown> [quit <ms from the request to the loop's end>]
// Exit status: 0; 1 when the panel showed no rows within 30 s.
#include <QApplication>
#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>

#include <cstdio>

#include "kestrella_ui/app/app_delegate.hpp"
#include "kestrella_ui/app/main_window_controller.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/testing/headless.hpp"

namespace {

int shownRows(kestrella_ui::AppDelegate& delegate) {
  if (!delegate.hasMainWindowController()) return 0;
  QQuickView* panel = delegate.mainWindowController().panel();
  if (panel == nullptr || panel->rootObject() == nullptr) return 0;
  auto* list = panel->rootObject()->findChild<QQuickItem*>(QStringLiteral("appList"));
  return list != nullptr && list->isVisible() ? list->property("count").toInt() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  QElapsedTimer clock;
  clock.start();
  kestrella_ui::testing::useHeadlessDefaults();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  const bool quit = QCoreApplication::arguments().contains(QStringLiteral("--quit"));

  kestrella_ui::AppDelegate delegate;
  qint64 launchMs = -1;
  qint64 quitStart = -1;
  QTimer poll;
  poll.setInterval(2);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (launchMs >= 0 || !delegate.state().isConnected() || shownRows(delegate) == 0) return;
    launchMs = clock.elapsed();
    poll.stop();
    if (!quit) {
      QCoreApplication::exit(0);
      return;
    }
    quitStart = clock.elapsed();
    delegate.terminate(0);
  });
  poll.start();
  QTimer::singleShot(30000, [] { QCoreApplication::exit(1); });
  delegate.applicationDidFinishLaunching(QCoreApplication::arguments());
  const int status = QApplication::exec();
  if (launchMs < 0) {
    std::fprintf(stderr, "kestrella-ui-launch-probe: no rows shown within 30 s\n");
    return 1;
  }
  if (quit) {
    std::printf("launch %lld quit %lld\n", static_cast<long long>(launchMs),
                static_cast<long long>(clock.elapsed() - quitStart));
  } else {
    std::printf("launch %lld\n", static_cast<long long>(launchMs));
  }
  return status;
}

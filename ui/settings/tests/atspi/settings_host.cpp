// kestrella-ui-settings-host [--dark]: the settings window on a private state
// and private preferences (never the real home), for assistive-technology
// tests that walk it from another process. Prints "ready" once the window
// is shown; runs until it is ended.
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTest>

#include <cstdio>

#include "../../../shell/tests/support.hpp"
#include "kestrella_ui/preferences.hpp"
#include "settings_window_controller.hpp"

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("kestrella-ui-settings-host"));
  kestrella_ui::test::StateFixture fixture;
  if (QGuiApplication::arguments().contains(QStringLiteral("--dark")))
    fixture.preferences.setAppearanceMode(kestrella_ui::AppearanceMode::dark);
  fixture.state.setApps({kestrella_ui::test::entry(21, kestrella_ui::test::meta("Music"),
                                                   kestrella_ui::AudioState::inactive, kestrella_ui::test::flags(true))});
  fixture.state.appList().updateSections();
  auto& controller = kestrella_ui::SettingsWindowController::shared();
  controller.setPreferences(&fixture.preferences);
  kestrella_ui::SettingsWindowController::install();
  controller.show(&fixture.state);
  if (controller.window() == nullptr || !QTest::qWaitForWindowExposed(controller.window())) {
    std::fprintf(stderr, "the settings window did not show\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return QGuiApplication::exec();
}

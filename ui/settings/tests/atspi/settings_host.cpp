// kestrella-ui-settings-host [--dark]: the settings window on a private state
// and private preferences (never the real home), for assistive-technology
// tests that walk it from another process. Prints "ready" once the window
// is shown; each line "tab N" on its standard input selects tab N and is
// answered "tab N"; runs until it is ended.
#include <QGuiApplication>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QTest>

#include <unistd.h>

#include <cstdio>

#include "../../../shell/tests/support.hpp"
#include "kestrella_ui/app_list_manager.hpp"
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
  // Priority-based switching, so that the Devices page shows its stepper
  // (the choice shows at once, whatever the absent daemon answers).
  if (auto* devicesSettings = controller.window()->property("devicesSettingsVM").value<QObject*>()) {
    QMetaObject::invokeMethod(devicesSettings, "chooseDeviceSwitchingStrategy", Q_ARG(QString, QStringLiteral("auto")));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
    char line[64] = {};
    if (::read(STDIN_FILENO, line, sizeof line - 1) <= 0) {
      input.setEnabled(false);
      return;
    }
    int tab = -1;
    if (std::sscanf(line, "tab %d", &tab) == 1) {
      controller.selectTab(tab);
      std::printf("tab %d\n", controller.selectedTab());
      std::fflush(stdout);
    }
  });
  return QGuiApplication::exec();
}

// kestrella-ui-settings-host [--dark]: the settings window on a private state
// and private preferences (never the real home), for assistive-technology
// tests that walk it from another process. Prints "ready" once the window
// is shown; each line "tab N" on its standard input selects tab N and is
// answered "tab N", "shot NAME" saves the window's picture as NAME.png in
// the shots folder (answered with its path), "where NAME" answers the
// window rectangle of the first shown item of that name, "priorities"
// chooses priority-based switching again, "open NAME" opens the popup (or
// the combo box's list) of that name, "close" closes every popup, "dark"
// chooses the dark look, "prefs" answers the stored preferences; runs
// until its input ends.
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QSocketNotifier>
#include <QTest>

#include <unistd.h>

#include <cstdio>
#include <functional>

#include "../../../state/tests/support.hpp"
#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/state/preferences.hpp"
#include "kestrella_ui/testing/shots.hpp"
#include "settings_window_controller.hpp"

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("kestrella-ui-settings-host"));
  kestrella_ui::test::StateFixture fixture;
  if (QGuiApplication::arguments().contains(QStringLiteral("--dark")))
    fixture.preferences.setAppearanceMode(kestrella_ui::AppearanceMode::dark);
  fixture.state.setApps({kestrella_ui::test::entry(
      21, kestrella_ui::test::meta("Music"), kestrella_ui::AudioState::inactive, kestrella_ui::test::flags(true))});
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
  // (the choice shows at once, whatever the absent daemon answers). The
  // page reloads its settings each time it is shown, and with no daemon the
  // reload puts the default back: chosen again after each tab change.
  auto choosePriorities = [&] {
    if (auto* devicesSettings = controller.window()->property("devicesSettingsVM").value<QObject*>()) {
      QMetaObject::invokeMethod(devicesSettings, "chooseDeviceSwitchingStrategy",
                                Q_ARG(QString, QStringLiteral("auto")));
    }
  };
  choosePriorities();
  std::printf("ready\n");
  std::fflush(stdout);
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QByteArray pending;
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
    char chunk[256];
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got <= 0) {
      // The end of the input ends the window, so that its private state
      // and preferences folder is removed on the way out.
      input.setEnabled(false);
      QCoreApplication::quit();
      return;
    }
    pending.append(chunk, got);
    for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
      const QByteArray line = pending.left(end).trimmed();
      pending.remove(0, end + 1);
      if (line.startsWith("shot ")) {
        // The window as drawn, for a person to look at.
        const QString path = kestrella_ui::testing::saveShot(*controller.window(), QString::fromUtf8(line.mid(5)));
        std::printf("shot %s\n", qPrintable(path));
      } else if (line.startsWith("where ")) {
        // The first shown item of that name, in window coordinates.
        const QString name = QString::fromUtf8(line.mid(6));
        std::function<QQuickItem*(QQuickItem*)> find = [&](QQuickItem* item) -> QQuickItem* {
          if (item->isVisible() && item->objectName() == name) return item;
          for (QQuickItem* child : item->childItems())
            if (QQuickItem* found = find(child)) return found;
          return nullptr;
        };
        const QQuickItem* item = find(controller.window()->contentItem());
        const QRectF r = item ? item->mapRectToScene(QRectF(0, 0, item->width(), item->height())) : QRectF();
        std::printf("where %d %d %d %d\n", int(r.x()), int(r.y()), int(r.width()), int(r.height()));
      } else if (line.startsWith("open ")) {
        // Opens the popup of that name, or the list of the first shown
        // combo box of that name; answered "open NAME".
        const QString name = QString::fromUtf8(line.mid(5));
        QObject* popup = nullptr;
        for (QObject* object : controller.window()->findChildren<QObject*>(name)) {
          if (object->inherits("QQuickPopup")) {
            popup = object;
          } else if (auto* item = qobject_cast<QQuickItem*>(object); item && item->isVisible()) {
            popup = item->property("popup").value<QObject*>();
          }
          if (popup != nullptr) break;
        }
        if (popup != nullptr) QMetaObject::invokeMethod(popup, "open");
        std::printf("open %s\n", popup != nullptr ? qPrintable(name) : "none");
      } else if (line == "prefs") {
        // The stored preferences, "prefs key=value;key=value" by key.
        QSettings& defaults = fixture.preferences.userDefaults();
        QStringList keys = defaults.allKeys();
        keys.sort();
        QStringList pairs;
        for (const QString& key : keys) pairs << key + QLatin1Char('=') + defaults.value(key).toString();
        std::printf("prefs %s\n", qPrintable(pairs.join(QLatin1Char(';'))));
      } else if (line == "dark") {
        // Dark chosen while the window is open.
        fixture.preferences.setAppearanceMode(kestrella_ui::AppearanceMode::dark);
        std::printf("dark\n");
      } else if (line == "close") {
        // Every open popup closes.
        for (QObject* object : controller.window()->findChildren<QObject*>()) {
          if (object->inherits("QQuickPopup")) QMetaObject::invokeMethod(object, "close");
        }
        std::printf("close\n");
      } else if (line == "priorities") {
        // After a tab chosen some other way (the page has reloaded).
        choosePriorities();
        std::printf("priorities\n");
      } else if (line.startsWith("tab ")) {
        controller.selectTab(line.mid(4).toInt());
        QCoreApplication::processEvents();
        choosePriorities();
        std::printf("tab %d\n", controller.selectedTab());
      }
      std::fflush(stdout);
    }
  });
  return QGuiApplication::exec();
}

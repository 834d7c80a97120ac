#pragma once
// The whole system with the interface on an X server of its own (Xvfb) and
// a private session bus, read and worked through AT-SPI as a screen reader
// does. A test lays out its stack (devices, saved state, players), then
// launches the interface with launchApp().

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "app_process_support.hpp"
#include "kestrella_ui/testing/atspi.hpp"
#include "x11_support.hpp"

namespace app_e2e {

// The accessibility tree as a reader walks it, one element a line, for a
// failure's message.
inline std::string describe(const std::vector<kestrella_ui::testing::AtspiElement>& all) {
  std::string out;
  for (const auto& e : all) {
    out += std::string(static_cast<std::size_t>(e.depth) * 2, ' ') + "[" + e.role.toStdString() + "] \"" +
           e.name.toStdString() + "\" " + e.states.join(QLatin1Char(',')).toStdString() + "\n";
  }
  return out;
}

struct AtspiSession {
  std::unique_ptr<kestrella_e2e::Stack> stack;
  XServer x;
  std::unique_ptr<kestrella_ui::testing::SessionBus> bus;
  std::unique_ptr<AppEnvironment> app;
  kestrella_e2e::Process ui;
  std::unique_ptr<kestrella_ui::testing::Atspi> atspi;
  kestrella_ui::testing::AtspiRef root;

  AtspiSession() = default;
  AtspiSession(const AtspiSession&) = delete;
  AtspiSession& operator=(const AtspiSession&) = delete;

  ~AtspiSession() {
    if (ui.pid() > 0) {
      ui.signal(SIGTERM);
      ui.wait(15s);
    }
  }

  // Starts the X server, the bus and the interface with its panel shown,
  // then finds it in the accessibility registry. Empty when all of that
  // worked, else why not ("no dbus-daemon" when the machine lacks it).
  std::string launchApp() {
    if (!x.start(stack->root() / "out")) return "no X server";
    bus = std::make_unique<kestrella_ui::testing::SessionBus>();
    if (bus->address().isEmpty()) return "no dbus-daemon";
    app = std::make_unique<AppEnvironment>(AppEnvironment{*stack});
    app->writePreferences({"startMinimized=false"});
    std::vector<std::string> extra{"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x.name(),
                                   // See app_x11_e2e_test.cpp: the checker's strndup wrapper and libxkbcommon.
                                   "ASAN_OPTIONS=intercept_strndup=0"};
    for (const auto& e : bus->env()) extra.push_back(e);
    ui = app->start({}, extra);
    // A sanitized program with its accessibility bridge on a loaded machine
    // can take a while to come up.
    if (!app->waitForLog("Successfully connected to daemon", 1, 60s)) return "not connected:\n" + app->log();
    atspi = std::make_unique<kestrella_ui::testing::Atspi>(bus->address());
    if (!atspi->connected()) return "no accessibility bus";
    const auto found = atspi->application(QStringLiteral("Kestrella"), 60s);
    if (!found) return "Kestrella never registered with the accessibility registry";
    root = *found;
    return {};
  }
};

}  // namespace app_e2e

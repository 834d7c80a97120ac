#pragma once
// The whole system with the interface on an X server of its own (Xvfb) and
// a private session bus, read and worked through AT-SPI as a screen reader
// does. A test lays out its stack (devices, saved state, players), then
// launches the interface with launchApp().

#include <signal.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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
  // `preferences`: the [General] lines of its preferences file.
  // `connects`: the interface is to connect to a running daemon first.
  // `environment`: more "NAME=value" entries; `program`: the executable.
  std::string launchApp(const std::vector<std::string>& preferences = {"startMinimized=false"}, bool connects = true,
                        const std::vector<std::string>& environment = {},
                        const std::filesystem::path& program = appBinary()) {
    if (!x.start(stack->root() / "out")) return "no X server";
    bus = std::make_unique<kestrella_ui::testing::SessionBus>();
    if (bus->address().isEmpty()) return "no dbus-daemon";
    app = std::make_unique<AppEnvironment>(AppEnvironment{*stack});
    app->writePreferences(preferences);
    std::vector<std::string> extra{"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x.name(),
                                   // See app_x11_e2e_test.cpp: the checker's strndup wrapper and libxkbcommon.
                                   "ASAN_OPTIONS=intercept_strndup=0"};
    for (const auto& e : bus->env()) extra.push_back(e);
    extra.insert(extra.end(), environment.begin(), environment.end());
    ui = app->start({}, extra, "app", program);
    // A sanitized program with its accessibility bridge on a loaded machine
    // can take a while to come up.
    if (connects && !app->waitForLog("Successfully connected to daemon", 1, 60s)) {
      return "not connected:\n" + app->log();
    }
    atspi = std::make_unique<kestrella_ui::testing::Atspi>(bus->address());
    if (!atspi->connected()) return "no accessibility bus";
    const auto found = atspi->application(QStringLiteral("Kestrella"), 60s);
    if (!found) return "Kestrella never registered with the accessibility registry";
    root = *found;
    return {};
  }

  // The top-level element of this title, once it is there.
  std::optional<kestrella_ui::testing::AtspiRef> topLevel(const QString& title) {
    for (const kestrella_ui::testing::AtspiRef& child : atspi->children(root)) {
      if (atspi->read(child).name == title) return child;
    }
    return std::nullopt;
  }
  // The element of that window that has the keyboard focus, as a reader
  // learns it. The controls that hold it inside them (a tab bar, a page)
  // read focused too: the element is the innermost. Only what is shown is
  // read (the pages behind the current one are not).
  std::optional<kestrella_ui::testing::AtspiElement> focusedIn(const QString& title) {
    const auto top = topLevel(title);
    if (!top) return std::nullopt;
    std::optional<kestrella_ui::testing::AtspiElement> innermost;
    const std::function<void(const kestrella_ui::testing::AtspiRef&)> visit =
        [&](const kestrella_ui::testing::AtspiRef& ref) {
          for (const kestrella_ui::testing::AtspiRef& child : atspi->children(ref)) {
            const kestrella_ui::testing::AtspiElement e = atspi->read(child);
            if (!e.has(QStringLiteral("showing"))) continue;
            if (e.has(QStringLiteral("focused"))) innermost = e;
            visit(child);
          }
        };
    visit(*top);
    return innermost;
  }
};

}  // namespace app_e2e

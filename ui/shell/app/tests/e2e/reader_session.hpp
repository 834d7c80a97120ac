#pragma once
// A screen reader's session with `Kestrella`: the real daemon, the
// interface on an X server of its own with a private session bus, and a
// client registered with the accessibility registry for the events a
// reader asks for, which reads the element each focus event names. Windows
// are opened by their keys and closed by each way a user has.

#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_process_support.hpp"
#include "atspi_session.hpp"
#include "kestrella_ui/testing/atspi.hpp"
#include "x11_support.hpp"

namespace reader_e2e {

using namespace std::chrono_literals;
using app_e2e::describe;
using kestrella_e2e::Stack;
using kestrella_e2e::wait_until;
using kestrella_ui::testing::Atspi;
using kestrella_ui::testing::AtspiElement;
using kestrella_ui::testing::AtspiRef;

// What a screen reader registers for (orca asks for these and more).
inline const QStringList kReaderEvents{QStringLiteral("object:state-changed:focused"),
                                       QStringLiteral("object:state-changed:showing"),
                                       QStringLiteral("object:state-changed:"),
                                       QStringLiteral("object:children-changed:"),
                                       QStringLiteral("object:property-change:accessible-name"),
                                       QStringLiteral("object:selection-changed"),
                                       QStringLiteral("object:active-descendant-changed"),
                                       QStringLiteral("focus:"),
                                       QStringLiteral("window:activate"),
                                       QStringLiteral("window:deactivate")};

// The window manager's close button: WM_DELETE_WINDOW sent to the window.
// The sender waits for the server's answer to a later request before it
// hangs up: an X server may drop a client that has gone away before it has
// carried out that client's last requests, and a close sent by a
// connection closed at once was then lost now and then (about one in eight
// on a loaded machine) without the program ever seeing it.
inline bool sendDeleteWindow(const std::string& display, std::uint32_t window) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  if (connection == nullptr || xcb_connection_has_error(connection) != 0) {
    if (connection != nullptr) xcb_disconnect(connection);
    return false;
  }
  const auto atom = [&](const char* name) -> xcb_atom_t {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return value;
  };
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = atom("WM_PROTOCOLS");
  event.data.data32[0] = atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  const xcb_void_cookie_t sent =
      xcb_send_event_checked(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  // Answered once the server has carried out the send: an error, or none.
  xcb_generic_error_t* error = xcb_request_check(connection, sent);
  const bool done = error == nullptr && xcb_connection_has_error(connection) == 0;
  std::free(error);
  xcb_disconnect(connection);
  return done;
}

enum class Route { escape, ctrlW, ctrlF4, windowManager };

inline std::string name(Route route) {
  switch (route) {
    case Route::escape:
      return "Escape";
    case Route::ctrlW:
      return "Ctrl+W";
    case Route::ctrlF4:
      return "Ctrl+F4";
    case Route::windowManager:
      return "the window manager's close";
  }
  return {};
}

struct ReaderSession : app_e2e::AtspiSession {
  // Focus events read back, as a reader speaks them.
  int spoken = 0;

  // Empty when the session started.
  // `player`: an application plays (a row in the Apps tab).
  std::string start(bool player = false) {
    stack = std::make_unique<Stack>(kestrella_e2e::one_device_machine("spk"));
    stack->write_saved_state({{"auto_manage_output_device", false}});
    if (!stack->start_host() || !stack->start_supervised_daemon()) return "the stack did not start";
    if (player) {
      stack->start_player({.bundle_id = "com.example.music",
                           .app_name = "Music",
                           .frequency = 440.0,
                           .amplitude = 0.1,
                           .device = "io.kestrella.device",
                           .extra_args = {}});
    }
    // The global shortcut brings the panel back once the focus took it away.
    if (std::string why = launchApp({"startMinimized=false", "[shortcuts]", "toggleKestrellaWindow=Ctrl+Alt+K"});
        !why.empty()) {
      return why;
    }
    return listenAsAReader();
  }

  // The reader's registrations, as every reader makes them once the
  // interface is up.
  std::string listenAsAReader() {
    atspi->listenToSignals();
    for (const QString& event : kReaderEvents) {
      if (!atspi->registerEvent(event)) return "the registry refused " + event.toStdString();
    }
    return {};
  }

  // A machine where the daemon was never installed: the interface asks in
  // the installer's welcome alert whether to install it.
  std::string startUninstalled() {
    stack = std::make_unique<Stack>(kestrella_e2e::one_device_machine("spk"));
    if (!stack->start_host()) return "the stack did not start";
    if (std::string why = launchApp({"startMinimized=false"}, false); !why.empty()) return why;
    return listenAsAReader();
  }

  // A machine where nothing is installed yet, the interface running from
  // the machine's application bundle (the daemon and the plug-in in its
  // resources), so that the welcome alert's Install installs them. The
  // administrator prompt is answered yes. The audio server runs on its own,
  // not kept alive: once the installation has stopped it to load the
  // plug-in, the installation waits for the device (with the event loop
  // running and its "Installing..." window up) until the test starts the
  // server again.
  std::string startInstalling() {
    kestrella_e2e::StackOptions options = kestrella_e2e::one_device_machine("spk");
    options.install_plugin = false;
    stack = std::make_unique<Stack>(options);
    stack->install_installer_app();
    const std::filesystem::path program = stack->app_bundle() / "Contents/MacOS/Kestrella";
    std::filesystem::copy_file(app_e2e::appBinary(), program, std::filesystem::copy_options::overwrite_existing);
    if (!stack->start_host() || !stack->start_user_supervisor()) return "the stack did not start";
    if (std::string why =
            launchApp({"startMinimized=false"}, false,
                      {"PLATFORM_ADMIN_ANSWER=allow", "KESTRELLA_INSTALL_DEVICE_CHECKS=1000000"}, program);
        !why.empty()) {
      return why;
    }
    return listenAsAReader();
  }

  // The daemon gone for good: its supervisor first, then every process of
  // the installed daemon.
  bool removeDaemon() {
    stack->supervisor().stop();
    const std::filesystem::path daemon = stack->installed_daemon();
    const auto running = [&] {
      std::vector<pid_t> found;
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::error_code error;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
        if (!error && exe == daemon) found.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
      }
      return found;
    };
    for (const pid_t pid : running()) ::kill(pid, SIGKILL);
    return wait_until([&] { return running().empty(); }, 30s);
  }
  // The daemon stopped (SIGSTOP) or let go on (SIGCONT).
  bool signalDaemon(int sig) {
    const auto pid = stack->supervised_daemon_pid();
    return pid && ::kill(*pid, sig) == 0;
  }

  bool xdotool(const std::vector<std::string>& args) { return x.xdotool(args, stack->root() / "out").status == 0; }
  // The shown window of this title.
  std::optional<std::uint32_t> shown(const std::string& title) {
    const auto found = x.xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"}, stack->root() / "out");
    if (found.status != 0 || found.out.empty()) return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(found.out));
  }
  bool waitShown(const std::string& title, bool wanted = true) {
    return wait_until(
        [&] {
          follow();
          return shown(title).has_value() == wanted;
        },
        20s);
  }
  // Keys typed into the window of this title, one after another.
  bool keys(const std::string& title, const std::vector<std::string>& keys) {
    const auto window = shown(title);
    if (!window) return false;
    std::vector<std::string> args{"key", "--delay", "50"};
    args.insert(args.end(), keys.begin(), keys.end());
    return xdotool({"windowfocus", "--sync", std::to_string(*window)}) && xdotool(args);
  }

  // What a reader does with the events: it reads the element each focus
  // event names (its name, role and states), as it would speak it.
  void follow() {
    for (const auto& event : atspi->takeSignals()) {
      const bool focus =
          event.member == QStringLiteral("Focus") ||
          (event.member == QStringLiteral("StateChanged") && event.detail == QStringLiteral("focused")) ||
          event.member == QStringLiteral("Activate");
      if (!focus) continue;
      atspi->read(event.source);
      ++spoken;
    }
  }

  // The interface is alive and still answers its reader: the program runs,
  // and the registry lists it with its windows.
  std::string answers() {
    follow();
    if (!ui.running()) {
      return "Kestrella ended (status " + std::to_string(ui.wait(1s).value_or(-1)) + ")\n" +
             kestrella_e2e::read_file(ui.err_path()).substr(0, 6000);
    }
    const auto app = atspi->application(QStringLiteral("Kestrella"), 20s);
    if (!app) return "Kestrella no longer answers over AT-SPI";
    if (atspi->children(*app).isEmpty()) return "Kestrella shows its reader no window";
    return {};
  }

  // Ends the interface as the system does (SIGTERM); empty when it ended
  // well: status 0, and no report of the address or leak checker.
  // Quits the interface and waits up to `limit` for it to end.
  std::string finish(std::chrono::seconds limit = 30s) {
    follow();
    ui.signal(SIGTERM);
    const auto status = ui.wait(limit);
    const std::string err = kestrella_e2e::read_file(ui.err_path());
    std::string why;
    // Qt's own leak of a closed window's attached accessibility data is
    // suppressed by name (ui/testing/lsan-qt.supp); any other report fails.
    if (status != std::optional<int>(0)) {
      why += "status " + std::to_string(status.value_or(-1)) + "\n";
    }
    if (err.find("ERROR: AddressSanitizer") != std::string::npos) why += "an address checker report\n";
    return why.empty() ? why : why + err.substr(0, 12000);
  }

  // The top-level element of the window of this title.
  std::optional<AtspiRef> window(const QString& title) {
    for (const AtspiRef& child : atspi->children(root)) {
      const AtspiElement e = atspi->read(child);
      if (e.name == title && e.has(QStringLiteral("showing"))) return child;
    }
    return std::nullopt;
  }
  // A shown element of that window that `pick` accepts.
  std::optional<AtspiElement> find(const QString& title, const std::function<bool(const AtspiElement&)>& pick,
                                   std::chrono::milliseconds limit = 15s) {
    std::optional<AtspiElement> found;
    wait_until(
        [&] {
          follow();
          const auto top = window(title);
          if (!top) return false;
          // A list's rows read neither showing nor their controls (Qt
          // Quick's delegates): a row of a shown list counts as shown.
          const std::function<bool(const AtspiRef&, bool)> visit = [&](const AtspiRef& ref, bool inRow) {
            for (const AtspiRef& child : atspi->children(ref)) {
              if (child.isNull()) continue;
              const AtspiElement e = atspi->read(child);
              const bool row = e.role == QStringLiteral("list item");
              if (!e.has(QStringLiteral("showing")) && !inRow && !row) continue;
              if (pick(e)) {
                found = e;
                return true;
              }
              if (visit(child, inRow || row)) return true;
            }
            return false;
          };
          return visit(*top, false);
        },
        limit);
    return found;
  }
  std::optional<AtspiElement> find(const QString& title, const QString& role, const QString& elementName) {
    return find(title, [&](const AtspiElement& e) { return e.role == role && e.name == elementName; });
  }

  // The panel shown and focused: its toggle when it went with the focus.
  bool panelShown() {
    if (!shown("Kestrella") && !xdotool({"key", "ctrl+alt+k"})) return false;
    return waitShown("Kestrella");
  }

  // Closes the window of this title by the route; true once it is gone.
  bool close(const std::string& title, Route route) {
    bool sent = false;
    switch (route) {
      case Route::escape:
        sent = keys(title, {"Escape"});
        break;
      case Route::ctrlW:
        sent = keys(title, {"ctrl+w"});
        break;
      case Route::ctrlF4:
        sent = keys(title, {"ctrl+F4"});
        break;
      case Route::windowManager:
        return closeByWindowManager(title);
    }
    return sent && waitShown(title, false);
  }

  // The window manager's close, sent once to the shown window of this
  // title; true once it is gone.
  bool closeByWindowManager(const std::string& title) {
    const auto id = shown(title);
    if (!id || !sendDeleteWindow(x.name(), *id)) return false;
    return wait_until(
        [&] {
          follow();
          return !shown(title).has_value();
        },
        20s);
  }
};

#define START_READER(s, ...)                                                                         \
  ReaderSession s;                                                                                   \
  if (const std::string why = s.start(__VA_ARGS__); !why.empty()) {                                  \
    if (why == "no dbus-daemon") GTEST_FAIL() << "dbus-daemon is needed (see scripts/packages.txt)"; \
    GTEST_FAIL() << why << "\n" << (s.app ? s.app->log() : std::string());                           \
  }

#define EXPECT_ANSWERS(s)                                                      \
  do {                                                                         \
    const std::string why = (s).answers();                                     \
    ASSERT_TRUE(why.empty()) << why << "\n" << (s).app->log().substr(0, 8000); \
  } while (false)

inline const QString kPanel = QStringLiteral("Kestrella");
inline const QString kSettings = QStringLiteral("Settings");
inline const QString kAbout = QStringLiteral("About");
inline const QString kDiagnostics = QStringLiteral("Kestrella Diagnostics");

inline bool isMenuItem(const AtspiElement& e) {
  return e.role == QStringLiteral("menu item") || e.role == QStringLiteral("check menu item") ||
         e.role == QStringLiteral("radio menu item");
}

// Opens a combo box's list as a reader's user does: the reader moves the
// focus onto the box, the key opens it; then waits for its items.
inline bool openList(ReaderSession& s, const QString& title, const QString& elementName, const std::string& key) {
  const auto element = s.find(title, QStringLiteral("combo box"), elementName);
  if (!element || !s.atspi->doAction(element->ref, QStringLiteral("SetFocus"))) return false;
  if (!wait_until([&] { return s.atspi->read(element->ref).has(QStringLiteral("focused")); }, 15s)) return false;
  if (!s.keys(title.toStdString(), {key})) return false;
  return s.find(title, isMenuItem).has_value();
}
// Opens a button's menu by its Press action; waits for its items.
inline bool openMenu(ReaderSession& s, const QString& title, const QString& button) {
  const auto element = s.find(title, QStringLiteral("button menu"), button);
  if (!element || !s.atspi->doAction(element->ref, QStringLiteral("Press"))) return false;
  return s.find(title, isMenuItem).has_value();
}

constexpr Route kKeyRoutes[] = {Route::escape, Route::ctrlW, Route::ctrlF4, Route::windowManager};

}  // namespace reader_e2e

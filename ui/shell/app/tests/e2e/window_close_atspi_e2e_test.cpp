// Closing the windows of `Kestrella` while a screen reader listens: the
// program runs on an X server of its own with a private session bus and the
// real daemon; a client registers with the accessibility registry for the
// events a reader asks for (focus and state changes first of all) and reads
// the element each focus event names, as a reader does. Every window is
// opened and closed by each way a user has (Escape, Ctrl+W, Ctrl+F4, the
// window manager's close), after its lists, menus and dialogs
// were opened, three rounds over; the interface must still be there and
// answer its reader after each close. Then the lists, menus and
// confirmations a reader opens by their press actions, left open or just
// closed as their window closes; the installer's alert on a machine
// without the daemon; and the "Installing..." window closed while the
// installation runs behind it.
#include <gtest/gtest.h>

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
#include <sstream>
#include <string>
#include <vector>

#include "app_process_support.hpp"
#include "atspi_session.hpp"
#include "kestrella_ui/testing/atspi.hpp"
#include "reader_session.hpp"
#include "x11_support.hpp"

// Named: the program's files are compiled as one unit.
namespace window_close {

// The reader's session and its helpers, with the names they use.
using namespace reader_e2e;

// Settings: the Devices tab's two lists opened and left by Escape or a
// choice; then the window closed.
void settingsRound(ReaderSession& s, Route route, int round) {
  ASSERT_TRUE(s.panelShown()) << s.app->log();
  ASSERT_TRUE(s.keys("Kestrella", {"ctrl+comma"}));
  ASSERT_TRUE(s.waitShown("Settings")) << s.app->log();
  ASSERT_TRUE(s.keys("Settings", {"ctrl+Tab", "ctrl+Tab", "ctrl+Tab"}));
  for (const QString& list : {QStringLiteral("Switching strategy"), QStringLiteral("Sample rate")}) {
    ASSERT_TRUE(openList(s, kSettings, list, round == 2 ? "space" : "alt+Down")) << list.toStdString() << "\n"
                                                                                 << describe(s.atspi->walk(s.root));
    // The second round chooses (the highlighted item, the current one).
    ASSERT_TRUE(s.keys("Settings", {round == 1 ? "Return" : "Escape"}));
    ASSERT_TRUE(wait_until([&] { return !s.find(kSettings, isMenuItem, 300ms); }, 15s)) << "the list stays open";
  }
  ASSERT_TRUE(s.close("Settings", route)) << "Settings did not close\n" << s.answers() << s.app->log();
}

// About, from the panel's menu; Done is its button.
void aboutRound(ReaderSession& s, Route route) {
  ASSERT_TRUE(s.panelShown()) << s.app->log();
  ASSERT_TRUE(openMenu(s, kPanel, QStringLiteral("App menu"))) << describe(s.atspi->walk(s.root));
  const auto item = s.find(kPanel, [](const AtspiElement& e) { return isMenuItem(e) && e.name == "About"; });
  ASSERT_TRUE(item) << describe(s.atspi->walk(s.root));
  s.atspi->doAction(item->ref, QStringLiteral("Press"));
  ASSERT_TRUE(s.waitShown("About")) << s.app->log();
  ASSERT_TRUE(s.close("About", route)) << "About did not close\n" << s.answers() << s.app->log();
}

// The panel's own menus, then the panel closed by the window manager
// (which hides it).
void panelRound(ReaderSession& s) {
  ASSERT_TRUE(s.panelShown()) << s.app->log();
  for (const QString& button : {QStringLiteral("App menu"), QStringLiteral("Output device")}) {
    ASSERT_TRUE(openMenu(s, kPanel, button)) << button.toStdString() << "\n" << describe(s.atspi->walk(s.root));
    ASSERT_TRUE(s.keys("Kestrella", {"Escape"}));
    ASSERT_TRUE(wait_until([&] { return !s.shown("Kestrella") || !s.find(kPanel, isMenuItem, 300ms); }, 15s))
        << "the menu stays open";
    ASSERT_TRUE(s.panelShown()) << s.app->log();
  }
  // The panel may already have gone with the focus; the close hides it.
  // Whether it is hidden is the title strip's tests' to say: without a
  // window manager here, a close sent while the panel hides and shows
  // again for its focus may come to a window already gone. What counts
  // here is that the interface survives it.
  if (const auto id = s.shown("Kestrella")) {
    ASSERT_TRUE(sendDeleteWindow(s.x.name(), *id));
    (void)s.waitShown("Kestrella", false);
  }
}

// Diagnostics, from the banner shown while the daemon is away.
void diagnosticsRound(ReaderSession& s, Route route) {
  ASSERT_TRUE(s.panelShown()) << s.app->log();
  const auto button = s.find(kPanel, QStringLiteral("push button"), QStringLiteral("Diagnostics"));
  ASSERT_TRUE(button) << describe(s.atspi->walk(s.root));
  // The press builds the window before it answers: on a slow machine the
  // answer may come after the call's time-out, so the window is the check.
  s.atspi->doAction(button->ref, QStringLiteral("Press"));
  ASSERT_TRUE(s.waitShown("Kestrella Diagnostics")) << s.app->log();
  ASSERT_TRUE(s.find(kDiagnostics, [](const AtspiElement& e) { return e.role == QStringLiteral("push button"); }))
      << describe(s.atspi->walk(s.root));
  ASSERT_TRUE(s.close("Kestrella Diagnostics", route)) << "Diagnostics did not close\n" << s.answers() << s.app->log();
}

TEST(ClosingWindowsWithAReader, EveryWindowClosesByEveryRouteAndTheInterfaceStillAnswers) {
  START_READER(s);
  ASSERT_TRUE(s.waitShown("Kestrella")) << s.app->log();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    panelRound(s);
    EXPECT_ANSWERS(s);
    for (const Route route : kKeyRoutes) {
      SCOPED_TRACE("Settings closed by " + name(route));
      settingsRound(s, route, round);
      EXPECT_ANSWERS(s);
    }
    for (const Route route : kKeyRoutes) {
      SCOPED_TRACE("About closed by " + name(route));
      aboutRound(s, route);
      EXPECT_ANSWERS(s);
    }
  }
  // Without a daemon the panel offers Diagnostics.
  ASSERT_TRUE(s.removeDaemon());
  for (int round = 0; round < 3; ++round) {
    for (const Route route : kKeyRoutes) {
      SCOPED_TRACE("round " + std::to_string(round + 1) + ", Diagnostics closed by " + name(route));
      diagnosticsRound(s, route);
      EXPECT_ANSWERS(s);
    }
  }
  EXPECT_GT(s.spoken, 0) << "the reader heard of no focus change";
  EXPECT_EQ(s.finish(), "");
}

// Settings opened on a tab by Ctrl+Tab from General.
void openSettingsOn(ReaderSession& s, int tab) {
  ASSERT_TRUE(s.panelShown()) << s.app->log();
  ASSERT_TRUE(s.keys("Kestrella", {"ctrl+comma"}));
  ASSERT_TRUE(s.waitShown("Settings")) << s.app->log();
  ASSERT_TRUE(s.keys("Settings", std::vector<std::string>(static_cast<std::size_t>(tab), "ctrl+Tab")));
}

// The reader moves the focus onto the element, the key acts on it.
bool keyOn(ReaderSession& s, const QString& title, const AtspiElement& element, const std::string& key) {
  if (!s.atspi->doAction(element.ref, QStringLiteral("SetFocus"))) return false;
  if (!wait_until([&] { return s.atspi->read(element.ref).has(QStringLiteral("focused")); }, 15s)) return false;
  return s.keys(title.toStdString(), {key});
}

// A popup of Settings (a list, a menu, a confirmation) closed by Escape,
// which closes the popup only.
void escapePopup(ReaderSession& s, const std::function<bool()>& popupShown) {
  ASSERT_TRUE(s.keys("Settings", {"Escape"}));
  ASSERT_TRUE(wait_until([&] { return !popupShown(); }, 15s)) << "Escape left the popup open";
  ASSERT_TRUE(s.shown("Settings")) << "Escape in a popup closed the window";
}

bool menuShown(ReaderSession& s) { return s.find(kSettings, isMenuItem, 300ms).has_value(); }
bool confirmationShown(ReaderSession& s, std::chrono::milliseconds limit = 300ms) {
  const auto cancel = [](const AtspiElement& e) {
    return e.role == QStringLiteral("push button") && e.name == QStringLiteral("Cancel");
  };
  return s.find(kSettings, cancel, limit).has_value();
}

// Settings closed by the route while a popup of it is open. The popup
// keeps the keys while it is open: the window's own keys wait until Escape
// has closed it, the window staying; the window manager's close takes the
// window with the popup open.
void closeWithPopupOpen(ReaderSession& s, Route route, const std::function<bool()>& popupShown) {
  if (route != Route::windowManager) {
    if (route != Route::escape) {
      ASSERT_TRUE(s.keys("Settings", {route == Route::ctrlW ? "ctrl+w" : "ctrl+F4"}));
    }
    ASSERT_NO_FATAL_FAILURE(escapePopup(s, popupShown));
  }
  ASSERT_TRUE(s.close("Settings", route)) << "Settings did not close\n" << s.answers() << s.app->log();
}

// Apps: the row's menu opened by the reader's press or by Space.
void openRowMenu(ReaderSession& s, bool byPress) {
  const auto button = s.find(kSettings, QStringLiteral("button menu"), QStringLiteral("More options for Music"));
  ASSERT_TRUE(button) << describe(s.atspi->walk(s.root));
  if (byPress) {
    s.atspi->doAction(button->ref, QStringLiteral("Press"));
  } else {
    ASSERT_TRUE(keyOn(s, kSettings, *button, "space"));
  }
  ASSERT_TRUE(s.find(kSettings, isMenuItem)) << "the row's menu did not open\n" << describe(s.atspi->walk(s.root));
}

// Devices: each list opened by the reader's press and left by Escape; the
// device selected, hidden and shown again by Space.
void workDevices(ReaderSession& s) {
  for (const QString& list : {QStringLiteral("Switching strategy"), QStringLiteral("Sample rate")}) {
    SCOPED_TRACE(list.toStdString());
    const auto box = s.find(kSettings, QStringLiteral("combo box"), list);
    ASSERT_TRUE(box) << describe(s.atspi->walk(s.root));
    s.atspi->doAction(box->ref, QStringLiteral("Press"));
    ASSERT_TRUE(s.find(kSettings, isMenuItem)) << "the press opened no list\n" << describe(s.atspi->walk(s.root));
    ASSERT_NO_FATAL_FAILURE(escapePopup(s, [&] { return menuShown(s); }));
  }
  const auto startsWith = [](const QString& prefix) {
    return [prefix](const AtspiElement& e) { return e.name.startsWith(prefix); };
  };
  for (const QString& button : {QStringLiteral("Select "), QStringLiteral("Hide "), QStringLiteral("Show ")}) {
    const auto element = s.find(kSettings, startsWith(button));
    ASSERT_TRUE(element) << button.toStdString() << "\n" << describe(s.atspi->walk(s.root));
    ASSERT_TRUE(keyOn(s, kSettings, *element, "space")) << element->name.toStdString();
  }
  ASSERT_TRUE(s.find(kSettings, startsWith(QStringLiteral("Hide ")))) << "Space on Show did not show the device";
}

// Advanced: a confirmation opened by the reader's press on its button.
void openConfirmation(ReaderSession& s, const QString& button) {
  const auto element = s.find(kSettings, QStringLiteral("push button"), button);
  ASSERT_TRUE(element) << button.toStdString() << "\n" << describe(s.atspi->walk(s.root));
  s.atspi->doAction(element->ref, QStringLiteral("Press"));
  ASSERT_TRUE(confirmationShown(s, 15s)) << button.toStdString() << ": the press opened no confirmation\n"
                                         << describe(s.atspi->walk(s.root));
}

// One opening of Settings: an Apps row's menu opened and closed, the
// Devices tab worked, then the window closed, from Devices (as a user
// closes it after hiding a device) or with a confirmation open after
// others were answered.
struct Walk {
  Route route;
  bool menuByPress;
  // Opened one after another; all but the last answered by Escape, the
  // last one open as the window closes. None: closed from Devices.
  std::vector<QString> confirmations;
};

void walkSettings(ReaderSession& s, const Walk& walk) {
  ASSERT_NO_FATAL_FAILURE(openSettingsOn(s, 2));
  ASSERT_NO_FATAL_FAILURE(openRowMenu(s, walk.menuByPress));
  ASSERT_NO_FATAL_FAILURE(escapePopup(s, [&] { return menuShown(s); }));
  ASSERT_TRUE(s.keys("Settings", {"ctrl+Tab"}));
  ASSERT_NO_FATAL_FAILURE(workDevices(s));
  if (walk.confirmations.empty()) {
    ASSERT_TRUE(s.close("Settings", walk.route)) << "Settings did not close\n" << s.answers() << s.app->log();
    return;
  }
  ASSERT_TRUE(s.keys("Settings", {"ctrl+Tab"}));
  for (std::size_t i = 0; i < walk.confirmations.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(openConfirmation(s, walk.confirmations[i]));
    if (i + 1 < walk.confirmations.size()) {
      ASSERT_NO_FATAL_FAILURE(escapePopup(s, [&] { return confirmationShown(s); }));
    }
  }
  ASSERT_NO_FATAL_FAILURE(closeWithPopupOpen(s, walk.route, [&] { return confirmationShown(s); }));
}

// About closed by its own button, pressed as a reader presses it.
void aboutByDone(ReaderSession& s) {
  ASSERT_TRUE(s.panelShown()) << s.app->log();
  ASSERT_TRUE(openMenu(s, kPanel, QStringLiteral("App menu"))) << describe(s.atspi->walk(s.root));
  const auto item = s.find(kPanel, [](const AtspiElement& e) { return isMenuItem(e) && e.name == "About"; });
  ASSERT_TRUE(item) << describe(s.atspi->walk(s.root));
  s.atspi->doAction(item->ref, QStringLiteral("Press"));
  ASSERT_TRUE(s.waitShown("About")) << s.app->log();
  const auto done = s.find(kAbout, QStringLiteral("push button"), QStringLiteral("Done"));
  ASSERT_TRUE(done) << describe(s.atspi->walk(s.root));
  s.atspi->doAction(done->ref, QStringLiteral("Press"));
  ASSERT_TRUE(s.waitShown("About", false)) << "the press on Done left About open\n" << s.app->log();
}

// What a window holds, left open or just closed when the window closes:
// the Devices tab's lists and row buttons, each confirmation of Advanced,
// an Apps row's menu; and About's own button. One round over the routes
// (the windows' three rounds are the test above's), each confirmation in
// one of them.
TEST(ClosingWindowsWithAReader, ListsMenusAndConfirmationsLeftOpenCloseWithTheirWindow) {
  START_READER(s, true);
  ASSERT_TRUE(s.waitShown("Kestrella")) << s.app->log();
  ASSERT_NO_FATAL_FAILURE(aboutByDone(s));
  EXPECT_ANSWERS(s);
  const Walk walks[] = {
      {Route::escape,
       true,
       {QStringLiteral("Clear Known Devices"), QStringLiteral("Uninstall..."), QStringLiteral("Reset App Volumes")}},
      {Route::ctrlW, false, {}},
      {Route::ctrlF4, true, {QStringLiteral("Clear App History")}},
      {Route::windowManager, false, {QStringLiteral("Reset Device Settings")}},
  };
  for (const Walk& walk : walks) {
    SCOPED_TRACE("Settings closed by " + name(walk.route));
    ASSERT_NO_FATAL_FAILURE(walkSettings(s, walk));
    EXPECT_ANSWERS(s);
  }
  // The window manager's close with the row's menu open.
  ASSERT_NO_FATAL_FAILURE(openSettingsOn(s, 2));
  ASSERT_NO_FATAL_FAILURE(openRowMenu(s, true));
  ASSERT_TRUE(s.close("Settings", Route::windowManager)) << "Settings did not close\n" << s.answers() << s.app->log();
  EXPECT_ANSWERS(s);
  EXPECT_EQ(s.finish(), "");
}

// The installer's welcome alert, on a machine without the daemon, shown
// while the reader listens; true once the reader sees its Quit button.
bool showInstallersAlert(ReaderSession& s, std::optional<AtspiElement>& quit) {
  if (const std::string why = s.startUninstalled(); !why.empty()) {
    ADD_FAILURE() << why << "\n" << (s.app ? s.app->log() : std::string());
    return false;
  }
  quit = s.find(
      kPanel, [](const AtspiElement& e) { return e.role == QStringLiteral("push button") && e.name == "Quit"; }, 60s);
  if (!quit) ADD_FAILURE() << describe(s.atspi->walk(s.root)) << s.app->log();
  return quit && s.waitShown("Kestrella");
}

// The alert answered, the interface ends as Quit ends it, and well.
void expectEndsWell(ReaderSession& s) {
  ASSERT_TRUE(wait_until([&] { return !s.ui.running(); }, 30s))
      << "the interface did not end\n"
      << s.app->log() << kestrella_e2e::read_file(s.ui.err_path()).substr(0, 8000) << "\n"
      << describe(s.atspi->walk(s.root));
  EXPECT_EQ(s.finish(), "");
}

TEST(ClosingWindowsWithAReader, TheInstallersAlertAnsweredByAReadersPressOnQuitEndsTheInterfaceWell) {
  ReaderSession s;
  std::optional<AtspiElement> quit;
  ASSERT_TRUE(showInstallersAlert(s, quit));
  s.atspi->doAction(quit->ref, QStringLiteral("Press"));
  expectEndsWell(s);
}

// The same alert closed by the window manager, after the keys that close
// other windows were typed into it.
TEST(ClosingWindowsWithAReader, TheInstallersAlertClosedByTheWindowManagerEndsTheInterfaceWell) {
  ReaderSession s;
  std::optional<AtspiElement> quit;
  ASSERT_TRUE(showInstallersAlert(s, quit));
  // The keys go where the focus is, the active alert. The program has more
  // windows of that title (not all of them shown to a reader): each shown
  // one is closed.
  ASSERT_TRUE(s.xdotool({"key", "--delay", "50", "Escape", "ctrl+w", "ctrl+F4"}));
  std::istringstream ids(
      s.x.xdotool({"search", "--onlyvisible", "--name", "^Kestrella$"}, s.stack->root() / "out").out);
  for (std::string id; std::getline(ids, id);) {
    if (!id.empty()) {
      ASSERT_TRUE(sendDeleteWindow(s.x.name(), static_cast<std::uint32_t>(std::stoul(id))));
    }
  }
  expectEndsWell(s);
}

}  // namespace window_close

namespace window_close {

inline const QString kInstalling = QStringLiteral("Installing...");

bool pressButton(ReaderSession& s, const QString& title, const QString& button, std::chrono::milliseconds limit) {
  const auto element = s.find(
      title, [&](const AtspiElement& e) { return e.role == QStringLiteral("push button") && e.name == button; }, limit);
  if (!element) return false;
  s.atspi->doAction(element->ref, QStringLiteral("Press"));
  return true;
}

// The first launch's "Installing..." window, closed while the installation
// runs behind it (held at its wait for the audio server's new device). The
// window is no dialog: its keys close nothing, and the window manager's
// close takes the window away while the installation goes on; once the
// device is there, the flow ends the window it no longer shows and reports
// the installation, and the interface carries on connected.
TEST(ClosingWindowsWithAReader, TheInstallationsProgressWindowClosedMidInstallLetsTheInstallationFinish) {
  ReaderSession s;
  if (const std::string why = s.startInstalling(); !why.empty()) {
    GTEST_FAIL() << why << "\n" << (s.app ? s.app->log() : std::string());
  }
  ASSERT_TRUE(pressButton(s, kPanel, QStringLiteral("Install"), 60s))
      << describe(s.atspi->walk(s.root)) << s.app->log();
  ASSERT_TRUE(s.waitShown(kInstalling.toStdString())) << s.app->log();
  // The plug-in is copied and the audio server stopped: the installation
  // waits for the device with the event loop running.
  ASSERT_TRUE(s.app->waitForLog("Waiting for CoreAudio to restart and load driver...", 1, 60s)) << s.app->log();
  ASSERT_TRUE(s.window(kInstalling)) << describe(s.atspi->walk(s.root));
  for (int round = 0; round < 3; ++round) {
    for (const char* key : {"Escape", "ctrl+w", "ctrl+F4"}) {
      SCOPED_TRACE("round " + std::to_string(round + 1) + ", " + key);
      ASSERT_TRUE(s.keys(kInstalling.toStdString(), {key}));
      EXPECT_ANSWERS(s);
      ASSERT_TRUE(s.shown(kInstalling.toStdString())) << key << " closed the progress window";
    }
  }
  ASSERT_TRUE(s.close(kInstalling.toStdString(), Route::windowManager)) << "the progress window did not close\n"
                                                                        << s.answers() << s.app->log();
  EXPECT_ANSWERS(s);
  EXPECT_EQ(s.app->count("Installation complete!"), 0u) << "the close ended the installation";

  // The audio server back, with the plug-in: the installation ends well.
  ASSERT_TRUE(s.stack->start_host());
  ASSERT_TRUE(s.app->waitForLog("Installation complete!", 1, 60s)) << s.app->log();
  EXPECT_FALSE(s.shown(kInstalling.toStdString()));
  ASSERT_TRUE(pressButton(s, kPanel, QStringLiteral("OK"), 60s)) << describe(s.atspi->walk(s.root)) << s.app->log();
  ASSERT_TRUE(s.app->waitForLog("Successfully connected to daemon", 1, 60s)) << s.app->log();
  EXPECT_ANSWERS(s);
  EXPECT_EQ(s.finish(), "");
}

}  // namespace window_close

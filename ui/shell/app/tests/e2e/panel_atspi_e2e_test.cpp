// The main panel of `Kestrella` as a user of assistive technology and of
// the pointer meets it: the program runs on an X server of its own with a
// private session bus, and the test reads and works it through AT-SPI (the
// screen reader's interface) and xdotool, against the real daemon.
//
// The walk: every control has a role and a name; each application's slider
// names the application and speaks its percentage; setting a slider's value
// through the Value interface changes the application's gain in the
// daemon; the device menu's items can be pressed and the current device
// reads checked. The pointer: the master volume pop-out stays open when the
// pointer moves from its button onto its slider, and a drag there sends the
// final value. The power button: one press gives the system output back to
// the real device.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app_process_support.hpp"
#include "atspi_session.hpp"
#include "kestrella_client_protocol/request.hpp"
#include "kestrella_ui/testing/atspi.hpp"
#include "x11_support.hpp"

namespace {

using namespace std::chrono_literals;
using app_e2e::AppEnvironment;
using app_e2e::describe;
using kestrella_client_protocol::Request;
using kestrella_e2e::Stack;
using kestrella_e2e::wait_until;
using kestrella_ui::testing::Atspi;
using kestrella_ui::testing::AtspiElement;
using kestrella_ui::testing::AtspiRef;

constexpr const char* kPanelDevice = "io.kestrella.device";

// The roles a user acts on.
bool isControl(const AtspiElement& e) {
  static const QStringList roles{
      QStringLiteral("push button"),     QStringLiteral("toggle button"), QStringLiteral("slider"),
      QStringLiteral("check box"),       QStringLiteral("menu item"),     QStringLiteral("check menu item"),
      QStringLiteral("radio menu item"), QStringLiteral("radio button"),  QStringLiteral("combo box"),
      QStringLiteral("spin button"),     QStringLiteral("button menu")};
  return roles.contains(e.role);
}

// The whole system with the interface on Xvfb and its own session bus.
struct PanelSession : app_e2e::AtspiSession {
  std::map<std::string, std::uint32_t> pids;

  // Empty when the machine lacks something the session needs.
  std::string start(bool autoManage = true) {
    stack = std::make_unique<Stack>(kestrella_e2e::one_device_machine("spk"));
    stack->write_saved_state({{"auto_manage_output_device", autoManage}});
    if (!stack->start_host() || !stack->start_supervised_daemon()) return "the stack did not start";
    for (const auto& [name, bundle] :
         {std::pair{"Music", "com.example.music"}, std::pair{"Radio", "com.example.radio"}}) {
      auto& player = stack->start_player({.bundle_id = bundle,
                                          .app_name = name,
                                          .frequency = 440.0,
                                          .amplitude = 0.1,
                                          .device = kPanelDevice,
                                          .extra_args = {}});
      pids[name] = static_cast<std::uint32_t>(player.pid());
    }
    return launchApp();
  }

  std::optional<AtspiElement> waitFor(const QString& role, const QString& name, std::chrono::milliseconds limit = 15s) {
    return atspi->waitFor(
        root,
        [&](const AtspiElement& e) { return e.role == role && e.name == name && e.has(QStringLiteral("showing")); },
        limit);
  }
  std::optional<AtspiElement> find(const QString& role, const QString& name) {
    for (const auto& e : atspi->walk(root)) {
      if (e.role == role && e.name == name) return e;
    }
    return std::nullopt;
  }

  std::optional<double> gain(const std::string& app) {
    auto client = stack->client();
    const auto reply = client.command(Request{Request::Get{pids.at(app)}});
    if (!reply || reply->value("status", "") != "ok") return std::nullopt;
    return (*reply)["data"]["info"]["settings"].value("gain", -1.0);
  }
  std::optional<double> masterVolume() {
    auto client = stack->client();
    const auto reply = client.command(Request{Request::GetMasterVolume{}});
    if (!reply || reply->value("status", "") != "ok") return std::nullopt;
    return (*reply)["data"].value("volume", -1.0);
  }

  bool xdotool(const std::vector<std::string>& args) { return x.xdotool(args, stack->root() / "out").status == 0; }
  bool moveTo(QPoint p) { return xdotool({"mousemove", std::to_string(p.x()), std::to_string(p.y())}); }
};

#define START_SESSION(s, ...)                                                                        \
  PanelSession s;                                                                                    \
  if (const std::string why = s.start(__VA_ARGS__); !why.empty()) {                                  \
    if (why == "no dbus-daemon") GTEST_FAIL() << "dbus-daemon is needed (see scripts/packages.txt)"; \
    GTEST_FAIL() << why;                                                                             \
  }

TEST(PanelForAssistiveTechnology, EveryControlIsNamedAndAnAppSliderSetsTheGain) {
  START_SESSION(s);
  const auto music = s.waitFor(QStringLiteral("slider"), QStringLiteral("Music volume"), 30s);
  ASSERT_TRUE(music) << describe(s.atspi->walk(s.root)) << s.app->log();
  ASSERT_TRUE(s.waitFor(QStringLiteral("slider"), QStringLiteral("Radio volume")));

  const auto all = s.atspi->walk(s.root);
  const std::string tree = describe(all);
  // The panel's window has a name.
  bool panelNamed = false;
  for (const auto& e : all) {
    if (e.depth == 1 && e.name == QStringLiteral("Kestrella")) panelNamed = true;
    if (!isControl(e) || !e.has(QStringLiteral("showing"))) continue;
    EXPECT_FALSE(e.name.trimmed().isEmpty()) << "a " << e.role.toStdString() << " without a name\n" << tree;
  }
  EXPECT_TRUE(panelNamed) << tree;

  // Hidden parts are not in the tree: no selection, so no toolbar; connected,
  // so no connection banner; applications play, so no empty state; no
  // saved section; the power button once; the master pop-out's slider only
  // while it is open.
  int powerButtons = 0;
  for (const auto& e : all) {
    EXPECT_NE(e.name, QStringLiteral("Selection toolbar")) << tree;
    EXPECT_NE(e.name, QStringLiteral("Diagnostics")) << tree;
    EXPECT_NE(e.name, QStringLiteral("No apps playing")) << tree;
    EXPECT_NE(e.name, QStringLiteral("Previously Played")) << tree;
    EXPECT_NE(e.name, QStringLiteral("Master Volume")) << tree;
    if (e.name == QStringLiteral("Disable Kestrella") || e.name == QStringLiteral("Enable Kestrella")) ++powerButtons;
    // Each action once: a reader offers what it is told.
    if (isControl(e)) {
      QStringList actions = s.atspi->actions(e.ref);
      EXPECT_EQ(actions.removeDuplicates(), 0)
          << e.name.toStdString() << ": " << s.atspi->actions(e.ref).join(',').toStdString();
    }
    // What the keyboard reaches is on the screen.
    if (e.has(QStringLiteral("focusable")) && isControl(e)) {
      EXPECT_TRUE(e.has(QStringLiteral("showing"))) << e.name.toStdString() << "\n" << tree;
    }
  }
  EXPECT_EQ(powerButtons, 1) << tree;

  // The slider speaks its percentage and is set through the Value interface,
  // in percent: a reader reads the number as it stands, then the
  // description, which says the unit, the boost and the mute.
  EXPECT_TRUE(music->implements(QStringLiteral("Value"))) << tree;
  EXPECT_EQ(s.atspi->text(music->ref), QStringLiteral("100 percent"));
  EXPECT_EQ(music->description, QStringLiteral("100 percent"));
  EXPECT_EQ(s.atspi->currentValue(music->ref), std::optional<double>(100.0));
  {
    // A gain set elsewhere reads as its percentage.
    auto client = s.stack->client();
    const auto reply = client.command(
        Request{Request::Set{.pid = s.pids.at("Music"), .gain = 1.2F, .mute = {}, .pinned = {}, .ignored = {}}});
    ASSERT_TRUE(reply && reply->value("status", "") == "ok");
  }
  ASSERT_TRUE(wait_until([&] { return s.atspi->currentValue(music->ref) == std::optional<double>(120.0); }, 10s))
      << s.atspi->currentValue(music->ref).value_or(-1);
  EXPECT_EQ(s.atspi->read(music->ref).description, QStringLiteral("120 percent, boosted"));
  ASSERT_TRUE(s.atspi->setCurrentValue(music->ref, 77.3));
  ASSERT_TRUE(wait_until(
      [&] {
        const auto g = s.gain("Music");
        return g && std::abs(*g - 0.77) < 1e-4;
      },
      10s))
      << "the daemon's gain: " << s.gain("Music").value_or(-1) << "\n"
      << s.app->log();
  EXPECT_EQ(s.atspi->text(music->ref), QStringLiteral("77 percent"));
  EXPECT_NEAR(s.gain("Radio").value_or(-1), 1.0, 1e-6) << "only the one application changes";
  ASSERT_TRUE(s.atspi->setCurrentValue(music->ref, 150));
  ASSERT_TRUE(wait_until(
      [&] {
        const auto g = s.gain("Music");
        return g && std::abs(*g - 1.5) < 1e-4;
      },
      10s))
      << "the daemon's gain: " << s.gain("Music").value_or(-1);
  ASSERT_TRUE(wait_until([&] { return s.atspi->text(music->ref) == QStringLiteral("150 percent, boosted"); }, 10s));
  EXPECT_EQ(s.atspi->currentValue(music->ref), std::optional<double>(150.0));

  // The power button says what it does and is enabled while connected.
  const auto power = s.find(QStringLiteral("push button"), QStringLiteral("Disable Kestrella"));
  ASSERT_TRUE(power) << tree;
  EXPECT_TRUE(power->has(QStringLiteral("enabled"))) << tree;

  // The device menu: a named button with a menu; its items are pressable,
  // the current device reads checked.
  const auto output = s.find(QStringLiteral("button menu"), QStringLiteral("Output device"));
  ASSERT_TRUE(output) << tree;
  EXPECT_TRUE(output->has(QStringLiteral("enabled"))) << tree;
  ASSERT_TRUE(s.atspi->doAction(output->ref, QStringLiteral("Press")))
      << s.atspi->actions(output->ref).join(',').toStdString();
  const auto manage = s.waitFor(QStringLiteral("menu item"), QStringLiteral("Manage Devices..."));
  ASSERT_TRUE(manage) << describe(s.atspi->walk(s.root));
  // The menu's items come before their checked state: a reader hears the
  // state once it is set, so the walk waits for it as a reader would.
  std::vector<AtspiElement> menuTree;
  const auto oneChecked = [&] {
    menuTree = s.atspi->walk(s.root);
    return std::ranges::any_of(menuTree, [](const AtspiElement& e) {
      return e.role == QStringLiteral("menu item") && e.has(QStringLiteral("showing")) &&
             e.has(QStringLiteral("checked"));
    });
  };
  EXPECT_TRUE(wait_until(oneChecked, 15s)) << describe(menuTree);
  int deviceItems = 0;
  for (const auto& e : menuTree) {
    if (e.role != QStringLiteral("menu item") || !e.has(QStringLiteral("showing"))) continue;
    EXPECT_FALSE(e.name.isEmpty()) << describe(menuTree);
    EXPECT_TRUE(s.atspi->actions(e.ref).contains(QStringLiteral("Press"))) << e.name.toStdString();
    if (e.name != QStringLiteral("Manage Devices...")) ++deviceItems;
  }
  EXPECT_GE(deviceItems, 1) << describe(menuTree);
  ASSERT_TRUE(s.xdotool({"key", "Escape"}));
}

TEST(PanelWithThePointer, OnePressOfThePowerButtonGivesTheOutputBack) {
  START_SESSION(s);
  ASSERT_TRUE(wait_until([&] { return s.stack->default_device() == kPanelDevice; }, 15s));
  const auto power = s.waitFor(QStringLiteral("push button"), QStringLiteral("Disable Kestrella"));
  ASSERT_TRUE(power) << describe(s.atspi->walk(s.root));
  const QRect r = s.atspi->extents(power->ref);
  ASSERT_FALSE(r.isEmpty());
  ASSERT_TRUE(s.moveTo(r.center()));
  ASSERT_TRUE(s.xdotool({"click", "1"}));

  // The toggle reads the answer back and enables the button again.
  const auto enable = s.waitFor(QStringLiteral("push button"), QStringLiteral("Enable Kestrella"));
  ASSERT_TRUE(enable) << kestrella_e2e::read_file(s.ui.err_path());
  ASSERT_TRUE(wait_until(
      [&] {
        const auto e = s.find(QStringLiteral("push button"), QStringLiteral("Enable Kestrella"));
        return e && e->has(QStringLiteral("enabled"));
      },
      10s))
      << describe(s.atspi->walk(s.root));
  EXPECT_EQ(s.stack->default_device(), std::optional<std::string>("spk")) << s.app->log() << s.stack->daemon_log();
  EXPECT_FALSE(s.find(QStringLiteral("push button"), QStringLiteral("Disable Kestrella")));
}

TEST(PanelWithThePointer, MasterPopOutStaysOnItsSliderAndADragSendsTheFinalValue) {
  START_SESSION(s);
  // A check box: the mute it toggles is its checked state.
  const auto button = s.waitFor(QStringLiteral("check box"), QStringLiteral("Master volume"));
  ASSERT_TRUE(button) << describe(s.atspi->walk(s.root));
  const QRect b = s.atspi->extents(button->ref);
  ASSERT_FALSE(b.isEmpty());
  ASSERT_TRUE(s.moveTo(b.center()));
  const auto slider = s.waitFor(QStringLiteral("slider"), QStringLiteral("Master Volume"));
  ASSERT_TRUE(slider) << "hovering the button opens the pop-out\n" << describe(s.atspi->walk(s.root));

  // Across the button's edge and along the slider, a few pixels at a time.
  const QRect track = s.atspi->extents(slider->ref);
  ASSERT_FALSE(track.isEmpty());
  for (int x = b.center().x(); x <= track.center().x(); x += 6) {
    ASSERT_TRUE(s.moveTo({x, b.center().y()}));
  }
  ASSERT_TRUE(s.moveTo(track.center()));
  // Still open on the slider (the pop-out fades in 0.15 s; give the
  // pointer's events time to arrive, then look).
  ASSERT_TRUE(
      wait_until([&] { return s.find(QStringLiteral("slider"), QStringLiteral("Master Volume")).has_value(); }, 2s));
  const auto still = s.find(QStringLiteral("slider"), QStringLiteral("Master Volume"));
  ASSERT_TRUE(still && still->has(QStringLiteral("showing"))) << describe(s.atspi->walk(s.root));

  // Press, drag to 80 % of the track (thumb 10 wide: 5 + 0.8 × (w − 10)),
  // release: the daemon has 0.80.
  const int y = track.center().y();
  const int at80 = track.x() + 5 + static_cast<int>(std::lround(0.8 * (track.width() - 10)));
  ASSERT_TRUE(s.moveTo({track.x() + 20, y}));
  ASSERT_TRUE(s.xdotool({"mousedown", "1"}));
  for (int x = track.x() + 20; x <= at80; x += 4) ASSERT_TRUE(s.moveTo({x, y}));
  ASSERT_TRUE(s.moveTo({at80, y}));
  ASSERT_TRUE(s.xdotool({"mouseup", "1"}));
  ASSERT_TRUE(wait_until(
      [&] {
        const auto v = s.masterVolume();
        return v && std::abs(*v - 0.8) < 0.011;
      },
      10s))
      << "master volume " << s.masterVolume().value_or(-1) << "\n"
      << s.app->log();
  const auto after = s.find(QStringLiteral("slider"), QStringLiteral("Master Volume"));
  ASSERT_TRUE(after && after->has(QStringLiteral("showing"))) << "the pop-out stays open through the drag";
}

// The keyboard on the panel: Tab reaches a row's controls in order, the
// arrow keys step a focused slider by 5 % and the step reaches the daemon,
// a row's menu gives the focus back to the row when it closes, the output
// device and the power button read focused when the keyboard reaches them
// (the output device with its device as its text), Ctrl+, opens the
// settings window.
TEST(PanelWithTheKeyboard, TabArrowsAndTheSettingsKey) {
  START_SESSION(s);
  const auto music = s.waitFor(QStringLiteral("slider"), QStringLiteral("Music volume"), 30s);
  ASSERT_TRUE(music) << describe(s.atspi->walk(s.root));
  // Focus the panel and walk with Tab until the Music slider has the focus.
  const auto focusedName = [&] {
    for (const auto& e : s.atspi->walk(s.root)) {
      if (e.has(QStringLiteral("focused")) && isControl(e)) return e.name;
    }
    return QString();
  };
  ASSERT_TRUE(s.moveTo(s.atspi->extents(music->ref).topLeft() + QPoint(-30, -4)));
  ASSERT_TRUE(s.xdotool({"click", "1"}));  // the row's blank area: selects it and focuses the panel
  ASSERT_TRUE(s.xdotool({"key", "Escape"}));
  QStringList order;
  for (int i = 0; i < 40 && focusedName() != QStringLiteral("Music volume"); ++i) {
    ASSERT_TRUE(s.xdotool({"key", "Tab"}));
    wait_until([&] { return !focusedName().isEmpty(); }, 1s);
    order << focusedName();
  }
  ASSERT_EQ(focusedName(), QStringLiteral("Music volume")) << order.join(QStringLiteral(" | ")).toStdString();
  const auto at = order.indexOf(QStringLiteral("Music volume"));
  ASSERT_GE(at, 2);
  EXPECT_EQ(order[at - 2], QStringLiteral("Open Music"));
  EXPECT_EQ(order[at - 1], QStringLiteral("Mute Music"));
  ASSERT_TRUE(s.xdotool({"key", "Left"}));
  ASSERT_TRUE(wait_until(
      [&] {
        const auto g = s.gain("Music");
        return g && std::abs(*g - 0.95) < 1e-4;
      },
      10s))
      << s.gain("Music").value_or(-1);
  // A screen reader presses the row's menu button while the slider has the
  // focus: when the menu closes, the focus is back in the row.
  {
    const auto more = s.find(QStringLiteral("button menu"), QStringLiteral("More options for Music"));
    ASSERT_TRUE(more);
    ASSERT_TRUE(s.atspi->doAction(more->ref, QStringLiteral("Press")));
    ASSERT_TRUE(s.waitFor(QStringLiteral("menu item"), QStringLiteral("Reset to Defaults")))
        << describe(s.atspi->walk(s.root));
    ASSERT_TRUE(s.xdotool({"key", "Escape"}));
    EXPECT_TRUE(wait_until(
        [&] {
          return !s.find(QStringLiteral("menu item"), QStringLiteral("Reset to Defaults")).has_value() &&
                 focusedName() == QStringLiteral("Music volume");
        },
        5s))
        << focusedName().toStdString();
  }
  ASSERT_TRUE(s.xdotool({"key", "Tab"}));
  ASSERT_TRUE(wait_until([&] { return focusedName() == QStringLiteral("More options for Music"); }, 5s))
      << focusedName().toStdString();

  // The row's menu, opened and closed from the keyboard, gives the focus
  // back to the row's button.
  ASSERT_TRUE(s.xdotool({"key", "Return"}));
  ASSERT_TRUE(s.waitFor(QStringLiteral("menu item"), QStringLiteral("Reset to Defaults")))
      << describe(s.atspi->walk(s.root));
  ASSERT_TRUE(s.xdotool({"key", "Escape"}));
  EXPECT_TRUE(wait_until(
      [&] {
        return !s.find(QStringLiteral("menu item"), QStringLiteral("Reset to Defaults")).has_value() &&
               focusedName() == QStringLiteral("More options for Music");
      },
      5s))
      << focusedName().toStdString();
  // Also after choosing one of its items with the keyboard.
  ASSERT_TRUE(s.xdotool({"key", "Return"}));
  ASSERT_TRUE(s.waitFor(QStringLiteral("menu item"), QStringLiteral("Reset to Defaults")))
      << describe(s.atspi->walk(s.root));
  ASSERT_TRUE(s.xdotool({"key", "Down"}));
  ASSERT_TRUE(s.xdotool({"key", "Down"}));
  ASSERT_TRUE(s.xdotool({"key", "Return"}));
  EXPECT_TRUE(wait_until(
      [&] {
        return !s.find(QStringLiteral("menu item"), QStringLiteral("Reset to Defaults")).has_value() &&
               focusedName() == QStringLiteral("More options for Music");
      },
      5s))
      << focusedName().toStdString();

  // On to the device row: the output device and the power button read
  // focusable and focused as the keyboard reaches them, and the output
  // device says which device it is.
  QStringList rowOrder;
  for (int i = 0; i < 20 && focusedName() != QStringLiteral("Output device"); ++i) {
    ASSERT_TRUE(s.xdotool({"key", "Tab"}));
    wait_until([&] { return !focusedName().isEmpty(); }, 1s);
    rowOrder << focusedName();
  }
  ASSERT_EQ(focusedName(), QStringLiteral("Output device")) << rowOrder.join(QStringLiteral(" | ")).toStdString();
  const auto output = s.find(QStringLiteral("button menu"), QStringLiteral("Output device"));
  ASSERT_TRUE(output);
  EXPECT_TRUE(output->has(QStringLiteral("focusable")));
  EXPECT_TRUE(output->implements(QStringLiteral("Text"))) << describe(s.atspi->walk(s.root));
  const QString device = s.atspi->text(output->ref);
  EXPECT_FALSE(device.isEmpty());
  EXPECT_TRUE(output->description.startsWith(device + QStringLiteral(". "))) << output->description.toStdString();
  for (int i = 0; i < 5 && focusedName() != QStringLiteral("Disable Kestrella"); ++i) {
    ASSERT_TRUE(s.xdotool({"key", "Tab"}));
    wait_until([&] { return !focusedName().isEmpty(); }, 1s);
    rowOrder << focusedName();
  }
  ASSERT_EQ(focusedName(), QStringLiteral("Disable Kestrella")) << rowOrder.join(QStringLiteral(" | ")).toStdString();
  const auto power = s.find(QStringLiteral("push button"), QStringLiteral("Disable Kestrella"));
  ASSERT_TRUE(power);
  EXPECT_TRUE(power->has(QStringLiteral("focusable")));

  // xdotool's search succeeds once a visible window has the name.
  ASSERT_FALSE(s.xdotool({"search", "--onlyvisible", "--name", "^Settings$"}));
  ASSERT_TRUE(s.xdotool({"key", "ctrl+comma"}));
  EXPECT_TRUE(wait_until(
      [&] {
        return s.xdotool({"search", "--onlyvisible", "--name", "^Settings$"});
      },
      10s))
      << s.app->log();
}

}  // namespace

// The settings window of `Kestrella` worked with the keyboard alone while a
// screen reader follows: the program runs on an X server of its own with a
// private session bus and the real daemon; xdotool types real key events
// and the test reads over AT-SPI which element has the focus, as a reader
// would. Each change is checked where it lands: the sample rate and the
// hidden device at the daemon, the look and the shortcut in the
// preferences file.
#include <gtest/gtest.h>

#include <QSettings>

#include <signal.h>

#include <chrono>

#include "app_process_support.hpp"
#include "atspi_session.hpp"
#include "kestrella_client_protocol/request.hpp"
#include "kestrella_ui/testing/atspi.hpp"
#include "x11_support.hpp"

// Named: the program's files are compiled as one unit.
namespace settings_keyboard {

using namespace std::chrono_literals;
using app_e2e::AppEnvironment;
using app_e2e::describe;
using kestrella_client_protocol::Request;
using kestrella_e2e::Stack;
using kestrella_e2e::wait_until;
using kestrella_ui::testing::Atspi;
using kestrella_ui::testing::AtspiElement;
using kestrella_ui::testing::AtspiRef;

struct SettingsSession : app_e2e::AtspiSession {
  // Empty when the session started.
  std::string start() {
    stack = std::make_unique<Stack>(kestrella_e2e::one_device_machine("spk"));
    if (!stack->start_host() || !stack->start_supervised_daemon()) return "the stack did not start";
    return launchApp();
  }

  bool key(const std::string& keys) { return x.xdotool({"key", keys}, stack->root() / "out").status == 0; }
  bool settingsShown() {
    return x.xdotool({"search", "--onlyvisible", "--name", "^Settings$"}, stack->root() / "out").status == 0;
  }

  std::optional<AtspiRef> window() { return topLevel(QStringLiteral("Settings")); }
  std::optional<AtspiElement> focused() { return focusedIn(QStringLiteral("Settings")); }
  QString focusedName() {
    const auto e = focused();
    return e ? e->name : QString();
  }
  // Waits until the focus is on an element `pick` accepts.
  bool waitForFocus(const std::function<bool(const AtspiElement&)>& pick, std::chrono::milliseconds limit = 10s) {
    return wait_until(
        [&] {
          const auto e = focused();
          return e && pick(*e);
        },
        limit);
  }
  bool waitForFocus(const QString& role, const QString& name) {
    return waitForFocus([&](const AtspiElement& e) { return e.role == role && e.name == name; });
  }
  // Presses Tab (or Shift+Tab) until the focus is on `pick`; the names met
  // on the way go into `order`.
  bool tabTo(const std::function<bool(const AtspiElement&)>& pick, QStringList& order, int most = 30,
             const std::string& keys = "Tab") {
    for (int i = 0; i < most; ++i) {
      const QString before = focusedName();
      if (!key(keys)) return false;
      // The focus moves to another element (or stays, at the end of the chain).
      wait_until([&] { return focusedName() != before; }, 2s);
      const auto e = focused();
      order << (e ? e->role + QStringLiteral(":") + e->name : QStringLiteral("(none)"));
      if (e && pick(*e)) return true;
    }
    return false;
  }

  QString preference(const QString& key) {
    QSettings file(QString::fromStdString(app->preferencesFile().string()), QSettings::IniFormat);
    return file.value(key).toString();
  }
  kestrella_e2e::Json daemon(const Request& request) {
    auto client = stack->client();
    const auto reply = client.command(request);
    if (!reply || reply->value("status", "") != "ok") return {};
    return (*reply)["data"];
  }
};

TEST(SettingsWithTheKeyboard, AReaderFollowsAWalkThatChangesEveryKindOfSetting) {
  SettingsSession s;
  if (const std::string why = s.start(); !why.empty()) GTEST_FAIL() << why;

  // The panel is up (its master volume button shows); Ctrl+, from it opens
  // the settings window on General.
  ASSERT_TRUE(wait_until(
      [&] {
        return s.atspi
            ->waitFor(
                s.root,
                [](const AtspiElement& e) {
                  return e.name == QStringLiteral("Master volume") && e.has(QStringLiteral("showing"));
                },
                1s)
            .has_value();
      },
      30s))
      << describe(s.atspi->walk(s.root));
  ASSERT_TRUE(s.key("ctrl+comma"));
  ASSERT_TRUE(wait_until([&] { return s.settingsShown(); }, 15s)) << s.app->log();

  // Tab: one stop on the tab bar, the current tab, which a reader hears.
  QStringList order;
  const auto pageTab = [](const QString& name) {
    return [name](const AtspiElement& e) { return e.role == QStringLiteral("page tab") && e.name == name; };
  };
  ASSERT_TRUE(s.tabTo(pageTab(QStringLiteral("General")), order, 3)) << order.join(" | ").toStdString();
  // Then into the page, through its controls in reading order, to the
  // shortcut recorder: Space starts recording, the chord is kept.
  order.clear();
  const auto named = [](const QString& name) { return [name](const AtspiElement& e) { return e.name == name; }; };
  ASSERT_TRUE(s.tabTo([](const AtspiElement& e) { return e.name.startsWith(QStringLiteral("Toggle Window shortcut")); },
                      order, 12))
      << order.join(" | ").toStdString() << "\n"
      << describe(s.atspi->walk(s.root));
  EXPECT_EQ(order.first(), QStringLiteral("check box:Launch at login")) << order.join(" | ").toStdString();
  ASSERT_TRUE(s.key("space"));
  ASSERT_TRUE(s.waitForFocus([](const AtspiElement& e) { return e.description.startsWith("Press a key combination"); }))
      << "a reader hears that it records";
  ASSERT_TRUE(s.key("ctrl+alt+k"));
  ASSERT_TRUE(wait_until([&] { return s.preference("shortcuts/toggleKestrellaWindow") == "Ctrl+Alt+K"; }, 10s))
      << s.preference("shortcuts/toggleKestrellaWindow").toStdString();
  // Shift+Tab walks back the same way.
  order.clear();
  ASSERT_TRUE(s.tabTo(pageTab(QStringLiteral("General")), order, 12, "shift+Tab")) << order.join(" | ").toStdString();

  // Right on the tab bar: the next page, its tab focused and selected.
  ASSERT_TRUE(s.key("Right"));
  ASSERT_TRUE(s.waitForFocus([](const AtspiElement& e) {
    return e.role == QStringLiteral("page tab") && e.name == QStringLiteral("Appearance") &&
           e.has(QStringLiteral("checked"));
  })) << s.focusedName().toStdString();
  // The look: its picker holds the focus on the chosen mode; the arrows choose.
  order.clear();
  ASSERT_TRUE(s.tabTo(pageTab(QStringLiteral("System")), order, 3)) << order.join(" | ").toStdString();
  ASSERT_TRUE(s.key("Right"));
  ASSERT_TRUE(s.key("Right"));
  ASSERT_TRUE(s.waitForFocus([](const AtspiElement& e) {
    return e.name == QStringLiteral("Dark") && e.has(QStringLiteral("selected"));
  })) << s.focusedName().toStdString();
  ASSERT_TRUE(wait_until([&] { return s.preference("appearanceMode") == "Dark"; }, 10s))
      << s.preference("appearanceMode").toStdString();

  // Ctrl+Tab from inside a page, twice: Devices.
  ASSERT_TRUE(s.key("ctrl+Tab"));
  ASSERT_TRUE(s.waitForFocus(QStringLiteral("page tab"), QStringLiteral("Apps"))) << s.focusedName().toStdString();
  ASSERT_TRUE(s.key("ctrl+Tab"));
  ASSERT_TRUE(s.waitForFocus(QStringLiteral("page tab"), QStringLiteral("Devices"))) << s.focusedName().toStdString();
  // And back, and on again.
  ASSERT_TRUE(s.key("ctrl+shift+Tab"));
  ASSERT_TRUE(s.waitForFocus(QStringLiteral("page tab"), QStringLiteral("Apps"))) << s.focusedName().toStdString();
  // The Apps page begins with its search, then its filters.
  order.clear();
  ASSERT_TRUE(s.tabTo(named(QStringLiteral("Search apps...")), order, 1)) << order.join(" | ").toStdString();
  ASSERT_TRUE(s.key("Tab"));
  ASSERT_TRUE(s.waitForFocus([](const AtspiElement& e) { return e.name.startsWith(QStringLiteral("Pinned")); }))
      << s.focusedName().toStdString();
  ASSERT_TRUE(s.key("ctrl+Tab"));
  ASSERT_TRUE(s.waitForFocus(QStringLiteral("page tab"), QStringLiteral("Devices"))) << s.focusedName().toStdString();

  // The sample rate: Alt+Down opens the list on the current rate (48 kHz),
  // Down and Return choose the next one, and the daemon runs at it.
  order.clear();
  ASSERT_TRUE(s.tabTo(named(QStringLiteral("Sample rate")), order, 12)) << order.join(" | ").toStdString() << "\n"
                                                                        << describe(s.atspi->walk(s.root));
  const auto rateMenu = s.focused();
  ASSERT_TRUE(rateMenu);
  EXPECT_EQ(rateMenu->role, QStringLiteral("combo box"));
  EXPECT_TRUE(s.atspi->actions(rateMenu->ref).contains(QStringLiteral("Press")))
      << s.atspi->actions(rateMenu->ref).join(',').toStdString();
  ASSERT_EQ(s.daemon(Request{Request::GetSampleRate{}}).value("sample_rate", 0), 48000);
  ASSERT_TRUE(s.key("alt+Down"));
  ASSERT_TRUE(s.atspi->waitFor(
      s.root,
      [](const AtspiElement& e) {
        return e.role == QStringLiteral("menu item") && e.name.startsWith(QStringLiteral("88.2 kHz")) &&
               e.has(QStringLiteral("showing"));
      },
      10s))
      << "the list did not open\n"
      << describe(s.atspi->walk(s.root));
  ASSERT_TRUE(s.key("Down"));
  ASSERT_TRUE(s.key("Return"));
  ASSERT_TRUE(wait_until(
      [&] {
        const auto native = s.daemon(Request{Request::GetNativeSampleRate{}});
        const auto rate = s.daemon(Request{Request::GetSampleRate{}});
        return !native.is_null() && !native.value("enabled", true) && rate.value("sample_rate", 0) == 88200;
      },
      10s))
      << s.daemon(Request{Request::GetSampleRate{}}).dump() << " "
      << s.daemon(Request{Request::GetNativeSampleRate{}}).dump();

  // On to the device's eye button: Space hides the device at the daemon.
  order.clear();
  ASSERT_TRUE(s.tabTo([](const AtspiElement& e) { return e.name.startsWith(QStringLiteral("Hide ")); }, order, 20))
      << order.join(" | ").toStdString() << "\n"
      << describe(s.atspi->walk(s.root));
  const QString device = s.focusedName().mid(5);
  ASSERT_TRUE(s.key("space"));
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& known :
             s.daemon(Request{Request::GetKnownDevices{}}).value("devices", kestrella_e2e::Json::array())) {
          if (QString::fromStdString(known.value("device_name", "")) == device && known.value("excluded", false))
            return true;
        }
        return false;
      },
      10s))
      << s.daemon(Request{Request::GetKnownDevices{}}).dump();

  // Advanced: a confirmation takes Escape as Cancel and sends nothing;
  // Escape again closes the window.
  ASSERT_TRUE(s.key("ctrl+Tab"));
  ASSERT_TRUE(s.waitForFocus(QStringLiteral("page tab"), QStringLiteral("Advanced"))) << s.focusedName().toStdString();
  order.clear();
  ASSERT_TRUE(s.tabTo(
      [](const AtspiElement& e) { return e.role == QStringLiteral("push button") && e.name == "Reset App Volumes"; },
      order, 6))
      << order.join(" | ").toStdString();
  ASSERT_TRUE(s.key("space"));
  ASSERT_TRUE(s.atspi->waitFor(
      s.root,
      [](const AtspiElement& e) { return e.name == QStringLiteral("Cancel") && e.has(QStringLiteral("showing")); },
      10s))
      << describe(s.atspi->walk(s.root));
  ASSERT_TRUE(s.key("Escape"));
  ASSERT_TRUE(wait_until(
      [&] {
        return !s.atspi
                    ->waitFor(
                        s.root,
                        [](const AtspiElement& e) {
                          return e.name == QStringLiteral("Cancel") && e.has(QStringLiteral("showing"));
                        },
                        200ms)
                    .has_value();
      },
      10s));
  EXPECT_TRUE(s.settingsShown()) << "Escape in the dialog closes only the dialog";
  ASSERT_TRUE(s.key("Escape"));
  EXPECT_TRUE(wait_until([&] { return !s.settingsShown(); }, 10s)) << "Escape closes the window";
}

}  // namespace settings_keyboard

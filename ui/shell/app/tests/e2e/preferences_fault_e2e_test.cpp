// `Kestrella`'s own preferences while its writes fail: the program runs on
// an X server of its own with a private session bus and the real daemon; a
// user changes "Start minimized" in Settings with the keyboard, as a reader
// follows. Its writes fail as on a full disk: the file-size limit of the
// running process is set to 0, so every write into a file fails (and the
// signal such a write raises is ignored, as the program inherits it) while
// the test and the rest of the stack go on. As root, only such a limit stops
// the program's writes (a read-only folder does not).
#include <gtest/gtest.h>

#include <QSettings>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>

#include "app_process_support.hpp"
#include "atspi_session.hpp"
#include "kestrella_ui/testing/atspi.hpp"

// Named: the program's files are compiled as one unit.
namespace preferences_fault {

using namespace std::chrono_literals;
using app_e2e::describe;
using kestrella_e2e::Stack;
using kestrella_e2e::wait_until;
using kestrella_ui::testing::AtspiElement;
using kestrella_ui::testing::AtspiRef;

const QString kWarning = QStringLiteral("Warning: Kestrella cannot save its preferences: ");

// The process's file-size limit (soft; the hard one stays).
bool limitFileSize(pid_t pid, rlim_t bytes) {
  rlimit now{};
  if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &now) != 0) return false;
  const rlimit next{bytes, now.rlim_max};
  return ::prlimit(pid, RLIMIT_FSIZE, &next, nullptr) == 0;
}

// A write past the limit raises SIGXFSZ, which ends a process by default;
// the program started while this lives inherits it ignored, as the test
// does meanwhile. A full disk raises none.
struct IgnoreFileSizeSignal {
  struct sigaction before {};
  IgnoreFileSizeSignal() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &before);
  }
  ~IgnoreFileSizeSignal() { ::sigaction(SIGXFSZ, &before, nullptr); }
  IgnoreFileSizeSignal(const IgnoreFileSizeSignal&) = delete;
  IgnoreFileSizeSignal& operator=(const IgnoreFileSizeSignal&) = delete;
};

struct PreferencesSession : app_e2e::AtspiSession {
  IgnoreFileSizeSignal ignoreFileSize;

  bool key(const std::string& keys) { return x.xdotool({"key", keys}, stack->root() / "out").status == 0; }

  std::optional<AtspiElement> focused() { return focusedIn(QStringLiteral("Settings")); }
  // Presses Tab until the focus is on `pick`.
  bool tabTo(const std::function<bool(const AtspiElement&)>& pick, QStringList& order, int most) {
    for (int i = 0; i < most; ++i) {
      const auto before = focused();
      if (!key("Tab")) return false;
      wait_until(
          [&] {
            const auto now = focused();
            return now && (!before || now->ref != before->ref);
          },
          2s);
      const auto e = focused();
      order << (e ? e->role + QStringLiteral(":") + e->name : QStringLiteral("(none)"));
      if (e && pick(*e)) return true;
    }
    return false;
  }

  // The warnings shown under `ref` (the whole program by default).
  QStringList warningsShown(std::optional<AtspiRef> under = std::nullopt) {
    QStringList names;
    for (const AtspiElement& e : atspi->walk(under.value_or(root))) {
      if (e.name.startsWith(kWarning) && e.has(QStringLiteral("showing"))) names << e.name;
    }
    return names;
  }

  QString preference(const QString& name) {
    QSettings file(QString::fromStdString(app->preferencesFile().string()), QSettings::IniFormat);
    return file.value(name).toString();
  }
};

TEST(PreferencesOnAFullDisk, TheChangeIsShownAsNotSavedUntilItIsThenKeptAtTheNextLaunch) {
  PreferencesSession s;
  s.stack = std::make_unique<Stack>(kestrella_e2e::one_device_machine("spk"));
  ASSERT_TRUE(s.stack->start_host() && s.stack->start_supervised_daemon());
  if (const std::string why = s.launchApp({"startMinimized=false"}); !why.empty()) GTEST_FAIL() << why;

  // The panel is up; Ctrl+, opens Settings on General; Tab walks from its
  // tab to the switch.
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
  ASSERT_TRUE(wait_until([&] { return s.topLevel(QStringLiteral("Settings")).has_value(); }, 15s)) << s.app->log();
  QStringList order;
  ASSERT_TRUE(s.tabTo(
      [](const AtspiElement& e) {
        return e.role == QStringLiteral("check box") && e.name == QStringLiteral("Start minimized");
      },
      order, 6))
      << order.join(" | ").toStdString() << "\n"
      << describe(s.atspi->walk(s.root));
  const auto before = s.focused();
  ASSERT_TRUE(before);
  ASSERT_FALSE(before->has(QStringLiteral("checked")));
  EXPECT_TRUE(s.warningsShown().isEmpty()) << s.warningsShown().join(" | ").toStdString();

  // The disk is full: Space turns the switch on, and the program says
  // that it could not keep it, in the panel and in the tab where it was
  // changed, in words a reader speaks.
  ASSERT_TRUE(limitFileSize(s.ui.pid(), 0));
  ASSERT_TRUE(s.key("space"));
  ASSERT_TRUE(wait_until(
      [&] {
        const auto e = s.focused();
        return e && e->name == QStringLiteral("Start minimized") && e->has(QStringLiteral("checked"));
      },
      10s))
      << "the switch shows the choice";
  ASSERT_TRUE(wait_until([&] { return s.warningsShown().size() == 2; }, 15s))
      << s.warningsShown().join(" | ").toStdString() << "\n"
      << describe(s.atspi->walk(s.root));
  EXPECT_EQ(s.warningsShown(), QStringList(2, kWarning + QStringLiteral("File too large")));
  EXPECT_EQ(s.warningsShown(s.topLevel(QStringLiteral("Settings"))).size(), 1) << "in the tab where the switch is";
  EXPECT_EQ(s.preference("startMinimized"), QStringLiteral("false")) << "nothing is written while the disk is full";

  // Space is freed: the pending write goes through by itself, and the
  // warnings go.
  ASSERT_TRUE(limitFileSize(s.ui.pid(), RLIM_INFINITY));
  ASSERT_TRUE(wait_until([&] { return s.preference("startMinimized") == QStringLiteral("true"); }, 20s))
      << s.preference("startMinimized").toStdString();
  ASSERT_TRUE(wait_until([&] { return s.warningsShown().isEmpty(); }, 10s))
      << s.warningsShown().join(" | ").toStdString();
  EXPECT_TRUE(s.app->waitForLog("Preferences are saved again")) << s.app->log();
  EXPECT_EQ(s.preference("launchOnLogin"), QStringLiteral("false")) << "the other preferences stay";

  // The next launch keeps the choice: connected, and no panel.
  s.ui.signal(SIGTERM);
  const auto quit = s.ui.wait(30s);
  ASSERT_TRUE(quit.has_value());
  EXPECT_EQ(*quit, 0) << kestrella_e2e::read_file(s.ui.err_path());
  const std::size_t shown = s.app->count("Main panel shown");
  const std::size_t connected = s.app->count("Successfully connected to daemon");
  kestrella_e2e::Process again = s.app->start({}, {}, "app2");
  ASSERT_TRUE(s.app->waitForLog("Successfully connected to daemon", connected + 1, 60s)) << s.app->log();
  EXPECT_EQ(s.app->count("Main panel shown"), shown) << s.app->log();
  again.signal(SIGTERM);
  EXPECT_TRUE(again.wait(30s).has_value());
}

}  // namespace preferences_fault

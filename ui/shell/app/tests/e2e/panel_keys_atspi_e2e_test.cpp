// The panel by keys, as a screen reader's user meets it: the real daemon,
// the interface on an X server of its own, keys typed with xdotool, and a
// client registered with the accessibility registry for the events a
// reader receives, which reads each event's element as a reader would.
//
// The master volume: its button opens the slider by the arrow keys, the
// arrows set it (the daemon's master volume follows), Escape closes it with
// the focus back on the button. A mute button is a toggle whose change is
// told. The banner that a lost daemon brings is announced when it shows.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <string>

#include "kestrella_client_protocol/request.hpp"
#include "reader_session.hpp"

namespace {

using namespace std::chrono_literals;
using namespace reader_e2e;
using kestrella_client_protocol::Request;
using kestrella_ui::testing::AtspiEvent;

// With KESTRELLA_ORCA_DEBUG naming a file, and orca installed, the orca
// screen reader runs beside the walk (speech and braille off) and writes
// what it says to that file ("SPEECH OUTPUT" lines): a person checks it.
// Not part of a normal run: orca's own pace on a loaded machine is not for
// the checks.
struct Orca {
  QProcess process;
  bool start(ReaderSession& s) {
    const QString log = qEnvironmentVariable("KESTRELLA_ORCA_DEBUG");
    const QString orca = QStandardPaths::findExecutable(QStringLiteral("orca"));
    if (log.isEmpty() || orca.isEmpty()) return false;
    QFile::remove(log);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const std::string& e : s.bus->env()) {
      const QString entry = QString::fromStdString(e);
      env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
    }
    const QString home = QString::fromStdString((s.stack->root() / "orca-home").string());
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(s.x.name()));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    process.setProcessEnvironment(env);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(orca, {QStringLiteral("--disable"), QStringLiteral("speech"), QStringLiteral("--disable"),
                         QStringLiteral("braille"), QStringLiteral("--debug-file"), log});
    if (!process.waitForStarted(10000)) return false;
    // Its listeners are registered: from then on it hears the panel.
    return wait_until(
        [&] {
          QFile file(log);
          return file.open(QIODevice::ReadOnly) &&
                 file.readAll().contains("registering listener for: object:state-changed:focused");
        },
        60s);
  }
  // Time for orca to speak before the next key (pacing only).
  void pace() {
    if (process.state() == QProcess::Running) QThread::msleep(1500);
  }
  ~Orca() {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    if (!process.waitForFinished(5000)) process.kill();
    process.waitForFinished(5000);
  }
};

std::optional<double> daemonMasterVolume(ReaderSession& s) {
  auto client = s.stack->client();
  const auto reply = client.command(Request{Request::GetMasterVolume{}});
  if (!reply || reply->value("status", "") != "ok") return std::nullopt;
  return (*reply)["data"].value("volume", -1.0);
}

// The element of the panel that has the focus, by a reader's reading.
std::optional<AtspiElement> focused(ReaderSession& s) {
  s.follow();
  return s.focusedIn(kPanel);
}

bool focusedIs(ReaderSession& s, const QString& role, const QString& name) {
  return wait_until(
      [&] {
        const auto e = focused(s);
        return e && e->role == role && e->name == name;
      },
      15s);
}

std::string focusText(ReaderSession& s) {
  const auto e = focused(s);
  return e ? "[" + e->role.toStdString() + "] " + e->name.toStdString() : std::string("<nothing focused>");
}

// Events of one kind whose element reads as `pick` accepts, from those
// received so far (kept in `seen`).
bool heard(ReaderSession& s, std::vector<AtspiEvent>& seen, const QString& kind, int detail1,
           const std::function<bool(const AtspiElement&)>& pick, std::chrono::milliseconds limit = 20s) {
  return wait_until(
      [&] {
        for (auto& e : s.atspi->takeEvents(50ms)) seen.push_back(e);
        for (const AtspiEvent& e : seen) {
          if (e.kind == kind && e.detail1 == detail1 && pick(s.atspi->read(e.source))) return true;
        }
        return false;
      },
      limit);
}

std::string kinds(const std::vector<AtspiEvent>& seen) {
  std::string out;
  for (const auto& e : seen) out += e.kind.toStdString() + "(" + std::to_string(e.detail1) + ") ";
  return out;
}

// Fault: "Master volume" was a mute toggle on Return and Space and its
// slider showed only while the pointer hovered; Tab never reached it: a
// keyboard user could not set the master volume. Fault: after Space on
// "Mute Music" a reader said only "space". Fault: the banner of a lost
// daemon appeared unannounced.
TEST(PanelByKeysWithAReader, TheMasterSliderIsSetByKeysAMuteIsHeardAndTheBannerAnnounced) {
  START_READER(s, true);
  Orca orca;
  if (orca.start(s))
    std::cout << "[ ORCA     ] listening; its words go to " << qgetenv("KESTRELLA_ORCA_DEBUG").toStdString()
              << std::endl;
  ASSERT_TRUE(
      s.atspi->listen({QStringLiteral("object:state-changed:showing"), QStringLiteral("object:state-changed:checked"),
                       QStringLiteral("object:state-changed:pressed")}));
  ASSERT_TRUE(s.panelShown());
  const auto master = s.find(kPanel, [](const AtspiElement& e) { return e.name == QStringLiteral("Master volume"); });
  ASSERT_TRUE(master) << describe(s.atspi->walk(s.root)) << s.app->log();
  const auto before = daemonMasterVolume(s);
  ASSERT_TRUE(before.has_value());

  // The master volume button, as a reader's user reaches it, then Down.
  ASSERT_TRUE(s.atspi->doAction(master->ref, QStringLiteral("SetFocus")));
  ASSERT_TRUE(focusedIs(s, master->role, QStringLiteral("Master volume"))) << focusText(s);
  ASSERT_TRUE(s.keys("Kestrella", {"Down"}));
  orca.pace();
  ASSERT_TRUE(focusedIs(s, QStringLiteral("slider"), QStringLiteral("Master Volume"))) << focusText(s);
  ASSERT_TRUE(s.keys("Kestrella", {"Up", "Up"}));
  orca.pace();
  const double wanted = std::round((*before + 0.1) * 100) / 100;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto v = daemonMasterVolume(s);
        return v && std::abs(*v - wanted) < 0.011;
      },
      20s))
      << "the daemon's master volume is " << daemonMasterVolume(s).value_or(-1) << ", wanted " << wanted << "\n"
      << s.app->log();
  const auto slider = focused(s);
  ASSERT_TRUE(slider);
  EXPECT_NEAR(s.atspi->currentValue(slider->ref).value_or(-1), wanted * 100, 1.1);
  ASSERT_TRUE(s.keys("Kestrella", {"Escape"}));
  orca.pace();
  ASSERT_TRUE(focusedIs(s, master->role, QStringLiteral("Master volume"))) << focusText(s);
  EXPECT_TRUE(s.shown("Kestrella").has_value()) << "Escape on the slider closes the slider, not the panel";

  // A mute by Space: the toggle's state change is told.
  std::vector<AtspiEvent> seen;
  const auto mute = s.find(kPanel, [](const AtspiElement& e) { return e.name == QStringLiteral("Mute Music"); });
  ASSERT_TRUE(mute) << describe(s.atspi->walk(s.root));
  ASSERT_TRUE(s.atspi->doAction(mute->ref, QStringLiteral("SetFocus")));
  ASSERT_TRUE(focusedIs(s, mute->role, QStringLiteral("Mute Music"))) << focusText(s);
  s.atspi->takeEvents(100ms);
  ASSERT_TRUE(s.keys("Kestrella", {"space"}));
  orca.pace();
  EXPECT_TRUE(heard(s, seen, QStringLiteral("object:state-changed:checked"), 1, [](const AtspiElement& e) {
    return e.name == QStringLiteral("Unmute Music");
  })) << kinds(seen);
  const auto toggled = focused(s);
  ASSERT_TRUE(toggled);
  EXPECT_EQ(toggled->name, QStringLiteral("Unmute Music"));
  EXPECT_TRUE(toggled->has(QStringLiteral("checked")) || toggled->has(QStringLiteral("pressed")))
      << toggled->states.join(',').toStdString();

  // The daemon goes: the banner shows, and is announced as it shows.
  seen.clear();
  ASSERT_TRUE(s.removeDaemon());
  orca.pace();
  EXPECT_TRUE(heard(s, seen, QStringLiteral("object:state-changed:showing"), 1,
                    [](const AtspiElement& e) {
                      return e.role == QStringLiteral("notification") && e.name.startsWith(QStringLiteral("Issue: "));
                    }))
      << kinds(seen) << describe(s.atspi->walk(s.root));
  EXPECT_ANSWERS(s);
  EXPECT_EQ(s.finish(), "");
}

}  // namespace

// Banners on a manual clock (the 4 s auto-dismiss and its token), the build
// check over the plug-in's Info.plist in a private tree, the restart it
// offers (kickstart, 1 s, relaunch) and the relaunch command itself.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include "connected_state.hpp"
#include "kestrella_core/build_sha.hpp"
#include "kestrella_core/version.hpp"
#include "kestrella_ui/state/app_hooks.hpp"
#include "kestrella_ui/state/component_versions.hpp"
#include "kestrella_ui/state/neighbour_windows.hpp"

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;
using namespace std::chrono_literals;
using Type = AppNotification::NotificationType;

// An empty string stands for "no banner", so a test can compare the text without first checking
// that a banner is there.
QString bannerText(KestrellaState& state) {
  return state.currentNotification() ? state.currentNotification()->message : QString();
}

TEST(Banners, ANewerBannerOutlivesTheOlderOnesAutoDismiss) {
  ConnectedState f(false);
  f.connection().showNotification(QStringLiteral("A"), Type::info);
  EXPECT_EQ(bannerText(*f.state), QStringLiteral("A"));
  f.timers->advance(3s);
  f.connection().showNotification(QStringLiteral("B"), Type::warning);
  f.timers->advance(1s);  // 4 s: A's dismiss finds another token
  EXPECT_EQ(bannerText(*f.state), QStringLiteral("B"));
  EXPECT_EQ(f.state->currentNotification()->type, Type::warning);
  // The clock now stands at 6.999 s, one millisecond short of B's four seconds, which count from
  // when B was shown and not from A.
  f.timers->advance(2999ms);
  EXPECT_EQ(bannerText(*f.state), QStringLiteral("B"));
  f.timers->advance(1ms);  // 7 s: B's own
  EXPECT_FALSE(f.state->currentNotification().has_value());
}

TEST(Banners, DismissingAtOnceLeavesNothingForTheAutoDismiss) {
  ConnectedState f(false);
  f.connection().showNotification(QStringLiteral("A"), Type::error);
  // The token is read while A is up. Dismissing must replace it, because the auto-dismiss already
  // set for A still runs and is told apart by its token alone.
  const QUuid shown = f.connection().notificationDismissID;
  f.connection().dismissNotification();
  EXPECT_FALSE(f.state->currentNotification().has_value());
  EXPECT_NE(f.connection().notificationDismissID, shown);
  // A banner stored without its own dismiss (as the build check does) is not
  // touched by A's pending one.
  f.state->setCurrentNotification(AppNotification::make(QStringLiteral("kept"), Type::warning));
  // A's pending dismiss comes due here. Had the token stayed the same, it would take "kept" away.
  f.timers->advance(4s);
  EXPECT_EQ(bannerText(*f.state), QStringLiteral("kept"));
}

TEST(Banners, EachBannerIsANewOneWithItsAction) {
  ConnectedState f(false);
  int pressed = 0;
  f.connection().showNotification(QStringLiteral("same"), Type::info,
                                  NotificationAction{QStringLiteral("Do"), [&] { ++pressed; }});
  // The text, type and label are the same both times, so the id alone can tell the second banner
  // from the first.
  const QUuid first = f.state->currentNotification()->id;
  f.connection().showNotification(QStringLiteral("same"), Type::info,
                                  NotificationAction{QStringLiteral("Do"), [&] { ++pressed; }});
  ASSERT_TRUE(f.state->currentNotification()->action.has_value());
  EXPECT_NE(f.state->currentNotification()->id, first);
  // One press through the stored banner gives exactly 1: neither showing a banner nor replacing it
  // runs its handler.
  f.state->currentNotification()->action->handler();
  EXPECT_EQ(pressed, 1);
  EXPECT_EQ(f.state->currentNotificationMap().value(QStringLiteral("actionLabel")).toString(), QStringLiteral("Do"));
}

// The plug-in's Info.plist inside the private tree.
void writeDriverPlist(const QString& sha) {
  // The path leads into the private tree, so a ConnectedState must exist before this helper is
  // called.
  const QString path = driverInfoPlistPath();
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  // ASSERT_TRUE needs a function that returns void, and on failure it leaves only this helper; the
  // calling test goes on.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  // The version is the interface's own, so the SHA is the one thing that can differ. The file is
  // closed when the helper returns, which puts the text on disk before the check reads it.
  file.write(QStringLiteral("<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>"
                            "<key>CFBundleShortVersionString</key><string>%1</string>"
                            "<key>KestrellaGitSHA</key><string>%2</string></dict></plist>\n")
                 .arg(QString::fromLatin1(kestrella_core::VERSION), sha)
                 .toUtf8());
}

const QString kOwn = QString::fromLatin1(kestrella_core::BUILD_SHA);
// Stands for any other build; the cases hold only while it differs from kOwn.
const QString kOther = QStringLiteral("0000000");

// One installation as the check sees it: the daemon's SHA is passed in, the plug-in's is read from
// its plist, and the interface's is the one built into this program. kickstart says whether
// pressing Restart must first restart the daemon.
struct BuildCase {
  const char* name;
  QString daemonSha;
  QString driverSha;
  QString banner;  // empty: none
  bool kickstart;
};

TEST(BuildCheck, MismatchesOfferARestartThatFitsThem) {
  // The outcome depends on who differs from whom. One component that differs from the interface is
  // itself outdated; when the daemon and the plug-in both carry kOther, they agree with each other
  // and the interface is the old one, so a relaunch is enough. Only an outdated daemon needs the
  // kickstart.
  const BuildCase cases[] = {
      {"all match", kOwn, kOwn, {}, false},
      {"the plug-in outdated", kOwn, kOther, "Some components are outdated. Restart recommended.", false},
      {"the daemon outdated", kOther, kOwn, "Some components are outdated. Restart recommended.", true},
      {"the interface outdated", kOther, kOther, "A newer version is installed. Restart to update.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedState f(false);
    writeDriverPlist(c.driverSha);
    LogCapture log;
    f.connection().checkBuildMismatch(QString::fromLatin1(kestrella_core::VERSION), c.daemonSha);
    if (c.banner.isEmpty()) {
      EXPECT_FALSE(f.state->currentNotification().has_value());
      EXPECT_EQ(log.lines().filter("All component builds match: ").size(), 1);
      EXPECT_TRUE(log.lines().filter("Build mismatch").isEmpty());
      // Without a banner there is no action to press, so the rest of the loop does not apply.
      continue;
    }
    ASSERT_TRUE(f.state->currentNotification().has_value());
    const AppNotification& banner = *f.state->currentNotification();
    EXPECT_EQ(banner.message, c.banner);
    EXPECT_EQ(banner.type, Type::warning);
    ASSERT_TRUE(banner.action.has_value());
    EXPECT_EQ(banner.action->label, QStringLiteral("Restart"));
    EXPECT_EQ(log.lines().filter("WARN Build mismatch detected: UI: ").size(), 1);
    EXPECT_EQ(log.lines().filter("WARN Mismatched components: ").size(), 1);
    // The banner has no auto-dismiss of its own.
    f.timers->advance(5s);
    ASSERT_TRUE(f.state->currentNotification().has_value());

    f.state->currentNotification()->action->handler();
    if (c.kickstart) {
      // The kickstart runs asynchronously and the one-second pause is set only after it. The clock
      // may move only once that timer is pending, or the advance would be spent before the pause
      // begins. The banner has no timer of its own, so a pending one can only be the pause.
      ASSERT_TRUE(waitFor([&] { return f.timers->pending() > 0; }));
      EXPECT_TRUE(log.lines().contains(QStringLiteral("INFO Restarting daemon via kickstart...")));
      EXPECT_EQ(f.tools.joined(), QStringLiteral("kickstart"));
      EXPECT_TRUE(f.relaunches.empty());  // not before the second has passed
      // 999 ms and then 1 ms pin the pause to exactly one second.
      f.timers->advance(999ms);
      EXPECT_TRUE(f.relaunches.empty());
      f.timers->advance(1ms);
    }
    // The relaunch may come from a task that still has to run, so the test waits for it in both
    // branches.
    ASSERT_TRUE(waitFor([&] { return !f.relaunches.empty(); }));
    EXPECT_EQ(f.relaunches.size(), 1u);
    // Without a kickstart no tool at all may have been run, not merely no kickstart.
    if (!c.kickstart) {
      EXPECT_TRUE(f.tools.verbs.empty());
    }
    EXPECT_TRUE(log.lines().contains(QStringLiteral("INFO Scheduled app relaunch, terminating...")));
  }
}

TEST(BuildCheck, MismatchedComponentsAreNamedInOrder) {
  ConnectedState f(false);
  writeDriverPlist(kOther);
  LogCapture log;
  // The two SHAs differ from the interface's and also from each other, so this is not the
  // "interface outdated" case: both components are named, the daemon before the plug-in.
  f.connection().checkBuildMismatch(QStringLiteral("9.9"), QStringLiteral("1234567"));
  // value(0) gives an empty string when no line matches, so a missing line fails the comparison
  // instead of reading past the end of the list.
  EXPECT_EQ(log.lines().filter("Mismatched components: ").value(0),
            QStringLiteral("WARN Mismatched components: Daemon, Driver"));
  EXPECT_EQ(log.lines().filter("Build mismatch detected: ").value(0),
            QStringLiteral("WARN Build mismatch detected: UI: %1 (%2), Daemon: 9.9 (1234567), Driver: %1 (0000000)")
                .arg(QString::fromLatin1(kestrella_core::VERSION), kOwn));
}

TEST(BuildCheck, AnUnreadablePluginPlistReadsAsUnavailable) {
  ConnectedState f(false);
  const QString path = driverInfoPlistPath();
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("not a property list");
  // The file object lives until the end of the test, so it has to be closed here for the check to
  // find the text on disk.
  file.close();
  LogCapture log;
  f.connection().checkBuildMismatch(QString::fromLatin1(kestrella_core::VERSION), kOwn);
  // A plug-in whose build cannot be read does not count as a mismatch: the daemon matches, so no
  // banner appears, and the log alone tells of the missing plug-in build.
  EXPECT_FALSE(f.state->currentNotification().has_value());
  EXPECT_TRUE(log.lines().value(0).endsWith(QStringLiteral("Driver: unavailable")))
      << log.lines().join('\n').toStdString();
}

TEST(Restart, InterfaceAndPluginRelaunchWithoutAKickstart) {
  struct Case {
    const char* name;
    std::vector<KestrellaComponent> mismatched;
    bool kickstart;
  };
  // The list goes straight to the restart handler, without a banner or a build check. Of these
  // components only the daemon calls for the kickstart; the plug-in alone leads to a plain
  // relaunch.
  const Case cases[] = {
      {"the interface alone, at once", {KestrellaComponent::ui}, false},
      {"the interface and the plug-in", {KestrellaComponent::ui, KestrellaComponent::driver}, false},
      {"the plug-in alone", {KestrellaComponent::driver}, false},
      {"the daemon and the plug-in", {KestrellaComponent::daemon, KestrellaComponent::driver}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedState f(false);
    f.connection().handleRestartAction(c.mismatched);
    // Checked before anything here waits, so the relaunch must have happened inside the call
    // itself.
    if (c.mismatched == std::vector<KestrellaComponent>{KestrellaComponent::ui}) {
      EXPECT_EQ(f.relaunches.size(), 1u);  // no task in between
    }
    if (c.kickstart) {
      // As in the build check, the pause must be pending before the clock is moved.
      ASSERT_TRUE(waitFor([&] { return f.timers->pending() > 0; }));
      f.timers->advance(1s);
    }
    ASSERT_TRUE(waitFor([&] { return !f.relaunches.empty(); }));
    EXPECT_EQ(f.tools.joined(), c.kickstart ? QStringLiteral("kickstart") : QString());
  }
}

TEST(Restart, AFailedKickstartIsLoggedAndTheRelaunchStillFollows) {
  ConnectedState f(false);
  // The scripted kickstart ends with a non-zero exit code, which the connection must treat as a
  // failed restart.
  f.tools.answer("kickstart", {ScriptedTools::exit(113)});
  LogCapture log;
  f.connection().handleRestartAction({KestrellaComponent::daemon});
  // The error is logged by the time the pause is pending, so a failure takes the same way as a
  // success: pause, then relaunch.
  ASSERT_TRUE(waitFor([&] { return f.timers->pending() > 0; }));
  EXPECT_TRUE(log.lines().contains(QStringLiteral("ERROR Failed to restart daemon: launchctl kickstart failed")))
      << log.lines().join('\n').toStdString();
  f.timers->advance(1s);
  ASSERT_TRUE(waitFor([&] { return !f.relaunches.empty(); }));
}

TEST(Relaunch, StartsTheSameProgramThroughTheShellAndQuits) {
  ConnectedState f(false);
  LogCapture log;
  // The quit is the application's orderly one, which gives the output back.
  std::vector<int> terminations;
  QTest::qWait(20);  // quits queued by earlier tests' relaunches land before
  // Replaces the real quit, which would end the test runner, and records the exit code instead.
  setTerminator([&](int code) { terminations.push_back(code); });
  f.connection().relaunchApp();
  ASSERT_TRUE(waitFor([&] { return !terminations.empty(); }));
  EXPECT_EQ(terminations, std::vector<int>{0});
  ASSERT_EQ(f.relaunches.size(), 1u);
  const auto& [program, arguments] = f.relaunches.front();
  EXPECT_EQ(program, QStringLiteral("/bin/sh"));
  // The shell receives the program path as $0 and the program's arguments as $@. Neither is pasted
  // into the command text, so the text is the same for every path. exec puts the program in the
  // shell's place, and the exported variable reaches it through the environment.
  QStringList expected{QStringLiteral("-c"),
                       QStringLiteral("sleep 0.5 && KESTRELLA_RELAUNCHED=1 && export KESTRELLA_RELAUNCHED && "
                                      "exec \"$0\" \"$@\""),
                       QCoreApplication::applicationFilePath()};
  // The first argument is the program's own name; it is dropped because the full path already
  // stands in its place.
  expected += QCoreApplication::arguments().mid(1);
  EXPECT_EQ(arguments, expected);
  EXPECT_TRUE(log.lines().contains(QStringLiteral("INFO Scheduled app relaunch, terminating...")));

  // A runner that cannot start the shell leaves the interface running.
  log.clear();
  // The runner's return value decides about the quit: with false there must be one error line and
  // no termination, or the user would be left without an interface.
  f.connection().setRelaunchRunner([](const QString&, const QStringList&) { return false; });
  f.connection().relaunchApp();
  EXPECT_EQ(log.lines(), QStringList{QStringLiteral("ERROR Failed to schedule relaunch: could not start /bin/sh")});
  // Gives a quit that was wrongly queued time to arrive before the count is checked; it must still
  // be 1 from the first relaunch.
  QTest::qWait(50);
  EXPECT_EQ(terminations.size(), 1u);
  // The terminator holds a reference to this test's local vector, so it must be taken out before
  // the test returns.
  setTerminator({});
}

// The shell command runs a program whose path and arguments hold spaces
// and both kinds of quote exactly as given.
TEST(Relaunch, PathsAndArgumentsWithQuotesAndSpacesReachTheSameProgram) {
  ConnectedState f(false);
  f.connection().relaunchApp();
  ASSERT_EQ(f.relaunches.size(), 1u);
  QStringList arguments = f.relaunches.front().second;

  QTemporaryDir dir;
  // Each special character here would change the path if the shell read it again: the spaces would
  // split it, the quotes would pair up, and $HOME and the backticks would be expanded.
  const QString program = dir.filePath(QStringLiteral("Kes trella's \"UI\" $HOME `x`.sh"));
  const QString record = dir.filePath(QStringLiteral("record.txt"));
  {
    // The inner block closes the script before it is run.
    QFile script(program);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The script writes its own path and then each argument on a line of its own. QString::arg
    // replaces only markers with digits, so the %s meant for printf stays as it is.
    script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '%1'\n").arg(record).toUtf8());
  }
  QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  const QStringList given{QStringLiteral("--state"), QStringLiteral("it's \"quoted\""), QStringLiteral("a  b"),
                          QStringLiteral("$(touch pwned)"), QStringLiteral("")};
  // The recorded command, with the test's program and arguments in place
  // of this test runner's.
  arguments = arguments.mid(0, 2);
  arguments << program << given;
  QProcess shell;
  // If $(touch pwned) were executed, its file would appear in this directory, where the last check
  // looks for it.
  shell.setWorkingDirectory(dir.path());
  shell.start(QStringLiteral("/bin/sh"), arguments);
  // The command sleeps for half a second first, so the run cannot end at once; ten seconds is only
  // the upper limit.
  ASSERT_TRUE(shell.waitForFinished(10000));
  EXPECT_EQ(shell.exitCode(), 0);
  QFile out(record);
  ASSERT_TRUE(out.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(out.readAll()).split(QLatin1Char('\n'));
  // Six lines are the program and five arguments, the last of them empty. The limit leaves out the
  // extra empty piece that split yields after the final line break.
  EXPECT_EQ(lines.mid(0, 6), QStringList{program} + given);
  EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("pwned"))));
}

// The settings-file banner follows what the daemon says, step by step: the
// text after each status (empty: no banner), with user dismissals and a
// passing banner in between.
TEST(StateFileBanner, FollowsTheDaemonsStatusAndTheUsersDismissals) {
  // The first member is the reason why saving fails, the second the damage found in the file; with
  // both empty there is nothing to report.
  const StateFileStatus healthy{};
  const StateFileStatus full{"no space left on device", std::nullopt};
  const StateFileStatus readOnly{"read-only file system", std::nullopt};
  const StateFileStatus damaged{std::nullopt, StateFileDamage{12, "daemon_state.json.corrupt-20261215T221500Z"}};
  const StateFileStatus both{"no space left on device", damaged.damage};
  const QString fullText = QStringLiteral("Kestrella cannot save its settings: no space left on device");
  const QString readOnlyText = QStringLiteral("Kestrella cannot save its settings: read-only file system");
  const QString damagedText = QStringLiteral(
      "Kestrella's settings file was damaged; 12 settings were restored, the damaged copy is kept as "
      "daemon_state.json.corrupt-20261215T221500Z");
  enum class Do { Status, Dismiss, Passing, Wait };
  // shown is the banner's text after the action, and status is used by Do::Status alone.
  struct Step {
    const char* name;
    Do action;
    StateFileStatus status;
    QString shown;
  };
  // The steps share one state, so their order matters. With both problems reported the failure
  // shows first, and dismissing it uncovers the damage. Repeating the same status brings back
  // nothing that was dismissed. Once a status without a failure has come in between, a new failure
  // is shown again, while the damage stays dismissed even when a reconnect reports it once more.
  const std::vector<Step> steps{
      {"saves fail", Do::Status, full, fullText},
      {"no auto-dismiss", Do::Wait, {}, fullText},
      {"another reason", Do::Status, readOnly, readOnlyText},
      {"a passing banner covers it", Do::Passing, {}, QStringLiteral("passing")},
      {"and it comes back", Do::Wait, {}, readOnlyText},
      {"a save succeeds", Do::Status, healthy, QString()},
      {"damage and failing saves: the failure first", Do::Status, both, fullText},
      {"dismissed: the damage shows", Do::Dismiss, {}, damagedText},
      {"the same status again changes nothing", Do::Status, both, damagedText},
      {"saves work", Do::Status, damaged, damagedText},
      {"dismissed", Do::Dismiss, {}, QString()},
      {"a reconnect repeats the damage: not again", Do::Status, damaged, QString()},
      {"saves fail again: shown again", Do::Status, both, fullText},
  };
  ConnectedState f(false);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    switch (step.action) {
      case Do::Status:
        f.connection().handleStateFileStatus(step.status);
        break;
      case Do::Dismiss:
        f.connection().dismissNotification();
        break;
      case Do::Passing:
        f.connection().showNotification(QStringLiteral("passing"), Type::info);
        break;
      case Do::Wait:
        // Five seconds outlast the 4 s of a passing banner, which then gives way to the
        // settings-file banner; the latter has no time limit and stays.
        f.timers->advance(5s);
        break;
    }
    EXPECT_EQ(bannerText(*f.state), step.shown);
  }
}

// When nothing of the settings could be kept the banner says they were
// reset, not that none were restored; it names every kept copy.
TEST(StateFileBanner, SaysWhetherTheSettingsWereRestoredOrReset) {
  // The damage carries the names of the kept copies as one string, joined by " and " when there
  // are two.
  const std::string file = "daemon_state.json.corrupt-20261216T101500Z";
  const std::string copy = "daemon_state.json.last-good.corrupt-20261216T101500Z";
  struct Case {
    const char* name;
    StateFileDamage damage;
    QString shown;
  };
  // A count of 0 chooses "were reset", any other here "were restored". The names decide between
  // "copy is" and "copies are", and an empty name drops that part of the sentence. "Settings files
  // were damaged" is used only when two copies are named and nothing was kept; with 5 settings
  // restored the text stays with "file was".
  const std::vector<Case> cases{
      {"both damaged, nothing kept", StateFileDamage{0, file + " and " + copy},
       QStringLiteral("Kestrella's settings files were damaged and its settings were reset; the damaged copies are "
                      "kept as daemon_state.json.corrupt-20261216T101500Z and "
                      "daemon_state.json.last-good.corrupt-20261216T101500Z")},
      {"both damaged, entries before the cut kept", StateFileDamage{5, file + " and " + copy},
       QStringLiteral("Kestrella's settings file was damaged; 5 settings were restored, the damaged copies are "
                      "kept as daemon_state.json.corrupt-20261216T101500Z and "
                      "daemon_state.json.last-good.corrupt-20261216T101500Z")},
      {"one file, nothing kept", StateFileDamage{0, file},
       QStringLiteral("Kestrella's settings file was damaged and its settings were reset; the damaged copy is kept "
                      "as daemon_state.json.corrupt-20261216T101500Z")},
      {"nothing kept, no copy", StateFileDamage{0, ""},
       QStringLiteral("Kestrella's settings file was damaged and its settings were reset")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new state, so that no earlier damage or banner can affect what is shown.
    ConnectedState f(false);
    f.connection().handleStateFileStatus(StateFileStatus{std::nullopt, c.damage});
    EXPECT_EQ(bannerText(*f.state), c.shown);
  }
}

TEST(StateFileBanner, ItsDiagnosticsButtonOpensTheDiagnosticsWindow) {
  ConnectedState f(false);
  // The recorder is shared by the tests in this program, so calls left by others have to go first.
  recordingDiagnosticsWindows().calls.clear();
  f.connection().handleStateFileStatus(StateFileStatus{"read-only file system", std::nullopt});
  const auto& shown = f.state->currentNotification();
  // Both the banner and its action are checked here, because the lines below read them without
  // asking again.
  ASSERT_TRUE(shown && shown->action);
  EXPECT_EQ(shown->type, Type::error);
  EXPECT_EQ(shown->action->label, QStringLiteral("Diagnostics"));
  shown->action->handler();
  EXPECT_EQ(recordingDiagnosticsWindows().calls, QStringList{QStringLiteral("diagnostics")});
}

}  // namespace

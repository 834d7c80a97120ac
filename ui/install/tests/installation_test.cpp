// The first launch with a scripted presenter and installer, the self-test's
// model without a helper (its status paths, its log, the component search),
// and the panel and alert views drawn offscreen (build/<preset>/ui/shots/
// install-*.png).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <QCoroTask>

#include "../../state/tests/support.hpp"
#include "kestrella_ui/install/first_launch.hpp"
#include "kestrella_ui/install/installer_test_view_model.hpp"
#include "kestrella_ui/testing/shots.hpp"
#include "plist_tool/plist.hpp"

namespace kestrella_ui {
namespace {

using LogStatus = InstallerTestLogLine::Status;
using InstallerStatus = InstallerClient::InstallerStatus;

// --- first launch ---

struct ScriptedLaunchPresenter : FirstLaunchPresenter {
  QList<int> answers;  // one per alert, in order; 0 when they run out
  std::vector<ApprovalAlert> alerts;
  // Alerts and progress calls go into one list, so a test can check their order against each
  // other, such as the progress window closing before the error alert.
  QStringList events;
  // The alert is recorded before the answer is picked, so one without a scripted answer still
  // shows up in events. The result is a button index: 0 presses the first button, 1 the second.
  int runModal(const ApprovalAlert& alert) override {
    alerts.push_back(alert);
    events << QStringLiteral("alert ") + alert.messageText;
    return answers.isEmpty() ? 0 : answers.takeFirst();
  }
  void showProgress() override { events << QStringLiteral("progress shown"); }
  void setProgressText(const QString& text) override { events << QStringLiteral("progress ") + text; }
  void closeProgress() override { events << QStringLiteral("progress closed"); }
};

// Scripts everything a launch asks of the outside world and counts what it did. The presenter is
// shared with the options, so its events and alerts can still be read after the launch has
// returned.
struct LaunchScript {
  std::shared_ptr<ScriptedLaunchPresenter> presenter = std::make_shared<ScriptedLaunchPresenter>();
  bool terminated = false;
  int installs = 0;
  // Left empty, the installation succeeds. When set, it is thrown after the first progress text,
  // so a failed run still reports "Copying files..." before the window closes.
  std::optional<InstallationError> installFailure;
  QList<bool> deviceAnswers;  // one per look; the last repeats
  int looks = 0;
  bool daemonState = false;

  // The callbacks capture this, so the script has to stay in place and outlive the launch,
  // including a device wait that goes on after performInstallation has returned.
  FirstLaunchOptions options() {
    FirstLaunchOptions o;
    o.presenter = presenter;
    o.terminate = [this] { terminated = true; };
    // The co_return makes this lambda a coroutine, so the throw is kept in the returned task and
    // comes out where the launch awaits it, not at the call.
    o.install = [this](ProgressFunction progress) -> QCoro::Task<void> {
      ++installs;
      progress(QStringLiteral("Copying files..."));
      if (installFailure) throw *installFailure;
      co_return;
    };
    o.isDeviceAvailable = [this] {
      // The index stops at the last answer: with {false, true} look 0 gets false and looks 1, 2
      // and later get true. With no answers the device is absent.
      const bool answer =
          deviceAnswers.isEmpty() ? false : deviceAnswers.value(std::min<int>(looks, deviceAnswers.size() - 1));
      ++looks;
      return answer;
    };
    o.hasDaemonState = [this] { return daemonState; };
    // Three polls one millisecond apart let a wait run out almost at once. The count of six looks
    // in the timeout test is built on this number.
    o.devicePolls = 3;
    o.devicePollInterval = std::chrono::milliseconds(1);
    return o;
  }
};

// Runs through all four combinations of plug-in and state file. The state file alone decides
// between "Welcome Back!" and "Welcome to Kestrella!"; the first button reads "Continue" only when
// the plug-in is there and the state file is not.
TEST(FirstLaunch, WelcomeVariantsFollowThePlugInAndTheStateFile) {
  struct Case {
    bool driver;
    bool state;
    const char* message;
    const char* firstButton;
    const char* informativeStart;
  };
  const Case cases[] = {
      {false, true, "Welcome Back!", "Install", "Reinstalling components. Your settings are preserved."},
      {true, true, "Welcome Back!", "Install", "Reinstalling components."},
      {false, false, "Welcome to Kestrella!", "Install",
       "The installer will add:\n- An audio daemon (starts at login)"},
      {true, false, "Welcome to Kestrella!", "Continue", "Setting up the background service.\nThis runs"},
  };
  for (const Case& c : cases) {
    const ApprovalAlert alert = welcomeAlert(c.driver, c.state);
    EXPECT_EQ(alert.messageText, QString::fromUtf8(c.message));
    // The whole list is compared, which fixes Quit at index 1. The quit test below answers with
    // that index.
    EXPECT_EQ(alert.buttons, (QStringList{QString::fromUtf8(c.firstButton), QStringLiteral("Quit")}));
    EXPECT_TRUE(alert.informativeText.startsWith(QString::fromUtf8(c.informativeStart)))
        << alert.informativeText.toStdString();
    EXPECT_EQ(alert.style, AlertStyle::informational);
  }
}

TEST(FirstLaunch, QuitEndsTheApplicationWithoutInstalling) {
  test::StateFixture fixture;
  LaunchScript script;
  // Index 1 is Quit, the second button of the welcome alert.
  script.presenter->answers = {1};
  bool completed = false;
  // The bool says whether the plug-in is already there. With true here and daemonState left false,
  // the welcome is the "Continue" variant checked at the end of the test. waitFor runs an event
  // loop until the launch's task is done.
  QCoro::waitFor(performInstallation(
      fixture.state, true, [&] { completed = true; }, script.options()));
  EXPECT_TRUE(script.terminated);
  EXPECT_EQ(script.installs, 0);
  EXPECT_FALSE(completed);
  // Comparing the full list also proves that no progress window was opened and no second alert
  // followed.
  EXPECT_EQ(script.presenter->events, QStringList{QStringLiteral("alert Welcome to Kestrella!")});
  EXPECT_EQ(script.presenter->alerts[0].buttons.value(0), QStringLiteral("Continue"));
}

// No answers are scripted, so both alerts get 0: that is Install on the welcome and Quit, the sole
// button, on the failure.
TEST(FirstLaunch, AFailedInstallationShowsItsErrorAndEnds) {
  test::StateFixture fixture;
  LaunchScript script;
  script.installFailure = InstallationError::launchctlFailed();
  bool completed = false;
  QCoro::waitFor(performInstallation(
      fixture.state, false, [&] { completed = true; }, script.options()));
  // The order matters: the progress window has to be closed before the modal error alert comes up,
  // or it would stay on screen behind it.
  EXPECT_EQ(script.presenter->events,
            (QStringList{QStringLiteral("alert Welcome to Kestrella!"), QStringLiteral("progress shown"),
                         QStringLiteral("progress Copying files..."), QStringLiteral("progress closed"),
                         QStringLiteral("alert Installation Failed")}));
  const ApprovalAlert& failure = script.presenter->alerts.back();
  // The description of the thrown error is placed between fixed text, so this also shows that the
  // installer's own reason reaches the user.
  EXPECT_EQ(failure.informativeText,
            QStringLiteral("Error: Failed to load LaunchAgent\n\nPlease try again or contact support."));
  EXPECT_EQ(failure.buttons, QStringList{QStringLiteral("Quit")});
  EXPECT_EQ(failure.style, AlertStyle::critical);
  EXPECT_TRUE(script.terminated);
  EXPECT_FALSE(completed);
}

TEST(FirstLaunch, SuccessWithTheDevicePresentStartsNoWait) {
  test::StateFixture fixture;
  LaunchScript script;
  script.deviceAnswers = {true};
  // Connected before the launch starts, so even a flag that went on and straight off again would
  // be counted.
  QSignalSpy waiting(&fixture.state, &KestrellaState::isWaitingForDeviceChanged);
  int completed = 0;
  QCoro::waitFor(performInstallation(
      fixture.state, false, [&] { ++completed; }, script.options()));
  EXPECT_EQ(completed, 1);
  EXPECT_FALSE(script.terminated);
  EXPECT_EQ(script.presenter->events.last(), QStringLiteral("alert Installation Complete!"));
  EXPECT_EQ(script.looks, 1);
  // Twenty milliseconds is far more than the three polls of one millisecond need, so a wait
  // wrongly started behind the launch would show in the flag's count or in the looks.
  QTest::qWait(20);
  EXPECT_EQ(waiting.count(), 0);
  EXPECT_EQ(script.looks, 1);
}

TEST(FirstLaunch, ADeviceThatNeverAppearsEndsTheWaitWithAnAlert) {
  test::StateFixture fixture;
  // Has to exist before the launch, since the warning it is checked for is written while the wait
  // runs.
  test::LogCapture log;
  LaunchScript script;
  script.deviceAnswers = {false};
  // The empty braces pass no completion callback, and the launch has to get through without one.
  QCoro::waitFor(performInstallation(fixture.state, false, {}, script.options()));
  // The launch went on; the wait runs behind it.
  EXPECT_TRUE(fixture.state.isWaitingForDevice());
  // Besides checking the timeout, this keeps the fixture and the script alive until the background
  // wait has finished with them. No events are processed after it, so the last look and the alert
  // have to follow the clearing of the flag without another pause.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !fixture.state.isWaitingForDevice(); }, 5000));
  // One look after onComplete, one at once in the wait, one after each of
  // the three waits, one after the flag cleared.
  EXPECT_EQ(script.looks, 6);
  EXPECT_EQ(script.presenter->alerts.back().messageText, QStringLiteral("Audio Device Not Ready"));
  EXPECT_EQ(script.presenter->alerts.back().style, AlertStyle::warning);
  EXPECT_TRUE(log.lines().contains(QStringLiteral("WARN Device not available after installation (timeout)")));
}

// --- the LaunchAgent ---

TEST(LaunchAgentPlist, PathsWithQuotesAmpersandsAndNewlinesReadBackUnchanged) {
  QTemporaryDir dir;
  // Holds the characters that XML has to escape, both kinds of quotes, blanks and a line break.
  // The folder is never created, since the test needs only the path strings built from it.
  const QString home = dir.filePath(QStringLiteral("it's \"me\" & <you>\nand a blank"));
  const QByteArray oldHome = qgetenv("HOME");
  const QByteArray oldRoot = qgetenv("PLATFORM_ROOT");
  qputenv("HOME", home.toUtf8());
  // Unset so that the paths are built from HOME, which the startsWith check below relies on.
  qunsetenv("PLATFORM_ROOT");
  const QString text = KestrellaInstaller::launchAgentPlistContent();
  const QString daemon = KestrellaInstaller::daemonPath();
  const QString bin = KestrellaInstaller::binDirectory();
  // The environment belongs to the whole process, so it is put back before the first check: a
  // failing ASSERT returns from the test at once and would leave later tests with the odd home.
  qputenv("HOME", oldHome);
  // qgetenv gives an empty array for an unset variable, so an empty result leaves PLATFORM_ROOT
  // unset.
  if (!oldRoot.isEmpty()) qputenv("PLATFORM_ROOT", oldRoot);
  EXPECT_TRUE(daemon.startsWith(home));
  EXPECT_FALSE(text.endsWith(QLatin1Char('\n')));
  // A raw ampersand or angle bracket from the path would make the XML malformed, so parsing proves
  // the escaping, and the comparisons below prove that it is undone to the same text.
  const auto parsed = plist_tool::parse_xml(text.toStdString());
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const auto* arguments = parsed->find("ProgramArguments");
  ASSERT_NE(arguments, nullptr);
  // One item means that the blanks and the line break in the path have not split it into several
  // arguments.
  ASSERT_EQ(arguments->items.size(), 1u);
  EXPECT_EQ(QString::fromStdString(arguments->items[0].text), daemon);
  EXPECT_EQ(QString::fromStdString(parsed->find("WorkingDirectory")->text), bin);
  EXPECT_EQ(parsed->find("Label")->text, "io.kestrella.daemon");
  EXPECT_EQ(parsed->find("ExitTimeOut")->text, "5");
}

// --- the self-test model without a helper ---

struct SelfTestClient {
  InstallerClient client;
  InstallerStatus status = InstallerStatus::notFound;
  std::optional<InstallerStatus> afterRegistration;  // none: registration fails
  // Both callbacks capture this, so the object must not be copied or moved after construction.
  // They read the fields at call time, which lets a test change status between runs.
  SelfTestClient() {
    // Nothing listens at this path, so a run that gets as far as the ping fails to connect instead
    // of reaching a real helper.
    client.setSocketPath(QStringLiteral("/nonexistent/installer.sock"));
    client.setServiceFacility([this] { return status; },
                              [this]() -> std::expected<void, QString> {
                                if (!afterRegistration) return std::unexpected(QStringLiteral("refused by policy"));
                                // A registration that succeeds changes what the next status query
                                // returns. Starting at notRegistered with requiresApproval here,
                                // the model registers, asks again and finds that approval is
                                // needed.
                                status = *afterRegistration;
                                return {};
                              });
  }
};

// Turns each log line into "status message", such as "info Test cancelled", so that whole logs
// compare as string lists. The const_cast is there because logLines() is not callable on a const
// model; the lines are only read.
QStringList selfTestLog(const InstallerTestViewModel& model) {
  QStringList out;
  for (const auto& line : const_cast<InstallerTestViewModel&>(model).logLines()->lines()) {
    out << statusWord(line.status) + QLatin1Char(' ') + line.message;
  }
  return out;
}

// Runs the test to its end. The spy is connected before runTest because a run can finish inside
// that call; wait() would then sit out its five seconds for a second signal, so the count is
// looked at first. A failing ASSERT leaves only this helper, not the calling test.
void selfTestRun(InstallerTestViewModel& model) {
  QSignalSpy finished(&model, &InstallerTestViewModel::runFinished);
  model.runTest();
  ASSERT_TRUE(finished.count() == 1 || finished.wait(5000));
  EXPECT_FALSE(model.isRunning());
}

TEST(InstallerSelfTestModel, StatusPathsEndTheRunEarly) {
  struct Case {
    const char* name;
    InstallerStatus status;
    std::optional<InstallerStatus> afterRegistration;
    QStringList log;
  };
  // The two lines shared by the runs that stop at the service status. The "enabled" row does not
  // use them, because there the success line has replaced "Checking installer service status...".
  const QStringList start{QStringLiteral("info Starting installer test..."),
                          QStringLiteral("inProgress Checking installer service status...")};
  // Each row gives the status found first, the one found after registering, and the log expected.
  // Only notRegistered leads to a registration attempt: the notFound row has no "Registering"
  // line.
  const Case cases[] = {
      {"registration refused", InstallerStatus::notRegistered, std::nullopt,
       start + QStringList{QStringLiteral("inProgress Registering installer service..."),
                           QStringLiteral("error Registration failed: Installer operation failed: refused by policy")}},
      {"registered, awaiting approval", InstallerStatus::notRegistered, InstallerStatus::requiresApproval,
       start + QStringList{QStringLiteral("inProgress Registering installer service..."),
                           QStringLiteral("error Installer requires approval in System Settings > Login Items"),
                           QStringLiteral("info Enable 'Kestrella Installer' and try again")}},
      {"registered, still not registered", InstallerStatus::notRegistered, InstallerStatus::notRegistered,
       start + QStringList{QStringLiteral("inProgress Registering installer service..."),
                           QStringLiteral("error Installer service not available: Not Registered")}},
      {"no helper in the bundle", InstallerStatus::notFound, std::nullopt,
       start + QStringList{QStringLiteral("error Installer service not available: Not Found")}},
      {"enabled, nothing answers",
       InstallerStatus::enabled,
       std::nullopt,
       {QStringLiteral("info Starting installer test..."), QStringLiteral("success Installer service enabled")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client and model for each row, because registering overwrites status and the log
    // would carry over.
    SelfTestClient fake;
    fake.status = c.status;
    fake.afterRegistration = c.afterRegistration;
    InstallerTestViewModel model(&fake.client);
    // A run needs a selected package to start, but the file need not exist: these runs end at the
    // status or the ping, before the package is opened.
    model.setSelectedPKGPath(QStringLiteral("/tmp/none.pkg"));
    selfTestRun(model);
    QStringList log = selfTestLog(model);
    if (c.status == InstallerStatus::enabled) {
      // The ping cannot connect: its failure replaces the ping line.
      ASSERT_EQ(log.size(), 3);
      // The rest of the line depends on the socket error, so only its start is checked. The line
      // is then taken off so that the remaining two can be compared exactly.
      EXPECT_TRUE(log[2].startsWith(QStringLiteral("error Ping failed: "))) << log[2].toStdString();
      log.removeLast();
    }
    EXPECT_EQ(log, c.log);
  }
}

TEST(InstallerSelfTestModel, SelectionRunAndLogRules) {
  SelfTestClient fake;
  InstallerTestViewModel model(&fake.client);
  EXPECT_FALSE(model.canRunTest());
  model.runTest();  // nothing selected: nothing happens
  EXPECT_FALSE(model.isRunning());
  EXPECT_EQ(model.logLines()->count(), 0);

  model.setSelectedPKGPath(QStringLiteral("/tmp/a.pkg"));
  EXPECT_TRUE(model.canRunTest());
  selfTestRun(model);
  // The client still reports notFound, so this first run ends at the status check and leaves its
  // lines behind.
  const int lines = model.logLines()->count();
  EXPECT_GT(lines, 0);
  // Another package keeps the log; a new run empties it first.
  model.setSelectedPKGPath(QStringLiteral("/tmp/b.pkg"));
  EXPECT_EQ(model.logLines()->count(), lines);
  // A helper that accepts and never answers holds the next run in its ping.
  QTemporaryDir socketDir;
  QLocalServer silent;
  ASSERT_TRUE(silent.listen(socketDir.filePath(QStringLiteral("installer.sock"))));
  fake.client.setSocketPath(silent.fullServerName());
  fake.status = InstallerStatus::enabled;
  model.runTest();
  EXPECT_TRUE(model.isRunning());
  EXPECT_FALSE(model.canRunTest());
  // The start line, the enabled line and the ping line. Had the log not been emptied, the lines of
  // the first run would be counted too.
  EXPECT_EQ(model.logLines()->count(), 3);
  // Cancelling clears the running flag and adds a line at once, but the ping already under way
  // stays pending until the connection breaks.
  model.cancelTest();
  EXPECT_FALSE(model.isRunning());
  EXPECT_EQ(selfTestLog(model).last(), QStringLiteral("info Test cancelled"));
  // The ping fails when the helper goes; its line replaces "Test cancelled"
  // and the run stops at its next look at the flag.
  QSignalSpy finished(&model, &InstallerTestViewModel::runFinished);
  // The server takes in a connection only while events are processed. Without this wait there
  // might be nothing to abort, and the ping would stay open.
  EXPECT_TRUE(QTest::qWaitFor([&] { return silent.hasPendingConnections(); }, 5000));
  while (QLocalSocket* connection = silent.nextPendingConnection()) connection->abort();
  silent.close();
  ASSERT_TRUE(finished.count() > 0 || finished.wait(5000));
  EXPECT_TRUE(selfTestLog(model).last().startsWith(QStringLiteral("error Ping failed: ")));
  // Three lines before the cancel and "Test cancelled" make four; the ping failure takes the place
  // of the last one, so the count stays at four.
  EXPECT_EQ(model.logLines()->count(), 4);
  // The clear action empties the log and forgets the package.
  model.clearSelection();
  EXPECT_FALSE(model.hasSelection());
  EXPECT_EQ(model.logLines()->count(), 0);
  EXPECT_FALSE(model.canRunTest());
  // A package chooser that is cancelled changes nothing.
  model.setPackageChooser([] { return std::optional<QString>(); });
  model.selectPKG();
  EXPECT_FALSE(model.hasSelection());
  // The name shown is the last part of the path: "/tmp/c.pkg" gives "c.pkg".
  model.setPackageChooser([] { return std::optional<QString>(QStringLiteral("/tmp/c.pkg")); });
  model.selectPKG();
  EXPECT_EQ(model.selectedPKGName(), QStringLiteral("c.pkg"));
}

TEST(InstallerSelfTestModel, ReplacingTheLastLineKeepsItsRowAndTime) {
  InstallerTestLogModel log;
  QSignalSpy inserted(&log, &QAbstractItemModel::rowsInserted);
  QSignalSpy changed(&log, &QAbstractItemModel::dataChanged);
  QSignalSpy reset(&log, &QAbstractItemModel::modelReset);
  log.replaceLast(QStringLiteral("first"), LogStatus::inProgress);  // empty: appends
  EXPECT_EQ(inserted.count(), 1);
  // A copy, not a reference, since the next call overwrites the line in place.
  const auto before = log.lines().back();
  log.replaceLast(QStringLiteral("done"), LogStatus::success);
  EXPECT_EQ(inserted.count(), 1);
  EXPECT_EQ(changed.count(), 1);
  ASSERT_EQ(log.count(), 1);
  EXPECT_EQ(log.lines().back().timestamp, before.timestamp);
  // The id changes with the text while the timestamp stays, so code that holds an id can tell that
  // the line was replaced.
  EXPECT_NE(log.lines().back().id, before.id);
  EXPECT_EQ(log.data(log.index(0), InstallerTestLogModel::StatusRole).toString(), QStringLiteral("success"));
  // A reset would make a view rebuild all its rows; the replacement has to arrive as a change of
  // one row.
  EXPECT_EQ(reset.count(), 0);
}

// Each row lays out a new temporary folder and says whether the plug-in and the daemon should be
// found in it.
TEST(InstallerSelfTestModel, ComponentSearchTakesExactNamesAndRegularFilesOnly) {
  struct Case {
    const char* name;
    std::function<void(const QDir&)> lay;
    bool driver;
    bool daemon;
  };
  // Creates an empty file. The parent folders are made first, because opening a file for writing
  // does not create them.
  auto file = [](const QDir& d, const QString& path) {
    QDir().mkpath(QFileInfo(d.filePath(path)).path());
    QFile f(d.filePath(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  };
  const Case cases[] = {
      {"deep in hidden folders",
       [&](const QDir& d) {
         // The plug-in here is a folder, as a bundle is, and both components sit below names that
         // start with a dot, which a directory listing leaves out unless asked for hidden entries.
         QDir().mkpath(d.filePath(".a/b/c/KestrellaAudioDevice.driver/Contents"));
         file(d, ".x/.y/kestrella-daemon");
       },
       true, true},
      {"a folder named like the daemon", [&](const QDir& d) { QDir().mkpath(d.filePath("kestrella-daemon/bin")); },
       false, false},
      {"another case",
       [&](const QDir& d) {
         // The names differ from the wanted ones only in case, and must not match even on a file
         // system that ignores case.
         file(d, "Kestrella-Daemon");
         QDir().mkpath(d.filePath("kestrellaaudiodevice.driver"));
       },
       false, false},
      {"a link to a daemon",
       [&](const QDir& d) {
         file(d, "real/other");
         // The link has the right name and leads to a regular file, yet does not count. Its target
         // is called "other" so that it cannot match by itself.
         QFile::link(d.filePath("real/other"), d.filePath("kestrella-daemon"));
       },
       false, false},
      {"a plug-in that is a file", [&](const QDir& d) { file(d, "KestrellaAudioDevice.driver"); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    c.lay(QDir(dir.path()));
    // The plug-in is matched by name alone, so a plain file passes in the last row. The daemon
    // must also be a regular file, which rules out the folder and the link.
    EXPECT_EQ(InstallerTestViewModel::findDriver(dir.path()).has_value(), c.driver);
    EXPECT_EQ(InstallerTestViewModel::findDaemon(dir.path()).has_value(), c.daemon);
  }
}

// --- views ---

struct InstallShotView {
  QQuickView view;
  // The order is fixed: setSource creates the root item, so the initial properties and the import
  // path have to be in place before it. The root follows the window's size, which a later resize
  // relies on.
  InstallShotView(const QString& source, const QVariantMap& properties, QSize size) {
    view.setInitialProperties(properties);
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setColor(QGuiApplication::palette().window().color());
    view.resize(size);
    view.setSource(QUrl(source));
  }
  // A QML error does not stop the constructor; it surfaces here as a test failure with its first
  // message. Callers assert on the result, because without a loaded root item find() has nothing
  // to search.
  bool show() {
    if (view.status() != QQuickView::Ready) {
      ADD_FAILURE() << view.errors().value(0).toString().toStdString();
      return false;
    }
    view.show();
    return QTest::qWaitForWindowExposed(&view);
  }
  // The items of the visual tree (a Repeater's rows have no QObject parent).
  static void collect(QQuickItem* item, const QString& name, QList<QQuickItem*>& out) {
    // An item is added before its children, so find() returns the outermost match along a branch.
    if (item->objectName() == name) out << item;
    for (QQuickItem* child : item->childItems()) collect(child, name, out);
  }
  QList<QQuickItem*> all(const char* name) const {
    QList<QQuickItem*> out;
    collect(view.rootObject(), QString::fromLatin1(name), out);
    return out;
  }
  QQuickItem* find(const char* name) const {
    const auto items = all(name);
    return items.isEmpty() ? nullptr : items.first();
  }
  int visibleCount(const char* name) const {
    int n = 0;
    // isVisible() also takes the ancestors into account, so an item inside a hidden parent is not
    // counted.
    for (auto* item : all(name)) n += item->isVisible();
    return n;
  }
  QString save(const QString& name) {
    // A spinner fades in over a quarter of a second once it runs.
    QTest::qWait(400);
    return testing::saveShot(view, QStringLiteral("install-") + name);
  }
};

TEST(InstallerSelfTestView, EmptyRunningAndFinishedPanels) {
  SelfTestClient fake;
  // Declared before the view, and so destroyed after it: the QML holds only a plain pointer to the
  // model.
  InstallerTestViewModel model(&fake.client);
  InstallShotView w(QStringLiteral("qrc:/Kestrella/Install/InstallerTestView.qml"),
                    {{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(&model)}}, {440, 380});
  ASSERT_TRUE(w.show());
  // Nothing chosen: "No PKG selected", no clear button, Run Test disabled,
  // and no log box.
  EXPECT_EQ(w.find("packageName")->property("text").toString(), QStringLiteral("No PKG selected"));
  EXPECT_FALSE(w.find("clearButton")->isVisible());
  EXPECT_FALSE(w.find("runButton")->isEnabled());
  EXPECT_FALSE(w.find("logBox")->isVisible());
  EXPECT_FALSE(w.save(QStringLiteral("self-test-empty")).isEmpty());

  // Running: Cancel and the spinner, the choosing buttons still there. A
  // helper socket that accepts and never answers holds the run in its ping.
  QTemporaryDir socketDir;
  QLocalServer silent;
  ASSERT_TRUE(silent.listen(socketDir.filePath(QStringLiteral("installer.sock"))));
  fake.client.setSocketPath(silent.fullServerName());
  fake.status = InstallerStatus::enabled;
  // Long enough to be cut off at a width of 440, which the truncation check at the end of the test
  // depends on.
  model.setSelectedPKGPath(QStringLiteral("/Users/me/Downloads/Kestrella-1.2.0-with-a-rather-long-name-universal.pkg"));
  model.runTest();
  ASSERT_TRUE(model.isRunning());
  EXPECT_EQ(selfTestLog(model).last(), QStringLiteral("inProgress Pinging installer service..."));
  EXPECT_TRUE(w.find("cancelButton")->isVisible());
  EXPECT_FALSE(w.find("runButton")->isVisible());
  EXPECT_TRUE(w.find("runningSpinner")->isVisible());
  EXPECT_TRUE(w.find("clearButton")->isVisible());
  EXPECT_TRUE(w.find("selectButton")->isEnabled());
  // Dividers stand between lines, so the three lines of a run held in its ping have two.
  EXPECT_EQ(w.visibleCount("logDivider"), 2);
  EXPECT_EQ(w.find("statusText")->property("text").toString(), QStringLiteral("Enabled"));
  EXPECT_FALSE(w.save(QStringLiteral("self-test-running")).isEmpty());
  // The helper goes away: the ping fails and the run ends.
  QSignalSpy finished(&model, &InstallerTestViewModel::runFinished);
  EXPECT_TRUE(QTest::qWaitFor([&] { return silent.hasPendingConnections(); }, 5000));
  while (QLocalSocket* connection = silent.nextPendingConnection()) connection->abort();
  silent.close();
  ASSERT_TRUE(finished.count() > 0 || finished.wait(5000));
  EXPECT_TRUE(selfTestLog(model).last().startsWith(QStringLiteral("error Ping failed: ")));

  // Finished: the whole log of a successful run.
  model.logLines()->clear();
  for (const auto& [text, status] : std::vector<std::pair<QString, LogStatus>>{
           {QStringLiteral("Starting installer test..."), LogStatus::info},
           {QStringLiteral("Installer service enabled"), LogStatus::success},
           {QStringLiteral("Installer service responding"), LogStatus::success},
           {QStringLiteral("PKG extracted to temp directory"), LogStatus::success},
           {QStringLiteral("Found: driver, daemon"), LogStatus::success},
           {QStringLiteral("Driver installation failed: Installation failed: Invalid driver path"), LogStatus::error},
       }) {
    model.log(text, status);
  }
  EXPECT_FALSE(w.find("cancelButton")->isVisible());
  EXPECT_TRUE(w.find("runButton")->isEnabled());
  // Six lines were logged by hand, which makes five dividers.
  EXPECT_EQ(w.visibleCount("logDivider"), 5);
  auto* name = w.find("packageName");
  EXPECT_TRUE(name->property("truncated").toBool());
  w.view.resize(440, 420);
  EXPECT_FALSE(w.save(QStringLiteral("self-test-finished")).isEmpty());
}

TEST(FirstLaunchViews, AlertsAndTheProgressWindow) {
  struct Shot {
    const char* name;
    ApprovalAlert alert;
  };
  const Shot shots[] = {
      {"welcome-back", welcomeAlert(true, true)},
      {"welcome-new", welcomeAlert(false, false)},
      {"welcome-continue", welcomeAlert(true, false)},
      {"failed", installationFailedAlert(QStringLiteral("Failed to load LaunchAgent"))},
      {"device-not-ready", deviceNotReadyAlert()},
  };
  for (const Shot& s : shots) {
    SCOPED_TRACE(s.name);
    // The view takes its style as a word, so the enum is translated here.
    const QString style = s.alert.style == AlertStyle::critical  ? QStringLiteral("critical")
                          : s.alert.style == AlertStyle::warning ? QStringLiteral("warning")
                                                                 : QStringLiteral("informational");
    InstallShotView w(QStringLiteral("qrc:/Kestrella/Install/InstallerAlertView.qml"),
                      {{QStringLiteral("messageText"), s.alert.messageText},
                       {QStringLiteral("informativeText"), s.alert.informativeText},
                       {QStringLiteral("buttons"), s.alert.buttons},
                       {QStringLiteral("alertStyle"), style}},
                      {440, 230});
    ASSERT_TRUE(w.show());
    // Stops the test before the next line reads a property through a null pointer.
    ASSERT_NE(w.find("alertButton0"), nullptr);
    EXPECT_EQ(w.find("alertButton0")->property("text").toString(), s.alert.buttons.value(0));
    // With the prefix that save() adds, the first row is stored under
    // "install-alert-welcome-back".
    EXPECT_FALSE(w.save(QStringLiteral("alert-") + QString::fromLatin1(s.name)).isEmpty());
  }
  InstallShotView progress(
      QStringLiteral("qrc:/Kestrella/Install/InstallProgressView.qml"),
      {{QStringLiteral("text"), QStringLiteral("Restarting audio system, this may take a moment...")}}, {400, 100});
  ASSERT_TRUE(progress.show());
  EXPECT_FALSE(progress.save(QStringLiteral("progress")).isEmpty());
}

}  // namespace
// An alert takes Return and the keypad's Enter as a desktop alert does: on
// its default button (the first) until the keyboard moves to another one,
// then on the button with the focus.
TEST(FirstLaunchViews, ReturnAndKeypadEnterPressTheAlertsDefaultOrFocusedButton) {
  // Qt reports the main Return key and the keypad's Enter as different keys, so each is tried on
  // its own. With no Tab the answer is button 0, Install; after two Tabs the focus is on button 1,
  // Quit.
  const struct {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int tabs;
    int chosen;
  } cases[] = {{Qt::Key_Return, {}, 0, 0},
               {Qt::Key_Enter, Qt::KeypadModifier, 0, 0},
               {Qt::Key_Enter, Qt::KeypadModifier, 2, 1},
               {Qt::Key_Return, {}, 2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.key == Qt::Key_Enter ? "keypad Enter" : "Return") << " after " << c.tabs
                                      << " Tab");
    InstallShotView w(QStringLiteral("qrc:/Kestrella/Install/InstallerAlertView.qml"),
                      {{QStringLiteral("messageText"), QStringLiteral("Install Kestrella?")},
                       {QStringLiteral("informativeText"), QStringLiteral("The audio driver and the daemon.")},
                       {QStringLiteral("buttons"), QStringList{QStringLiteral("Install"), QStringLiteral("Quit")}}},
                      {440, 230});
    ASSERT_TRUE(w.show());
    // Items get active focus only in an active window, so without this wait the Tabs and the final
    // key could miss the buttons.
    w.view.requestActivate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.view.isActive(); }));
    for (int i = 0; i < c.tabs; ++i) QTest::keyClick(&w.view, Qt::Key_Tab);
    QTest::keyClick(&w.view, c.key, c.modifiers);
    // keyClick delivers the key before it returns, so the choice can be read without waiting.
    EXPECT_EQ(w.view.rootObject()->property("chosenIndex").toInt(), c.chosen);
  }
}

}  // namespace kestrella_ui

// The main panel's model: which banner and which list show, the one keyed
// list over the three sections, the keys, the row menu's ignore and reset,
// and opening an application from its bundle.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "../../state/tests/support.hpp"
#include "app_opener.hpp"
#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/neighbour_windows.hpp"
#include "kestrella_ui/state/selection_manager.hpp"
#include "main_view_model.hpp"
#include "row_actions.hpp"
#include "window_frame.hpp"

namespace kestrella_ui {
namespace {

using test::entry;
using test::flags;
using test::meta;

// Takes the settings by value, so the caller's copy changes only when the result is assigned back.
AppSettings mainGainOf(AppSettings s, float gain) {
  s.gain = gain;
  return s;
}

// The order of the members matters: the model points into the fixture's state, so it is built
// after the fixture and destroyed before it.
struct MainPanelFixture {
  test::StateFixture fixture;
  KestrellaState& state = fixture.state;
  MainViewModel model{&fixture.state};

  // Stores the list first, then has the sections worked out from it. Tests read the model straight
  // after this returns, with no event loop turn between.
  void set(const QList<AppEntry>& apps) {
    state.setApps(apps);
    state.appList().updateSections();
  }
  // Returns the keys in row order, so one comparison checks each row's section, its pid and its
  // place.
  QStringList keys() {
    QStringList out;
    for (const auto& row : model.sections()->rows()) out << row.key;
    return out;
  }
};

// Music pinned and playing, Game playing, Notes idle, Radio saved.
QList<AppEntry> mainPanelDemo() {
  // Tests index into this order: 0 is Music, 1 is Game. The second flag pins. The audio state
  // decides the rest: idle Notes still belongs to the playing section, inactive Radio to the saved
  // one.
  return {
      entry(12, meta("Music"), AudioState::playing, flags(true, true)),
      entry(31, meta("Game"), AudioState::playing, flags(true)),
      entry(33, meta("Notes"), AudioState::idle, flags(true)),
      entry(41, meta("Radio"), AudioState::inactive, flags(true)),
  };
}

TEST(MainViewModel, BannerAndListFlags) {
  struct Case {
    const char* name;
    bool connected, waiting, showSaved;
    QList<AppEntry> apps;
    bool issue, visible, saved;
  };
  const QList<AppEntry> onlySaved{entry(41, meta("Radio"), AudioState::inactive, flags(true))};
  // The two "only saved" cases differ in showSaved alone, so a list whose every entry is hidden
  // must count as having no visible apps.
  const Case cases[] = {
      {"disconnected shows the issue", false, false, false, {}, true, false, false},
      {"waiting hides the issue", false, true, false, {}, false, false, false},
      {"connected, nothing", true, false, false, {}, false, false, false},
      {"only saved, hidden: empty state", true, false, false, onlySaved, false, false, false},
      {"only saved, shown", true, false, true, onlySaved, false, true, true},
      {"playing", true, false, false, mainPanelDemo(), false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new panel for each case, so no flag or list carries over from the case before.
    MainPanelFixture p;
    p.state.setIsConnected(c.connected);
    p.state.setIsWaitingForDevice(c.waiting);
    p.state.setShowSavedApps(c.showSaved);
    p.set(c.apps);
    EXPECT_EQ(p.model.shouldShowIssueBanner(), c.issue);
    EXPECT_EQ(p.model.hasVisibleApps(), c.visible);
    EXPECT_EQ(p.model.shouldShowSavedSection(), c.saved);
  }
}

TEST(MainSections, RowsAreKeyedBySectionAndFollowPushesWithoutReset) {
  MainPanelFixture p;
  // Attached while the model is still empty, so it checks the signals of each later insertion and
  // removal; in Fatal mode an inconsistent one aborts the run.
  QAbstractItemModelTester tester(p.model.sections(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  // Without this the saved section has no rows, and "saved-41" and row 3 below would not exist.
  p.state.setShowSavedApps(true);
  p.set(mainPanelDemo());
  EXPECT_EQ(p.keys(), (QStringList{"pinned-12", "playing-31", "playing-33", "saved-41"}));

  // Per-section row flags.
  auto* sections = p.model.sections();
  // Asks the model anew at each call, so the same lambda serves before and after a push.
  auto role = [&](int row, int r) { return sections->data(sections->index(row), r); };
  // The remove button goes by section and audio state together: rows 1 and 2 are both in the
  // playing section, but only the idle one offers it.
  EXPECT_FALSE(role(0, MainSections::ShowRemoveButtonRole).toBool());  // pinned
  EXPECT_FALSE(role(1, MainSections::ShowRemoveButtonRole).toBool());  // playing
  EXPECT_TRUE(role(2, MainSections::ShowRemoveButtonRole).toBool());   // idle in playing
  EXPECT_TRUE(role(3, MainSections::ShowRemoveButtonRole).toBool());   // saved
  EXPECT_TRUE(role(3, MainSections::DimmedRole).toBool());
  EXPECT_TRUE(role(3, MainSections::InSavedSectionRole).toBool());
  EXPECT_EQ(role(1, AppListModel::NameRole).toString(), QStringLiteral("Game"));

  // The spies start after the first fill, so they count only the later pushes. They are never
  // cleared, so the counts add up to the end of the test.
  QSignalSpy resets(sections, &QAbstractItemModel::modelReset);
  QSignalSpy inserted(sections, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(sections, &QAbstractItemModel::rowsRemoved);
  QSignalSpy changed(sections, &QAbstractItemModel::dataChanged);

  // A gain push for Music changes that row's data only: Game's row stays.
  auto apps = mainPanelDemo();
  apps[0].info.settings = mainGainOf(apps[0].info.settings, 0.5f);
  p.set(apps);
  EXPECT_EQ(inserted.count() + removed.count(), 0);
  // Must stop the test on failure: the next line reads the first signal, which has to exist. One
  // signal for four rows shows that unchanged rows are left alone.
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed.at(0).at(0).value<QModelIndex>().row(), 0);
  EXPECT_FLOAT_EQ(role(0, AppListModel::GainRole).toFloat(), 0.5f);

  // Game stops: it leaves "playing-31" and comes back as "saved-31".
  apps[1].audioState = AudioState::inactive;
  // The section is part of the key, so a change of section is a removal plus an insertion, not a
  // change of data.
  p.set(apps);
  EXPECT_TRUE(p.keys().contains("saved-31"));
  EXPECT_FALSE(p.keys().contains("playing-31"));
  EXPECT_GE(removed.count(), 1);
  EXPECT_GE(inserted.count(), 1);

  // Hiding the saved section takes its rows out.
  p.state.setShowSavedApps(false);
  // Two rows go here: Radio's and also Game's, which became a saved one in the push above.
  EXPECT_EQ(p.keys(), (QStringList{"pinned-12", "playing-33"}));
  // Covers all the steps since the spies were made. A reset would make an attached view drop its
  // rows and build them again.
  EXPECT_EQ(resets.count(), 0);
}

// A long list that arrives at once (a snapshot after a reconnection) or
// that changes everywhere (each row a new gain) builds the panel's rows once
// per list, not once per row of each section: built per row, 500 rows took
// a quarter of a million row copies and held the interface for seconds.
TEST(MainViewModel, ALongListIsBuiltOncePerUpdate) {
  MainPanelFixture p;
  QList<AppEntry> apps;
  for (std::uint32_t pid = 1000; pid < 1500; ++pid) {
    // Every fiftieth pid is pinned (1000, 1050 and so on to 1450), so the 500 rows are spread as
    // 10 pinned and 490 playing.
    apps << entry(pid, meta("App " + std::to_string(pid)), AudioState::playing, flags(true, pid % 50 == 0));
  }
  QSignalSpy changed(&p.model, &MainViewModel::changed);
  p.set(apps);
  EXPECT_EQ(p.model.sections()->count(), 500);
  // Once for the rows, and once when the selection is checked against them.
  EXPECT_LE(changed.count(), 2);

  for (auto& app : apps) app.info.settings = mainGainOf(app.info.settings, 0.25f);
  // Drops the signals of the first push, so that the bound below applies to the second alone.
  changed.clear();
  p.set(apps);
  // The bound stays at 2 although all 500 rows have a new gain: the number of signals must not
  // grow with the list.
  EXPECT_LE(changed.count(), 2);
  auto* sections = p.model.sections();
  for (int row = 0; row < sections->count(); ++row) {
    // Few signals are no use if rows go stale, so each row is read back. The assertion stops at
    // the first wrong row and prints its number.
    ASSERT_FLOAT_EQ(sections->data(sections->index(row), AppListModel::GainRole).toFloat(), 0.25f) << row;
  }
}

TEST(MainViewModel, EscapeAndCtrlA) {
  MainPanelFixture p;
  p.set(mainPanelDemo());  // Radio is saved and hidden
  auto& selection = p.state.selectionManager();
  struct Case {
    const char* name;
    int key;
    int modifiers;
    bool handled;
  };
  // Nothing selected yet.
  const Case passedOn[] = {
      {"Escape with nothing selected", Qt::Key_Escape, Qt::NoModifier, false},
      {"a alone", Qt::Key_A, Qt::NoModifier, false},
      {"Shift+A", Qt::Key_A, Qt::ShiftModifier, false},
  };
  for (const auto& c : passedOn) {
    SCOPED_TRACE(c.name);
    // A result of false means the key was not used; Escape counts as used only while something is
    // selected.
    EXPECT_EQ(p.model.handleKey(c.key, c.modifiers), c.handled);
    EXPECT_TRUE(selection.selectedPIDs().isEmpty());
  }
  EXPECT_TRUE(p.model.handleKey(Qt::Key_A, Qt::ControlModifier));
  // Ctrl+A selects 41 too, although Radio's row is hidden at this point: the selection covers the
  // whole list, not just the rows shown.
  EXPECT_EQ(selection.selectedPIDs(), (QSet<std::uint32_t>{12, 31, 33, 41}));
  EXPECT_TRUE(p.model.hasSelection());
  EXPECT_TRUE(p.model.handleKey(Qt::Key_Escape, Qt::NoModifier));
  EXPECT_TRUE(selection.selectedPIDs().isEmpty());

  // With an empty list Ctrl+A is still reported as handled, and it selects nothing.
  MainPanelFixture none;
  EXPECT_TRUE(none.model.handleKey(Qt::Key_A, Qt::ControlModifier));
  EXPECT_TRUE(none.state.selectionManager().selectedPIDs().isEmpty());
}

// Volume requests whose ignore can be made to fail; records the order.
class ScriptedIgnoreVolume : public VolumeRequests {
 public:
  // While this holds a text, each ignore request fails with it; without one, requests are
  // accepted.
  std::optional<QString> ignoreFailure;
  // Filled when a request's wait is over, not when it is called, so it shows the order of
  // completion.
  QStringList sent;
  QCoro::Task<void> setVolume(std::uint32_t pid, float gain) override {
    // Longer than the mute's 1 ms on purpose: if both were started together, the mute would be
    // recorded first.
    co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    sent << QStringLiteral("%1 gain=%2").arg(pid).arg(gain);
  }
  QCoro::Task<void> setMute(std::uint32_t pid, bool mute) override {
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    sent << QStringLiteral("%1 mute=%2").arg(pid).arg(mute);
  }
  QCoro::Task<void> setPinned(std::uint32_t pid, bool pinned) override {
    sent << QStringLiteral("%1 pinned=%2").arg(pid).arg(pinned);
    // There is nothing to wait for here; this statement is what makes the function a coroutine.
    co_return;
  }
  QCoro::Task<std::expected<void, RequestError>> setIgnored(std::uint32_t pid, bool ignored) override {
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    // Recorded before the failure is looked at, so a refused request appears in the list as well.
    sent << QStringLiteral("%1 ignored=%2").arg(pid).arg(ignored);
    if (ignoreFailure) co_return std::unexpected(RequestError{*ignoreFailure});
    co_return {};
  }
};

TEST(RowMenu, IgnoreConfirmsOnlyWhatTheDaemonAccepted) {
  MainPanelFixture p;
  ScriptedIgnoreVolume volume;
  p.state.setServices(nullptr, &volume, nullptr);
  auto& windows = recordingSettingsWindows();
  // The recorder is not created by this test, so calls left in it would spoil the exact comparison
  // below.
  windows.calls.clear();

  RowActions::ignore(&p.state, 31, QStringLiteral("Game"));
  // The notification comes only after the fake has answered, about 1 ms later, so the event loop
  // has to run until then.
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.state.currentNotification().has_value(); }));
  // A copy, because performing the action clears the notification in the state.
  const auto shown = *p.state.currentNotification();
  EXPECT_EQ(shown.message, QStringLiteral("Game ignored"));
  EXPECT_EQ(shown.type, AppNotification::NotificationType::info);
  ASSERT_TRUE(shown.action.has_value());
  EXPECT_EQ(shown.action->label, QStringLiteral("Manage"));
  // The action opens the settings window on its Apps tab, once, and
  // dismisses the banner.
  p.model.performNotificationAction();
  EXPECT_EQ(windows.calls, (QStringList{"show", "select 2"}));
  EXPECT_FALSE(p.state.currentNotification().has_value());

  volume.ignoreFailure = QStringLiteral("Unknown PID 31");
  RowActions::ignore(&p.state, 31, QStringLiteral("Game"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.state.currentNotification().has_value(); }));
  const auto failed = *p.state.currentNotification();
  EXPECT_EQ(failed.message, QStringLiteral("Failed to ignore app: Unknown PID 31"));
  EXPECT_EQ(failed.type, AppNotification::NotificationType::error);
  // A failed ignore offers no "Manage": nothing was added that could be managed.
  EXPECT_FALSE(failed.action.has_value());
  // Closing runs no action.
  p.model.dismissNotification();
  EXPECT_FALSE(p.state.currentNotification().has_value());
  // Still the two calls from the first half, so dismissing added none.
  EXPECT_EQ(windows.calls.size(), 2);
}

TEST(RowMenu, ResetSendsGainThenUnmuteInThatOrder) {
  MainPanelFixture p;
  ScriptedIgnoreVolume volume;
  p.state.setServices(nullptr, &volume, nullptr);
  // The gain's fake answers later than the mute's would: the order holds.
  RowActions().resetToDefaults(&p.state, 12);
  // Waits for both requests. Sent side by side, the mute would finish after 1 ms and the gain
  // after 5 ms, and the list would be reversed; the expected order needs the gain awaited first.
  ASSERT_TRUE(QTest::qWaitFor([&] { return volume.sent.size() == 2; }));
  EXPECT_EQ(volume.sent, (QStringList{"12 gain=1", "12 mute=0"}));
}

TEST(MainViewModel, WaitingTextAndSpokenKinds) {
  // The text changes between 9 and 10. The value 600 shows that there is no third text for long
  // waits.
  for (int s : {0, 1, 9}) EXPECT_EQ(BannerText::waitingMessage(s), QStringLiteral("Loading driver..."));
  for (int s : {10, 11, 600})
    EXPECT_EQ(BannerText::waitingMessage(s), QStringLiteral("Installing driver, this can take a minute..."));
  EXPECT_EQ(BannerText::spokenKind("error"), QStringLiteral("Error"));
  EXPECT_EQ(BannerText::spokenKind("warning"), QStringLiteral("Warning"));
  EXPECT_EQ(BannerText::spokenKind("info"), QStringLiteral("Info"));
}

// --- Opening an application ---

struct BundleTree {
  // Deletes the whole tree when the test's BundleTree goes out of scope.
  QTemporaryDir root;
  QString path(const QString& relative) const { return root.filePath(relative); }

  void write(const QString& relative, const QByteArray& bytes, bool executable = false) const {
    // Opening a file for writing creates the file but not its folders, so those are made first.
    QDir().mkpath(QFileInfo(path(relative)).absolutePath());
    QFile f(path(relative));
    // In a helper this assertion records the failure and leaves only the helper; the calling test
    // goes on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    if (executable) f.setPermissions(f.permissions() | QFile::ExeOwner);
  }
  void plist(const QString& bundle, const QString& executable, const QString& id = "org.example.app") const {
    // The name and identifier are put into the XML as they are, so callers must pass text without
    // characters such as & or <.
    write(bundle + "/Contents/Info.plist",
          QStringLiteral("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                         "<key>CFBundleExecutable</key><string>%1</string>"
                         "<key>CFBundleIdentifier</key><string>%2</string></dict></plist>")
              .arg(executable, id)
              .toUtf8());
  }
};

TEST(AppOpener, StartsOnlyAnExecutableInsideAnAppFolder) {
  BundleTree b;
  b.plist("Good.app", "good");
  b.write("Good.app/Contents/MacOS/good", "#!/bin/sh\n", true);
  // Complete except for the folder's name, so only the missing .app suffix can be the reason for
  // refusing it.
  b.plist("NotABundle", "tool");
  b.write("NotABundle/Contents/MacOS/tool", "#!/bin/sh\n", true);
  // From Escape.app/Contents/MacOS three steps up lead to the root, where "outside" exists and is
  // executable. The refusal therefore rests on where the file is, not on its absence.
  b.plist("Escape.app", "../../../outside");
  b.write("outside", "#!/bin/sh\n", true);
  b.plist("Linked.app", "linked");
  QDir().mkpath(b.path("Linked.app/Contents/MacOS"));
  // Here the path itself stays inside the bundle; only following the link shows that the program
  // lies outside.
  QFile::link(b.path("outside"), b.path("Linked.app/Contents/MacOS/linked"));
  b.plist("Plain.app", "plain");
  b.write("Plain.app/Contents/MacOS/plain", "data");  // not executable
  b.write("NoPlist.app/Contents/MacOS/x", "#!/bin/sh\n", true);
  b.plist("Empty.app", "");
  // The reverse of the previous trick: the link's name ends in .app, but the folder it leads to
  // does not.
  QFile::link(b.path("NotABundle"), b.path("Alias.app"));

  struct Case {
    const char* bundle;
    bool opens;
  };
  const Case cases[] = {
      {"Good.app", true},    {"NotABundle", false}, {"Escape.app", false},
      {"Linked.app", false}, {"Plain.app", false},  {"NoPlist.app", false},
      {"Empty.app", false},  {"Alias.app", false},  {"Missing.app", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    QStringList started;
    AppMetadata m = meta("App");
    m.bundlePath = b.path(c.bundle).toStdString();
    // The callback takes the place of the real start and reports success, so a false result comes
    // from the checks made before it.
    const bool opened = openApplication(m, [&](const QString& program, const QString&) {
      started << program;
      return true;
    });
    EXPECT_EQ(opened, c.opens);
    // A refused bundle must not reach the callback at all; the return value alone would not show
    // that.
    EXPECT_EQ(started.size(), c.opens ? 1 : 0);
    if (c.opens) {
      // Compared in canonical form, since the temporary folder may itself be reached through a
      // link. value(0) gives an empty string if nothing was started.
      EXPECT_EQ(started.value(0), QFileInfo(b.path("Good.app/Contents/MacOS/good")).canonicalFilePath());
    }
  }
  // A relative path is never taken.
  AppMetadata relative = meta("App");
  relative.bundlePath = "Good.app";
  EXPECT_FALSE(openApplication(relative, [](const QString&, const QString&) { return true; }));
  EXPECT_FALSE(openApplication(std::nullopt, [](const QString&, const QString&) { return true; }));
}

TEST(AppOpener, ABundleIdentifierIsLookedUpInTheApplicationsFolders) {
  BundleTree b;
  b.plist("Applications/Other.app", "other", "org.example.other");
  b.write("Applications/Other.app/Contents/MacOS/other", "#!/bin/sh\n", true);
  b.plist("home/Applications/Music.app", "music", "org.example.music");
  b.write("home/Applications/Music.app/Contents/MacOS/music", "#!/bin/sh\n", true);
  // The environment belongs to the whole process, so the old values are kept and put back for the
  // tests that follow.
  const QByteArray oldRoot = qgetenv("PLATFORM_ROOT");
  const QByteArray oldHome = qgetenv("HOME");
  // Moves the lookup into the temporary tree: one bundle lies in Applications under this root, the
  // other in Applications under the home folder.
  qputenv("PLATFORM_ROOT", b.root.path().toUtf8());
  qputenv("HOME", b.path("home").toUtf8());

  QStringList started;
  auto record = [&](const QString& program, const QString&) {
    // Keeps only the file name, so the expected list does not depend on where the temporary folder
    // is.
    started << QFileInfo(program).fileName();
    return true;
  };
  EXPECT_TRUE(openApplication(meta("Music", "org.example.music"), record));
  EXPECT_TRUE(openApplication(meta("Other", "org.example.other"), record));
  EXPECT_FALSE(openApplication(meta("Nobody", "org.example.none"), record));
  // Two entries for three calls: the unknown identifier started nothing.
  EXPECT_EQ(started, (QStringList{"music", "other"}));

  // Reached even when a check above fails, because those are EXPECTs; an ASSERT would return early
  // and leave the changed environment behind.
  qputenv("PLATFORM_ROOT", oldRoot);
  qputenv("HOME", oldHome);
}

// A drag on the panel's strip moves it; a drag on its edges resizes it, the
// opposite edges staying put and the size never below the least one.
TEST(WindowFrame, DraggedGeometry) {
  // Spans 100 to 680 across and 100 to 550 down; the fixed edges in the cases below follow from
  // these numbers.
  const QRect start(100, 100, 580, 450);
  const QSize least(550, 384);
  struct Case {
    const char* name;
    Qt::Edges edges;
    QPoint delta;
    QRect expected;
  };
  // Where the least size limits a drag of the left or top edge, the position is counted back from
  // the opposite edge: 680 - 550 = 130 and 550 - 384 = 166. An edge drag ignores the other axis,
  // so "right wider" drops the 70. A move keeps the size and may go to negative coordinates.
  const Case cases[] = {
      {"move", Qt::Edges(), {-150, 80}, QRect(-50, 180, 580, 450)},
      {"right wider", Qt::RightEdge, {120, 70}, QRect(100, 100, 700, 450)},
      {"bottom-right larger", Qt::BottomEdge | Qt::RightEdge, {120, 70}, QRect(100, 100, 700, 520)},
      {"bottom-right too small", Qt::BottomEdge | Qt::RightEdge, {-600, -600}, QRect(100, 100, 550, 384)},
      {"top-left larger", Qt::TopEdge | Qt::LeftEdge, {-40, -30}, QRect(60, 70, 620, 480)},
      {"top-left too small", Qt::TopEdge | Qt::LeftEdge, {600, 600}, QRect(130, 166, 550, 384)},
      {"left narrower", Qt::LeftEdge, {20, 0}, QRect(120, 100, 560, 450)},
      {"top lower", Qt::TopEdge, {0, 500}, QRect(100, 166, 580, 384)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WindowFrame::dragged(start, c.edges, c.delta, least), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kestrella_ui

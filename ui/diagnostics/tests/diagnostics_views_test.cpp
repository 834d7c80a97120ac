// The diagnostics window's views on a state without a daemon: what the
// window shows with and without reports, the report pane, the status line,
// the confirmations and the resilience panel in its four states; and the
// window controller. Pictures go to build/<preset>/ui/shots/diagnostics-*.png
// for a person to look at.
#include <gtest/gtest.h>

#include <functional>

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "../../state/tests/support.hpp"
#include "diagnostics_window.hpp"
#include "kestrella_ui/diagnostics/diagnostics_manager.hpp"
#include "kestrella_ui/diagnostics/diagnostics_view_model.hpp"
#include "kestrella_ui/testing/shots.hpp"
#include "report_fixture.hpp"

namespace kestrella_ui {
namespace {

using namespace std::chrono_literals;
using Value = kestrella_core::json::Value;

// Depth first through the visual children, returning the first match or null. The visual tree is
// used because items made by a Repeater or Loader need not be QObject children of the item they
// appear in. A null start is allowed, so a lookup can begin from something that was not found.
QQuickItem* viewsFind(QQuickItem* item, const QString& name) {
  if (!item) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = viewsFind(child, name)) return found;
  return nullptr;
}

void viewsWrite(const QString& path, const std::string& text) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // The size is passed along, so the text is written whole whatever bytes it contains.
  file.write(text.data(), static_cast<qint64>(text.size()));
}

// The headings a screen reader finds in the window that have no name: a
// reader announces them as an empty "heading".
QStringList unnamedHeadings(QQuickView& view) {
  QStringList unnamed;
  // A std::function, because the lambda has to call itself by name.
  std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* iface) {
    if (iface == nullptr) return;
    // Trimmed, so that a name made of blanks counts as missing.
    if (iface->role() == QAccessible::Heading && iface->text(QAccessible::Name).trimmed().isEmpty()) {
      // What it shows, so that the failure says which one.
      unnamed << (iface->object() ? iface->object()->property("text").toString() : QStringLiteral("?"));
    }
    for (int i = 0; i < iface->childCount(); ++i) walk(iface->child(i));
  };
  // Starts at the window, so that its own headings and those of the loaded report are both
  // reached.
  walk(QAccessible::queryAccessibleInterface(&view));
  return unnamed;
}

// A diagnostics window on a temporary report folder. The order of the members matters: they are
// destroyed from the last to the first, so the view goes before the view model its QML reads, and
// the view model before the manager and the state it was built on.
struct DiagnosticsShot {
  test::StateFixture fixture;
  QTemporaryDir folder;
  DiagnosticsManager manager{folder.path()};
  std::unique_ptr<DiagnosticsViewModel> viewModel;
  QQuickView view;

  DiagnosticsShot() {
    // Keeps a test from opening a real file manager.
    manager.setFolderOpener([](const QString&) { return true; });
    viewModel = std::make_unique<DiagnosticsViewModel>(fixture.state, manager);
  }
  // The body runs while all members are still alive, so the event loop can deliver the answer to a
  // complete view model. The wait gives up after 10 seconds.
  ~DiagnosticsShot() {
    // The status check's launchctl answer comes before the state goes.
    (void)QTest::qWaitFor([this] { return !viewModel->isCheckingStatus(); }, 10000);
  }
  // Loads the view and waits until it is on screen. Tests add their reports before this call,
  // since the selection of the newest one happens as the view appears.
  bool load(QSize size = {900, 680}) {
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    // Has to come before setSource: initial properties are applied while the root object is
    // created.
    view.setInitialProperties({{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(viewModel.get())}});
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setColor(QGuiApplication::palette().window().color());
    view.resize(size);
    view.setSource(QUrl(QStringLiteral("qrc:/Kestrella/Diagnostics/DiagnosticsView.qml")));
    if (view.status() != QQuickView::Ready) {
      // ASSERT macros return void and cannot be used in a function with a result, so the failure
      // is recorded here and the caller asserts on the returned false.
      ADD_FAILURE() << view.errors().value(0).toString().toStdString();
      return false;
    }
    view.show();
    return QTest::qWaitForWindowExposed(&view);
  }
  QQuickItem* find(const QString& name) { return viewsFind(view.contentItem(), name); }
  // isVisible() also takes the parents into account, so an item in a hidden section is not
  // visible. An item that does not exist counts as hidden too, which suits parts that are created
  // on demand.
  bool visible(const QString& name) {
    QQuickItem* item = find(name);
    return item && item->isVisible();
  }
  // Waits a moment so that the window has drawn its latest state, then saves the picture. The
  // tests take an empty path as a failure.
  QString save(const QString& name) {
    QTest::qWait(200);
    return testing::saveShot(view, QStringLiteral("diagnostics-") + name);
  }
  // The refresh puts the new file on the list without waiting for the event loop. The name needs a
  // valid stamp, or the report is not listed.
  void addReport(const QString& name, const Value& doc) {
    viewsWrite(QDir(folder.path()).filePath(name), test::dumpText(doc));
    manager.refresh();
  }
};

TEST(DiagnosticsViewsTest, AnEmptyWindow) {
  DiagnosticsShot shot;
  ASSERT_TRUE(shot.load());
  EXPECT_TRUE(shot.visible("noReports"));
  EXPECT_TRUE(shot.visible("collectNewProminent"));
  EXPECT_FALSE(shot.visible("deleteAll"));
  EXPECT_FALSE(shot.visible("export"));
  EXPECT_FALSE(shot.visible("delete"));
  // No daemon here: the status check says so in red.
  ASSERT_TRUE(QTest::qWaitFor([&] { return shot.viewModel->daemonStatus() != "Checking..."; }, 10000));
  EXPECT_FALSE(shot.save("empty").isEmpty());
}

TEST(DiagnosticsViewsTest, ReportsWithTheDetailView) {
  DiagnosticsShot shot;
  Value doc = test::fullDump();
  // The newest report gets a build hash of its own; it is the one on show when "buildMismatch" is
  // expected below.
  doc["build_hash"] = "fff0000";
  shot.addReport("diagnostics-2025-12-12-204900.json", doc);
  Value older = test::fullDump();
  // An empty issue list is valid, so this report decodes.
  older["issues"] = Value::array();
  shot.addReport("diagnostics-2025-12-01-080000.json", older);
  // It lacks required keys and does not decode, but its name is right, so it is listed as the
  // third and oldest.
  shot.addReport("diagnostics-2025-11-01-080000.json", Value::object({{"timestamp", "x"}}));
  ASSERT_TRUE(shot.load({980, 1900}));
  // The newest report is selected on appearing.
  EXPECT_EQ(shot.viewModel->selectedPath(), shot.manager.files()[0].path);
  EXPECT_TRUE(shot.visible("deleteAll"));
  EXPECT_TRUE(shot.visible("export"));
  EXPECT_FALSE(shot.visible("noReports"));
  auto* detail = shot.find("detailView");
  ASSERT_TRUE(detail);
  // The report object comes from QML as a property of the pane, so the test reaches it through the
  // meta-object system.
  auto* report = detail->property("report").value<QObject*>();
  ASSERT_TRUE(report);
  // The log headers are looked up only after their section has been opened and the bindings have
  // had time to follow.
  QMetaObject::invokeMethod(report, "setExpanded", Q_ARG(QString, "logs"), Q_ARG(bool, true));
  QTest::qWait(50);
  auto* logHeader = shot.find("logHeader");
  ASSERT_TRUE(logHeader);
  // Invoking a signal by name emits it, which runs the QML handler without a mouse position.
  QMetaObject::invokeMethod(logHeader, "clicked");
  for (const char* section : {"issuesSection", "systemSection", "daemonSection", "driverSection", "logsSection"})
    EXPECT_TRUE(shot.visible(section)) << section;
  // Compared with an empty list instead of checking for emptiness, so a failure prints the texts
  // of the headings concerned.
  EXPECT_EQ(unnamedHeadings(shot.view), QStringList()) << "every heading of the window and its report has a name";
  EXPECT_TRUE(shot.visible("buildMismatch"));
  EXPECT_FALSE(shot.save("report").isEmpty());

  // A report that does not decode: only its date in the list, the reason
  // in the pane.
  shot.viewModel->selectPath(shot.manager.files()[2].path);
  QTest::qWait(50);
  EXPECT_TRUE(shot.visible("loadFailure"));
  EXPECT_FALSE(shot.save("report-failed").isEmpty());
}

TEST(DiagnosticsViewsTest, StatusMessageAndConfirmations) {
  DiagnosticsShot shot;
  shot.addReport("diagnostics-2025-12-12-204900.json", test::fullDump());
  ASSERT_TRUE(shot.load());
  // The check has to be over first, so its answer does not arrive between the steps below.
  ASSERT_TRUE(QTest::qWaitFor([&] { return shot.viewModel->daemonStatus() != "Checking..."; }, 10000));
  shot.viewModel->showStatus("Daemon killed", "green", false);
  EXPECT_TRUE(shot.visible("statusMessage"));
  // With the debug actions open.
  auto* debug = shot.find("debugActions");
  ASSERT_TRUE(debug);
  debug->setProperty("open", true);
  EXPECT_TRUE(shot.visible("killDaemon"));
  EXPECT_FALSE(shot.save("status").isEmpty());

  // `flag` is the view model property that opens a confirmation, `name` the last part of the
  // picture's file name.
  struct Confirmation {
    const char* flag;
    const char* name;
  };
  debug->setProperty("open", false);
  for (const auto& c : {Confirmation{"showDeleteAllConfirmation", "confirm-delete-all"},
                        Confirmation{"showKillConfirmation", "confirm-kill"},
                        Confirmation{"showRemoveSocketConfirmation", "confirm-remove-socket"}}) {
    // The name must match a declared property exactly: for an unknown one setProperty would merely
    // add a dynamic property, and no dialog would open.
    shot.viewModel->setProperty(c.flag, true);
    QTest::qWait(300);
    EXPECT_FALSE(shot.save(c.name).isEmpty());
    // Closed again before the next round, so that two confirmations never stand in one picture.
    shot.viewModel->setProperty(c.flag, false);
    QTest::qWait(300);
  }
  // The alert stays up while the message is there.
  QMetaObject::invokeMethod(shot.viewModel.get(), "collectDiagnostics");
  EXPECT_EQ(shot.viewModel->errorMessageText(), "Cannot collect diagnostics: daemon not connected");
  EXPECT_FALSE(shot.viewModel->isCollecting());
  QTest::qWait(300);
  EXPECT_FALSE(shot.save("error").isEmpty());
}

ResilienceTest panelTest(const QString& name, bool passes, std::chrono::milliseconds wait = 0ms) {
  ResilienceTest test;
  test.name = name;
  test.description = name;
  // A coroutine reaches the captures of its lambda through the lambda object, not through its own
  // frame. `wait` is read before the first suspension, and `token` is a parameter, which the frame
  // keeps.
  test.action = [wait](KestrellaState&, RunToken token) -> QCoro::Task<void> {
    if (wait.count() > 0) {
      auto sleep = sleepChecked(wait, token);
      co_await sleep;
    }
  };
  // Does not suspend, so the verdict is ready as soon as it is called.
  test.verify = [passes](KestrellaState&, RunToken) -> QCoro::Task<bool> { co_return passes; };
  return test;
}

// The resilience panel alone, on a runner with the given tests. As in DiagnosticsShot the view is
// the last member, so it is destroyed before the runner it shows.
struct PanelShot {
  test::StateFixture fixture;
  std::unique_ptr<ResilienceTestRunner> runner;
  QQuickView view;
  explicit PanelShot(QList<ResilienceTest> tests) {
    runner = std::make_unique<ResilienceTestRunner>(fixture.state, std::move(tests), 0ms);
  }
  bool load() {
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    // The panel gets a fixed width of 300, and the window then takes its size from the panel. This
    // is the reverse of the full window, where the root follows the window.
    view.setInitialProperties(
        {{QStringLiteral("runner"), QVariant::fromValue<QObject*>(runner.get())}, {QStringLiteral("width"), 300}});
    view.setResizeMode(QQuickView::SizeViewToRootObject);
    view.setColor(QGuiApplication::palette().window().color());
    view.setSource(QUrl(QStringLiteral("qrc:/Kestrella/Diagnostics/ResilienceTestView.qml")));
    if (view.status() != QQuickView::Ready) {
      ADD_FAILURE() << view.errors().value(0).toString().toStdString();
      return false;
    }
    view.show();
    return QTest::qWaitForWindowExposed(&view);
  }
  // The item can hold a text while the row around it is hidden, so the parent's visibility
  // decides. Hidden or missing gives an empty string, which is what the idle state is compared
  // with.
  QString statusText() {
    auto* item = viewsFind(view.contentItem(), "statusText");
    return item && item->parentItem()->isVisible() ? item->property("text").toString() : QString();
  }
};

QList<ResilienceTest> elevenPanelTests(int failing1, int failing2, std::chrono::milliseconds wait = 0ms) {
  const QStringList names = {"Daemon Kill Recovery",
                             "Daemon Stop Recovery",
                             "Socket Disconnect",
                             "Socket Removal",
                             "Corrupt Request",
                             "Disable/Enable Cycle",
                             "Duplicate Daemon Recovery",
                             "Rapid Reconnect Cycle",
                             "High Volume Updates",
                             "Daemon Kill During Active Audio",
                             "Stress: Rapid Sequential Operations"};
  QList<ResilienceTest> tests;
  // With 1 and 6, "Daemon Stop Recovery" and "Duplicate Daemon Recovery" fail. The wait goes to
  // index 4 alone, "Corrupt Request", where a run can then be observed.
  for (int i = 0; i < names.size(); ++i)
    tests.append(panelTest(names[i], i != failing1 && i != failing2, i == 4 ? wait : 0ms));
  return tests;
}

TEST(DiagnosticsViewsTest, ResiliencePanelStates) {
  {
    PanelShot idle(elevenPanelTests(-1, -1));
    ASSERT_TRUE(idle.load());
    EXPECT_EQ(idle.statusText(), "");
    QTest::qWait(200);
    EXPECT_FALSE(testing::saveShot(idle.view, "diagnostics-panel-idle").isEmpty());
  }
  {
    // Three seconds in the fifth test leave time for the checks and the picture before the run
    // moves on.
    PanelShot running(elevenPanelTests(-1, -1, 3000ms));
    ASSERT_TRUE(running.load());
    running.runner->start();
    // The index counts from 0, so at 4 exactly four tests are done, hence "4/11" below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return running.runner->currentTestIndex() == 4; }, 5000));
    QTest::qWait(100);
    EXPECT_EQ(running.statusText(), "Running tests... (4/11)");
    QTest::qWait(200);
    EXPECT_FALSE(testing::saveShot(running.view, "diagnostics-panel-running").isEmpty());
    // Cancelling ends the run at once for the panel: the four finished tests are summed up, and
    // the interrupted one counts as neither passed nor failed.
    running.runner->cancel();
    EXPECT_EQ(running.statusText(), "All 4 tests passed");
  }
  {
    PanelShot passed(elevenPanelTests(-1, -1));
    ASSERT_TRUE(passed.load());
    passed.runner->start();
    // Both conditions are needed: the last test can be counted as completed while the run itself
    // has yet to end.
    ASSERT_TRUE(QTest::qWaitFor([&] { return passed.runner->completed() == 11 && !passed.runner->isRunning(); }, 5000));
    EXPECT_EQ(passed.statusText(), "All 11 tests passed");
    // Every name shows whole in the narrow panel: a long one wraps.
    std::function<QQuickItem*(QQuickItem*, const QString&)> byText = [&](QQuickItem* item, const QString& text) {
      // Looks for the text because the labels are known by nothing else here. The class check
      // passes over other items that have the same "text" property.
      if (item->property("text").toString() == text && item->inherits("QQuickText")) return item;
      for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = byText(child, text)) return found;
      // The cast gives this return the same type as the others, which the lambda's deduced return
      // type requires.
      return static_cast<QQuickItem*>(nullptr);
    };
    for (const QString& name :
         {QStringLiteral("Stress: Rapid Sequential Operations"), QStringLiteral("Daemon Kill During Active Audio")}) {
      QQuickItem* text = byText(passed.view.contentItem(), name);
      ASSERT_NE(text, nullptr) << name.toStdString();
      // QML's Text sets "truncated" when it had to cut or elide its content.
      EXPECT_FALSE(text->property("truncated").toBool()) << name.toStdString();
    }
    QTest::qWait(200);
    EXPECT_FALSE(testing::saveShot(passed.view, "diagnostics-panel-passed").isEmpty());
  }
  {
    PanelShot failures(elevenPanelTests(1, 6));
    ASSERT_TRUE(failures.load());
    failures.runner->start();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return failures.runner->completed() == 11 && !failures.runner->isRunning(); }, 5000));
    // Eleven tests less the two that fail leaves 9.
    EXPECT_EQ(failures.statusText(), "2 failed, 9 passed");
    QTest::qWait(200);
    EXPECT_FALSE(testing::saveShot(failures.view, "diagnostics-panel-failures").isEmpty());
  }
}

// The status check a new window starts ends before the window goes, so no
// launchctl answer is left waiting for a view model that is gone.
bool windowSettled(DiagnosticsWindowController& controller) {
  // Also waits for the view model to exist, so it is false when no window was opened. Call it
  // after each show() and before closing the window or leaving the test.
  return QTest::qWaitFor([&] { return controller.viewModel() && !controller.viewModel()->isCheckingStatus(); }, 10000);
}

TEST(DiagnosticsWindowTest, OneWindowAtATime) {
  test::StateFixture fixture;
  QTemporaryDir dir;
  // This folder does not exist, so the window opens without reports.
  DiagnosticsManager manager(dir.filePath("reports"));
  DiagnosticsWindowController controller(dir.filePath("settings.ini"), &manager);
  controller.show(&fixture.state);
  QQuickView* first = controller.window();
  ASSERT_TRUE(first);
  ASSERT_TRUE(windowSettled(controller));
  EXPECT_EQ(first->title(), "Kestrella Diagnostics");
  EXPECT_EQ(first->minimumSize(), QSize(600, 400));
  EXPECT_EQ(first->size(), QSize(800, 600));
  // Centred, fully on screen: at the origin the window manager's title bar
  // would be above the screen, out of reach.
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // A few pixels are allowed because halving odd sizes rounds the centres.
  EXPECT_LE((first->geometry().center() - area.center()).manhattanLength(), 4);
  auto* firstModel = controller.viewModel();
  // With a window open, a second show() keeps both the window and its view model.
  controller.show(&fixture.state);
  EXPECT_EQ(controller.window(), first);
  EXPECT_EQ(controller.viewModel(), firstModel);

  // Needed to notice the deletion: `first` itself would go on pointing at the freed window.
  QPointer<QQuickView> closed(first);
  first->close();
  // The controller forgets the window as soon as it closes, while the object is deleted later from
  // the event loop. That is why the two are checked separately.
  EXPECT_FALSE(controller.window());
  ASSERT_TRUE(QTest::qWaitFor([&] { return closed.isNull(); }, 2000));
  controller.show(&fixture.state);
  ASSERT_TRUE(controller.window());
  // Not compared with `firstModel`, since a new object may get the address of a deleted one.
  EXPECT_NE(controller.viewModel(), nullptr);
  ASSERT_TRUE(windowSettled(controller));
}

// Escape and Ctrl+W close the window, as a desktop's windows do; an open
// confirmation takes Escape first, as Cancel.
TEST(DiagnosticsWindowTest, EscapeAndCtrlWCloseTheWindow) {
  test::StateFixture fixture;
  QTemporaryDir dir;
  DiagnosticsManager manager(dir.filePath("reports"));
  DiagnosticsWindowController controller(dir.filePath("settings.ini"), &manager);
  const struct {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  } keys[] = {{Qt::Key_Escape, Qt::NoModifier}, {Qt::Key_W, Qt::ControlModifier}};
  // Each round opens a window of its own, because the one before was closed by its key.
  for (const auto& k : keys) {
    SCOPED_TRACE(k.key);
    controller.show(&fixture.state);
    QPointer<QQuickView> window(controller.window());
    ASSERT_TRUE(window);
    ASSERT_TRUE(windowSettled(controller));
    // Key handling depends on the window being active; being visible is not enough.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.data()));
    if (k.key == Qt::Key_Escape) {
      // Set by property, as a button would leave it, so that no daemon is involved.
      controller.viewModel()->setProperty("showKillConfirmation", true);
      QTest::qWait(100);  // the dialog opens (its own transition; nothing to wait on)
      // The first Escape belongs to the dialog. The window must survive it, and the second one
      // below then closes the window.
      QTest::keyClick(window.data(), k.key, k.modifiers);
      ASSERT_TRUE(QTest::qWaitFor([&] { return !controller.viewModel()->property("showKillConfirmation").toBool(); }));
      EXPECT_EQ(controller.window(), window.data()) << "Escape closed the confirmation only";
    }
    QTest::keyClick(window.data(), k.key, k.modifiers);
    EXPECT_TRUE(QTest::qWaitFor([&] { return controller.window() == nullptr; }, 5000));
    // The old window is gone before the next round starts, so its shortcuts cannot take the next
    // key.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 5000));
  }
}

TEST(DiagnosticsWindowTest, ASavedFrameBelowTheMinimumIsReplaced) {
  test::StateFixture fixture;
  QTemporaryDir dir;
  DiagnosticsManager manager(dir.filePath("reports"));
  const QString settingsFile = dir.filePath("settings.ini");
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // Too small: the default size; off every screen: its size, back on screen.
  const struct {
    QRect saved;
    QSize shown;
  } centred[] = {{QRect(40, 50, 500, 300), QSize(800, 600)},
                 {QRect(area.right() + 200, area.bottom() + 200, 700, 500), QSize(700, 500)}};
  for (const auto& c : centred) {
    SCOPED_TRACE(c.saved.x());
    {
      // The inner scope matters: QSettings writes its values to the file when it is destroyed,
      // before the controller reads them.
      QSettings settings(settingsFile, QSettings::IniFormat);
      settings.setValue("DiagnosticsWindow", c.saved);
    }
    DiagnosticsWindowController controller(settingsFile, &manager);
    controller.show(&fixture.state);
    ASSERT_TRUE(controller.window());
    ASSERT_TRUE(windowSettled(controller));
    // 500x300 is below the minimum of 600x400, so it is dropped for 800x600. 700x500 is large
    // enough and stays; only its position changes.
    EXPECT_EQ(controller.window()->size(), c.shown);
    EXPECT_LE((controller.window()->geometry().center() - area.center()).manhattanLength(), 4);
  }
  {
    QSettings settings(settingsFile, QSettings::IniFormat);
    // Large enough and on screen, so both size and position are taken over unchanged.
    settings.setValue("DiagnosticsWindow", QRect(40, 50, 700, 500));
  }
  DiagnosticsWindowController controller(settingsFile, &manager);
  controller.show(&fixture.state);
  ASSERT_TRUE(controller.window());
  ASSERT_TRUE(windowSettled(controller));
  EXPECT_EQ(controller.window()->geometry(), QRect(40, 50, 700, 500));
  // The frame the user leaves is kept for the next window.
  controller.window()->setGeometry(QRect(60, 70, 720, 520));
  QPointer<QQuickView> closing(controller.window());
  controller.window()->close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return closing.isNull(); }, 2000));
  // Opened after the window has gone, so it reads what closing has stored.
  QSettings settings(settingsFile, QSettings::IniFormat);
  EXPECT_EQ(settings.value("DiagnosticsWindow").toRect(), QRect(60, 70, 720, 520));
}

// The application hands the window its installer self-test panel: every new
// window loads it into the sidebar, each with a model of its own, and a
// window without one leaves the slot empty.
TEST(DiagnosticsWindowTest, TheInstallerPanelFillsItsSlotInEveryNewWindow) {
  test::StateFixture fixture;
  QTemporaryDir dir;
  DiagnosticsManager manager(dir.filePath("reports"));
  {
    // Has its own settings file and no panel set, and is gone before the second controller starts.
    DiagnosticsWindowController bare(dir.filePath("bare.ini"), &manager);
    bare.show(&fixture.state);
    ASSERT_TRUE(windowSettled(bare));
    auto* slot = viewsFind(bare.window()->contentItem(), "installerTestSlot");
    ASSERT_TRUE(slot);
    // The slot itself exists but is inactive and has loaded nothing.
    EXPECT_FALSE(slot->property("active").toBool());
    EXPECT_FALSE(slot->property("item").value<QQuickItem*>());
  }

  DiagnosticsWindowController controller(dir.filePath("settings.ini"), &manager);
  // Set before the first show(), so that the very first window has the panel too.
  controller.setInstallerTestPanel(QUrl(QStringLiteral("qrc:/Kestrella/Install/InstallerTestView.qml")));
  QPointer<QObject> firstModel;
  for (int window = 0; window < 2; ++window) {
    controller.show(&fixture.state);
    ASSERT_TRUE(controller.window());
    ASSERT_TRUE(windowSettled(controller));
    auto* slot = viewsFind(controller.window()->contentItem(), "installerTestSlot");
    ASSERT_TRUE(slot);
    auto* panel = slot->property("item").value<QQuickItem*>();
    ASSERT_TRUE(panel) << "the panel did not load";
    auto* model = panel->property("viewModel").value<QObject*>();
    ASSERT_TRUE(model);
    // A panel that loaded but got no height would be invisible in the sidebar.
    EXPECT_GT(panel->height(), 0);
    EXPECT_TRUE(viewsFind(panel, "header"));
    // The first window is closed here so that the next round has to build a new one. The second
    // stays open until the controller goes.
    if (window == 0) {
      firstModel = model;
      controller.window()->resize(900, 760);
      QTest::qWait(300);
      EXPECT_FALSE(testing::saveShot(*controller.window(), "diagnostics-window-installer-panel").isEmpty());
      QPointer<QQuickView> closing(controller.window());
      controller.window()->close();
      ASSERT_TRUE(QTest::qWaitFor([&] { return closing.isNull(); }, 2000));
      // The QPointer has turned null, so the model was destroyed together with the panel and not
      // kept for the next window.
      EXPECT_TRUE(firstModel.isNull()) << "the panel's model goes with its window";
    }
  }
}

}  // namespace
}  // namespace kestrella_ui

namespace {

// The button the keyboard focus is on, by its text; empty for none.
QString focusedButtonText(QQuickWindow* window) {
  QQuickItem* focus = window ? window->activeFocusItem() : nullptr;
  // Focus on something other than a button gives an empty text as well, so waiting for a certain
  // button covers both cases.
  return focus && focus->inherits("QQuickAbstractButton") ? focus->property("text").toString() : QString();
}

}  // namespace

// The error alert takes the keyboard focus on its "OK" as it opens, and
// Return or the keypad's Enter dismisses it.
TEST(DiagnosticsWindowTest, TheErrorAlertIsDismissedByReturnOrKeypadEnter) {
  test::StateFixture fixture;
  QTemporaryDir dir;
  DiagnosticsManager manager(dir.filePath("reports"));
  DiagnosticsWindowController controller(dir.filePath("settings.ini"), &manager);
  controller.show(&fixture.state);
  QPointer<QQuickView> window(controller.window());
  ASSERT_TRUE(window);
  ASSERT_TRUE(windowSettled(controller));
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.data()));
  QObject* model = controller.viewModel();
  // The keypad's Enter is a key of its own in Qt and arrives with the keypad modifier, so it is
  // tried separately from Return.
  for (const auto& [key, modifiers] : {std::pair{Qt::Key_Return, Qt::KeyboardModifiers()},
                                       std::pair{Qt::Key_Enter, Qt::KeyboardModifiers(Qt::KeypadModifier)}}) {
    SCOPED_TRACE(key == Qt::Key_Enter ? "keypad Enter" : "Return");
    // With no daemon: "Cannot collect diagnostics: daemon not connected".
    QMetaObject::invokeMethod(model, "collectDiagnostics");
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->property("hasError").toBool(); }, 5000));
    // The alert takes the focus while it opens. A key sent earlier would go to whatever had the
    // focus before.
    ASSERT_TRUE(QTest::qWaitFor([&] { return focusedButtonText(window) == u"OK"; }, 5000))
        << "the focus is on " << focusedButtonText(window).toStdString();
    QTest::keyClick(window.data(), key, modifiers);
    // Once the error is cleared, the next round can raise it anew.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !model->property("hasError").toBool(); }, 5000)) << "the alert stays";
  }
}

// A confirmation takes the keyboard focus as it opens (a reader announces
// it), its explanation is its description, and Return presses the button
// with the focus: "Cancel" first, the destructive one after a Tab.
TEST(DiagnosticsWindowTest, AConfirmationTakesTheFocusAndReturnPressesTheFocusedButton) {
  test::StateFixture fixture;
  QTemporaryDir dir;
  const QString reports = dir.filePath("reports");
  // Made by hand, because viewsWrite does not create folders and the report has to be there before
  // the window opens.
  QDir().mkpath(reports);
  viewsWrite(QDir(reports).filePath("diagnostics-2025-12-12-204900.json"), test::dumpText(test::fullDump()));
  DiagnosticsManager manager(reports);
  manager.refresh();
  DiagnosticsWindowController controller(dir.filePath("settings.ini"), &manager);
  controller.show(&fixture.state);
  QPointer<QQuickView> window(controller.window());
  ASSERT_TRUE(window);
  ASSERT_TRUE(windowSettled(controller));
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.data()));
  QObject* model = controller.viewModel();

  // Cancel goes first: the second round deletes the only report, and both rounds need one.
  for (const bool confirm : {false, true}) {
    SCOPED_TRACE(confirm ? "Delete All" : "Cancel");
    model->setProperty("showDeleteAllConfirmation", true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return focusedButtonText(window) == u"Cancel"; }, 5000))
        << "the focus is on " << focusedButtonText(window).toStdString();
    // The dialog, as a reader finds it above its focused button.
    QString description;
    // Climbs from the focused button through its visual parents to the nearest item with the
    // dialog role. If there is none, `description` stays empty and the comparison below fails.
    for (QQuickItem* item = window->activeFocusItem(); item != nullptr; item = item->parentItem()) {
      QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item);
      if (iface != nullptr && iface->role() == QAccessible::Dialog) {
        EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Delete All Diagnostics?"));
        description = iface->text(QAccessible::Description);
        break;
      }
    }
    // The count is that of the listed reports, here the single one written above.
    EXPECT_EQ(description, QStringLiteral("This will delete all 1 diagnostic reports. This action cannot be undone."));
    if (confirm) {
      QTest::keyClick(window.data(), Qt::Key_Tab);
      ASSERT_TRUE(QTest::qWaitFor([&] { return focusedButtonText(window) == u"Delete All"; }, 5000))
          << focusedButtonText(window).toStdString();
    }
    // The two rounds also use different keys, so Return is tried on "Cancel" and Enter on "Delete
    // All".
    QTest::keyClick(window.data(), confirm ? Qt::Key_Enter : Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->property("showDeleteAllConfirmation").toBool(); }, 5000))
        << "the confirmation stays open";
    QTest::qWait(100);  // a deletion would be done by now (it runs at once)
    // Empty exactly when the deletion was confirmed: after "Cancel" the report must still be
    // there, after "Delete All" it must be gone.
    EXPECT_EQ(QDir(reports).entryList(QDir::Files).isEmpty(), confirm) << "Return pressed the other button";
  }
}

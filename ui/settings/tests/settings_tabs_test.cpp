// The General, Appearance and Advanced tabs and the About view, each in a
// window of its own on private preferences and a private root, with their
// pictures.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QClipboard>
#include <QCoroSignal>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSettings>
#include <QTest>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "../../state/tests/connected_state.hpp"
#include "about_info.hpp"
#include "kestrella_ui/settings/settings_view_model.hpp"
#include "kestrella_ui/testing/shots.hpp"
#include "shortcut_recorder_model.hpp"
#include "update_check_model.hpp"

// Opens when the test lets a step go on.
class TabsGate : public QObject {
  Q_OBJECT
 signals:
  // An emission is not remembered: the coroutine in TabsUninstall resumes on it only if it is
  // already waiting, so the gate has to be opened after the uninstaller has reached its wait.
  void opened();
};

// Receives what the views open with the system's handler.
class TabsUrlSink : public QObject {
  Q_OBJECT
 public:
  // Kept in the order of arrival, which the About test relies on when it checks the addresses by
  // index.
  QList<QUrl> opened;
 public slots:
  // QDesktopServices finds this by the name "open" given to setUrlHandler, so it has to stay a
  // slot that takes one QUrl; a rename here must be made in the setUrlHandler calls too.
  void open(const QUrl& url) { opened << url; }
};

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;

// One view in a window of its own.
struct TabsView {
  // Owns the engine and the root object, so each pointer that item() or object() returns dies with
  // this struct.
  QQuickView view;
  // A constructor cannot use the ASSERT macros, as they return from the function. A view that
  // fails to load is therefore reported, and the test goes on with lookups that find nothing.
  TabsView(const char* file, QVariantMap properties, QSize size = QSize(500, 720)) {
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    // Has to come before setSource, which creates the root object: the properties are set during
    // creation, so bindings see them from the start.
    view.setInitialProperties(properties);
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(size);
    view.setSource(QUrl(QStringLiteral("qrc:/Kestrella/Settings/") + QLatin1String(file)));
    // value(0) gives an empty error when the list has none, so the message can be built whatever
    // the status is.
    EXPECT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
    view.show();
    // Clicks are sent at window positions and pictures need a drawn window, so the constructor
    // returns only after the window is exposed or the wait has run out.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
  }
  // By objectName, through QObject children and visual children (a
  // Repeater's delegates have only the latter).
  static QQuickItem* find(QQuickItem* from, const QString& name) {
    // Covers a root that failed to load or is not an item, for which the cast in item() gives
    // null.
    if (from == nullptr) return nullptr;
    if (from->objectName() == name) return from;
    // findChild already searches the whole QObject tree below this item, so a match there wins
    // over one that is reachable only as a visual child.
    if (auto* child = from->findChild<QQuickItem*>(name)) return child;
    // Each visual child starts the search again with its own QObject tree, so an item inside a
    // Repeater's delegate is found at any depth.
    for (auto* child : from->childItems()) {
      if (auto* found = find(child, name)) return found;
    }
    return nullptr;
  }
  QQuickItem* item(const char* name) const {
    return find(qobject_cast<QQuickItem*>(view.rootObject()), QLatin1String(name));
  }
  // Dialogs and their buttons live on the window's overlay.
  QObject* object(const char* name) const { return view.rootObject()->findChild<QObject*>(QLatin1String(name)); }
  QQuickItem* overlayItem(const char* name) const {
    return view.contentItem()->findChild<QQuickItem*>(QLatin1String(name));
  }
  // A failed ASSERT leaves only this method: the test is marked as failed, but its next lines
  // still run.
  void click(QQuickItem* target) {
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(target->isVisible()) << target->objectName().toStdString();
    // Scene positions are window positions here. A target of 40 by 20 whose corner is at (100, 50)
    // is clicked at (120, 60).
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(&view, Qt::LeftButton, {}, centre.toPoint());
  }
  void shot(const char* name) {
    // Gives the event loop a turn, so that changes queued by the step before can reach the window
    // before it is saved.
    QTest::qWait(0);
    EXPECT_FALSE(kestrella_ui::testing::saveShot(view, QLatin1String(name)).isEmpty()) << name;
  }
  // A missing item gives a text that no expectation holds, so the comparison fails with a readable
  // message instead of following a null pointer.
  QString text(const char* name) const {
    auto* found = item(name);
    return found ? found->property("text").toString() : QStringLiteral("<missing>");
  }
};

// A private root for the fixed paths (Caskroom, the system's version file).
struct TabsRoot {
  QTemporaryDir dir;
  // The variable belongs to the whole process, so two of these must not be alive together: the
  // first one destroyed would clear it for the other. It is declared before the views, so that it
  // is set when they load and still set while they close.
  TabsRoot() { qputenv("PLATFORM_ROOT", dir.path().toUtf8()); }
  ~TabsRoot() { qunsetenv("PLATFORM_ROOT"); }
  void make(const QString& relative) { QDir(dir.path()).mkpath(relative); }
  void write(const QString& relative, const QByteArray& bytes) {
    // Opening a file for writing creates the file but not its folders, so these are made first.
    // For "a/Info.plist" the folder made is "a" under the root.
    QDir(dir.path()).mkpath(QFileInfo(relative).path());
    QFile file(dir.filePath(relative));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }
};

// The variant holds a bare pointer and owns nothing. The tests declare the object before the view,
// so that it outlives the bindings that use it.
QVariant tabsObject(QObject* object) { return QVariant::fromValue<QObject*>(object); }

// What an assistive tool reads as the element's description.
QString accessibleDescription(QObject* item) {
  // The interface stays owned by Qt's accessibility cache, so it is not deleted here. The text for
  // a null one makes a missing element differ from an element with an empty description.
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item);
  return iface != nullptr ? iface->text(QAccessible::Description) : QStringLiteral("<no element>");
}

// --- General ---

TEST(GeneralTab, HomebrewRowOnlyWithTheCaskroomAndTheCopiedCommand) {
  TabsRoot root;
  StateFixture f;
  UpdateCheckModel checker;
  {
    // This view is closed before the Caskroom folder is made and a second one is opened
    // afterwards, so the test asks for the folder to be seen on load, not for an open tab to
    // notice it.
    TabsView tab("GeneralTabView.qml", {{"appState", tabsObject(&f.state)},
                                        {"preferences", tabsObject(&f.preferences)},
                                        {"updateChecker", tabsObject(&checker)}});
    EXPECT_FALSE(tab.item("homebrewRow")->isVisible());
    EXPECT_TRUE(tab.item("manualDownloadRow")->isVisible());
  }
  root.make(QStringLiteral("opt/homebrew/Caskroom/kestrella"));
  TabsView tab("GeneralTabView.qml", {{"appState", tabsObject(&f.state)},
                                      {"preferences", tabsObject(&f.preferences)},
                                      {"updateChecker", tabsObject(&checker)}});
  EXPECT_TRUE(tab.item("homebrewRow")->isVisible());
  EXPECT_FALSE(tab.item("manualDownloadRow")->isVisible());
  // The clipboard starts with both plain text and HTML. If the button replaced just the text, the
  // old HTML would remain and a rich-text editor would paste "before"; the hasHtml check below
  // catches that.
  auto* data = new QMimeData();
  data->setText(QStringLiteral("before"));
  data->setHtml(QStringLiteral("<b>before</b>"));
  // The clipboard takes ownership of the data, so nothing here deletes it.
  QGuiApplication::clipboard()->setMimeData(data);
  tab.click(tab.item("copyCommandButton"));
  const QMimeData* now = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->text(), QStringLiteral("brew upgrade kestrella"));
  EXPECT_FALSE(now->hasHtml());
  tab.shot("settings-general-homebrew");
}

TEST(GeneralTab, UpdateRowFollowsTheChecker) {
  TabsRoot root;
  StateFixture f;
  UpdateCheckModel checker;
  TabsView tab("GeneralTabView.qml", {{"appState", tabsObject(&f.state)},
                                      {"preferences", tabsObject(&f.preferences)},
                                      {"updateChecker", tabsObject(&checker)}});
  // Each row sets one state on the checker and names what the update row then has to show. The
  // setters capture the checker by reference, and an invalid colour means that the colour is not
  // compared.
  const struct {
    const char* what;
    std::function<void()> set;
    const char* status;
    const char* control;  // the one trailing control shown
    QColor colour;        // invalid: the secondary text colour
  } cases[] = {
      {"idle", [&] { checker.setIdle(); }, "Never checked", "checkButton", {}},
      {"checking", [&] { checker.setChecking(); }, "Checking...", "checkingIndicator", {}},
      {"up to date", [&] { checker.setUpToDate(); }, "You're up to date", "checkButton", {}},
      {"available", [&] { checker.setUpdateAvailable("2.0.0", QUrl("https://example.com/k.dmg")); },
       "Version 2.0.0 available", "downloadButton", QGuiApplication::palette().color(QPalette::Highlight)},
      {"error", [&] { checker.setError("The server answered 503 <b>x</b>"); }, "The server answered 503 <b>x</b>",
       "checkButton", QColor("#d70015")},
  };
  // The cases share one open view, so each also checks that the controls and the text of the state
  // before it have gone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.set();
    EXPECT_EQ(tab.text("updateStatus"), QString::fromLatin1(c.status));
    // The error text comes from outside the program. As plain text its "<b>x</b>" is shown letter
    // for letter, where rich text would take it for markup.
    EXPECT_EQ(tab.item("updateStatus")->property("textFormat").toInt(), int(Qt::PlainText));
    for (const char* control : {"checkButton", "checkingIndicator", "downloadButton"}) {
      // Compares in both directions: the control named in the row must be visible and the other
      // two hidden. For "checking", that is the indicator shown and both buttons hidden.
      EXPECT_EQ(tab.item(control)->isVisible(), QLatin1String(control) == QLatin1String(c.control)) << control;
    }
    if (c.colour.isValid()) {
      EXPECT_EQ(tab.item("updateStatus")->property("color").value<QColor>(), c.colour);
    }
    if (QLatin1String(c.what) == QLatin1String("available")) tab.shot("settings-general-update-available");
    if (QLatin1String(c.what) == QLatin1String("idle")) tab.shot("settings-general");
  }
  // The button starts a check on the checker the row shows.
  checker.setIdle();
  // Stands in for the network. Version 0.0.0 is not newer than the running one, so the check has
  // to end in upToDate. The lambda captures nothing, so the coroutine does not depend on the
  // lambda staying alive.
  checker.setFetcher([]() -> QCoro::Task<std::expected<PublishedRelease, QString>> {
    co_return PublishedRelease{QStringLiteral("0.0.0"), QUrl()};
  });
  tab.click(tab.item("checkButton"));
  // The check is a coroutine and may finish in a later turn of the event loop, so the state is
  // waited for and not read straight after the click.
  EXPECT_TRUE(QTest::qWaitFor([&] { return checker.state() == UpdateCheckModel::State::upToDate; }));
}

TEST(GeneralTab, SwitchesWriteTheirPreferencesAndTheRecorderKeepsAChord) {
  TabsRoot root;
  StateFixture f;
  UpdateCheckModel checker;
  TabsView tab("GeneralTabView.qml", {{"appState", tabsObject(&f.state)},
                                      {"preferences", tabsObject(&f.preferences)},
                                      {"updateChecker", tabsObject(&checker)}});
  // The value is read first and compared with its opposite after the click, so the test holds
  // whatever the default is.
  const bool startMinimized = f.preferences.startMinimized();
  // The search starts at the row because the switches share the name "switch"; from the root it
  // could find another row's.
  tab.click(tab.item("startMinimizedRow")->findChild<QQuickItem*>(QStringLiteral("switch")));
  EXPECT_EQ(f.preferences.startMinimized(), !startMinimized);
  const bool dock = f.preferences.showInDock();
  tab.click(tab.item("showInDockRow")->findChild<QQuickItem*>(QStringLiteral("switch")));
  EXPECT_EQ(f.preferences.showInDock(), !dock);

  auto* recorder = tab.item("shortcutRecorder");
  const QString key = QLatin1String(ShortcutRecorderModel::kPreferenceKey);
  // A click starts recording and every ending below stops it, so the recorder is clicked again
  // before each new key.
  tab.click(recorder);
  ASSERT_TRUE(recorder->property("recording").toBool());
  QTest::keyClick(&tab.view, Qt::Key_Control, Qt::ControlModifier);  // a modifier alone goes on recording
  EXPECT_TRUE(recorder->property("recording").toBool());
  QTest::keyClick(&tab.view, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_FALSE(recorder->property("recording").toBool());
  EXPECT_EQ(f.preferences.userDefaults().value(key).toString(), QStringLiteral("Ctrl+Alt+K"));
  tab.click(recorder);
  // Escape leaves recording without a change: the chord stored before must still be there.
  QTest::keyClick(&tab.view, Qt::Key_Escape);
  EXPECT_FALSE(recorder->property("recording").toBool());
  EXPECT_EQ(f.preferences.userDefaults().value(key).toString(), QStringLiteral("Ctrl+Alt+K"));
  tab.click(recorder);
  QTest::keyClick(&tab.view, Qt::Key_Backspace);
  // Backspace removes the key itself; an empty string stored under it would still make contains()
  // true.
  EXPECT_FALSE(f.preferences.userDefaults().contains(key));
}

// --- Appearance ---

TEST(AppearanceTab, SegmentsWriteTheModeAndTheSwitchTheSavedApps) {
  StateFixture f;
  TabsView tab("AppearanceTabView.qml",
               {{"appState", tabsObject(&f.state)}, {"preferences", tabsObject(&f.preferences)}});
  auto* picker = tab.item("appearancePicker");
  // The picker has to say its value to assistive tools, so the test reads the description they get
  // and not a property of the view.
  EXPECT_EQ(accessibleDescription(picker), QStringLiteral("System"));
  tab.shot("settings-appearance-light");
  tab.click(tab.item("segmentDark"));
  EXPECT_EQ(f.preferences.appearanceMode(), AppearanceMode::dark);
  EXPECT_EQ(accessibleDescription(picker), QStringLiteral("Dark"));
  tab.shot("settings-appearance-dark");
  // Changed elsewhere: the value follows.
  f.preferences.setAppearanceMode(AppearanceMode::light);
  // Read at once, with no wait: the description has to follow the preference within the setter's
  // call.
  EXPECT_EQ(accessibleDescription(picker), QStringLiteral("Light"));
  f.preferences.setAppearanceMode(AppearanceMode::system);

  const bool saved = f.state.showSavedApps();
  auto* row = tab.item("showSavedAppsRow");
  EXPECT_FALSE(row->findChild<QQuickItem*>(QStringLiteral("description"))->isVisible());
  tab.click(row->findChild<QQuickItem*>(QStringLiteral("switch")));
  // The switch has to reach both places, the running state and the stored preference, or the
  // choice would be lost either now or at the next start.
  EXPECT_EQ(f.state.showSavedApps(), !saved);
  EXPECT_EQ(f.preferences.showSavedApps(), !saved);
}

// --- Both tabs that write preferences ---

// The preferences cannot be written (their folder's place is taken by a
// file): a switch turned in the tab shows its new value, and the tab says
// there, in words a reader speaks, that it is not saved; the warning goes
// once a retry writes the file, which then holds the value.
TEST(PreferenceTabs, AChangeThatCannotBeSavedIsWarnedOfWhereItIsMade) {
  // One row for each tab that has a switch to turn: the switch's row, the key its value is stored
  // under, and the start of the picture's name.
  const struct {
    const char* file;
    const char* row;
    const char* key;
    const char* shot;
  } tabs[] = {
      {"GeneralTabView.qml", "startMinimizedRow", "startMinimized", "settings-general-unsaved"},
      {"AppearanceTabView.qml", "showSavedAppsRow", "showSavedApps", "settings-appearance-unsaved"},
  };
  for (const auto& t : tabs) {
    // Two tabs in two looks make four rounds, each with its own fixture and folder. The pictures
    // carry the look as a suffix, such as "settings-general-unsaved-dark".
    for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
      SCOPED_TRACE(std::string(t.file) + (mode == AppearanceMode::dark ? " dark" : " light"));
      StateFixture f;
      f.preferences.setAppearanceMode(mode);
      UpdateCheckModel checker;
      QVariantMap properties{{"appState", tabsObject(&f.state)}, {"preferences", tabsObject(&f.preferences)}};
      // Only the General tab is given the checker, as in the tests above; an initial property that
      // the root object does not have cannot be set.
      if (QLatin1String(t.file) == QLatin1String("GeneralTabView.qml"))
        properties.insert(QStringLiteral("updateChecker"), tabsObject(&checker));
      TabsView tab(t.file, properties);
      auto* banner = tab.item("preferencesBanner");
      ASSERT_NE(banner, nullptr);
      EXPECT_FALSE(banner->isVisible());

      const QString folder = f.dir.filePath(QStringLiteral("Kestrella"));
      // The folder has to go first, as a file cannot be created where a folder stands.
      ASSERT_TRUE(QDir(folder).removeRecursively());
      {
        // An empty file under the folder's name makes creating the folder fail for any user, where
        // removed permissions would not stop root. The block closes the file before the switch is
        // turned.
        QFile blocker(folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
      }
      auto* toggle = tab.item(t.row)->findChild<QQuickItem*>(QStringLiteral("switch"));
      const bool before = toggle->property("checked").toBool();
      tab.click(toggle);
      // The switch keeps the new value although it could not be stored: the change holds in memory
      // until a retry succeeds.
      EXPECT_EQ(toggle->property("checked").toBool(), !before);
      // The 15000 milliseconds are a ceiling and not a delay, as qWaitFor returns once the banner
      // shows.
      ASSERT_TRUE(QTest::qWaitFor([&] { return banner->isVisible(); }, 15000));
      const QString expected = QStringLiteral("Kestrella cannot save its preferences: Cannot create folder ") + folder;
      EXPECT_EQ(banner->property("message").toString(), expected);
      QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(banner);
      ASSERT_NE(spoken, nullptr);
      // The spoken name starts with "Warning: ", so that a listener hears what kind of message it
      // is; the drawn message does not have that word.
      EXPECT_EQ(spoken->text(QAccessible::Name), QStringLiteral("Warning: ") + expected);
      // The whole reason is drawn, at the tab's width.
      auto* message = TabsView::find(banner, QStringLiteral("message"));
      ASSERT_NE(message, nullptr);
      // A shortened text would still pass the comparison of the message above, because the
      // property keeps the full string; this asks whether it was cut when drawn.
      EXPECT_FALSE(message->property("truncated").toBool());
      tab.shot((std::string(t.shot) + (mode == AppearanceMode::dark ? "-dark" : "-light")).c_str());

      // Clears the way and does nothing else. No switch is turned again, so the file can only come
      // from the program's own retry.
      ASSERT_TRUE(QFile::remove(folder));
      ASSERT_TRUE(QTest::qWaitFor([&] { return !banner->isVisible(); }, 30000));
      // Read through a QSettings of its own on the file's path, so the check does not go through
      // the fixture's preferences. An INI file keeps text, so the boolean is compared as "true" or
      // "false".
      EXPECT_EQ(QSettings(folder + QStringLiteral("/Kestrella.conf"), QSettings::IniFormat)
                    .value(QLatin1String(t.key))
                    .toString(),
                !before ? QStringLiteral("true") : QStringLiteral("false"));
      f.preferences.setAppearanceMode(AppearanceMode::system);
    }
  }
}

// The shortcut recorder writes a key of its own: recorded or cleared while
// the preferences cannot be written, it is warned of like the switches and
// written by the retry. It used to write past the check, so a shortcut
// recorded on a full disk was lost without a word.
TEST(GeneralTab, AShortcutThatCannotBeSavedIsWarnedOfAndWrittenLater) {
  StateFixture f;
  UpdateCheckModel checker;
  TabsView tab("GeneralTabView.qml", {{"appState", tabsObject(&f.state)},
                                      {"preferences", tabsObject(&f.preferences)},
                                      {"updateChecker", tabsObject(&checker)}});
  auto* banner = tab.item("preferencesBanner");
  ASSERT_NE(banner, nullptr);
  auto* recorder = tab.item("shortcutRecorder");
  const QString key = QLatin1String(ShortcutRecorderModel::kPreferenceKey);
  const QString folder = f.dir.filePath(QStringLiteral("Kestrella"));
  // Opens the settings anew at each call, since the file is removed and written again between the
  // gestures.
  const auto stored = [&] {
    return QSettings(folder + QStringLiteral("/Kestrella.conf"), QSettings::IniFormat).value(key);
  };
  // The ASSERT macros return from this lambda alone, so a failure in it is recorded but does not
  // stop the test.
  const auto blockWrites = [&] {
    ASSERT_TRUE(QDir(folder).removeRecursively());
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  };
  // The order matters: "cleared" removes the chord that "recorded" left, and would have nothing to
  // remove if it ran first.
  const auto gestures = std::vector<std::pair<const char*, std::function<void()>>>{
      {"recorded",
       [&] {
         tab.click(recorder);
         QTest::keyClick(&tab.view, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
       }},
      {"cleared",
       [&] {
         tab.click(recorder);
         QTest::keyClick(&tab.view, Qt::Key_Backspace);
       }},
  };
  // At the end of the first round the retry has made the folder again, which is what lets
  // blockWrites remove it in the second.
  for (const auto& [gesture, make] : gestures) {
    SCOPED_TRACE(gesture);
    const bool recording = QLatin1String(gesture) == QLatin1String("recorded");
    blockWrites();
    make();
    auto* model = recorder->property("model").value<QObject*>();
    ASSERT_NE(model, nullptr);
    // The recorder shows the result at once, before anything is saved: a text after recording, an
    // empty one after clearing.
    EXPECT_EQ(model->property("displayText").toString().isEmpty(), !recording);
    ASSERT_TRUE(QTest::qWaitFor([&] { return banner->isVisible(); }, 15000)) << "no warning";
    ASSERT_TRUE(QFile::remove(folder));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !banner->isVisible(); }, 30000));
    if (recording) {
      EXPECT_EQ(stored().toString(), QStringLiteral("Ctrl+Alt+K"));
    } else {
      // An invalid value means that the key is absent from the file, so the removal was written
      // and not just an empty chord.
      EXPECT_FALSE(stored().isValid()) << stored().toString().toStdString();
    }
  }
}

// --- Advanced ---

struct AdvancedFixture : ConnectedState {
  // The base class is built first, so the state exists when it is passed here.
  SettingsViewModel settings{*state};
  // Declared after the view model and so destroyed before it; the state in the base goes last. The
  // view's bindings thus end while the objects they read are alive.
  std::unique_ptr<TabsView> tab;
  AdvancedFixture() {
    tab = std::make_unique<TabsView>("AdvancedTabView.qml", QVariantMap{{"appState", tabsObject(state.get())},
                                                                        {"settingsVM", tabsObject(&settings)}});
  }
  // The object behind the root's "actions" property, which carries the busy flags such as
  // isResettingVolumes.
  QObject* actions() const { return tab->view.rootObject()->property("actions").value<QObject*>(); }
  // Presses a row's button and the alert's button.
  void confirm(const char* row, const char* alert, const char* button) {
    // A row that has no child named "button" falls back to the item "uninstallButton". Failed
    // ASSERTs in this method return to the test, which then goes on.
    auto* opener = tab->item(row)->findChild<QQuickItem*>(QStringLiteral("button"));
    tab->click(opener ? opener : tab->item("uninstallButton"));
    QObject* dialog = tab->object(alert);
    ASSERT_NE(dialog, nullptr);
    // "opened" turns true when the opening transition has ended, so the click below meets a dialog
    // that takes input.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }));
    // The buttons are searched from the dialog's footer, because the popup's items are shown on
    // the window's overlay and not below the tab's root item.
    auto* footer = dialog->property("footer").value<QQuickItem*>();
    ASSERT_NE(footer, nullptr);
    tab->click(footer->findChild<QQuickItem*>(QLatin1String(button)));
    // "visible" stays true during the closing transition. Waiting for it keeps the dialog from
    // catching the next click meant for the tab.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->property("visible").toBool(); }));
  }
};

TEST(AdvancedTab, CancelSendsNothingAndAConfirmedActionIsBusyUntilTheReply) {
  AdvancedFixture f;
  f.confirm("clearHistoryRow", "clearHistoryAlert", "cancelButton");
  EXPECT_TRUE(f.daemon.nothingWritten(100));
  EXPECT_FALSE(f.actions()->property("isClearingHistory").toBool());

  f.confirm("resetVolumesRow", "resetVolumesAlert", "destructiveButton");
  // The command is taken but not answered yet, which holds the action in its busy state for the
  // two checks that follow.
  ASSERT_TRUE(f.nextCommand() == std::optional<std::string>("resetkestrellas"));
  EXPECT_TRUE(f.actions()->property("isResettingVolumes").toBool());
  EXPECT_TRUE(f.tab->item("resetVolumesRow")->findChild<QQuickItem*>(QStringLiteral("progress"))->isVisible());
  // The reply's message has to come out behind the action's own prefix: "state file busy" becomes
  // "Failed to reset volumes: state file busy".
  f.write(R"({"status":"err","message":"state file busy"})");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !f.actions()->property("isResettingVolumes").toBool(); }));
  EXPECT_EQ(f.tab->text("errorLine"), QStringLiteral("Failed to reset volumes: state file busy"));
  EXPECT_TRUE(f.tab->item("errorLine")->isVisible());

  // Another action's success removes the line.
  f.confirm("resetDeviceSettingsRow", "resetDeviceSettingsAlert", "destructiveButton");
  // The success belongs to a different action from the failure, so the error line is shared by the
  // actions and not kept for each.
  ASSERT_TRUE(f.answer("resetdevicesettings", "{}"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !f.tab->item("errorLine")->isVisible(); }));
  EXPECT_EQ(f.settings.errorMessageText(), QString());
}

TEST(AdvancedTab, WithoutTheDaemonTheFailureShowsAndALaterSuccessClearsIt) {
  AdvancedFixture f;
  f.daemon.closePeer();
  // The loss of the connection is noticed in the event loop. Without this wait the command could
  // be sent while the state still counts as connected, and fail in another way.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !f.state->isConnected(); }));
  f.confirm("clearKnownDevicesRow", "clearKnownDevicesAlert", "destructiveButton");
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.tab->item("errorLine")->isVisible(); }));
  EXPECT_EQ(f.tab->text("errorLine"), QStringLiteral("Failed to clear known devices: Not connected to daemon"));
  // A failure has to end the busy state as a reply does, or the row would stay blocked.
  EXPECT_FALSE(f.actions()->property("isClearingKnownDevices").toBool());
  // Opens the alert for its picture alone. It is closed by "close" below with no button pressed,
  // so that it does not stand in the way of the next confirmation.
  f.tab->click(f.tab->item("clearKnownDevicesRow")->findChild<QQuickItem*>(QStringLiteral("button")));
  f.tab->shot("settings-advanced-alert");
  QMetaObject::invokeMethod(f.tab->object("clearKnownDevicesAlert"), "close");

  ASSERT_TRUE(f.connect());
  f.confirm("clearHistoryRow", "clearHistoryAlert", "destructiveButton");
  ASSERT_TRUE(f.answer("clearapphistory", "{}"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !f.tab->item("errorLine")->isVisible(); }));
}

// An uninstaller the test finishes: it reports its first step, then waits.
struct TabsUninstall {
  TabsGate gate;
  // Read after the gate opens, so it may be set at any time before finish().
  bool fail = false;
  SettingsViewModel::Uninstaller make() {
    // The lambda keeps a pointer to this struct, which must not move or be destroyed while an
    // uninstall is under way. "progress" is taken by value, so the coroutine has its own copy
    // after it has been suspended.
    return [this](std::function<void(QString)> progress) -> QCoro::Task<void> {
      progress(QStringLiteral("Stopping background service..."));
      // Holds the uninstall after its first step, so a test can look at the progress for as long
      // as it needs.
      co_await qCoro(&gate, &TabsGate::opened);
      progress(QStringLiteral("Removing files..."));
      // Thrown after the wait, so the failure arrives through the awaited task and not from the
      // call that started it.
      if (fail) throw std::runtime_error("the helper refused");
    };
  }
  void finish() { emit gate.opened(); }
};

TEST(AdvancedTab, UninstallShowsItsProgressAndAFailureBringsTheButtonBack) {
  AdvancedFixture f;
  TabsUninstall uninstall;
  uninstall.fail = true;
  f.settings.setUninstaller(uninstall.make());
  f.confirm("uninstallRow", "uninstallAlert", "destructiveButton");
  // Read without a wait: the uninstaller is held at the gate, so the indicator has to be in the
  // button's place now.
  EXPECT_TRUE(f.tab->item("uninstallIndicator")->isVisible());
  EXPECT_FALSE(f.tab->item("uninstallButton")->isVisible());
  // The description line doubles as the progress line and shows the text the uninstaller reported
  // last. After the failure it must return to its usual words.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return f.tab->text("uninstallDescription") == QStringLiteral("Stopping background service..."); }));
  f.tab->shot("settings-advanced-uninstalling");
  uninstall.finish();
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.tab->item("uninstallButton")->isVisible(); }));
  EXPECT_EQ(f.tab->text("errorLine"), QStringLiteral("Uninstall failed: the helper refused"));
  // In the words of this desktop, where nothing is dragged to a trash.
  EXPECT_EQ(f.tab->text("uninstallDescription"), QStringLiteral("Use this instead of deleting the application"));
}

TEST(AdvancedTabDeathTest, ASuccessfulUninstallSaysSoAndQuits) {
  // In this style the child process runs the test program afresh up to the statement, instead of
  // going on from a fork of a process that may have Qt's threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ChildTempRoot childTemp;
  // The exit codes tell the outcomes apart: 3 when the final alert did not open, 4 when its title
  // is wrong, 5 when the program still ran two seconds after "OK". Code 0 has to come from the
  // application's own quit.
  EXPECT_EXIT(
      {
        AdvancedFixture f;
        TabsUninstall uninstall;
        f.settings.setUninstaller(uninstall.make());
        f.confirm("uninstallRow", "uninstallAlert", "destructiveButton");
        uninstall.finish();
        QObject* done = f.tab->object("uninstallCompleteAlert");
        if (!QTest::qWaitFor([&] { return done && done->property("opened").toBool(); })) std::_Exit(3);
        if (done->property("title").toString() != QStringLiteral("Uninstall Complete")) std::_Exit(4);
        auto* footer = done->property("footer").value<QQuickItem*>();
        f.tab->click(footer->findChild<QQuickItem*>(QStringLiteral("okButton")));
        QTest::qWait(2000);
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(0), "");
}

// The dialogs take Return and the keypad's Enter alike: in a confirmation
// each presses the button with the focus ("Cancel" sends nothing, the
// destructive one sends), and "Uninstall Complete" is dismissed by either
// key with the focus on its "OK" as it opens, and the application quits.
TEST(AdvancedTab, ReturnAndKeypadEnterPressTheDialogsButtons) {
  // The keypad's Enter is a key code of its own and arrives with the keypad modifier, so code that
  // handles just Return would miss it.
  for (const auto& [key, modifiers] : {std::pair{Qt::Key_Return, Qt::KeyboardModifiers()},
                                       std::pair{Qt::Key_Enter, Qt::KeyboardModifiers(Qt::KeypadModifier)}}) {
    SCOPED_TRACE(key == Qt::Key_Enter ? "keypad Enter" : "Return");
    AdvancedFixture f;
    // Keys go to the item with active focus, which follows the window's activation, so the test
    // waits for that before it presses any.
    f.tab->view.requestActivate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.tab->view.isActive(); }));
    // The first pass leaves the focus where the dialog puts it, on "Cancel"; the second moves it
    // one step with Tab, to the destructive button.
    for (const bool confirm : {false, true}) {
      f.tab->click(f.tab->item("clearHistoryRow")->findChild<QQuickItem*>(QStringLiteral("button")));
      QObject* dialog = f.tab->object("clearHistoryAlert");
      ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }));
      if (confirm) QTest::keyClick(&f.tab->view, Qt::Key_Tab);
      QTest::keyClick(&f.tab->view, key, modifiers);
      ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->property("visible").toBool(); })) << "still open";
      if (confirm) {
        // Succeeds only if the command was sent, so it shows that the key pressed the destructive
        // button and did not merely close the dialog.
        EXPECT_TRUE(f.answer("clearapphistory", "{}"));
      } else {
        EXPECT_TRUE(f.daemon.nothingWritten(100));
      }
    }
  }
}

TEST(AdvancedTabDeathTest, UninstallCompleteIsDismissedByReturnOrKeypadEnter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& [key, modifiers] : {std::pair{Qt::Key_Return, Qt::KeyboardModifiers()},
                                       std::pair{Qt::Key_Enter, Qt::KeyboardModifiers(Qt::KeypadModifier)}}) {
    SCOPED_TRACE(key == Qt::Key_Enter ? "keypad Enter" : "Return");
    ChildTempRoot childTemp;
    // The codes are those of the test with the click, with 2 added for a window that did not
    // become active. No button is looked up: the key alone has to reach "OK", which needs the
    // focus to be there as the alert opens.
    EXPECT_EXIT(
        {
          AdvancedFixture f;
          TabsUninstall uninstall;
          f.settings.setUninstaller(uninstall.make());
          f.tab->view.requestActivate();
          if (!QTest::qWaitFor([&] { return f.tab->view.isActive(); })) std::_Exit(2);
          f.confirm("uninstallRow", "uninstallAlert", "destructiveButton");
          uninstall.finish();
          QObject* done = f.tab->object("uninstallCompleteAlert");
          if (!QTest::qWaitFor([&] { return done && done->property("opened").toBool(); })) std::_Exit(3);
          QTest::keyClick(&f.tab->view, key, modifiers);
          QTest::qWait(2000);
          std::_Exit(5);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// --- About ---

TEST(AboutView, VersionsArchitectureLinksAndTheUpdateStates) {
  TabsRoot root;
  root.write(QStringLiteral("System/Library/CoreServices/SystemVersion.plist"),
             "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ProductVersion</key>"
             "<string>14.5</string></dict></plist>");
  const auto plist = [](const char* body) {
    return QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>") + body + "</dict></plist>";
  };
  // Of these files only the first has a usable version. The others hold just a build number, an
  // integer where a string belongs, or no property list at all, and a fifth path below has no
  // file.
  root.write(QStringLiteral("a/Info.plist"), plist("<key>CFBundleShortVersionString</key><string>1.2.3</string>"));
  root.write(QStringLiteral("b/Info.plist"), plist("<key>CFBundleVersion</key><string>7</string>"));
  root.write(QStringLiteral("c/Info.plist"), plist("<key>CFBundleShortVersionString</key><integer>2</integer>"));
  root.write(QStringLiteral("d/Info.plist"), "not a property list");
  const struct {
    const char* plist;
    const char* version;
  } versions[] = {{"a/Info.plist", "1.2.3"},
                  {"b/Info.plist", "Unknown"},
                  {"c/Info.plist", "Unknown"},
                  {"d/Info.plist", "Unknown"},
                  {"missing/Info.plist", "Unknown"}};
  UpdateCheckModel checker;
  for (const auto& v : versions) {
    // The path is an initial property, so each file gets a view of its own.
    TabsView about(
        "AboutContentView.qml",
        {{"infoPlistPath", root.dir.filePath(QLatin1String(v.plist))}, {"updateChecker", tabsObject(&checker)}},
        QSize(440, 550));
    EXPECT_EQ(about.item("versionRow")->property("value").toString(), QLatin1String(v.version)) << v.plist;
  }

  TabsView about(
      "AboutContentView.qml",
      {{"infoPlistPath", root.dir.filePath(QStringLiteral("a/Info.plist"))}, {"updateChecker", tabsObject(&checker)}},
      QSize(440, 550));
  EXPECT_EQ(about.item("systemRow")->property("label").toString(), QStringLiteral("macOS"));
  // The file says "14.5" and the row shows three parts, so the missing one is filled with 0.
  EXPECT_EQ(about.item("systemRow")->property("value").toString(), QStringLiteral("14.5.0"));
  EXPECT_TRUE(about.item("headerIcon")->isVisible()) << "the product's symbol heads the view";
  EXPECT_EQ(about.item("architectureRow")->property("value").toString(), QStringLiteral("Intel (x86_64)"));

  TabsUrlSink sink;
  // The handlers are global to the application and point at a local object, so they are removed
  // below before the first ASSERT written in this test could return and destroy it.
  QDesktopServices::setUrlHandler(QStringLiteral("https"), &sink, "open");
  QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &sink, "open");
  about.click(about.item("websiteRow"));
  about.click(about.item("emailRow"));
  // And by keys alone: Tab reaches the mail row after the web row, Return opens it.
  about.item("websiteRow")->forceActiveFocus(Qt::TabFocusReason);
  QTest::keyClick(&about.view, Qt::Key_Tab);
  EXPECT_TRUE(about.item("emailRow")->hasActiveFocus());
  QTest::keyClick(&about.view, Qt::Key_Return);
  QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
  QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
  // The two clicks and the Return make three. This is an ASSERT because the lines below index the
  // list, which is not allowed past its end.
  ASSERT_EQ(sink.opened.size(), 3);
  EXPECT_EQ(sink.opened[0].scheme(), QStringLiteral("https"));
  EXPECT_EQ(sink.opened[1].scheme(), QStringLiteral("mailto"));
  EXPECT_EQ(sink.opened[2].scheme(), QStringLiteral("mailto"));
  about.shot("about-keyboard");
  // Takes the focus off the mail row, so that the pictures of the states below are not drawn with
  // it focused.
  about.item("emailRow")->setFocus(false);

  // Each row lists every item that must be visible, and the ones it leaves out must be hidden. An
  // empty status means that the text is not compared.
  const struct {
    const char* what;
    std::function<void()> set;
    QStringList shown;  // of the four controls and the status line
    const char* status;
  } states[] = {
      {"idle", [&] { checker.setIdle(); }, {"checkForUpdatesButton"}, ""},
      {"checking", [&] { checker.setChecking(); }, {"checkingIndicator"}, ""},
      {"uptodate", [&] { checker.setUpToDate(); }, {"statusText", "checkAgainButton"}, "You're up to date"},
      {"available",
       [&] { checker.setUpdateAvailable("2.0.0", QUrl("https://example.com/k.dmg")); },
       {"statusText", "downloadUpdateButton"},
       "Version 2.0.0 available"},
      {"error", [&] { checker.setError("offline"); }, {"checkForUpdatesButton"}, ""},
  };
  // One view goes through the states in turn, so an item left over from the state before is caught
  // as well.
  for (const auto& s : states) {
    SCOPED_TRACE(s.what);
    s.set();
    for (const char* name :
         {"checkForUpdatesButton", "checkingIndicator", "statusText", "checkAgainButton", "downloadUpdateButton"}) {
      EXPECT_EQ(about.item(name)->isVisible(), s.shown.contains(QLatin1String(name))) << name;
    }
    if (s.status[0] != '\0') {
      EXPECT_EQ(about.text("statusText"), QLatin1String(s.status));
    }
    // The error state shows the same one button as idle, and is the one state that gets no
    // picture.
    if (QLatin1String(s.what) != QLatin1String("error")) about.shot((std::string("about-") + s.what).c_str());
  }
}

// The system row names the system it runs on: macOS only with a version
// file that says so; on Linux the name and version of os-release, else the
// kernel's release under "Linux" (never a kernel release called macOS).
TEST(AboutView, SystemRowNamesTheSystemAsItIs) {
  // Has both VERSION and VERSION_ID, so the "os-release" case also checks which wins: "12
  // (bookworm)" and not "12".
  const QString debian = QStringLiteral(
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
      "VERSION=\"12 (bookworm)\"\nID=debian\n");
  // The rows go down the order of preference. "14.5" beats a full os-release, and a missing
  // version falls back to the kernel's release under the distribution's own name. "beta" holds no
  // number, so it counts as no version file and the row becomes "Linux".
  const struct {
    const char* what;
    QString product;
    QString osRelease;
    const char* label;
    const char* value;
  } cases[] = {
      {"version file", QStringLiteral("14.5"), debian, "macOS", "14.5.0"},
      {"os-release", QString(), debian, "Debian GNU/Linux", "12 (bookworm)"},
      {"only VERSION_ID", QString(), QStringLiteral("NAME=Arch\nVERSION_ID='2024'\n"), "Arch", "2024"},
      {"no version", QString(), QStringLiteral("NAME=\"Rolling\"\n"), "Rolling", "6.18.44"},
      {"no os-release", QString(), QString(), "Linux", "6.18.44"},
      {"version file without a number", QStringLiteral("beta"), QString(), "Linux", "6.18.44"},
  };
  for (const auto& c : cases) {
    // The kernel's release is passed in like the other two sources, so the results do not depend
    // on the machine that runs the test.
    const QVariantMap row = AboutInfo::systemRowFor(c.product, c.osRelease, QStringLiteral("6.18.44"));
    EXPECT_EQ(row.value(QStringLiteral("label")).toString(), QLatin1String(c.label)) << c.what;
    EXPECT_EQ(row.value(QStringLiteral("value")).toString(), QLatin1String(c.value)) << c.what;
  }

  // On this machine, with no version file under the root: never "macOS".
  TabsRoot root;
  UpdateCheckModel checker;
  // No infoPlistPath is given, unlike in the test above, so the view looks for the version by
  // itself.
  TabsView about("AboutContentView.qml", {{"updateChecker", tabsObject(&checker)}}, QSize(440, 550));
  EXPECT_NE(about.item("systemRow")->property("label").toString(), QStringLiteral("macOS"));
  // Outside a bundle the program shows the version it was built with.
  EXPECT_EQ(about.item("versionRow")->property("value").toString(), QStringLiteral(KESTRELLA_PROJECT_VERSION));
}

}  // namespace

#include "settings_tabs_test.moc"

// The Apps tab's model: the list over chips and search, its empty states,
// the keyed updates of filteredApps, the row's spoken texts, and the tab
// drawn in a window (chip texts, dividers, the clear button).
#include <gtest/gtest.h>

#include <QAccessible>
#include <QGuiApplication>
#include <QKeySequence>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "../../state/tests/support.hpp"
#include "apps_tab_view_model.hpp"
#include "kestrella_ui/state/app_list_manager.hpp"

namespace kestrella_ui {
namespace {

using test::entry;
using test::flags;
using test::meta;

// Pinned: Wavecast, Alpha, Beta. Saved: Music (inactive, added). Playing:
// Game. Ignored: Video call.
QList<AppEntry> knownApps() {
  // Several tests change this list by position: index 0 is Wavecast and index 3 is Music, so a new
  // entry belongs at the end. The order here differs from the displayed one, which is by name, so
  // a list that was not sorted would show.
  return {
      entry(11, meta("Wavecast"), AudioState::inactive, flags(true, true)),
      entry(12, meta("Alpha"), AudioState::inactive, flags(true, true)),
      entry(13, meta("Beta"), AudioState::inactive, flags(true, true)),
      entry(21, meta("Music"), AudioState::inactive, flags(true)),
      entry(31, meta("Game"), AudioState::playing, flags(false)),
      entry(41, meta("Video call"), AudioState::inactive, flags(true, false, true)),
  };
}

// The model under test on a real state, with the volume requests recorded. The model is declared
// last because it takes the fixture's address, and it is therefore destroyed first.
struct TabFixture {
  test::StateFixture fixture;
  test::FakeVolumeRequests volume;
  KestrellaState& state = fixture.state;
  AppsTabViewModel model{&fixture.state};

  explicit TabFixture(const QList<AppEntry>& apps = knownApps()) {
    state.setServices(nullptr, &volume, nullptr);
    setApps(apps);
  }
  // Brings a change all the way to the rows in one call: new entries, then the sections computed
  // from them, then the model's list built from the sections. The refresh makes the result visible
  // without running the event loop, so tests can compare straight afterwards.
  void setApps(const QList<AppEntry>& apps) {
    state.setApps(apps);
    state.appList().updateSections();
    model.refresh();
  }
  // Gives each row as kind and name, such as "pinned:Alpha", in displayed order, so that one
  // comparison checks the filter, the kind and the sorting.
  QStringList shown() const {
    QStringList out;
    for (const auto& row : model.filteredApps().rows()) out << typeText(row.type) + ":" + row.entry.name();
    return out;
  }
};

TEST(AppsTab, FilteredAppsOverChipsAndSearch) {
  struct Case {
    const char* name;
    bool pinned, saved, ignored;
    const char* search;
    QStringList expected;
  };
  // Rows of all kinds are merged into one list by name, which is why Wavecast, a pinned
  // application, comes after the ignored Video call. Game is only playing and still appears as
  // "saved", under the Saved chip. The single space must reach the filter untrimmed: trimmed, it
  // would be an empty search and match all six.
  const Case cases[] = {
      {"all chips",
       true,
       true,
       true,
       "",
       {"pinned:Alpha", "pinned:Beta", "saved:Game", "saved:Music", "ignored:Video call", "pinned:Wavecast"}},
      {"lower case", true, true, true, "wav", {"pinned:Wavecast"}},
      {"upper case", true, true, true, "WAV", {"pinned:Wavecast"}},
      {"a space matches names with spaces", true, true, true, " ", {"ignored:Video call"}},
      {"pinned off", false, true, true, "", {"saved:Game", "saved:Music", "ignored:Video call"}},
      {"saved only", false, true, false, "", {"saved:Game", "saved:Music"}},
      {"ignored only, search", false, false, true, "call", {"ignored:Video call"}},
      {"all off", false, false, false, "", {}},
      {"no match", true, true, true, "zzz", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TabFixture tab;
    // All three chips are set in each case, so no case depends on the model's defaults.
    tab.model.setShowPinned(c.pinned);
    tab.model.setShowSaved(c.saved);
    tab.model.setShowIgnored(c.ignored);
    tab.model.setSearchText(QString::fromUtf8(c.search));
    EXPECT_EQ(tab.shown(), c.expected);
  }
}

TEST(AppsTab, EqualNamesKeepPinnedSavedIgnoredOrder) {
  // The four lists are pinned, saved, playing and ignored, in that order. The names differ only in
  // case and count as equal, so the pids 1 to 4 can come out in order only if ties keep the order
  // of the lists.
  const auto rows = filterStoredApps({entry(1, meta("Same"))}, {entry(2, meta("same"))}, {entry(3, meta("Same"))},
                                     {entry(4, meta("SAME"))}, true, true, true, {});
  std::vector<std::uint32_t> pids;
  for (const auto& r : rows) pids.push_back(r.entry.pid);
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{1, 2, 3, 4}));
}

TEST(AppsTab, TheThreeEmptyStates) {
  struct Case {
    const char* name;
    bool anyApps;
    bool chipsOn;
    const char* search;
    const char* icon;
    const char* title;
    const char* subtitle;
  };
  // The reasons for an empty list have a precedence. With no application known, "No apps" wins
  // over both a search text and switched-off chips, since neither clearing the search nor changing
  // a filter would bring up a row. With rows shown, all three texts are empty.
  const Case cases[] = {
      {"nothing known", false, true, "wav", "app.dashed", "No apps", "Apps will appear here as you use them"},
      {"nothing known, chips off", false, false, "", "app.dashed", "No apps", "Apps will appear here as you use them"},
      {"search without match", true, true, "zzz", "magnifyingglass", "No matches", ""},
      {"all chips off", true, false, "", "line.3.horizontal.decrease.circle", "No apps to show",
       "Adjust filters to see apps"},
      {"rows shown", true, true, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TabFixture tab(c.anyApps ? knownApps() : QList<AppEntry>{});
    tab.model.setShowPinned(c.chipsOn);
    tab.model.setShowSaved(c.chipsOn);
    tab.model.setShowIgnored(c.chipsOn);
    tab.model.setSearchText(QString::fromUtf8(c.search));
    EXPECT_EQ(tab.model.emptyStateIcon(), QString::fromUtf8(c.icon));
    EXPECT_EQ(tab.model.emptyStateTitle(), QString::fromUtf8(c.title));
    EXPECT_EQ(tab.model.emptyStateSubtitle(), QString::fromUtf8(c.subtitle));
  }
}

TEST(AppsTab, CountsIgnoreSearchAndChips) {
  TabFixture tab;
  // This search matches nothing, so the list is empty while the counts below still cover all known
  // applications.
  tab.model.setSearchText(QStringLiteral("zzz"));
  tab.model.setShowSaved(false);
  EXPECT_EQ(tab.model.pinnedCount(), 3);
  EXPECT_EQ(tab.model.savedCount(), 2);  // saved and playing
  EXPECT_EQ(tab.model.ignoredCount(), 1);
}

TEST(AppsTab, UpdatesAreKeyedNeverAReset) {
  TabFixture tab;
  auto& list = tab.model.filteredApps();
  // The spies are connected after the fixture has filled the list, so the first fill is not
  // counted.
  QSignalSpy reset(&list, &QAbstractItemModel::modelReset);
  QSignalSpy inserted(&list, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&list, &QAbstractItemModel::rowsRemoved);
  QSignalSpy changed(&list, &QAbstractItemModel::dataChanged);

  // Music's gain changes: its row alone changes.
  auto apps = knownApps();
  // Index 3 is Music. Its kind and name stay the same, so its row keeps its key, and the new gain
  // must come as a change of data and not as a removal and an insertion.
  apps[3].info.settings.gain = 1.5f;
  tab.setApps(apps);
  EXPECT_EQ(reset.count(), 0);
  EXPECT_EQ(inserted.count(), 0);
  EXPECT_EQ(removed.count(), 0);
  ASSERT_EQ(changed.count(), 1);
  // The first argument of dataChanged is the top left index, which tells which row changed.
  const QModelIndex row = changed.at(0).at(0).toModelIndex();
  EXPECT_EQ(list.data(row, StoredAppListModel::NameRole).toString(), QStringLiteral("Music"));
  EXPECT_DOUBLE_EQ(list.data(row, StoredAppListModel::GainRole).toDouble(), 1.5);

  // Music pinned: its saved row goes and a pinned row comes.
  apps[3].info.settings.pinned = true;
  // The key is made of kind and pid, so pinning turns "saved-21" into "pinned-21", which is
  // another row to the list. Sorting is by name, so the new row stands where the old one stood:
  // after Alpha, Beta and Game, at index 3.
  tab.setApps(apps);
  EXPECT_EQ(reset.count(), 0);
  EXPECT_EQ(removed.count(), 1);
  EXPECT_EQ(inserted.count(), 1);
  EXPECT_TRUE(tab.shown().contains(QStringLiteral("pinned:Music")));
  EXPECT_EQ(list.data(list.index(3), StoredAppListModel::RowIdRole).toString(), QStringLiteral("pinned-21"));
}

// The list is not de-duplicated: an application in two lists of one kind
// (saved and playing) has a row for each, and the keyed updates keep both.
TEST(AppsTab, AnAppInTwoListsOfOneKindIsListedForEach) {
  const AppEntry music = entry(21, meta("Music"), AudioState::playing, flags(true));
  const AppEntry game = entry(31, meta("Game"), AudioState::playing, flags(false));
  // Music is passed both as saved and as playing, and both give the kind "saved". Sorted by name
  // the rows are Game, Music, Music, so indexes 1 and 2 carry the same key.
  const auto rows = filterStoredApps({}, {music, game}, {music}, {}, true, true, true, {});
  ASSERT_EQ(rows.size(), 3);
  StoredAppListModel list;
  QSignalSpy reset(&list, &QAbstractItemModel::modelReset);
  // Filling the empty list also goes through the keyed update, and the reset spy covers it. Since
  // keys can repeat, an update that assumed one row for each key would lose the second Music here.
  list.apply(rows);
  ASSERT_EQ(list.count(), 3);
  EXPECT_EQ(list.data(list.index(1), StoredAppListModel::RowIdRole).toString(), QStringLiteral("saved-21"));
  EXPECT_EQ(list.data(list.index(2), StoredAppListModel::RowIdRole).toString(), QStringLiteral("saved-21"));

  // It leaves one list: one of its rows goes, the rest stay as they were.
  QSignalSpy removed(&list, &QAbstractItemModel::rowsRemoved);
  QSignalSpy inserted(&list, &QAbstractItemModel::rowsInserted);
  // One of two rows with the same key has to go. The update must match rows by how often a key
  // occurs: finding "saved-21" in the new list is not enough to keep both.
  list.apply(filterStoredApps({}, {music, game}, {}, {}, true, true, true, {}));
  EXPECT_EQ(list.count(), 2);
  EXPECT_EQ(removed.count(), 1);
  EXPECT_EQ(inserted.count(), 0);
  // And comes back.
  list.apply(rows);
  EXPECT_EQ(list.count(), 3);
  EXPECT_EQ(inserted.count(), 1);
  EXPECT_EQ(reset.count(), 0);
}

TEST(AppsTab, AStateChangeReachesTheListOnceTheEventLoopRuns) {
  TabFixture tab;
  auto apps = knownApps();
  apps.removeAt(0);  // Wavecast goes
  // This goes to the state directly, without the fixture's setApps() and its refresh, so the list
  // can change only if the model itself notices the state's change.
  tab.state.setApps(apps);
  tab.state.appList().updateSections();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !tab.shown().contains(QStringLiteral("pinned:Wavecast")); }, 1000));
  EXPECT_EQ(tab.model.pinnedCount(), 2);
}

TEST(AppsTab, MenuActionsGoToTheVolumeRequestsAndTheList) {
  TabFixture tab;
  tab.model.act(QStringLiteral("pin"), 21);
  tab.model.act(QStringLiteral("unpin"), 11);
  tab.model.act(QStringLiteral("ignore"), 31);
  tab.model.act(QStringLiteral("unignore"), 41);
  // The actions complete through the event loop, so the test waits until all four have been
  // recorded.
  ASSERT_TRUE(QTest::qWaitFor([&] { return tab.volume.sent.size() == 4; }, 2000));
  // Compared as a multiset because the order in which four independent requests arrive is not part
  // of the rule, while a duplicate would still fail.
  std::multiset<QString> sent;
  for (const auto& [pid, what] : tab.volume.sent) sent.insert(QString::number(pid) + ":" + what);
  EXPECT_EQ(sent, (std::multiset<QString>{"21:pinned=1", "11:pinned=0", "31:ignored=1", "41:ignored=0"}));
}

// A followed row hands the focus on only when a change takes it away: to
// the application's row of its new kind, else to the row now in its place
// (the last one at the end), else to none.
TEST(AppsTab, AFollowedRowHandsTheFocusOnWhenItGoes) {
  // Alpha, Beta, Game, Music, Video call, Wavecast.
  struct Case {
    const char* what;
    std::uint32_t followed;
    std::function<void(QList<AppEntry>&)> change;
    std::vector<int> requested;
  };
  // Music is followed at row 3 in most cases. Pinned, its new row is again row 3. Removed, Video
  // call moves up from 4 to 3. Wavecast is the last row, 5; without it five rows remain, and the
  // request goes to row 4. With no rows left the request is -1, meaning no row. Removing Wavecast
  // leaves Music's row alone, so nothing is requested.
  const Case cases[] = {
      {"pinned: the pinned row",
       21,
       [](QList<AppEntry>& apps) { apps[3] = entry(21, meta("Music"), AudioState::inactive, flags(true, true)); },
       {3}},
      {"another row changes: nothing", 21, [](QList<AppEntry>& apps) { apps.removeAt(0); }, {}},
      {"removed: the next row", 21, [](QList<AppEntry>& apps) { apps.removeAt(3); }, {3}},
      {"the last row removed: the new last", 11, [](QList<AppEntry>& apps) { apps.removeAt(0); }, {4}},
      {"every row removed: none", 21, [](QList<AppEntry>& apps) { apps.clear(); }, {-1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TabFixture tab;
    std::vector<int> requested;
    // Connected before the row is followed, so each request is recorded, including an unwanted
    // second one.
    QObject::connect(&tab.model, &AppsTabViewModel::focusRowRequested, &tab.model,
                     [&](int row) { requested.push_back(row); });
    tab.model.followRow(c.followed);
    QList<AppEntry> apps = knownApps();
    c.change(apps);
    tab.setApps(apps);
    EXPECT_EQ(requested, c.requested);
    // Followed until handed on once: emptying the list then asks for none
    // only where nothing was handed on yet.
    tab.setApps({});
    EXPECT_EQ(requested, c.requested.empty() ? std::vector<int>{-1} : c.requested);
  }
}

TEST(StoredAppRow, AccessibilityDescription) {
  // No status at all, as distinct from the two kinds below; the description then goes straight
  // from the kind to the volume.
  const std::optional<AppStatus> none;
  const std::optional<AppStatus> active = AppStatus{AppStatus::Kind::active, {}};
  const std::optional<AppStatus> last = AppStatus{AppStatus::Kind::lastPlayed, QStringLiteral("5m ago")};
  struct Case {
    StoredAppType type;
    std::optional<AppStatus> status;
    bool mute;
    float gain;
    const char* expected;
  };
  // The percent is cut off, not rounded: 0.53f is stored slightly below 0.53, times 100 stays just
  // under 53, and 52 is spoken. For 1.01f the product in float arithmetic is exactly 101.
  // "Boosted" starts above 1.0. Muted replaces the volume, and an ignored row says neither status
  // nor volume. A gain that is not finite reads as 100 percent and not as boosted.
  const Case cases[] = {
      {StoredAppType::saved, none, false, 1.5f, "Music, saved, volume 150 percent, boosted"},
      {StoredAppType::saved, none, false, 0.53f, "Music, saved, volume 52 percent"},
      {StoredAppType::saved, none, false, 0.5f, "Music, saved, volume 50 percent"},
      {StoredAppType::pinned, none, false, 1.0f, "Music, pinned, volume 100 percent"},
      {StoredAppType::pinned, none, false, 1.01f, "Music, pinned, volume 101 percent, boosted"},
      {StoredAppType::pinned, active, true, 1.5f, "Music, pinned, currently playing audio, muted"},
      {StoredAppType::saved, last, false, 0.8f, "Music, saved, last played 5m ago, volume 80 percent"},
      {StoredAppType::ignored, active, true, 1.5f, "Music, ignored"},
      {StoredAppType::saved, none, false, std::numeric_limits<float>::quiet_NaN(), "Music, saved, volume 100 percent"},
      {StoredAppType::saved, none, false, std::numeric_limits<float>::infinity(), "Music, saved, volume 100 percent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(storedRowAccessibilityDescription(QStringLiteral("Music"), c.type, c.status, c.mute, c.gain),
              QString::fromUtf8(c.expected));
  }
  EXPECT_EQ(storedRowAccessibilityHint(StoredAppType::pinned), QStringLiteral("Activate to unpin or remove this app"));
  EXPECT_EQ(storedRowAccessibilityHint(StoredAppType::saved), QStringLiteral("Activate to pin or remove this app"));
  EXPECT_EQ(storedRowAccessibilityHint(StoredAppType::ignored), QStringLiteral("Activate to stop ignoring this app"));
}

// --- The tab in a window ---

// Delegates of a list have no QObject parent: walk the visual tree.
QQuickItem* findItem(QQuickItem* from, const QString& name) {
  // Null is accepted because a window whose QML failed to load has no root. Null is also the
  // result when the name is not found, which the tests use to wait for rows to come and go.
  if (from == nullptr) return nullptr;
  if (from->objectName() == name) return from;
  // Depth first, so where a name occurs more than once, as with the parts each row has, the first
  // one in the tree is returned. To reach a part of a certain row, find the row by its tag and
  // search inside it.
  for (QQuickItem* child : from->childItems()) {
    if (QQuickItem* found = findItem(child, name)) return found;
  }
  return nullptr;
}

// Loads the real QML over the fixture's state. If loading fails the root stays null, so each test
// checks it before anything else. The view is declared after the fixture and is destroyed first,
// while the state its items refer to still exists.
struct TabWindow {
  TabFixture tab;
  QQuickView view;
  QQuickItem* root = nullptr;

  explicit TabWindow(const QList<AppEntry>& apps = knownApps()) : tab(apps) {
    // Initial properties and the import path have to be in place before setSource(), which loads
    // the file and creates the root object at once.
    view.setInitialProperties({{QStringLiteral("appState"), QVariant::fromValue<QObject*>(&tab.state)}});
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    view.resize(600, 520);
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setSource(QUrl(QStringLiteral("qrc:/Kestrella/MainWindow/AppsTabView.qml")));
    if (view.status() != QQuickView::Ready) {
      // The ASSERT macros return from the function and cannot be used in a constructor, so the
      // failure is recorded and the constructor left by hand.
      ADD_FAILURE() << view.errors().value(0).toString().toStdString();
      return;
    }
    root = view.rootObject();
    view.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
  }
  QQuickItem* item(const char* name) const { return findItem(root, QString::fromLatin1(name)); }
  // The view's own model, taken from the root object. It is not the fixture's tab.model: the two
  // share the state, but chips and search set in the window are found on this one.
  AppsTabViewModel* model() const { return root->property("viewModel").value<AppsTabViewModel*>(); }
  // Asks what a screen reader would be told. An item without an accessible element gives a marker
  // text, so a comparison fails with a readable message instead of a null pointer being followed.
  QString spoken(QQuickItem* item, QAccessible::Text text) const {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item);
    return iface != nullptr ? iface->text(text) : QStringLiteral("<no element>");
  }
};

TEST(AppsTabView, ChipTextsCountsAndToggling) {
  TabWindow w;
  ASSERT_NE(w.root, nullptr);
  QQuickItem* pinned = w.item("chipPinned");
  ASSERT_NE(pinned, nullptr);
  EXPECT_EQ(w.spoken(pinned, QAccessible::Name), QStringLiteral("Pinned, 3 apps"));
  EXPECT_EQ(w.spoken(pinned, QAccessible::Description), QStringLiteral("showing. Activate to hide pinned apps"));
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(pinned)->state().checked);
  // The click is sent to the window, so the point inside the chip is first converted to scene
  // coordinates.
  QTest::mouseClick(&w.view, Qt::LeftButton, {}, pinned->mapToScene(QPointF(10, 10)).toPoint());
  EXPECT_FALSE(w.model()->showPinned());
  EXPECT_EQ(w.spoken(pinned, QAccessible::Description), QStringLiteral("hidden. Activate to show pinned apps"));
  // The checked state must follow the toggle as the description does, since a screen reader can
  // announce the two separately.
  EXPECT_FALSE(QAccessible::queryAccessibleInterface(pinned)->state().checked);
}

TEST(AppsTabView, AChipWithoutAppsShowsNoBadgeButSaysZero) {
  TabWindow w({entry(21, meta("Music"), AudioState::inactive, flags(true))});
  ASSERT_NE(w.root, nullptr);
  QQuickItem* ignored = w.item("chipIgnored");
  ASSERT_NE(ignored, nullptr);
  // The badge is expected to exist and be hidden, so a missing badge fails at the check below and
  // does not pass as an invisible one.
  auto* badge = ignored->findChild<QQuickItem*>(QStringLiteral("countBadge"));
  ASSERT_NE(badge, nullptr);
  EXPECT_FALSE(badge->isVisible());
  // The hidden badge is no help to someone who listens, so the spoken name still carries the count
  // of zero.
  EXPECT_EQ(w.spoken(ignored, QAccessible::Name), QStringLiteral("Ignored, 0 apps"));
}

TEST(AppsTabView, RowsByKindWithDividersAndTheClearButton) {
  TabWindow w;
  ASSERT_NE(w.root, nullptr);
  // Tagged by kind and pid; the ignored row has no slider.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.item("ignored-41") != nullptr; }, 2000));
  QQuickItem* ignored = w.item("ignored-41");
  // isVisible() gives the effective visibility, so this also holds if a parent of the slider is
  // what is hidden.
  EXPECT_FALSE(ignored->findChild<QQuickItem*>(QStringLiteral("volumeSlider"))->isVisible());
  EXPECT_TRUE(w.item("saved-21")->findChild<QQuickItem*>(QStringLiteral("volumeSlider"))->isVisible());
  // An ignored row is drawn dimmed at 0.6, and a pinned row at full opacity.
  EXPECT_DOUBLE_EQ(ignored->property("rowOpacity").toDouble(), 0.6);
  EXPECT_DOUBLE_EQ(w.item("pinned-11")->property("rowOpacity").toDouble(), 1.0);
  EXPECT_TRUE(w.item("pinned-11")->findChild<QQuickItem*>(QStringLiteral("pinSymbol"))->isVisible());
  EXPECT_FALSE(w.item("saved-21")->findChild<QQuickItem*>(QStringLiteral("pinSymbol"))->isVisible());

  // Typing shows the clear button; clearing hides it again.
  QQuickItem* clear = w.item("clearSearch");
  ASSERT_NE(clear, nullptr);
  EXPECT_FALSE(clear->isVisible());
  // Key events go to the item with the active focus, so the field needs it before the three
  // letters are typed.
  w.item("searchInput")->forceActiveFocus();
  for (char key : {'w', 'a', 'v'}) QTest::keyClick(&w.view, key);
  EXPECT_EQ(w.model()->searchText(), QStringLiteral("wav"));
  EXPECT_TRUE(clear->isVisible());
  // The click lands 7 by 7 units inside the button, mapped to the window. It must empty the text
  // in the model, and the button's visibility follows from that.
  QTest::mouseClick(&w.view, Qt::LeftButton, {}, clear->mapToScene(QPointF(7, 7)).toPoint());
  EXPECT_TRUE(w.model()->searchText().isEmpty());
  EXPECT_FALSE(clear->isVisible());
}

// A row shows the application's own icon; the placeholder only without one.
TEST(AppsTabView, RowsShowTheAppsIcons) {
  AppEntry music = entry(21, meta("Music"), AudioState::inactive, flags(true));
  // A plain red picture, so that any point of the drawn icon can be recognised by its colour.
  QImage icon(32, 32, QImage::Format_ARGB32);
  icon.fill(Qt::red);
  music.icon = icon;
  TabWindow w({music, entry(31, meta("Game"), AudioState::inactive, flags(true))});
  ASSERT_NE(w.root, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.item("saved-31") != nullptr; }, 2000));
  // Counts a part as shown only if it exists and is visible, so the checks hold whether the unused
  // part is hidden or not created at all. The row itself must exist already, hence the wait above.
  auto shown = [&](const char* row, const char* part) {
    auto* found = w.item(row)->findChild<QQuickItem*>(QLatin1String(part));
    return found != nullptr && found->isVisible();
  };
  EXPECT_TRUE(shown("saved-21", "appIcon"));
  EXPECT_FALSE(shown("saved-21", "appIconPlaceholder"));
  EXPECT_FALSE(shown("saved-31", "appIcon"));
  EXPECT_TRUE(shown("saved-31", "appIconPlaceholder"));
  // And the picture is the icon's: red where the row's icon stands.
  const QImage picture = w.view.grabWindow();
  auto* iconItem = w.item("saved-21")->findChild<QQuickItem*>(QStringLiteral("appIcon"));
  // The middle of the icon is sampled, away from edges where smoothing or rounded corners could
  // mix in other colours.
  const QPoint centre = iconItem->mapToScene(QPointF(iconItem->width() / 2, iconItem->height() / 2)).toPoint();
  EXPECT_EQ(QColor(picture.pixel(centre)).red(), 255);
}

TEST(AppsTabView, ALongNameIsCutToOneLine) {
  // The 32 characters repeated six times give 192, far more than fits into the 150 units the name
  // may take.
  const QString longName = QString(QStringLiteral("Extremely long application name ")).repeated(6);
  TabWindow w({entry(21, meta(longName.toStdString()), AudioState::inactive, flags(true))});
  ASSERT_NE(w.root, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.item("saved-21") != nullptr; }, 2000));
  auto* name = w.item("saved-21")->findChild<QQuickItem*>(QStringLiteral("name"));
  ASSERT_NE(name, nullptr);
  EXPECT_LE(name->width(), 150.0);
  // The width alone would also be met by a name wrapped over several lines, so the single line and
  // the cut are checked as well.
  EXPECT_EQ(name->property("lineCount").toInt(), 1);
  EXPECT_TRUE(name->property("truncated").toBool());
}

// Each row's menu button, as in the panel's rows: a Tab stop named for its
// application, opened by Space and by Return; closing the menu (Escape)
// gives the focus back to it, and its items act from the keyboard.
TEST(AppsTabView, EachRowsMenuByKeyboard) {
  TabWindow w;
  ASSERT_NE(w.root, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.item("saved-21") != nullptr; }, 2000));
  // Keyboard focus inside a window takes effect only while the window is active, so activation is
  // requested and waited for before any key is sent.
  w.view.requestActivate();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.view.isActive(); }, 5000));

  // Tab from the search field walks the rows' menu buttons, each named.
  w.item("searchInput")->forceActiveFocus();
  QStringList heard;
  // Other controls are Tab stops too, so only the menu buttons are noted and the rest passed over.
  // The limit of 40 ends the walk if fewer than six buttons are ever reached; the comparison then
  // shows which ones were heard.
  for (int i = 0; i < 40; ++i) {
    QTest::keyClick(&w.view, Qt::Key_Tab);
    QQuickItem* focused = w.view.activeFocusItem();
    if (focused == nullptr || focused->objectName() != QStringLiteral("actionsButton")) continue;
    heard << w.spoken(focused, QAccessible::Name);
    if (heard.size() == 6) break;
  }
  EXPECT_EQ(heard, (QStringList{"More options for Alpha", "More options for Beta", "More options for Game",
                                "More options for Music", "More options for Video call", "More options for Wavecast"}));

  QQuickItem* music = w.item("saved-21");
  QQuickItem* button = music->findChild<QQuickItem*>(QStringLiteral("actionsButton"));
  ASSERT_NE(button, nullptr);
  QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(button);
  ASSERT_NE(spoken, nullptr);
  // The role tells a screen reader that the button opens a menu, and focusable that the keyboard
  // can reach it.
  EXPECT_EQ(spoken->role(), QAccessible::ButtonMenu);
  EXPECT_TRUE(spoken->state().focusable);
  auto* menu = button->findChild<QObject*>(QStringLiteral("actionMenu"));
  ASSERT_NE(menu, nullptr);
  for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return}) {
    SCOPED_TRACE(QKeySequence(key).toString().toStdString());
    // Focus is given with the reason Tab, as if the user had arrived by keyboard.
    button->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(&w.view, key);
    // "opened" becomes true once the opening transition is over, and "visible" turns false once
    // the closing one is. Waiting for these two keeps the next key from falling into a transition.
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 2000));
    QTest::keyClick(&w.view, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }, 2000));
    EXPECT_EQ(w.view.activeFocusItem(), button) << "the focus is back on the row's menu button";
  }
  // Down and Return choose "Pin".
  QTest::keyClick(&w.view, Qt::Key_Return);
  // The last round of the loop left the focus on the button, so Return opens the menu again. Down
  // then goes to the first item, and the second Return triggers it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 2000));
  QTest::keyClick(&w.view, Qt::Key_Down);
  QTest::keyClick(&w.view, Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.tab.volume.sent.empty(); }, 2000));
  EXPECT_EQ(w.tab.volume.sent.back(), std::make_pair(std::uint32_t{21}, QStringLiteral("pinned=1")));
}

// A row's menu offers the arrow keys only the items it shows (a saved
// row's menu holds no stop for an ignored row's "Unignore"), and the
// keyboard focus stays on the row after an item acts: a row whose kind
// changed is a new row, which takes the focus once the lists change; a
// removed row hands it to the row now in its place.
TEST(AppsTabView, TheArrowsReachOnlyShownItemsAndTheFocusStaysOnTheRow) {
  TabWindow w;
  ASSERT_NE(w.root, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.item("saved-21") != nullptr; }, 2000));
  w.view.requestActivate();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.view.isActive(); }, 5000));
  // Looks the row up anew on each call, because a change of kind replaces the row's item and a
  // stored pointer would go stale. The result is null while the row does not exist.
  auto buttonOf = [&](const char* row) -> QQuickItem* {
    QQuickItem* found = w.item(row);
    return found != nullptr ? found->findChild<QQuickItem*>(QStringLiteral("actionsButton")) : nullptr;
  };
  // Gives the menu only once it is fully open, and null if the row is missing or the menu does not
  // open within two seconds, so callers can assert on the result.
  auto openMenu = [&](const char* row) -> QObject* {
    QQuickItem* button = buttonOf(row);
    if (button == nullptr) return nullptr;
    button->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(&w.view, Qt::Key_Return);
    auto* menu = button->findChild<QObject*>(QStringLiteral("actionMenu"));
    return QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 2000) ? menu : nullptr;
  };
  // Reads the label of whatever has the focus. When nothing has it, a marker text takes its place,
  // which shows in the compared list.
  auto focusedText = [&] {
    QQuickItem* focused = w.view.activeFocusItem();
    return focused != nullptr ? focused->property("text").toString() : QStringLiteral("(nothing)");
  };

  const struct {
    const char* row;
    QStringList items;
  } cases[] = {{"saved-21", {"Pin", "Ignore", "Remove"}},
               {"pinned-11", {"Unpin", "Ignore", "Remove"}},
               {"ignored-41", {"Unignore", "Remove"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    QObject* menu = openMenu(c.row);
    ASSERT_NE(menu, nullptr);
    QStringList down;
    // A freshly opened menu has no current item, so the first Down reaches the first entry and as
    // many presses as there are items end on the last. A hidden item that still took a stop would
    // push a wrong text into the list.
    for (qsizetype i = 0; i < c.items.size(); ++i) {
      QTest::keyClick(&w.view, Qt::Key_Down);
      down << focusedText();
    }
    EXPECT_EQ(down, c.items);
    QStringList up;
    // Starts at 1 because the focus is already on the last item, so there is one step fewer on the
    // way up.
    for (qsizetype i = 1; i < c.items.size(); ++i) {
      QTest::keyClick(&w.view, Qt::Key_Up);
      up << focusedText();
    }
    // The expected way back is all but the last item, reversed: for Pin, Ignore, Remove that is
    // Ignore, Pin.
    QStringList back = c.items.mid(0, c.items.size() - 1);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(up, back);
    // The menu must be gone before the next case, or its keys would still go to this one.
    QTest::keyClick(&w.view, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }, 2000));
  }

  // Pin by Return: the pinned row that replaces the saved one has the focus.
  ASSERT_NE(openMenu("saved-21"), nullptr);
  QTest::keyClick(&w.view, Qt::Key_Down);
  QTest::keyClick(&w.view, Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.tab.volume.sent.empty(); }, 2000));
  EXPECT_EQ(w.tab.volume.sent.back(), std::make_pair(std::uint32_t{21}, QStringLiteral("pinned=1")));
  // The recorded request changes nothing in the state, so the test makes the change that the
  // request asks for.
  QList<AppEntry> apps = knownApps();
  apps[3] = entry(21, meta("Music"), AudioState::inactive, flags(true, true));
  w.tab.state.setApps(apps);
  w.tab.state.appList().updateSections();
  // Waits for both halves of the exchange, the new row present and the old one gone, because the
  // focus is to be judged after the list has settled.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.item("pinned-21") != nullptr && w.item("saved-21") == nullptr; }, 2000));
  // Focus may move a little later than the row appears, so this too is waited for, and the button
  // is looked up again on each try.
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.view.activeFocusItem() == buttonOf("pinned-21"); }, 2000))
      << "the focus is on "
      << (w.view.activeFocusItem() ? qPrintable(w.view.activeFocusItem()->objectName()) : "nothing");

  // Remove: Music goes, and the row now in its place (Video call) has it.
  ASSERT_NE(openMenu("pinned-21"), nullptr);
  // In a pinned row's menu the three steps are Unpin, Ignore and Remove. The text is checked
  // before Return, so that a changed menu fails here and does not trigger another action.
  for (int i = 0; i < 3; ++i) QTest::keyClick(&w.view, Qt::Key_Down);
  ASSERT_EQ(focusedText(), QStringLiteral("Remove"));
  QTest::keyClick(&w.view, Qt::Key_Return);
  // Music is still at index 3 of this list, because its entry was replaced in place. Its row was
  // also the fourth, so once it goes Video call moves up from 4 to 3 and is due the focus.
  apps.removeAt(3);
  w.tab.state.setApps(apps);
  w.tab.state.appList().updateSections();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.item("pinned-21") == nullptr; }, 2000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.view.activeFocusItem() == buttonOf("ignored-41"); }, 2000))
      << "the focus is on "
      << (w.view.activeFocusItem() ? qPrintable(w.view.activeFocusItem()->objectName()) : "nothing");
}

// A name cut off with "…" shows whole in a tooltip on hover; a whole name
// shows none.
TEST(AppsTabView, ACutNameShowsWholeInATooltip) {
  const QString longName = QStringLiteral("A Digital Audio Workstation With A Very Long Name");
  // One name too long for its column and one that fits, so both outcomes are seen in the same
  // window.
  TabWindow w({entry(21, meta(longName.toStdString()), AudioState::inactive, flags(true)),
               entry(22, meta("Radio"), AudioState::inactive, flags(true))});
  ASSERT_NE(w.root, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.item("saved-22") != nullptr; }, 2000));
  // Moves the pointer onto the row's name and returns that row's tooltip, which may or may not
  // have opened yet. The point lies 20 units from the left edge, so that a short name is hit too.
  auto hoverName = [&](const char* row) -> QObject* {
    QQuickItem* name = w.item(row)->findChild<QQuickItem*>(QStringLiteral("name"));
    QTest::mouseMove(&w.view, name->mapToScene(QPointF(20, name->height() / 2)).toPoint());
    return w.item(row)->findChild<QObject*>(QStringLiteral("nameToolTip"));
  };
  QObject* shortTip = hoverName("saved-22");
  ASSERT_NE(shortTip, nullptr);
  // Absence can only be judged after a while, so a tooltip is given 700 ms to appear before the
  // check.
  QTest::qWait(700);
  EXPECT_FALSE(shortTip->property("visible").toBool()) << "a whole name needs no tooltip";
  QObject* longTip = hoverName("saved-21");
  ASSERT_NE(longTip, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return longTip->property("opened").toBool(); }, 3000));
  // The text is read from the tooltip's content item, so the check covers what is displayed and
  // not just a property set on the tooltip.
  auto* text = longTip->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->property("text").toString(), longName);
}

// Pictures, light and dark: a row's menu button with the keyboard focus,
// its menu opened from the keyboard, and a cut name's tooltip.
TEST(AppsTabView, ShotsOfTheMenuButtonByKeyboardAndTheTooltip) {
  // Each appearance gets its own window, so neither an open menu nor the focus carries over from
  // the light round to the dark one.
  for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
    const bool dark = mode == AppearanceMode::dark;
    SCOPED_TRACE(dark ? "dark" : "light");
    QList<AppEntry> apps = knownApps();
    // Added for the tooltip at the end; with pid 51 and the saved kind its row is tagged
    // "saved-51".
    apps << entry(51, meta("A Digital Audio Workstation With A Very Long Name"), AudioState::inactive, flags(true));
    TabWindow w(apps);
    ASSERT_NE(w.root, nullptr);
    w.tab.fixture.preferences.setAppearanceMode(mode);
    w.tab.fixture.preferences.applyAppearance();
    // The view's background is not part of the QML scene, so it is taken from the palette after
    // the appearance has been applied. Read earlier, it would still be the previous palette's
    // colour.
    w.view.setColor(QGuiApplication::palette().window().color());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.item("saved-21") != nullptr; }, 2000));
    QQuickItem* button = w.item("saved-21")->findChild<QQuickItem*>(QStringLiteral("actionsButton"));
    ASSERT_NE(button, nullptr);
    button->forceActiveFocus(Qt::TabFocusReason);
    // The short waits before the pictures give focus rings and transitions time to be drawn.
    QTest::qWait(100);
    const QString suffix = dark ? QStringLiteral("-dark") : QString();
    // An empty result counts as a failed picture. The pictures are not compared with anything
    // here; the suffix keeps the dark set from overwriting the light one.
    EXPECT_FALSE(testing::saveShot(w.view, QStringLiteral("apps-tab-menu-button-focus") + suffix).isEmpty());
    QTest::keyClick(&w.view, Qt::Key_Return);
    auto* menu = button->findChild<QObject*>(QStringLiteral("actionMenu"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 2000));
    QTest::qWait(200);
    EXPECT_FALSE(testing::saveShot(w.view, QStringLiteral("apps-tab-menu-by-keyboard") + suffix).isEmpty());
    // Two steps down: past the divider to "Ignore", the hidden "Unignore" no stop.
    QTest::keyClick(&w.view, Qt::Key_Down);
    // For this saved row the first Down is on "Pin" and the second on "Ignore", the item examined
    // below.
    QTest::keyClick(&w.view, Qt::Key_Down);
    EXPECT_EQ(w.view.activeFocusItem() ? w.view.activeFocusItem()->property("text").toString() : QString(),
              QStringLiteral("Ignore"));
    QTest::qWait(100);
    // The highlighted destructive item reads in the highlight's text colour.
    EXPECT_EQ(w.view.activeFocusItem()->property("textColor").value<QColor>(),
              QGuiApplication::palette().highlightedText().color());
    EXPECT_FALSE(testing::saveShot(w.view, QStringLiteral("apps-tab-menu-arrows") + suffix).isEmpty());
    QTest::keyClick(&w.view, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }, 2000));
    QQuickItem* name = w.item("saved-51")->findChild<QQuickItem*>(QStringLiteral("name"));
    // The pointer comes onto the name from elsewhere in the row.
    QTest::mouseMove(&w.view, name->mapToScene(QPointF(-30, name->height() / 2)).toPoint());
    // The pause lets the first position be handled on its own, so that the next move counts as
    // entering the name.
    QTest::qWait(50);
    QTest::mouseMove(&w.view, name->mapToScene(QPointF(20, name->height() / 2)).toPoint());
    QObject* tip = w.item("saved-51")->findChild<QObject*>(QStringLiteral("nameToolTip"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tip->property("opened").toBool(); }, 3000));
    QTest::qWait(200);
    EXPECT_FALSE(testing::saveShot(w.view, QStringLiteral("apps-tab-name-tooltip") + suffix).isEmpty());
  }
  // The palette belongs to the whole application and outlives the windows, so it is set back to
  // the system's for the tests that run after this one.
  QGuiApplication::setPalette(appearancePalette(AppearanceMode::system));
}

}  // namespace
}  // namespace kestrella_ui

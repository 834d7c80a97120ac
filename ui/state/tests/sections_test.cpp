// Folding the processes of one bundle into one row, the five derived
// lists, their order, and the list models that follow them by pid.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <algorithm>
#include <array>
#include <numeric>
#include <random>

#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/state/app_sections.hpp"
#include "kestrella_ui/state/selection_manager.hpp"
#include "support.hpp"

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;

// Most rows give the expected loser an advantage under a weaker test, so a swapped order shows up.
// In the first row pid 1 is added and has the smaller pid, yet pid 2 wins because it is in the
// playing set. Interaction beats added, pinned or added beats active, active beats last seen,
// playing beats an idle entry seen later, and last seen beats the smaller pid.
TEST(PreferredEntry, FirstTestThatTellsThemApartDecides) {
  FakeWorkspace ws;
  struct Case {
    const char* what;
    AppEntry existing;
    AppEntry candidate;
    // Pids the user is interacting with in the playing and the saved list. They are passed in
    // separately from the entry's own audio state and flags, so an inactive entry can be in the
    // playing set, as in the first row.
    PidSet playing;
    PidSet saved;
    std::uint32_t winner;
  } cases[] = {
      {"interaction (playing set) beats saved",
       entry(1, meta("a", "b"), AudioState::inactive, flags(true)),
       entry(2, meta("a", "b")),
       {2},
       {},
       2},
      {"interaction (saved set)", entry(1, meta("a", "b")), entry(2, meta("a", "b")), {}, {1}, 1},
      {"pinned beats active",
       entry(1, meta("a", "b"), AudioState::playing),
       entry(2, meta("a", "b"), AudioState::inactive, flags(false, true)),
       {},
       {},
       2},
      {"added beats active",
       entry(1, meta("a", "b"), AudioState::inactive, flags(true)),
       entry(2, meta("a", "b"), AudioState::playing),
       {},
       {},
       1},
      {"active beats last seen", entry(1, meta("a", "b", 100)), entry(2, meta("a", "b"), AudioState::idle), {}, {}, 2},
      {"playing beats idle seen later",
       entry(1, meta("a", "b", 100), AudioState::playing),
       entry(2, meta("a", "b", 200), AudioState::idle),
       {},
       {},
       1},
      {"playing beats idle seen later, as candidate",
       entry(1, meta("a", "b", 200), AudioState::idle),
       entry(2, meta("a", "b", 100), AudioState::playing),
       {},
       {},
       2},
      {"later last seen", entry(1, meta("a", "b", 100)), entry(2, meta("a", "b", 200)), {}, {}, 2},
      {"both playing: later last seen",
       entry(1, meta("a", "b", 100), AudioState::playing),
       entry(2, meta("a", "b", 200), AudioState::playing),
       {},
       {},
       2},
      {"absent last seen counts as 0", entry(1, meta("a", "b", 1)), entry(2, meta("a", "b")), {}, {}, 1},
      {"smaller pid", entry(9, meta("a", "b")), entry(3, meta("a", "b")), {}, {}, 3},
      {"smaller pid, existing", entry(3, meta("a", "b")), entry(9, meta("a", "b")), {}, {}, 3},
  };
  for (const auto& c : cases) {
    // Existing goes first and candidate second. Several rules have a row with the winner on each
    // side, since a comparison written for one side alone would pass half of them.
    EXPECT_EQ(preferredEntry(c.existing, c.candidate, c.playing, c.saved).pid, c.winner) << c.what;
  }
  // Equal pids: the candidate itself.
  const AppEntry a = entry(4, meta("a", "b"));
  const AppEntry b = entry(4, meta("z", "b"));
  // Comparing addresses shows that the result refers to one of the arguments and is not a copy, so
  // both must outlive its use. On equal pids the existing entry is kept only if its pid is
  // strictly smaller, hence b.
  EXPECT_EQ(&preferredEntry(a, b, {}, {}), &b);
}

// Traced for com.x: 30 is held first, 10 replaces it by the smaller pid, then 20 replaces 10
// because it is playing. Each step compares the newcomer with the current winner, not with the
// first entry.
TEST(Deduplicate, FoldsLeftToRightAndLogsEachReplacement) {
  FakeWorkspace ws;
  LogCapture log;
  const QList<AppEntry> apps = {
      entry(30, meta("X", "com.x")), entry(10, meta("X", "com.x")),
      entry(5, meta("none")),        entry(20, meta("X", "com.x"), AudioState::playing),
      entry(6, meta("empty", "")),   entry(7, meta("empty", "")),
  };
  const auto out = deduplicateByBundle(apps, {}, {});
  // A winner keeps its own place in the input, not that of the bundle's first entry: 20 stands at
  // index 3, so it follows 5 at index 2. Entry 5 was made without a bundle id and passes through
  // unfolded.
  EXPECT_EQ(pids(out), (std::vector<std::uint32_t>{5, 20, 6}));
  // A line is logged when the held entry is replaced. Entry 7 loses to 6, which was already held,
  // so that fold leaves no line.
  EXPECT_EQ(log.allLines(), (QStringList{"DEBUG Global dedup: keeping PID 10 over 30 for bundle com.x",
                                         "DEBUG Global dedup: keeping PID 20 over 10 for bundle com.x"}));
}

// Ignored overrides everything else, and pinned takes a playing entry out of the playing list. An
// added entry that is active is in playing and not in allSaved; once inactive it is in allSaved,
// and membership of the playing set then keeps it in the playing list as well.
TEST(Sections, RulesAsTheViewsSeeThem) {
  FakeWorkspace ws;
  struct Case {
    const char* what;
    AppEntry e;
    // Gates the saved list but not allSaved: an inactive added entry is in allSaved with it off. A
    // pid in the saved interaction set is listed in saved even then.
    bool showSaved;
    PidSet playing;
    PidSet saved;
    // pinned, playing, saved, ignored, allSaved
    std::array<bool, 5> in;
  } cases[] = {
      {"playing and pinned",
       entry(1, meta("a"), AudioState::playing, flags(false, true)),
       false,
       {},
       {},
       {1, 0, 0, 0, 0}},
      {"playing and added", entry(1, meta("a"), AudioState::playing, flags(true)), false, {}, {}, {0, 1, 0, 0, 0}},
      {"playing", entry(1, meta("a"), AudioState::playing), false, {}, {}, {0, 1, 0, 0, 0}},
      {"saved, showing saved off",
       entry(1, meta("a"), AudioState::inactive, flags(true)),
       false,
       {},
       {},
       {0, 0, 0, 0, 1}},
      {"saved, showing saved on",
       entry(1, meta("a"), AudioState::inactive, flags(true)),
       true,
       {},
       {},
       {0, 0, 1, 0, 1}},
      {"saved held by the playing set",
       entry(1, meta("a"), AudioState::inactive, flags(true)),
       true,
       {1},
       {},
       {0, 1, 0, 0, 1}},
      {"in the saved set, not added", entry(1, meta("a")), false, {}, {1}, {0, 0, 1, 0, 1}},
      {"ignored, pinned, playing, in both sets",
       entry(1, meta("a"), AudioState::playing, flags(true, true, true)),
       true,
       {1},
       {1},
       {0, 0, 0, 1, 0}},
      {"inactive, nothing", entry(1, meta("a")), true, {}, {}, {0, 0, 0, 0, 0}},
      {"idle counts as active", entry(1, meta("a"), AudioState::idle, flags(true)), true, {}, {}, {0, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // One entry per call leaves the deduplication nothing to fold, so whether a list is empty
    // tells directly whether the entry belongs to it.
    const Sections s = buildSections({c.e}, c.playing, c.saved, c.showSaved);
    // Must follow the order pinned, playing, saved, ignored, allSaved used by the expected array,
    // as the two are compared by position.
    const std::array<bool, 5> got = {!s.pinned.empty(), !s.playing.empty(), !s.saved.empty(), !s.ignored.empty(),
                                     !s.allSaved.empty()};
    EXPECT_EQ(got, c.in) << c.what;
  }
}

// Entry 2 wins because added beats active, so the bundle is listed as saved although its other
// process is playing. Deduplication has to come before the sorting into lists; the other way
// round, entry 1 would turn up in playing.
TEST(Sections, LoserOfTheDeduplicationIsInNoList) {
  FakeWorkspace ws;
  const Sections s = buildSections(
      {entry(1, meta("a", "b"), AudioState::playing), entry(2, meta("a", "b"), AudioState::inactive, flags(true))}, {},
      {}, true);
  EXPECT_EQ(pids(s.saved), std::vector<std::uint32_t>{2});
  EXPECT_EQ(pids(s.allSaved), std::vector<std::uint32_t>{2});
  EXPECT_TRUE(s.playing.empty());
}

TEST(NameOrder, CanonicalFormsByCodePoint) {
  // The order is case-sensitive: B is U+0042 and b is U+0062. For the same reason Zulu (Z is
  // U+005A) comes before alpha (a is U+0061).
  EXPECT_TRUE(nameLess("B", "b"));
  EXPECT_TRUE(nameLess("Zulu", "alpha"));
  // U+FF21 (a letter above the surrogates) before U+1F600 (a pair), by code
  // point; by UTF-16 unit it would be the other way round.
  EXPECT_TRUE(nameLess(QString::fromUtf8("\xEF\xBC\xA1"), QString::fromUtf8("\xF0\x9F\x98\x80")));
  // As UTF-16, U+1F600 begins with the unit 0xD83D, which is below 0xFF21. A plain QString
  // comparison would therefore put it first.
  EXPECT_FALSE(nameLess(QString::fromUtf8("\xF0\x9F\x98\x80"), QString::fromUtf8("\xEF\xBC\xA1")));
  // "é" composed and decomposed are the same name.
  const QString composed = QString::fromUtf8("Caf\xC3\xA9");
  const QString decomposed = QString::fromUtf8("Cafe\xCC\x81");
  // Neither is less than the other, so a sort treats them as equal. Without normalization the
  // decomposed form would be less, its plain e (U+0065) coming before U+00E9.
  EXPECT_FALSE(nameLess(composed, decomposed));
  EXPECT_FALSE(nameLess(decomposed, composed));
  // Decomposed "é" sorts as U+00E9, after "f" (U+0066) and not before it.
  EXPECT_TRUE(nameLess(QString::fromUtf8("Caff"), decomposed));
}

TEST(NameOrder, SortAppsActiveFirstThenNameStable) {
  FakeWorkspace ws;
  StateFixture f;
  auto& list = f.state.appList();
  f.state.setApps({entry(1, meta("Alpha")), entry(2, meta("Zulu"), AudioState::playing),
                   entry(3, meta("b"), AudioState::idle), entry(4, meta("B"), AudioState::idle), entry(5, meta("Same")),
                   entry(6, meta("Same"))});
  list.sortApps();
  // Idle and playing form one active group ordered by name: idle B (4), playing Zulu (2), idle b
  // (3). The inactive ones follow, and 5 and 6, which share a name, keep their input order.
  EXPECT_EQ(pids(f.state.apps()), (std::vector<std::uint32_t>{4, 2, 3, 1, 5, 6}));
}

TEST(UpdateSections, PrunesSelectionAndStoresOnlyDifferingLists) {
  FakeWorkspace ws;
  StateFixture f;
  auto& list = f.state.appList();
  // 99 matches no entry set below, so the update has to drop it. 1 and 2 share a bundle, and 1
  // wins by playing.
  f.state.selectionManager().setSelectedPIDs({1, 2, 99});
  f.state.setApps({entry(1, meta("a", "com.a"), AudioState::playing), entry(2, meta("b", "com.a"))});
  list.updateSections();
  // 2 lost the deduplication but is still an entry: it stays selected.
  EXPECT_EQ(f.state.selectionManager().selectedPIDs(), (QSet<std::uint32_t>{1, 2}));
  EXPECT_EQ(pids(f.state.playingApps()), std::vector<std::uint32_t>{1});

  // The spies are attached after the first update, so they count just what a second run on
  // unchanged entries emits.
  QSignalSpy playing(&f.state, &KestrellaState::playingAppsChanged);
  QSignalSpy selection(&f.state.selectionManager(), &SelectionManager::selectedPIDsChanged);
  QSignalSpy rows(f.state.playingAppsModel(), &QAbstractItemModel::dataChanged);
  list.updateSections();
  EXPECT_EQ(playing.count(), 0);
  EXPECT_EQ(rows.count(), 0);
  EXPECT_EQ(selection.count(), 1);  // assigned on every run

  // Nothing but updateSections changes the lists.
  f.state.setApps({});
  // The playing list still holds pid 1 although the entries are gone: code that calls setApps must
  // call updateSections afterwards for the lists and their models to follow.
  EXPECT_EQ(pids(f.state.playingApps()), std::vector<std::uint32_t>{1});
}

// AppEntry equality leaves out the name and the icon, so the state sees an equal list and does not
// announce it. The model has to notice such changes itself, or a row would go on showing the old
// name.
TEST(UpdateSections, NameOrIconChangeReachesTheRowWithoutStoringTheList) {
  FakeWorkspace ws;
  StateFixture f;
  auto& list = f.state.appList();
  f.state.setApps({entry(1, meta("Old"), AudioState::playing), entry(2, meta("Other"), AudioState::playing)});
  list.updateSections();
  QSignalSpy playing(&f.state, &KestrellaState::playingAppsChanged);
  QSignalSpy rows(f.state.playingAppsModel(), &QAbstractItemModel::dataChanged);
  QList<AppEntry> apps = f.state.apps();
  // New sorts before Other just as Old did, so the entry stays in row 0 and the change is a pure
  // data change.
  apps[0].info.metadata = meta("New");
  f.state.setApps(apps);
  list.updateSections();
  EXPECT_EQ(playing.count(), 0);  // equal by AppEntry equality
  ASSERT_EQ(rows.count(), 1);
  const auto index = f.state.playingAppsModel()->index(0);
  EXPECT_EQ(index.data(AppListModel::NameRole).toString(), QStringLiteral("New"));
  EXPECT_EQ(rows.at(0).at(0).toModelIndex(), index);

  apps = f.state.apps();
  apps[1].icon = solidImage(qRgb(1, 2, 3));
  f.state.setApps(apps);
  list.updateSections();
  // The count is cumulative: one signal from the rename and one more from the icon.
  EXPECT_EQ(rows.count(), 2);
  EXPECT_TRUE(f.state.playingAppsModel()->index(1).data(AppListModel::HasIconRole).toBool());
}

TEST(AppListModel, FollowsAnyListByPidWithoutReset) {
  FakeWorkspace ws;
  AppListModel model;
  // In Fatal mode the tester aborts the test as soon as the model's signals and its row contents
  // disagree, which covers the intermediate steps that the comparisons after apply cannot see.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  auto* random = QRandomGenerator::global();
  for (int round = 0; round < 300; ++round) {
    QList<AppEntry> next;
    std::vector<std::uint32_t> pool(12);
    std::iota(pool.begin(), pool.end(), 1u);
    // Shuffling 1 to 12 and taking the first n gives unique pids in random order. Successive
    // rounds overlap in part, which makes the model insert, remove and move rows.
    std::shuffle(pool.begin(), pool.end(), std::mt19937(random->generate()));
    // The bound is exclusive, so n runs from 0 to 12 and covers both an empty list and the full
    // pool.
    const int n = static_cast<int>(random->bounded(13));
    for (int i = 0; i < n; ++i) {
      next.push_back(entry(pool[i], meta("n"), random->bounded(2) ? AudioState::playing : AudioState::inactive,
                           flags(false, false, false, random->bounded(2) ? 1.0f : 0.5f)));
    }
    model.apply(next);
    ASSERT_EQ(pids(model.entries()), pids(next)) << round;
    ASSERT_TRUE(model.entries() == next) << round;
  }
  // A reset would make attached views drop their selection and persistent indexes, so even a
  // change to or from an empty list must go through row operations.
  EXPECT_EQ(resets.count(), 0);
}

TEST(AppListModel, OneChangedRowGivesOneDataChanged) {
  FakeWorkspace ws;
  AppListModel model;
  QList<AppEntry> list;
  for (std::uint32_t pid = 1; pid <= 5; ++pid) list.push_back(entry(pid, meta("n")));
  // Fills the model before the spies exist, so these five insertions are not counted below.
  model.apply(list);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
  // Row 2 holds pid 3. Its pid and place stay the same, so the model must update the row where it
  // is, not remove it and insert it again.
  list[2].info.settings.gain = 0.5f;
  model.apply(list);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(changed.at(0).at(0).toModelIndex().row(), 2);
  EXPECT_EQ(inserted.count() + removed.count() + moved.count(), 0);
  EXPECT_FLOAT_EQ(model.index(2).data(AppListModel::GainRole).toFloat(), 0.5f);
}

}  // namespace

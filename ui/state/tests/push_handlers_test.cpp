// The application list's updates: each push kind with the lines it logs,
// the snapshot guard, removal with the bundle's other processes, and the
// clean-up of dead processes. The daemon's requests are scripted.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "kestrella_ui/state/app_list_manager.hpp"
#include "support.hpp"

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;

// The fixture wires a state to scripted daemon requests, a captured log and a scripted process
// check. `list` refers to the manager that `state` owns, so it is valid because the base class is
// built before these members.
struct Lists : StateFixture {
  FakeWorkspace ws;
  FakeAppListRequests requests;
  LogCapture log;
  // Pids that the probe reports as gone. The probe reads this set when it is called, so a test may
  // fill it after construction; while it is empty, each process counts as alive.
  PidSet dead;
  AppListManager& list = state.appList();

  Lists() {
    state.setServices(&requests, nullptr, nullptr);
    // The probe answers in the manner of kill(pid, 0): -1 with errno ESRCH for a process that does
    // not exist, 0 for one that does. The errno value matters as much as the result, because EPERM
    // also comes with -1 but means the process is alive.
    list.setLivenessProbe(LivenessProbe([this](pid_t pid, int) {
      if (dead.contains(static_cast<std::uint32_t>(pid))) {
        errno = ESRCH;
        return -1;
      }
      return 0;
    }));
  }
  // Puts the starting rows in place and rebuilds the sections. The log is cleared last, so that
  // the exact comparisons in the tests see just the lines of the push under test and none from the
  // setup.
  void set(QList<AppEntry> apps) {
    state.setApps(std::move(apps));
    list.updateSections();
    log.clear();
  }
  // Returns the first row with this pid, or null. The pointer leads into the state's list and must
  // not be kept across a change of that list, so the tests look the row up again after each push.
  const AppEntry* find(std::uint32_t pid) const {
    for (const auto& e : state.apps()) {
      if (e.pid == pid) return &e;
    }
    return nullptr;
  }
  // Counts the rows of a pid, each match adding 1. A duplicate row would go unnoticed with find(),
  // which stops at the first match.
  int countOf(std::uint32_t pid) const {
    int n = 0;
    for (const auto& e : state.apps()) n += e.pid == pid;
    return n;
  }
};

// One entry of the daemon's list. The metadata comes first here because most tests vary it, while
// AppInfo takes the settings first. An audio state left out stays empty, which is a different
// input from an explicit inactive.
AppInfo info(std::optional<AppMetadata> m, AppSettings s = {}, std::optional<AudioState> a = std::nullopt) {
  return AppInfo{s, std::move(m), a};
}

TEST(PushHandlers, SettingsRemoved) {
  Lists t;
  t.set({entry(5, meta("Music"))});
  // Pid 9 has no row but is marked in both sets. Its removal must still clear both marks and log a
  // warning, and must leave the mark of pid 5 alone.
  t.list.interactingInPlaying() = {9, 5};
  t.list.interactingInSaved() = {9};
  t.list.handleSettingsRemoved(9);
  EXPECT_EQ(t.log.lines(), QStringList{"WARN Received settings_removed for unknown PID 9 - possible sync issue"});
  EXPECT_EQ(t.state.apps().size(), 1);
  EXPECT_EQ(t.list.interactingInPlaying(), PidSet{5});
  EXPECT_TRUE(t.list.interactingInSaved().empty());
  t.log.clear();
  t.list.handleSettingsRemoved(5);
  EXPECT_EQ(t.log.lines(), QStringList{"INFO Removed app entry PID 5 (Music) due to settings_removed"});
  EXPECT_TRUE(t.state.apps().empty());
}

TEST(PushHandlers, AllSettingsReset) {
  // With no rows the push is still logged, with a count of 0. The mark on pid 10 then belongs to
  // no row and has to go all the same.
  for (int n : {0, 2}) {
    Lists t;
    QList<AppEntry> apps;
    for (int i = 0; i < n; ++i) apps.push_back(entry(10 + i, meta("a")));
    t.set(apps);
    t.list.interactingInSaved() = {10};
    t.list.handleAllSettingsReset();
    EXPECT_EQ(t.log.lines(),
              QStringList{QStringLiteral("INFO Re-reading all %1 apps due to all_settings_reset").arg(n)});
    // The rows stay until the resync's list replaces them.
    EXPECT_EQ(t.state.apps().size(), n);
    EXPECT_TRUE(t.list.interactingInSaved().empty());
  }
}

TEST(PushHandlers, SettingsMigratedVariants) {
  // The arguments are added, pinned, ignored and gain. A gain of 0.4 together with added=true
  // differs from the default settings, so the comparisons below fail if the migrated settings are
  // not taken over.
  const AppSettings moved = flags(true, false, false, 0.4f);
  {  // neither pid known; no metadata
    Lists t;
    t.list.handleSettingsMigrated(1, 2, moved, std::nullopt);
    EXPECT_EQ(t.log.lines(), QStringList{"INFO Migrated app settings from PID 1 to PID 2 (unknown)"});
    ASSERT_EQ(t.state.apps().size(), 1);
    EXPECT_EQ(t.state.apps()[0].pid, 2u);
    // The push says nothing about audio, so a row created by a migration starts out inactive until
    // an audio push arrives.
    EXPECT_EQ(t.state.apps()[0].audioState, AudioState::inactive);
    EXPECT_EQ(t.state.apps()[0].info.settings, moved);
  }
  {  // old known with a last-seen time and an icon; metadata pushed without
    Lists t;
    AppEntry old = entry(1, meta("Music", "com.m", 1234), AudioState::playing);
    old.icon = solidImage(qRgb(5, 5, 5));
    t.set({old});
    t.list.interactingInPlaying() = {1};
    // The pushed metadata has no last-seen time and no icon. Both have to be carried over from the
    // row of pid 1 before that row is removed, otherwise 1234 and the image would be lost.
    t.list.handleSettingsMigrated(1, 2, moved, meta("Music", "com.m"));
    EXPECT_EQ(t.log.lines(), (QStringList{"INFO Removed old app entry PID 1 as part of migration to PID 2",
                                          "INFO Migrated app settings from PID 1 to PID 2 (Music)"}));
    ASSERT_NE(t.find(2), nullptr);
    EXPECT_EQ(t.find(2)->info.metadata->lastSeen, 1234);
    // Copies of a QImage share their cache key until one is modified, so equal keys show that this
    // is the same image handed on, not a new one with the same pixels.
    EXPECT_EQ(t.find(2)->icon.cacheKey(), old.icon.cacheKey());
    EXPECT_EQ(t.find(1), nullptr);
    EXPECT_TRUE(t.list.interactingInPlaying().empty());
  }
  {  // the new pid already has an entry
    Lists t;
    t.set({entry(1, meta("Music")), entry(2, meta("Before"), AudioState::playing)});
    // Pid 2 has a row already, so it is updated in place and no second one is added. The pushed
    // name replaces "Before", and the playing state is reset to inactive.
    t.list.handleSettingsMigrated(1, 2, moved, meta("After"));
    EXPECT_EQ(t.log.lines(), (QStringList{"INFO Removed old app entry PID 1 as part of migration to PID 2",
                                          "INFO Updated existing app entry PID 2 with migrated settings from PID 1"}));
    ASSERT_EQ(t.state.apps().size(), 1);
    EXPECT_EQ(t.find(2)->info.settings, moved);
    EXPECT_EQ(t.find(2)->name(), QStringLiteral("After"));
    EXPECT_EQ(t.find(2)->audioState, AudioState::inactive);
  }
}

TEST(PushHandlers, AudioStateChanges) {
  Lists t;
  t.set({entry(3, meta("Saved"), AudioState::playing, flags(true)), entry(4, meta("Plain"), AudioState::playing)});
  // Pid 8 is marked but has no row. After the three stops the set must be empty, so the mark has
  // to be cleared for an unknown pid too.
  t.list.interactingInPlaying() = {3, 8};
  t.list.handleAudioStopped(3);
  t.list.handleAudioStopped(4);
  t.list.handleAudioStopped(8);
  EXPECT_EQ(t.log.lines(), (QStringList{"INFO Audio stopped for PID 3 (Saved): added=true, now in savedApps=true",
                                        "INFO Audio stopped for PID 4 (Plain): added=false, now in savedApps=false",
                                        "INFO Audio stopped for unknown PID 8"}));
  EXPECT_TRUE(t.list.interactingInPlaying().empty());
  EXPECT_EQ(t.find(3)->audioState, AudioState::inactive);
  t.log.clear();
  t.list.handleAudioIdle(4);
  // An idle push for a pid without a row is dropped: it logs nothing, creates no row and, unlike
  // audio_started, does not ask the daemon.
  t.list.handleAudioIdle(77);
  EXPECT_TRUE(t.log.lines().isEmpty());
  EXPECT_EQ(t.find(4)->audioState, AudioState::idle);
  EXPECT_EQ(t.countOf(77), 0);
  // Idle and playing entries sort before inactive ones.
  EXPECT_EQ(t.state.apps()[0].pid, 4u);
}

TEST(PushHandlers, AudioStartedForAKnownPidRefreshesItsSettings) {
  Lists t;
  t.set({entry(6, meta("Game", "com.g"))});
  // The row above starts with default settings, while the daemon's list has added=true and a gain
  // of 0.3. The difference is what the refresh must bring in and log as false->true.
  t.requests.listReply = {{6, info(meta("Game", "com.g"), flags(true, false, false, 0.3f))}};
  t.list.handleAudioStarted(6);
  EXPECT_EQ(t.find(6)->audioState, AudioState::playing);
  // The playing state is checked right after the call, but the settings come from a request to the
  // daemon, so the test lets the event loop run for up to two seconds.
  EXPECT_TRUE(QTest::qWaitFor([&] { return t.find(6)->info.settings.added; }, 2000));
  EXPECT_FLOAT_EQ(t.find(6)->info.settings.gain, 0.3f);
  EXPECT_EQ(t.log.lines(), QStringList{"INFO Refreshed settings for PID 6: added false->true"});
}

TEST(PushHandlers, AudioStartedForAnUnknownPid) {
  {  // the daemon does not list it
    Lists t;
    t.list.handleAudioStarted(7);
    EXPECT_EQ(t.log.lines(), QStringList{"INFO Audio started for unknown PID 7 - fetching app info"});
    EXPECT_TRUE(t.state.apps().empty());
  }
  {  // the list fails
    Lists t;
    t.requests.listError = QStringLiteral("Not connected to daemon");
    t.list.handleAudioStarted(7);
    // No event loop runs between the push and this check, so a request that is not held has to
    // complete within the call itself.
    EXPECT_EQ(t.log.lines(), (QStringList{"INFO Audio started for unknown PID 7 - fetching app info",
                                          "ERROR Failed to fetch app info for PID 7: Not connected to daemon"}));
  }
  {  // listed, with a pinned and ignored process of the same bundle
    Lists t;
    // The daemon lists pid 7 with default settings. Pinned and ignored can therefore come only
    // from this row, which matches by the bundle id com.g although it is inactive and has another
    // pid.
    t.set({entry(2, meta("Game", "com.g"), AudioState::inactive, flags(true, true, true))});
    t.requests.listReply = {{7, info(meta("Game", "com.g"))}};
    t.list.handleAudioStarted(7);
    EXPECT_EQ(t.log.lines(), (QStringList{"INFO Audio started for unknown PID 7 - fetching app info",
                                          "INFO Inherited pinned=true from existing entry for com.g",
                                          "INFO Inherited ignored=true from existing entry for com.g",
                                          "INFO Added new playing app: Game"}));
    ASSERT_NE(t.find(7), nullptr);
    EXPECT_TRUE(t.find(7)->info.settings.pinned);
    EXPECT_EQ(t.find(7)->audioState, AudioState::playing);
  }
  {  // listed without metadata or audio state
    Lists t;
    t.requests.listReply = {{7, info(std::nullopt)}};
    t.list.handleAudioStarted(7);
    // Without metadata there is no name to show, so the row is named after its pid.
    EXPECT_EQ(t.log.lines().last(), QStringLiteral("INFO Added new playing app: PID 7"));
  }
}

TEST(PushHandlers, SecondAudioStartedDuringTheFirstsRequestKeepsOneEntry) {
  Lists t;
  // Replies are held back so that the second push arrives while the first request is still open.
  // Neither push finds a row at that point, so both ask the daemon, hence the two list calls.
  t.requests.holdLists = true;
  t.requests.listReply = {{7, info(meta("Game", "com.g"), flags(false, false, false, 0.7f), AudioState::playing)}};
  t.list.handleAudioStarted(7);
  t.list.handleAudioStarted(7);
  ASSERT_EQ(t.requests.listCalls, 2);
  t.requests.released = 1;
  ASSERT_TRUE(QTest::qWaitFor([&] { return t.countOf(7) == 1; }, 2000));
  // The second reply finds the row that the first one made. The handler has to look for the pid
  // again after its wait; relying on the check made before the request would add a second row.
  t.requests.released = 2;
  ASSERT_TRUE(QTest::qWaitFor([&] { return t.requests.inFlight == 0; }, 5000));
  EXPECT_EQ(t.countOf(7), 1);
  EXPECT_FLOAT_EQ(t.find(7)->info.settings.gain, 0.7f);
  EXPECT_EQ(t.state.playingApps().size(), 1);

  // A settings announcement made the entry while the list was on its way.
  t.requests.released = 0;
  // The call count starts over together with the release count, so that the next request is again
  // the first and released = 1 lets it through.
  t.requests.listCalls = 0;
  t.list.handleAudioStarted(8);
  t.state.setApps(QList<AppEntry>(t.state.apps()) << entry(8, meta("Video call"), AudioState::playing));
  // Set after the request has started. The row added just above has default settings, so
  // added=true at the end shows that the late reply updated that row and did not duplicate it.
  t.requests.listReply[8] = info(meta("Video call"), flags(true));
  t.requests.released = 1;
  ASSERT_TRUE(QTest::qWaitFor([&] { return t.requests.inFlight == 0; }, 5000));
  EXPECT_EQ(t.countOf(8), 1);
  EXPECT_TRUE(t.find(8)->info.settings.added);
}

TEST(PushHandlers, MetadataUpdated) {
  {  // existing entry with an icon, no path: the icon stays
    Lists t;
    AppEntry e = entry(5, meta("Old"), AudioState::playing);
    e.icon = solidImage(qRgb(1, 1, 1));
    t.set({e});
    t.list.handleMetadataUpdated(5, meta("Music"));
    EXPECT_EQ(t.log.lines(),
              (QStringList{"INFO Received metadataUpdated for PID 5: Music, bundleId=nil, bundlePath=nil",
                           "INFO Updated metadata for existing entry PID 5: Music"}));
    EXPECT_EQ(t.find(5)->icon.cacheKey(), e.icon.cacheKey());
    // The name is read through the model as well, since the view depends on the model's row and
    // not on the state's list.
    EXPECT_EQ(t.state.playingAppsModel()->index(0).data(AppListModel::NameRole).toString(), QStringLiteral("Music"));
  }
  {  // existing entry without an icon: looked up by pid; a path wins
    Lists t;
    const QImage running = solidImage(qRgb(2, 2, 2));
    const QImage bundle = solidImage(qRgb(3, 3, 3));
    t.ws.addApp(5, QStringLiteral("x"), running);
    t.ws.fileIcons[QStringLiteral("/Applications/Music.app")] = bundle;
    t.set({entry(5, meta("Old"))});
    // Empty metadata carries no bundle path, so the icon is looked up by pid among the running
    // apps. The next push has a path, and its icon replaces the one already found.
    t.list.handleMetadataUpdated(5, AppMetadata{});
    EXPECT_EQ(t.find(5)->icon.cacheKey(), running.cacheKey());
    AppMetadata withPath = meta("Music", "com.m");
    withPath.bundlePath = "/Applications/Music.app";
    t.list.handleMetadataUpdated(5, withPath);
    EXPECT_EQ(t.find(5)->icon.cacheKey(), bundle.cacheKey());
    EXPECT_EQ(t.log.lines()[0],
              QStringLiteral("INFO Received metadataUpdated for PID 5: unknown, bundleId=nil, bundlePath=nil"));
    // Each push for a known pid logs two lines, received and updated, so the second push begins at
    // index 2.
    EXPECT_EQ(
        t.log.lines()[2],
        QStringLiteral(
            "INFO Received metadataUpdated for PID 5: Music, bundleId=com.m, bundlePath=/Applications/Music.app"));
  }
  {  // unknown pid: from the daemon's list
    Lists t;
    // Two sources meet in the new row: settings and audio state come from the daemon's list, while
    // the name is the pushed "Music" and not "Daemon name".
    t.requests.listReply = {{9, info(meta("Daemon name"), flags(true), AudioState::idle)}};
    t.list.handleMetadataUpdated(9, meta("Music"));
    EXPECT_EQ(t.log.lines().last(),
              QStringLiteral("INFO Created app entry for PID 9 from metadata: Music, added=true"));
    EXPECT_EQ(t.find(9)->audioState, AudioState::idle);
    EXPECT_EQ(t.find(9)->name(), QStringLiteral("Music"));
  }
  {  // unknown pid the daemon does not list: defaults
    Lists t;
    t.list.handleMetadataUpdated(9, meta(std::nullopt));
    EXPECT_EQ(t.log.lines().last(), QStringLiteral("INFO Created app entry for PID 9 with defaults: unknown"));
    EXPECT_EQ(t.find(9)->info.settings, AppSettings{});
  }
  {  // the list fails
    Lists t;
    t.requests.listError = QStringLiteral("Connection to daemon timed out");
    t.list.handleMetadataUpdated(9, meta("Music"));
    EXPECT_EQ(
        t.log.lines().last(),
        QStringLiteral("WARN Failed to fetch settings for PID 9, using defaults: Connection to daemon timed out"));
    // A failed request must not lose the push: the row is still created, with default settings.
    EXPECT_EQ(t.countOf(9), 1);
  }
}

TEST(Snapshots, FirstOfAConnectionAppliesWhateverItsSequence) {
  Lists t;
  auto snapshot = [](std::uint64_t sequence, std::vector<std::uint32_t> pidList) {
    AppListSnapshot s;
    s.sequence = sequence;
    s.reason = "connect";
    for (auto pid : pidList) s.apps.push_back(AppSnapshotEntry{pid, {}, meta("p"), AudioState::playing});
    return s;
  };
  // Starts a new connection, after which the first snapshot applies even with sequence 0. Later
  // ones need a higher number: the second 0 is stale, 4 applies, and the second 4 is stale. Each
  // applied snapshot replaces the whole list, which leaves pid 4.
  t.list.connectionStarted();
  t.list.handleAppListSnapshot(snapshot(0, {1, 2}));
  EXPECT_EQ(t.state.playingApps().size(), 2);
  t.list.handleAppListSnapshot(snapshot(0, {3}));
  t.list.handleAppListSnapshot(snapshot(4, {4}));
  t.list.handleAppListSnapshot(snapshot(4, {5}));
  EXPECT_EQ(t.log.lines(), (QStringList{"DEBUG Processing app list snapshot 0: reason=connect, apps=2",
                                        "DEBUG Ignoring stale app list snapshot 0 <= 0",
                                        "DEBUG Processing app list snapshot 4: reason=connect, apps=1",
                                        "DEBUG Ignoring stale app list snapshot 4 <= 4"}));
  EXPECT_EQ(pids(t.state.apps()), std::vector<std::uint32_t>{4});
  EXPECT_EQ(t.list.lastAppListSequence(), 4u);

  // A restarted daemon counts from 0 again.
  t.list.connectionStarted();
  // Sequence 0 is below the 4 applied last and would be stale within the same connection. It
  // applies because connectionStarted() came before it.
  t.list.handleAppListSnapshot(snapshot(0, {6}));
  EXPECT_EQ(pids(t.state.apps()), std::vector<std::uint32_t>{6});
}

// Fault: after a daemon restart the panel showed "No apps playing" for
// seconds while the apps played on: the new daemon lists them inactive (or
// not at all) until the plug-in speaks to it again. The rows from before,
// marked as reconnecting, stay until the daemon has them again, a push about
// their playing comes, or the hold ends.
TEST(Snapshots, RowsPlayingBeforeARestartAreHeldUntilTheDaemonHasThemAgain) {
  enum class Then { nothing, audioStarted, listedPlaying };
  struct Case {
    const char* name;
    Then then;
    // pid 6 (listed by no daemon) at the end: held, its own again, or gone.
    bool sixAtTheEnd;
  };
  const Case cases[] = {
      {"the hold ends: the daemon's rows", Then::nothing, false},
      {"audio_started for the pid", Then::audioStarted, true},
      {"a later snapshot lists it playing", Then::listedPlaying, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lists t;
    t.list.setReconnectHold(std::chrono::milliseconds(300));
    QList<AppEntry> before{entry(5, meta("Music"), AudioState::playing), entry(6, meta("Game"), AudioState::idle),
                           entry(7, meta("Old"), AudioState::inactive, flags(true))};
    // The inactive pid 7 is marked too. The hold must still pass it over, because it covers rows
    // that were playing or idle, not whatever carries the mark.
    for (auto& e : before) e.reconnecting = true;
    t.set(before);
    t.list.connectionLost();

    AppListSnapshot first;
    first.reason = "connect";
    // The new daemon knows pid 5 but calls it inactive, and leaves out pid 6. Both stay in the
    // playing section, and pid 5 already takes the daemon's gain of 0.5.
    first.apps = {AppSnapshotEntry{5, flags(false, false, false, 0.5f), meta("Music"), AudioState::inactive},
                  AppSnapshotEntry{7, flags(true), meta("Old"), AudioState::inactive}};
    t.list.handleAppListSnapshot(first);
    ASSERT_EQ(t.state.playingApps().size(), 2);
    for (std::uint32_t pid : {5u, 6u}) {
      ASSERT_NE(t.find(pid), nullptr) << pid;
      EXPECT_TRUE(t.find(pid)->reconnecting) << pid;
      EXPECT_TRUE(t.find(pid)->isActive()) << pid;
    }
    EXPECT_EQ(t.find(5)->info.settings.gain, 0.5f) << "the daemon's settings are in force";
    EXPECT_FALSE(t.find(7)->reconnecting) << "not playing before: the daemon's row at once";

    if (c.then == Then::audioStarted) {
      t.list.handleAudioStarted(6);
    } else if (c.then == Then::listedPlaying) {
      AppListSnapshot later = first;
      // The sequence has to be raised above that of the first snapshot, or the stale guard would
      // ignore this one and pid 6 would never be listed as playing.
      later.sequence = 1;
      later.reason = "periodic";
      later.apps.push_back(AppSnapshotEntry{6, {}, meta("Game"), AudioState::playing});
      t.list.handleAppListSnapshot(later);
    }
    if (c.then != Then::nothing) {
      ASSERT_NE(t.find(6), nullptr);
      EXPECT_FALSE(t.find(6)->reconnecting);
      EXPECT_EQ(t.find(6)->audioState, AudioState::playing);
    }
    // The hold ends: pid 5 is what the daemon says (inactive).
    ASSERT_TRUE(QTest::qWaitFor([&] { return !t.list.holdsRows() && !t.find(5)->reconnecting; }, 5000));
    EXPECT_EQ(t.find(5)->audioState, AudioState::inactive);
    // With nothing further heard about pid 6, its row goes when the hold ends, as the daemon never
    // listed it. In the other two cases it became an ordinary playing row and outlives the hold.
    EXPECT_EQ(t.find(6) != nullptr, c.sixAtTheEnd);
    for (const auto& e : t.state.apps()) EXPECT_FALSE(e.reconnecting) << e.pid;
  }
}

TEST(Updates, ReplaceAppsDefaultsAndSorts) {
  Lists t;
  const QImage running = solidImage(qRgb(4, 4, 4));
  t.ws.addApp(2, QStringLiteral("B app"), running);
  t.list.replaceApps({{1, info(meta("Zed"), {}, AudioState::playing)}, {2, info(std::nullopt)}});
  // Pid 2 comes first although it is inactive and pid 1 is playing, so the audio state does not
  // decide the order here.
  EXPECT_EQ(pids(t.state.apps()), (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(t.find(2)->audioState, AudioState::inactive);
  EXPECT_EQ(t.find(2)->icon.cacheKey(), running.cacheKey());
}

TEST(Updates, RemoveDeadDuplicates) {
  Lists t;
  t.set({
      entry(1, meta("a", "com.x"), AudioState::playing, flags(true, true)),  // dead, same bundle: goes
      entry(2, meta("a", "com.y")),                                          // dead, inactive, unsaved: goes
      entry(3, meta("a", "com.y"), AudioState::playing),                     // dead but active: stays
      entry(4, meta("a", "com.y"), AudioState::inactive, flags(true)),       // dead but added: stays
      entry(5, meta("a", "com.x")),                                          // alive: stays
      entry(6, meta("a", "com.x")),                                          // kept pid
  });
  // Pid 6 is dead and has the bundle id being cleaned up, so it survives only because it is passed
  // as the pid to keep. Pid 5 shares the bundle id too but is alive.
  t.dead = {1, 2, 3, 4, 6};
  t.list.interactingInSaved() = {1, 5};
  t.list.removeDeadDuplicates("com.x", 6);
  EXPECT_EQ(t.log.lines(), (QStringList{"DEBUG Removing stale entry PID 1 (bundleId match: com.x, process dead)",
                                        "DEBUG Removing stale entry PID 2 (process dead, not shown, not saved)",
                                        "INFO Cleaned up 2 stale entry(s) for dead processes"}));
  // Sorted because this check is about which rows remain, not about their order.
  auto left = pids(t.state.apps());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::uint32_t>{3, 4, 5, 6}));
  EXPECT_EQ(t.list.interactingInSaved(), PidSet{5});

  // Another user's process answers EPERM: alive, so kept.
  Lists u;
  // This row is inactive and not saved, so it would be removed if its process counted as dead. No
  // bundle id is given and 99 matches no row, which leaves the probe's answer to decide.
  u.set({entry(1, meta("a"))});
  u.list.setLivenessProbe(LivenessProbe([](pid_t, int) {
    errno = EPERM;
    return -1;
  }));
  u.list.removeDeadDuplicates(std::nullopt, 99);
  EXPECT_EQ(u.state.apps().size(), 1);
  EXPECT_TRUE(u.log.lines().isEmpty());
}

TEST(Updates, RemoveAppTakesTheBundlesOtherProcesses) {
  {
    Lists t;
    t.set({entry(1, meta("a", "com.x")), entry(2, meta("a", "com.x")), entry(3, meta("a", "com.x")),
           entry(4, meta("b"))});
    // A failure for a duplicate is only a warning: row 2 still goes and the removal moves on to
    // pid 3. Row 4 stays, as it has no bundle id in common.
    t.requests.removeErrors[2] = QStringLiteral("no such app");
    // An earlier error is on show beforehand, to check that a successful removal clears it.
    t.state.setErrorMessage(QStringLiteral("old"));
    QCoro::waitFor(t.list.removeApp(1));
    EXPECT_EQ(t.requests.removed, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(pids(t.state.apps()), std::vector<std::uint32_t>{4});
    EXPECT_FALSE(t.state.errorMessageValue().has_value());
    EXPECT_EQ(t.log.lines(), (QStringList{"INFO Also removing duplicate entry PID 2 with same bundle_id com.x",
                                          "WARN Failed to remove duplicate PID 2 from daemon: no such app",
                                          "INFO Also removing duplicate entry PID 3 with same bundle_id com.x"}));
  }
  {
    Lists t;
    t.set({entry(1, meta("a", "com.x")), entry(2, meta("a", "com.x"))});
    // Here the daemon refuses the very pid that was asked for. Nothing is removed then, not even
    // the duplicate, and the reason is shown to the user.
    t.requests.removeErrors[1] = QStringLiteral("boom");
    QCoro::waitFor(t.list.removeApp(1));
    EXPECT_EQ(t.state.apps().size(), 2);
    EXPECT_EQ(t.state.errorMessage(), QStringLiteral("Failed to remove app: boom"));
  }
}

TEST(Updates, RefreshSettingsForAPidTheDaemonLacksChangesNothing) {
  Lists t;
  t.set({entry(1, meta("a"))});
  // The scripted list is empty, so the daemon does not know pid 1. The refresh then leaves the row
  // and its settings as they are and logs nothing.
  QCoro::waitFor(t.list.refreshSettings(1));
  EXPECT_TRUE(t.log.lines().isEmpty());
  EXPECT_EQ(t.find(1)->info.settings, AppSettings{});
}

}  // namespace

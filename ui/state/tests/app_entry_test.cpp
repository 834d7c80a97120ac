// An application entry: the "ago" text, the display name's chain of
// fallbacks over a scripted workspace, the status and equality.
#include <gtest/gtest.h>

#include <QTimeZone>

#include "support.hpp"

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;

// Each unit is tested on both sides of its boundary and counts whole units only: 59'900 ms is
// still "Just now", 60'000 ms is "1m ago", and 7'199'000 ms, a second short of two hours, stays
// "1h ago". A time in the future (-10'000) also reads "Just now". The current time is passed in,
// so the wall clock plays no part.
TEST(RelativeTime, Bounds) {
  const QDateTime now(QDate(2024, 3, 7), QTime(12, 0), QTimeZone::utc());
  struct Case {
    qint64 msAgo;
    const char* text;
  } cases[] = {
      {59'900, "Just now"},  {60'000, "1m ago"},      {3'599'999, "59m ago"}, {3'600'000, "1h ago"},
      {7'199'000, "1h ago"}, {86'399'000, "23h ago"}, {86'400'000, "1d ago"}, {3LL * 86'400'000, "3d ago"},
      {-10'000, "Just now"}, {0, "Just now"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relativeTimeString(now.addMSecs(-c.msAgo), now), QString::fromLatin1(c.text)) << c.msAgo;
  }
}

TEST(AppEntryName, ChainOfFallbacks) {
  FakeWorkspace ws;
  ws.addApp(100, QStringLiteral("Music"));
  ws.addApp(101, std::nullopt);  // an application without a name
  ws.addApp(200, QStringLiteral("Browser"));
  ws.addApp(300, QStringLiteral("Conference"));
  // Process 1 gets a name of its own so that a walk that went one step too far would show "launchd
  // itself" where "Process 70" is expected.
  ws.addApp(1, QStringLiteral("launchd itself"));
  // 50 is not registered as an application, so its name can only come through the responsible
  // process, 200.
  ws.responsible[50] = 200;
  // 60 -> 61 -> 300: a helper two levels below its application.
  ws.parents[60] = 61;
  ws.parents[61] = 300;
  // 70 -> 1: the walk stops at the launch process.
  ws.parents[70] = 1;
  // 80 -> 81 -> ... -> 90 -> 300: the application is eleven steps up.
  for (std::uint32_t p = 80; p < 90; ++p) ws.parents[p] = p + 1;
  ws.parents[90] = 300;
  // 110 -> 111 -> ... (ten steps) -> 120 = 300's name at exactly ten.
  for (std::uint32_t p = 110; p < 119; ++p) ws.parents[p] = p + 1;
  // The loop made nine links (110 to 119) and this is the tenth, so 300 is still within reach.
  ws.parents[119] = 300;

  struct Case {
    const char* what;
    AppEntry entry;
    const char* name;
  } cases[] = {
      {"metadata name", entry(100, meta("From daemon")), "From daemon"},
      {"empty metadata name is kept", entry(100, meta("")), ""},
      {"metadata without a name: running application", entry(100, meta(std::nullopt, "b")), "Music"},
      {"running application", entry(100), "Music"},
      {"running application without a name: responsible/parents", entry(101), "Process 101"},
      {"responsible process", entry(50), "Browser"},
      {"parent walk", entry(60), "Conference"},
      {"stops at pid 1", entry(70), "Process 70"},
      {"ten steps reach", entry(110), "Conference"},
      {"eleven steps do not", entry(80), "Process 80"},
      {"nothing at all", entry(42), "Process 42"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.entry.name(), QString::fromUtf8(c.name)) << c.what;
}

TEST(AppEntryName, ReadAnewEachTime) {
  FakeWorkspace ws;
  ws.addApp(7, QStringLiteral("Game"));
  const AppEntry e = entry(7);
  EXPECT_EQ(e.name(), QStringLiteral("Game"));
  // The entry itself is not touched: the name changes because it is looked up in the workspace on
  // each call, not stored when the entry is made.
  ws.apps.clear();  // the application quit
  EXPECT_EQ(e.name(), QStringLiteral("Process 7"));
}

TEST(AppEntryStatus, ByAudioState) {
  const QDateTime now(QDate(2024, 3, 7), QTime(12, 0), QTimeZone::utc());
  // The last-played time is in seconds, so 7200 gives the "2h ago" below. Playing and idle take
  // precedence over it; without either the time decides, and without a time there is no status.
  const std::int64_t twoHoursAgo = now.toSecsSinceEpoch() - 7200;
  EXPECT_EQ(entry(1, meta("a", {}, twoHoursAgo), AudioState::playing).status(now)->kind, AppStatus::Kind::active);
  EXPECT_EQ(entry(1, meta("a", {}, twoHoursAgo), AudioState::idle).status(now)->kind, AppStatus::Kind::idle);
  EXPECT_EQ(entry(1, meta("a", {}, twoHoursAgo)).status(now), (AppStatus{AppStatus::Kind::lastPlayed, "2h ago"}));
  EXPECT_FALSE(entry(1, meta("a")).status(now).has_value());
  EXPECT_FALSE(entry(1).status(now).has_value());
  EXPECT_TRUE(entry(1, std::nullopt, AudioState::idle).isActive());
  EXPECT_FALSE(entry(1).isActive());
}

TEST(AppEntryEquality, IgnoresNameMetadataAndIcon) {
  AppEntry a = entry(5, meta("A", "x", 1), AudioState::playing, flags(true));
  AppEntry b = entry(5, meta("B", "y", 2), AudioState::playing, flags(true));
  b.icon = solidImage(qRgb(1, 2, 3));
  // This is the state inside info, which equality leaves out; the entry's own audioState does
  // count, as the last change below shows.
  b.info.audioState = AudioState::idle;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a.sameLook(b));
  struct Change {
    const char* what;
    std::function<void(AppEntry&)> apply;
  } changes[] = {
      {"pid", [](AppEntry& e) { e.pid = 6; }},
      {"gain", [](AppEntry& e) { e.info.settings.gain = 0.5f; }},
      {"mute", [](AppEntry& e) { e.info.settings.mute = true; }},
      {"added", [](AppEntry& e) { e.info.settings.added = false; }},
      {"pinned", [](AppEntry& e) { e.info.settings.pinned = true; }},
      {"ignored", [](AppEntry& e) { e.info.settings.ignored = true; }},
      {"audio state", [](AppEntry& e) { e.audioState = AudioState::idle; }},
  };
  // Each change is made to a fresh copy of a, so one field at a time must break the equality. A
  // new row needs a value that differs from a's.
  for (const auto& c : changes) {
    AppEntry changed = a;
    c.apply(changed);
    EXPECT_FALSE(a == changed) << c.what;
  }
}

}  // namespace

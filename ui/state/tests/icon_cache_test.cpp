// The icon cache's sources and its order of eviction, and the liveness
// probe: only "no such process" means dead.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "kestrella_ui/state/icon_cache.hpp"
#include "support.hpp"

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;

TEST(IconCache, HundredAndFirstEvictsTheOldest) {
  FakeWorkspace ws;
  IconCache cache;
  // Filling the cache to exactly 100 puts it at its limit, with pid 1 the oldest entry.
  for (std::uint32_t pid = 1; pid <= 100; ++pid) cache.store(solidImage(qRgb(pid, 0, 0)), pid);
  EXPECT_EQ(cache.size(), 100u);
  cache.store(solidImage(qRgb(1, 1, 1)), 101);
  EXPECT_EQ(cache.size(), 100u);
  EXPECT_FALSE(cache.contains(1));
  EXPECT_TRUE(cache.contains(2));
  // The order runs from the oldest at the front to the newest at the back.
  EXPECT_EQ(cache.insertionOrder().back(), 101u);
}

TEST(IconCache, StoringAgainMakesNewestAndEvictsNothing) {
  FakeWorkspace ws;
  IconCache cache;
  for (std::uint32_t pid = 1; pid <= 100; ++pid) cache.store(solidImage(qRgb(pid, 0, 0)), pid);
  // Copies of a QImage share its cacheKey(), so comparing keys later shows that this very image
  // came back and not just one of the same colour.
  const QImage replacement = solidImage(qRgb(9, 9, 9));
  // Pid 1 is already there, so the size stays at 100 and no entry has to leave. Its place moves
  // from the front to the back, which leaves pid 2 as the oldest.
  cache.store(replacement, 1);
  EXPECT_EQ(cache.size(), 100u);
  EXPECT_EQ(cache.insertionOrder().front(), 2u);
  EXPECT_EQ(cache.insertionOrder().back(), 1u);
  cache.store(solidImage(0), 200);  // now 2 leaves, 1 stays
  EXPECT_FALSE(cache.contains(2));
  EXPECT_TRUE(cache.contains(1));
  // The lookup has neither a path nor a running application to go by, so the image can only come
  // from the cache.
  EXPECT_EQ(cache.icon(1, std::nullopt, false).cacheKey(), replacement.cacheKey());
}

TEST(IconCache, SourcesInOrder) {
  FakeWorkspace ws;
  // Three separate images, one for each source, let the key of the answer tell which source gave
  // it.
  const QImage bundle = solidImage(qRgb(0, 0, 255));
  const QImage running = solidImage(qRgb(0, 255, 0));
  const QImage cached = solidImage(qRgb(255, 0, 0));
  ws.fileIcons[QStringLiteral("/Applications/Music.app")] = bundle;
  // Pid 10 has a running application with an icon of its own. Answers other than this green image
  // therefore show that the bundle and the cache come first.
  ws.addApp(10, QStringLiteral("Music"), running);
  IconCache cache;

  // A bundle path wins over a cached image, and replaces it.
  cache.store(cached, 10);
  // The first call answers from the path and stores the result. The second has no path, so it gets
  // the blue image only because the red one was replaced.
  EXPECT_EQ(cache.icon(10, QStringLiteral("/Applications/Music.app"), false).cacheKey(), bundle.cacheKey());
  EXPECT_EQ(cache.icon(10, std::nullopt, false).cacheKey(), bundle.cacheKey());

  // A path with nothing there falls through to the cache.
  EXPECT_EQ(cache.icon(10, QStringLiteral("/nowhere.app"), false).cacheKey(), bundle.cacheKey());

  // A cached pid answers even after its process has gone.
  ws.apps.clear();
  EXPECT_EQ(cache.icon(10, std::nullopt, false).cacheKey(), bundle.cacheKey());

  // The running application's icon, stored.
  ws.addApp(11, QStringLiteral("Game"), running);
  // Pid 11 has no path and no cached image, so the lookup goes on to the running application.
  EXPECT_EQ(cache.icon(11, std::nullopt, false).cacheKey(), running.cacheKey());
  EXPECT_TRUE(cache.contains(11));

  // The system symbol, never stored; nothing for an unknown process.
  const QImage symbol = cache.icon(12, std::nullopt, true);
  // The symbol's name and description are read back from the text entries of the image.
  EXPECT_EQ(symbol.text(QStringLiteral("symbol")), QStringLiteral("gearshape.fill"));
  EXPECT_EQ(symbol.text(QStringLiteral("description")), QStringLiteral("System Process"));
  EXPECT_FALSE(symbol.isNull());
  EXPECT_FALSE(cache.contains(12));
  EXPECT_TRUE(cache.icon(13, std::nullopt, false).isNull());
  // A miss is not remembered. If the null image were stored, pid 13 would stay without an icon
  // after its application appears below.
  EXPECT_FALSE(cache.contains(13));
  // The next lookup searches again.
  ws.addApp(13, std::nullopt, running);
  EXPECT_EQ(cache.icon(13, std::nullopt, false).cacheKey(), running.cacheKey());
}

TEST(LivenessProbe, OnlyNoSuchProcessMeansDead) {
  // Each case gives what kill returns, the errno it leaves and the expected verdict. EPERM means
  // that the process exists but may not be signalled by this user, so it counts as alive.
  struct Case {
    int result;
    int error;
    bool alive;
  } cases[] = {{0, 0, true}, {-1, ESRCH, false}, {-1, EPERM, true}};
  for (const auto& c : cases) {
    std::vector<pid_t> probed;
    // Stands in for kill. Signal 0 only asks whether the process exists and delivers nothing, so
    // the probe must not pass any other number.
    LivenessProbe probe([&](pid_t pid, int sig) {
      EXPECT_EQ(sig, 0);
      probed.push_back(pid);
      errno = c.error;
      return c.result;
    });
    EXPECT_EQ(probe.isAlive(4242), c.alive) << c.error;
    // Exactly one call was made, with the pid unchanged.
    EXPECT_EQ(probed, std::vector<pid_t>{4242});
  }
}

// To kill, pid 0 means the caller's own group and a negative pid means a group or, for -1, every
// process it may signal. As a signed 32-bit pid, INT_MAX + 1 turns negative and 0xFFFFFFFF becomes
// -1, so such values are answered as dead without a call.
TEST(LivenessProbe, PidsThatNameGroupsNeverReachKill) {
  int calls = 0;
  LivenessProbe probe([&](pid_t, int) {
    ++calls;
    return 0;
  });
  EXPECT_FALSE(probe.isAlive(0));
  EXPECT_FALSE(probe.isAlive(static_cast<std::uint32_t>(INT_MAX) + 1));
  EXPECT_FALSE(probe.isAlive(0xFFFFFFFFu));
  EXPECT_EQ(calls, 0);
  // INT_MAX is the greatest value that stays positive as a pid_t, so it is still passed on.
  EXPECT_TRUE(probe.isAlive(static_cast<std::uint32_t>(INT_MAX)));
  EXPECT_EQ(calls, 1);
}

TEST(LivenessProbe, RealProcesses) {
  LivenessProbe probe;
  EXPECT_TRUE(probe.isAlive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(probe.isAlive(1));  // not ours, maybe another user's: alive
}

}  // namespace

namespace {

using namespace kestrella_ui;

// Creates the parent folders first, since opening a file for writing does not. The helper has to
// return void for ASSERT_TRUE, and a failure there leaves only this helper, not the test that
// called it.
void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

// A null argument leaves its key out altogether, which is different from an empty value. The texts
// go in without XML escaping, so they must not contain characters such as "<" or "&".
QByteArray infoPlist(const char* displayName, const char* name, const char* icon) {
  QByteArray text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>CFBundleIdentifier</key><string>com.example.player</string>";
  if (displayName) text += QByteArray("<key>CFBundleDisplayName</key><string>") + displayName + "</string>";
  if (name) text += QByteArray("<key>CFBundleName</key><string>") + name + "</string>";
  if (icon) text += QByteArray("<key>CFBundleIconFile</key><string>") + icon + "</string>";
  return text + "</dict></plist>\n";
}

// A copy of `sleep` inside "<dir>/<bundle>.app", started.
struct BundledProcess {
  QProcess process;
  // The property list, the executable and the icon all have to be in place before the process
  // starts. The constructor checks none of the steps; the tests notice a failed start when the
  // lookup by pid finds nothing.
  BundledProcess(const QString& bundle, const QByteArray& plist, bool withIcon) {
    writeFile(bundle + "/Contents/Info.plist", plist);
    QDir().mkpath(bundle + "/Contents/MacOS");
    const QString exe = bundle + "/Contents/MacOS/player";
    QFile::copy(QStringLiteral("/bin/sleep"), exe);
    QFile::setPermissions(exe, QFile::ExeOwner | QFile::ReadOwner | QFile::WriteOwner);
    if (withIcon) {
      QByteArray png;
      // The PNG is encoded in memory and then written like any other file. Its name has to be the
      // one the property list gives as the icon, "icon.png".
      QBuffer buffer(&png);
      buffer.open(QIODevice::WriteOnly);
      kestrella_ui::test::solidImage(qRgb(10, 20, 30)).save(&buffer, "PNG");
      writeFile(bundle + "/Contents/Resources/icon.png", png);
    }
    // Thirty seconds keep the process alive for the lookups. Waiting for the start is needed
    // because processId() is 0 until the process runs.
    process.start(exe, {QStringLiteral("30")});
    process.waitForStarted();
  }
  // Ends the sleeper early and waits for it. The tests declare their temporary folder before the
  // process, so the folder is removed only after this.
  ~BundledProcess() {
    process.kill();
    process.waitForFinished();
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(process.processId()); }
};

TEST(SystemWorkspace, ApplicationsAreProcessesInsideBundles) {
  QTemporaryDir dir;
  // The three bundles cover a display name beside a plain name, a plain name alone, and no name at
  // all.
  BundledProcess named(dir.filePath("Music.app"), infoPlist("Music Player", "Music", "icon.png"), true);
  BundledProcess plain(dir.filePath("Game.app"), infoPlist(nullptr, "Game", nullptr), false);
  BundledProcess nameless(dir.filePath("Tool.app"), infoPlist(nullptr, nullptr, nullptr), false);
  SystemWorkspace ws;

  auto music = ws.runningApplication(named.pid());
  ASSERT_TRUE(music.has_value());
  // The display name wins over CFBundleName, which is "Music" here.
  EXPECT_EQ(music->localizedName, QStringLiteral("Music Player"));
  EXPECT_EQ(music->bundlePath, dir.filePath("Music.app"));
  // This colour is only in the bundle's own PNG, so the icon was read from there.
  EXPECT_EQ(music->icon.pixel(0, 0), qRgb(10, 20, 30));

  auto game = ws.runningApplication(plain.pid());
  ASSERT_TRUE(game.has_value());
  EXPECT_EQ(game->localizedName, QStringLiteral("Game"));
  // Without an icon in the property list the shared generic image is used. The equal keys show it
  // is the same image, not a second drawing of it.
  EXPECT_EQ(game->icon.cacheKey(), genericApplicationIcon().cacheKey());
  EXPECT_FALSE(game->icon.isNull());

  auto tool = ws.runningApplication(nameless.pid());
  ASSERT_TRUE(tool.has_value());
  // A bundle without names is still an application; only its name is missing.
  EXPECT_FALSE(tool->localizedName.has_value());

  // This test program is no application.
  EXPECT_FALSE(ws.runningApplication(static_cast<std::uint32_t>(::getpid())).has_value());
  // QProcess started the executable directly, so its parent is this test program.
  EXPECT_EQ(ws.parentPid(named.pid()), static_cast<std::uint32_t>(::getpid()));
  EXPECT_FALSE(ws.responsiblePid(named.pid()).has_value());
  // The icon of a bundle can also be read by path alone, and a path that does not exist gives a
  // null image.
  EXPECT_EQ(ws.iconForFile(dir.filePath("Music.app")).pixel(0, 0), qRgb(10, 20, 30));
  EXPECT_TRUE(ws.iconForFile(dir.filePath("Gone.app")).isNull());

  // Through the shared workspace, an entry without metadata shows the name.
  Workspace::setShared(&ws);
  EXPECT_EQ(test::entry(named.pid()).name(), QStringLiteral("Music Player"));
  // The shared pointer refers to a local object, so it has to be cleared before ws goes out of
  // scope.
  Workspace::setShared(nullptr);
}

TEST(SystemWorkspace, ForgetsProcessesThatEnded) {
  QTemporaryDir dir;
  BundledProcess music(dir.filePath("Music.app"), infoPlist("Music Player", "Music", "icon.png"), true);
  SystemWorkspace ws;
  ASSERT_TRUE(ws.runningApplication(music.pid()).has_value());
  // Short-lived players of the same bundle, one after the other, each
  // looked up while it runs (its icon decoded) and gone afterwards.
  const QString exe = dir.filePath("Music.app/Contents/MacOS/player");
  // With the player that keeps running, 201 processes are looked up in all. A workspace that kept
  // a record for each would end far above the limit of 64 checked below.
  for (int i = 0; i < 200; ++i) {
    QProcess brief;
    brief.start(exe, {QStringLiteral("30")});
    ASSERT_TRUE(brief.waitForStarted());
    const auto app = ws.runningApplication(static_cast<std::uint32_t>(brief.processId()));
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->icon.pixel(0, 0), qRgb(10, 20, 30));
    brief.kill();
    // Waiting collects the ended child. Until then its pid would still exist as a zombie and the
    // process would not really be gone.
    ASSERT_TRUE(brief.waitForFinished());
  }
  EXPECT_LE(ws.recordCount(), 64u);
  // The one that still runs is still known.
  const auto still = ws.runningApplication(music.pid());
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->localizedName, QStringLiteral("Music Player"));
}

}  // namespace

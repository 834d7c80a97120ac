// The interface's log file: the line layout, the level from the
// environment, the 50 MiB set-aside, the change of day and the retention
// of seven files, all on a private folder and a clock the test moves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kestrella_core/paths.hpp"
#include "kestrella_testing/other_user.hpp"
#include "kestrella_ui/state/logger.hpp"

namespace {

namespace fs = std::filesystem;
using kestrella_ui::Logger;
using kestrella_ui::LogLevel;

// Reads in binary so that the bytes come back unchanged. A file that cannot be opened gives an
// empty string, the same as an empty file, so tests that need the difference check for the file
// itself.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The line feeds are dropped, and one at the very end gives no extra empty entry. Text after the
// last line feed still counts as a line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Sorted, because a directory iterator promises no order and the tests compare whole lists.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A clock the test sets; read from the writer thread too.
struct TestClock {
  std::mutex mutex;
  QDateTime now;
  void set(const QDateTime& at) {
    std::lock_guard lock(mutex);
    now = at;
  }
  // The returned function keeps a pointer to this clock, so the clock has to outlive every logger
  // that was given it. A later set() is seen by loggers already made.
  Logger::Clock fn() {
    return [this] {
      std::lock_guard lock(mutex);
      return now;
    };
  }
};

QDateTime utc(int y, int m, int d, int h = 12, int min = 0, int s = 0, int ms = 0) {
  return QDateTime(QDate(y, m, d), QTime(h, min, s, ms), QTimeZone::utc());
}

// tmp comes before dir because the path of dir is built from it. The loggers in the tests are
// declared after the folder and so are destroyed before it and its clock.
struct LogFolder {
  QTemporaryDir tmp;
  fs::path dir;
  TestClock clock;
  // Only the path of the log folder is set here; the folder itself is not created, which leaves
  // that to the logger or to the test. The clock starts at 2024-03-07T14:05:09.123Z, the time that
  // stands in many expected lines below.
  LogFolder() : dir(fs::path(tmp.path().toStdString()) / "kestrella") { clock.set(utc(2024, 3, 7, 14, 5, 9, 123)); }
  // Without an argument the level counts as unset and the logger works at info, which brings its
  // two start lines into the file. Tests that want only their own lines pass "warn" or "error".
  std::unique_ptr<Logger> make(std::optional<QString> level = std::nullopt) {
    return std::make_unique<Logger>(Logger::Options{dir, level, clock.fn()});
  }
  fs::path day(const char* date) const { return dir / (std::string("ui.") + date + ".log"); }
};

TEST(LogLevelParse, EnvironmentValues) {
  // Letter case is ignored, and "warning" means the same as "warn". Unset, empty and unknown
  // values all give info. Spaces are not trimmed, so " debug" is an unknown value as well.
  struct Case {
    std::optional<QString> text;
    LogLevel level;
  } cases[] = {
      {std::nullopt, LogLevel::Info},
      {QString(), LogLevel::Info},
      {QStringLiteral("verbose"), LogLevel::Info},
      {QStringLiteral(" debug"), LogLevel::Info},
      {QStringLiteral("DEBUG"), LogLevel::Debug},
      {QStringLiteral("info"), LogLevel::Info},
      {QStringLiteral("Warning"), LogLevel::Warn},
      {QStringLiteral("warn"), LogLevel::Warn},
      {QStringLiteral("ERROR"), LogLevel::Error},
  };
  for (const auto& c : cases) {
    LogFolder folder;
    auto logger = folder.make(c.text);
    EXPECT_EQ(logger->level(), c.level) << (c.text ? c.text->toStdString() : "(unset)");
  }
}

TEST(LoggerLine, LayoutAndZone) {
  // The pattern asks for three digits of milliseconds, a zone of "Z" or a signed offset with a
  // colon, and a file name without any slash. The line feed belongs to the line.
  const QRegularExpression layout(QStringLiteral(
      R"(^\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{2}:\d{2})\] \[(DEBUG|INFO|WARN|ERROR)\] \[[^/\]]+:\d+\] .*\n$)"));
  const QString zulu =
      Logger::formatLine(utc(2024, 3, 7, 14, 5, 9, 123), LogLevel::Info, "/src/ui/shell/x.cpp", 105, "hello");
  // The folders of the source path are cut off, leaving "x.cpp".
  EXPECT_EQ(zulu, QStringLiteral("[2024-03-07T14:05:09.123Z] [INFO] [x.cpp:105] hello\n"));
  EXPECT_TRUE(layout.match(zulu).hasMatch());

  // A fixed offset of 3600 seconds is written as +01:00. The time is printed as it stands in that
  // zone and is not converted to UTC.
  const QDateTime paris(QDate(2024, 3, 7), QTime(14, 5, 9, 123), QTimeZone(3600));
  EXPECT_EQ(Logger::formatLine(paris, LogLevel::Warn, "a.cpp", 1, "m"),
            QStringLiteral("[2024-03-07T14:05:09.123+01:00] [WARN] [a.cpp:1] m\n"));
  // The offset is -16200 seconds, so hours and minutes share one sign: -04:30. The 4 milliseconds
  // are padded to "004".
  const QDateTime west(QDate(2024, 3, 7), QTime(1, 2, 3, 4), QTimeZone(-(4 * 3600 + 30 * 60)));
  EXPECT_EQ(Logger::formatLine(west, LogLevel::Error, "a.cpp", 2, "m"),
            QStringLiteral("[2024-03-07T01:02:03.004-04:30] [ERROR] [a.cpp:2] m\n"));

  // Local time under TZ=UTC has a zero offset and is written with "Z".
  const char* oldTz = std::getenv("TZ");
  // The value is copied because the pointer from getenv may no longer be good once setenv changes
  // the variable. Afterwards oldTz only tells whether TZ was set at all.
  const std::string saved = oldTz ? oldTz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const QString local = Logger::formatLine(QDateTime::currentDateTime(), LogLevel::Debug, "b.cpp", 3, "x");
  // An unset TZ is not the same as an empty one, so it is removed again instead of being set to
  // "". The expectations come after this, so the zone is restored whatever they find.
  if (oldTz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  EXPECT_TRUE(layout.match(local).hasMatch()) << local.toStdString();
  EXPECT_TRUE(local.contains(QStringLiteral("Z] [DEBUG] [b.cpp:3] x"))) << local.toStdString();
}

TEST(LoggerFile, StartLinesAndOneLinePerMessage) {
  LogFolder folder;
  auto logger = folder.make();
  // A line feed in a message (an application named so) must not start a
  // line that looks like one of ours.
  logger->info("first\n[2024-03-07T14:05:09.123Z] [ERROR] [x.cpp:1] forged\r\x01", "/x/y/caller.cpp", 42);
  logger->debug("not at info", "caller.cpp", 43);
  // Lines are written by another thread, so the file may be read only after a flush.
  logger->flush();
  const auto day = folder.day("2024-03-07");
  EXPECT_EQ(logger->currentPath(), day);
  const auto text = lines(readFile(day));
  // Two start lines and the info message. The debug line is below the level, and the line feed
  // inside the message has not made a fourth line.
  ASSERT_EQ(text.size(), 3u);
  EXPECT_THAT(
      text[0],
      testing::MatchesRegex(
          R"(\[2024-03-07T14:05:09\.123Z\] \[INFO\] \[logger\.cpp:[0-9]+\] Kestrella UI started \(log level: info\))"));
  EXPECT_THAT(text[1], testing::EndsWith("] Logging to: " + day.string()));
  // The control characters appear as visible text: line feed as \n, carriage return as \r and byte
  // 1 as \x01. The bracketed text stays in the middle of a line that begins with the real caller.
  EXPECT_EQ(text[2],
            "[2024-03-07T14:05:09.123Z] [INFO] [caller.cpp:42] first\\n[2024-03-07T14:05:09.123Z] [ERROR] [x.cpp:1] "
            "forged\\r\\x01");
  struct stat st {};
  ASSERT_EQ(::stat(day.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits along with the permissions, so the mode must be
  // exactly 0600, readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << st.st_mode;
}

TEST(LoggerText, OutsideTextIsEscapedAndCut) {
  EXPECT_EQ(kestrella_ui::untrusted(QStringLiteral("Mu\nsic")), QStringLiteral("Mu\\nsic"));
  const QString longName(1000, QLatin1Char('a'));
  // Of the 1000 characters the first 256 are kept, followed by an ellipsis and the full length in
  // bytes.
  EXPECT_EQ(kestrella_ui::untrusted(longName), QString(256, QLatin1Char('a')) + QStringLiteral("\u2026(1000 bytes)"));
}

// The day's name is the UTC date, as for the daemon's and the plug-in's
// files: the daemon's diagnostics look for today's file by that date.
TEST(LoggerFile, TheDayIsTheUtcDate) {
  LogFolder folder;
  // 20:00 on 7 March five hours west of UTC is 01:00 on 8 March in UTC.
  folder.clock.set(QDateTime(QDate(2024, 3, 7), QTime(20, 0, 0, 5), QTimeZone(-5 * 3600)));
  // At level error the two start lines are left out, so the whole file can be compared with a
  // single line.
  auto logger = folder.make(QStringLiteral("error"));
  logger->error("evening", "t.cpp", 1);
  logger->flush();
  EXPECT_EQ(logger->currentPath(), folder.day("2024-03-08"));
  // Only the name of the file uses the UTC date, 8 March. The line itself keeps the clock's zone
  // and so still says 7 March, 20:00.
  EXPECT_EQ(readFile(folder.day("2024-03-08")), "[2024-03-07T20:00:00.005-05:00] [ERROR] [t.cpp:1] evening\n");
}

TEST(LoggerFile, LevelsFilter) {
  struct Case {
    const char* level;
    // At debug the first two INFO labels are the logger's start lines and the other four come from
    // the calls below. At warn and error the start lines are filtered out like other info lines.
    std::vector<std::string> labels;
  } cases[] = {
      {"debug", {"INFO", "INFO", "DEBUG", "INFO", "WARN", "ERROR"}},
      {"warn", {"WARN", "ERROR"}},
      {"error", {"ERROR"}},
  };
  for (const auto& c : cases) {
    LogFolder folder;
    auto logger = folder.make(QString::fromLatin1(c.level));
    logger->debug("d", "t.cpp", 1);
    logger->info("i", "t.cpp", 2);
    logger->warn("w", "t.cpp", 3);
    logger->error("e", "t.cpp", 4);
    logger->flush();
    std::vector<std::string> labels;
    for (const auto& line : lines(readFile(folder.day("2024-03-07")))) {
      // The first "] [" ends the timestamp, and three characters further the label begins; it runs
      // up to the next "]". In "[...Z] [WARN] [t.cpp:3] w" this gives "WARN".
      const auto open = line.find("] [") + 3;
      labels.push_back(line.substr(open, line.find(']', open) - open));
    }
    EXPECT_EQ(labels, c.labels) << c.level;
  }
}

TEST(LoggerFile, SetAsideAtFiftyMebibytes) {
  struct Case {
    off_t size;
    // The limit is 50 * 1024 * 1024 = 52428800 bytes and is itself included. One byte less is
    // still written to, although the new line then takes the file past the limit: what counts is
    // the size before the line.
    bool setAside;
  } cases[] = {{52'428'800, true}, {52'428'799, false}};
  for (const auto& c : cases) {
    LogFolder folder;
    fs::create_directories(folder.dir);
    const auto day = folder.day("2024-03-07");
    {
      // The temporary stream creates the file and closes it at the end of the statement. truncate
      // then stretches it to the wanted size without writing the data.
      std::ofstream(day).flush();
      ASSERT_EQ(::truncate(day.c_str(), c.size), 0);  // sparse
    }
    auto logger = folder.make(QStringLiteral("error"));  // no start lines
    logger->error("next line", "t.cpp", 9);
    logger->flush();
    // The name of the old file gets the clock's time in whole seconds since the epoch between the
    // date and ".log"; the 123 milliseconds are dropped.
    const auto aside =
        folder.dir / ("ui.2024-03-07." + std::to_string(utc(2024, 3, 7, 14, 5, 9).toSecsSinceEpoch()) + ".log");
    if (c.setAside) {
      ASSERT_TRUE(fs::exists(aside)) << c.size;
      // The old file has kept its full size, so it was renamed, and the day's name now belongs to
      // a new file that holds only the new line.
      EXPECT_EQ(fs::file_size(aside), static_cast<std::uintmax_t>(c.size));
      EXPECT_EQ(readFile(day), "[2024-03-07T14:05:09.123Z] [ERROR] [t.cpp:9] next line\n");
    } else {
      EXPECT_FALSE(fs::exists(aside));
      EXPECT_EQ(namesIn(folder.dir), std::vector<std::string>{"ui.2024-03-07.log"});
      EXPECT_GT(fs::file_size(day), static_cast<std::uintmax_t>(c.size));
    }
  }
}

TEST(LoggerFile, DateChangeStartsTheNewDaysFile) {
  LogFolder folder;
  folder.clock.set(utc(2024, 3, 7, 23, 59, 59, 900));
  auto logger = folder.make(QStringLiteral("warn"));
  logger->warn("before midnight", "t.cpp", 1);
  // The first line has to be finished before the clock moves, because the writer thread reads the
  // clock too and could otherwise see the next day.
  logger->flush();
  folder.clock.set(utc(2024, 3, 8, 0, 0, 0, 100));
  logger->warn("after midnight", "t.cpp", 2);
  logger->flush();
  // Each file holds exactly its own line, so the change of day happens with the first message
  // after midnight and needs no new logger.
  EXPECT_EQ(readFile(folder.day("2024-03-07")), "[2024-03-07T23:59:59.900Z] [WARN] [t.cpp:1] before midnight\n");
  EXPECT_EQ(readFile(folder.day("2024-03-08")), "[2024-03-08T00:00:00.100Z] [WARN] [t.cpp:2] after midnight\n");
  EXPECT_EQ(logger->currentPath(), folder.day("2024-03-08"));
}

TEST(LoggerFile, KeepsTheSevenGreatestInterfaceFiles) {
  LogFolder folder;
  fs::create_directories(folder.dir);
  // Ten files, of which the seven with the greatest names stay and the three from February go.
  // Names are compared as text: "ui.2024-03-06.1709700000.log" comes before "ui.2024-03-06.log"
  // because "1" sorts before "l".
  const std::vector<std::string> ui = {"ui.2024-02-27.log", "ui.2024-02-28.log", "ui.2024-02-29.log",
                                       "ui.2024-03-01.log", "ui.2024-03-02.log", "ui.2024-03-03.log",
                                       "ui.2024-03-04.log", "ui.2024-03-05.log", "ui.2024-03-06.1709700000.log",
                                       "ui.2024-03-06.log"};
  // These have older dates than the files removed, but another prefix or another ending than
  // ".log", so they neither count towards the seven nor are deleted.
  const std::vector<std::string> others = {"daemon.2024-01-01.log", "driver.2024-01-01.log", "notes.txt",
                                           "ui.2024-01-01.txt"};
  for (const auto& name : ui) std::ofstream(folder.dir / name) << "x\n";
  for (const auto& name : others) std::ofstream(folder.dir / name) << "x\n";
  // Today's file is already among the ten, so opening it adds no eleventh name to the count.
  folder.clock.set(utc(2024, 3, 6));
  auto logger = folder.make();
  logger->flush();
  std::vector<std::string> expected = {"ui.2024-03-01.log", "ui.2024-03-02.log", "ui.2024-03-03.log",
                                       "ui.2024-03-04.log", "ui.2024-03-05.log", "ui.2024-03-06.1709700000.log",
                                       "ui.2024-03-06.log"};
  expected.insert(expected.end(), others.begin(), others.end());
  // Sorted again after the two lists are joined, to match the order that namesIn() gives.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(namesIn(folder.dir), expected);
}

TEST(LoggerFile, PlainFileAtTheFolderRunsWithoutALog) {
  LogFolder folder;
  // A plain file takes the path where the log folder should be, so the folder cannot be created.
  std::ofstream(folder.dir) << "not a folder";
  // Capturing starts before the logger is made, since the failure is reported while it is being
  // set up.
  testing::internal::CaptureStdout();
  auto logger = folder.make();
  logger->error("dropped", "t.cpp", 1);
  logger->flush();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::StartsWith("[Logger] Failed to create log directory " + folder.dir.string() + ": "));
  EXPECT_EQ(readFile(folder.dir), "not a folder");
}

TEST(LoggerFile, NeverFollowsALinkPlantedUnderTheDayName) {
  LogFolder folder;
  fs::create_directories(folder.dir);
  // The target lies outside the log folder, so only a followed link could change it.
  const fs::path target = fs::path(folder.tmp.path().toStdString()) / "victim";
  std::ofstream(target) << "untouched";
  fs::create_symlink(target, folder.day("2024-03-07"));
  // The next day's name is taken by a fifo. Opening a fifo for writing normally blocks until
  // somebody reads from it, which would leave the flush below waiting for good.
  ASSERT_EQ(::mkfifo((folder.dir / "ui.2024-03-08.log").c_str(), 0600), 0);
  auto logger = folder.make();
  logger->error("into nothing", "t.cpp", 1);
  logger->flush();
  // Moving to 8 March makes the logger turn to the name held by the fifo.
  folder.clock.set(utc(2024, 3, 8));
  logger->error("not into a fifo", "t.cpp", 2);  // the open must not hang
  logger->flush();
  EXPECT_EQ(readFile(target), "untouched");
}

// The log folder is shared by every user of the machine. Another user's
// files there (seven old-looking logs, a link under today's name) are
// neither counted nor touched, our older logs stay, and the interface still
// logs, to a fresh 0600 file of its own beside the link.
TEST(LoggerFile, AnotherUsersFilesAreLeftAloneAndTheLogGoesBesideThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  LogFolder folder;
  fs::create_directories(folder.dir);
  // With the sticky bit everybody may create files here, but other users cannot remove files that
  // are not theirs. The temporary folder around it is private to its owner, so it is opened to
  // 0755 below to let the other user reach this one.
  ASSERT_EQ(::chmod(folder.dir.c_str(), 01777), 0);
  const fs::path victim = fs::path(folder.tmp.path().toStdString()) / "victim";
  std::ofstream(victim) << "untouched";
  ::chmod(folder.tmp.path().toUtf8().constData(), 0755);
  const std::vector<std::string> ours = {"ui.2024-03-04.log", "ui.2024-03-05.log", "ui.2024-03-06.log"};
  for (const auto& name : ours) std::ofstream(folder.dir / name) << "ours\n";
  // The paths are turned into strings beforehand because the child should only have to make system
  // calls with them.
  const std::string dir = folder.dir.string();
  const std::string link = folder.day("2024-03-07").string();
  const std::string target = victim.string();
  std::vector<std::string> theirs;
  // Seven names from 10 to 16 March, all greater than ours from 4 to 6 March. If they counted,
  // they would fill the seven places to keep and our three files would be deleted.
  for (int day = 10; day <= 16; ++day) theirs.push_back(dir + "/ui.2024-03-" + std::to_string(day) + ".log");
  // The child makes plain system calls only.
  const int planted = kestrella_testing::as_other_user([&] {
    for (const auto& name : theirs) {
      // O_EXCL makes the call fail if the name exists, so each file is certain to be made by the
      // other user. The results 1 and 2 tell a failed file from a failed link.
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      if (fd < 0) return 1;
      ::close(fd);
    }
    return ::symlink(target.c_str(), link.c_str()) == 0 ? 0 : 2;
  });
  ASSERT_EQ(planted, 0);
  // Taken after the other user's files are in place, to compare with the folder once the logger
  // has run.
  const auto before = namesIn(folder.dir);

  testing::internal::CaptureStdout();
  auto logger = folder.make(QStringLiteral("error"));
  logger->error("still logged", "t.cpp", 1);
  logger->flush();
  const std::string out = testing::internal::GetCapturedStdout();

  // The day's own name is held by the link, so the file gets ".1" between the date and ".log".
  const fs::path fresh = folder.dir / "ui.2024-03-07.1.log";
  EXPECT_EQ(logger->currentPath(), fresh);
  EXPECT_EQ(readFile(fresh), "[2024-03-07T14:05:09.123Z] [ERROR] [t.cpp:1] still logged\n");
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The name that was passed over is reported on standard output, while the log file holds only
  // the test's own line.
  EXPECT_THAT(out, testing::HasSubstr("[Logger] " + link + " is not this user's log file"));
  EXPECT_EQ(readFile(victim), "untouched");
  EXPECT_TRUE(fs::is_symlink(link));
  // Nothing was deleted: neither the other user's files nor our own.
  auto after = namesIn(folder.dir);
  // The new file is the one expected difference. Without it the list must be the same as before,
  // which covers the three files of ours as well.
  after.erase(std::remove(after.begin(), after.end(), "ui.2024-03-07.1.log"), after.end());
  EXPECT_EQ(after, before);
}

TEST(LoggerHandler, QtMessagesOfEveryCategoryReachTheSharedLog) {
  QTemporaryDir root;
  // The folder every component logs to, the daemon's diagnostics included.
  ::setenv("PLATFORM_ROOT", root.path().toUtf8().constData(), 1);
  ::setenv("KESTRELLA_LOG_DIR", (root.path() + "/logs").toUtf8().constData(), 1);
  ::setenv(Logger::LEVEL_ENV, "debug", 1);
  // The variables are set before this call because the shared logger takes its folder and level
  // from them.
  Logger::install();
  auto& logger = Logger::shared();
  EXPECT_EQ(logger.directory(), fs::path(root.path().toStdString()) / "logs");
  EXPECT_EQ(logger.currentPath().filename().string(),
            "ui." + kestrella_core::paths::log_date(std::chrono::system_clock::now()) + ".log");
  // The warning has to stay on the very next line and the debug call two lines after it, because
  // the line numbers expected below are counted from here.
  const int line = __LINE__ + 1;
  qCWarning(kestrella_ui::lcShell) << "shell warning";
  QLoggingCategory client("kestrella.ui");
  qCDebug(client, "client debug %d", 7);
  logger.flush();
  // Puts Qt's own handler back, so that messages from later tests no longer go to a log whose
  // folder is removed with root.
  qInstallMessageHandler(nullptr);
  const std::string text = readFile(logger.currentPath());
  EXPECT_THAT(text, testing::HasSubstr("[WARN] [logger_test.cpp:" + std::to_string(line) + "] shell warning\n"));
  EXPECT_THAT(text, testing::HasSubstr("[DEBUG] [logger_test.cpp:" + std::to_string(line + 2) + "] client debug 7\n"));
}

}  // namespace

namespace {

// Fault: a log folder that another user made (or a link of theirs to one)
// was used as it was, so that user could delete or swap the interface's
// logs. The interface logs into the private folder beside it, says so once,
// and leaves their folder as it was.
TEST(LoggerFile, AnotherUsersFolderIsPassedOverForAPrivateOneBesideIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // In the first round the folder itself belongs to the other user; in the second their link
  // stands at its path and leads to their folder "elsewhere".
  for (const bool asLink : {false, true}) {
    SCOPED_TRACE(asLink ? "their link to their folder" : "their folder");
    LogFolder folder;
    const fs::path tree = folder.dir.parent_path();
    // The other user needs write permission in the parent folder to create anything in it.
    ASSERT_EQ(::chmod(tree.c_str(), 01777), 0);
    const fs::path theirs = asLink ? tree / "elsewhere" : folder.dir;
    const std::string theirsText = theirs.string();
    const std::string linkText = folder.dir.string();
    ASSERT_EQ(kestrella_testing::as_other_user([&] {
                // The mode given to mkdir is reduced by the umask, so chmod sets it again in full.
                if (::mkdir(theirsText.c_str(), 0777) != 0 || ::chmod(theirsText.c_str(), 01777) != 0) return 1;
                if (asLink && ::symlink(theirsText.c_str(), linkText.c_str()) != 0) return 2;
                return 0;
              }),
              0);

    auto logger = folder.make();
    logger->info("hello", "t.cpp", 1);
    logger->flush();
    // The private folder takes the name of the normal one plus "-" and the user's id. The test
    // runs as root only, so this is "kestrella-0".
    const fs::path own = tree / ("kestrella-" + std::to_string(::geteuid()));
    EXPECT_EQ(logger->directory(), own);
    EXPECT_EQ(logger->currentPath(), own / "ui.2024-03-07.log");
    struct stat st {};
    // lstat does not follow links, so a link under this name would show its own mode and fail the
    // check for 0700.
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // For the link this looks at the folder it leads to, where a log would have ended up if the
    // link had been followed.
    EXPECT_TRUE(fs::is_empty(theirs)) << "a log went into the other user's folder";
    const std::string text = readFile(own / "ui.2024-03-07.log");
    EXPECT_NE(text.find("[WARN]"), std::string::npos) << text;
    std::size_t notes = 0;
    // Counts how often the note appears in the whole text. Each search starts one character after
    // the last find, so the loop moves on and ends at npos. The id 65534 is that of the other
    // user.
    for (auto at = text.find("belongs to uid 65534"); at != std::string::npos;
         at = text.find("belongs to uid 65534", at + 1)) {
      ++notes;
    }
    EXPECT_EQ(notes, 1u) << text;
    EXPECT_NE(text.find("hello"), std::string::npos);
  }
}

// Fault: with the private folder beside it made by another user as well,
// the interface wrote its log into the other user's folder. It writes no
// file then: its lines go to standard error, and it says on standard output
// and as its first line there whose folders were passed over.
TEST(LoggerFile, FoldersAllOfAnotherUserLeaveTheLinesOnStandardError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  LogFolder folder;
  const fs::path tree = folder.dir.parent_path();
  ASSERT_EQ(::chmod(tree.c_str(), 01777), 0);
  // This is the private folder the logger would turn to next, so both places are taken before it
  // starts.
  const fs::path own = tree / ("kestrella-" + std::to_string(::geteuid()));
  const std::string theirs = folder.dir.string();
  const std::string ownText = own.string();
  ASSERT_EQ(kestrella_testing::as_other_user([&] {
              for (const std::string& dir : {theirs, ownText}) {
                // Both folders are open to everybody, so writing there would succeed. Only their
                // owner can be the reason for leaving them alone.
                if (::mkdir(dir.c_str(), 0777) != 0 || ::chmod(dir.c_str(), 0777) != 0) return 1;
              }
              return 0;
            }),
            0);

  // Both streams are captured before the logger is made, because the reason for having no file is
  // given at its start.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto logger = folder.make();  // announces its start
  logger->info("hello", "t.cpp", 1);
  logger->flush();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fs::is_empty(folder.dir)) << "a log went into the other user's folder";
  EXPECT_TRUE(fs::is_empty(own)) << "a log went into the other user's folder";
  // The same sentence is expected on both streams. It names both folders with the id of their
  // owner, and the current user as uid 0 because the test needs root.
  const std::string why = theirs + " belongs to uid 65534, not to this user (uid 0) or root, and " + ownText +
                          " belongs to uid 65534; logging to standard error only";
  EXPECT_NE(out.find(why), std::string::npos) << out;
  EXPECT_NE(err.find("[WARN]"), std::string::npos) << err;
  EXPECT_NE(err.find(why), std::string::npos) << err;
  // The second start line, which otherwise gives the path of the file, names the stream instead.
  EXPECT_NE(err.find("Logging to: standard error"), std::string::npos) << err;
  EXPECT_NE(err.find("] hello"), std::string::npos) << err;
}

}  // namespace

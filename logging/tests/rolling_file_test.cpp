#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_logging/line_writer.hpp"
#include "test_support.hpp"

namespace kestrella_logging {
namespace {

using namespace std::chrono;
using test::list_dir;
using test::read_file;
using test::TempDir;

TimePoint at(int y, unsigned mo, unsigned d, int h = 12, int mi = 0, int s = 0, long ms = 0) {
  return time_point_cast<system_clock::duration>(sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} +
                                                 seconds{s} + milliseconds{ms});
}

std::unique_ptr<RollingFileWriter> make_writer(const std::filesystem::path& dir, TimePoint now,
                                               const std::string& prefix = "daemon") {
  auto writer = RollingFileWriter::create({dir, prefix, "log", 7}, now);
  if (!writer) ADD_FAILURE() << writer.error().message();
  return writer ? std::move(*writer) : nullptr;
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(RollingFileWriter, SwitchesFilesAtUtcMidnightAndNeverBackwards) {
  TempDir tmp;
  auto writer = make_writer(tmp.path(), at(2026, 1, 31, 23, 59, 59, 900));
  ASSERT_TRUE(writer);
  writer->write_line(at(2026, 1, 31, 23, 59, 59, 999), "last of january\n");
  writer->write_line(at(2026, 2, 1, 0, 0, 0), "first of february\n");
  // Stamped before midnight but written after the switch: stays in the
  // current file rather than reopening the old one.
  writer->write_line(at(2026, 1, 31, 23, 59, 59, 999), "late\n");

  EXPECT_EQ(list_dir(tmp.path()), (std::vector<std::string>{"daemon.2026-01-31.log", "daemon.2026-02-01.log"}));
  EXPECT_EQ(read_file(tmp.path() / "daemon.2026-01-31.log"), "last of january\n");
  EXPECT_EQ(read_file(tmp.path() / "daemon.2026-02-01.log"), "first of february\nlate\n");
  EXPECT_EQ(writer->current_path(), tmp.path() / "daemon.2026-02-01.log");
}

TEST(RollingFileWriter, KeepsTheSevenNewestFilesOfItsOwnPrefix) {
  TempDir tmp;
  // Neighbours that retention must leave alone.
  for (const char* name :
       {"driver.2026-01-01.log", "daemon.2026-01-01.txt", "daemonic.2026-01-01.log", "daemon.log.bak"}) {
    std::ofstream(tmp.path() / name) << "x";
  }
  std::filesystem::create_directory(tmp.path() / "daemon.dir.log");

  auto writer = make_writer(tmp.path(), at(2026, 3, 1));
  ASSERT_TRUE(writer);
  for (unsigned day = 1; day <= 8; ++day) writer->write_line(at(2026, 3, day), "day " + std::to_string(day) + "\n");

  std::vector<std::string> expected{"daemon.2026-01-01.txt", "daemon.dir.log", "daemon.log.bak",
                                    "daemonic.2026-01-01.log", "driver.2026-01-01.log"};
  for (unsigned day = 2; day <= 8; ++day) expected.push_back(daily_file_name("daemon", "log", at(2026, 3, day)));
  std::ranges::sort(expected);
  EXPECT_EQ(list_dir(tmp.path()), expected);
  EXPECT_EQ(read_file(tmp.path() / "daemon.2026-03-08.log"), "day 8\n");
  writer.reset();

  // A restart on the same day with seven files present keeps the day's
  // file (with its lines) and still leaves seven.
  writer = make_writer(tmp.path(), at(2026, 3, 8, 18));
  ASSERT_TRUE(writer);
  writer->write_line(at(2026, 3, 8, 18), "again\n");
  EXPECT_EQ(list_dir(tmp.path()), expected);
  EXPECT_EQ(read_file(tmp.path() / "daemon.2026-03-08.log"), "day 8\nagain\n");
}

TEST(RollingFileWriter, CreatesFiles0600AndWritesBesideALinkFifoOrForeignFile) {
  TempDir tmp;
  const mode_t old_umask = ::umask(0);
  auto writer = make_writer(tmp.path(), at(2026, 1, 5));
  ::umask(old_umask);
  ASSERT_TRUE(writer);
  EXPECT_EQ(mode_of(tmp.path() / "daemon.2026-01-05.log"), 0600u);

  // A file of ours left readable by others is closed up again.
  std::ofstream(tmp.path() / "old.2026-01-05.log") << "kept\n";
  ::chmod((tmp.path() / "old.2026-01-05.log").c_str(), 0644);
  ASSERT_TRUE(make_writer(tmp.path(), at(2026, 1, 5), "old"));
  EXPECT_EQ(mode_of(tmp.path() / "old.2026-01-05.log"), 0600u);
  EXPECT_EQ(read_file(tmp.path() / "old.2026-01-05.log"), "kept\n");

  // Whatever else holds the day's name is left as it is and the log goes
  // to a fresh name beside it: a link, a FIFO (the open must not hang),
  // and, where this test can make one, another user's file.
  const auto victim = tmp.path() / "victim";
  std::ofstream(victim) << "precious";
  std::filesystem::create_symlink(victim, tmp.path() / "link.2026-01-05.log");
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo.2026-01-05.log").c_str(), 0666), 0);
  std::vector<std::string> planted{"link", "fifo"};
  if (::geteuid() == 0) {
    std::ofstream(tmp.path() / "foreign.2026-01-05.log") << "theirs";
    ASSERT_EQ(::chown((tmp.path() / "foreign.2026-01-05.log").c_str(), 65534, 65534), 0);
    ::chmod((tmp.path() / "foreign.2026-01-05.log").c_str(), 0666);
    planted.push_back("foreign");
  }
  for (const auto& prefix : planted) {
    SCOPED_TRACE(prefix);
    auto beside = make_writer(tmp.path(), at(2026, 1, 5), prefix);
    ASSERT_TRUE(beside);
    beside->write_line(at(2026, 1, 5), "ours\n");
    EXPECT_EQ(beside->current_path(), tmp.path() / (prefix + ".2026-01-05.1.log"));
    EXPECT_EQ(read_file(tmp.path() / (prefix + ".2026-01-05.1.log")), "ours\n");
    EXPECT_EQ(mode_of(tmp.path() / (prefix + ".2026-01-05.1.log")), 0600u);
  }
  EXPECT_EQ(read_file(victim), "precious");
  if (::geteuid() == 0) {
    EXPECT_EQ(read_file(tmp.path() / "foreign.2026-01-05.log"), "theirs");
  }

  // At a day change onto a planted link, the new day goes beside it too.
  std::filesystem::create_symlink(victim, tmp.path() / "daemon.2026-01-06.log");
  writer->write_line(at(2026, 1, 6), "next day\n");
  EXPECT_EQ(read_file(tmp.path() / "daemon.2026-01-06.1.log"), "next day\n");
  EXPECT_EQ(read_file(victim), "precious");
}

// Seven junk files of another user must neither count towards the seven
// kept nor be deleted: retention is about this user's own history.
TEST(RollingFileWriter, RetentionCountsAndDeletesOnlyThisUsersFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's files";
  TempDir tmp;
  for (unsigned day = 1; day <= 7; ++day) {
    const auto path = tmp.path() / daily_file_name("daemon", "log", at(2025, 12, day));
    std::ofstream(path) << "junk";
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  auto writer = make_writer(tmp.path(), at(2026, 3, 1));
  ASSERT_TRUE(writer);
  for (unsigned day = 1; day <= 6; ++day) writer->write_line(at(2026, 3, day), "day\n");
  const auto names = list_dir(tmp.path());
  EXPECT_EQ(names.size(), 13u) << "7 foreign + 6 own files, none deleted";
  for (unsigned day = 1; day <= 6; ++day) {
    EXPECT_TRUE(std::ranges::count(names, daily_file_name("daemon", "log", at(2026, 3, day))) == 1) << day;
  }
}

TEST(RollingFileWriter, MakesTheDirectoryAgainWhenItIsRemoved) {
  TempDir tmp;
  const auto dir = tmp.path() / "logs";
  std::filesystem::create_directory(dir);
  auto writer = make_writer(dir, at(2026, 1, 5));
  ASSERT_TRUE(writer);
  std::filesystem::remove_all(dir);

  const mode_t mask = ::umask(022);
  writer->write_line(at(2026, 1, 6), "next day\n");
  ::umask(mask);
  EXPECT_EQ(read_file(dir / "daemon.2026-01-06.log"), "next day\n");
  // Not the default shared folder: made this user's alone, not opened up.
  EXPECT_EQ(mode_of(dir), 0700u);
}

}  // namespace
}  // namespace kestrella_logging

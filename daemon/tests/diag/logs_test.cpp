// Log tails, line splitting and the system-log query runner.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_async/runtime.hpp"
#include "kestrella_daemon/diagnostics.hpp"
#include "kestrella_daemon/diagnostics/logs.hpp"

namespace {

namespace fs = std::filesystem;
namespace logs = kestrella_daemon::diagnostics::logs;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

TEST(DiagLogLines, SplitsLikeTheDayFilesAreWritten) {
  struct Row {
    const char* text;
    Lines expected;
  };
  const Row rows[] = {
      {"", {}},         {"a", {"a"}},       {"a\n", {"a"}},       {"a\nb", {"a", "b"}}, {"a\r\nb\r\n", {"a", "b"}},
      {"a\r", {"a\r"}}, {"\n\n", {"", ""}}, {"a\rb\n", {"a\rb"}},
  };
  for (const auto& row : rows) EXPECT_EQ(logs::split_lines(row.text), row.expected) << row.text;

  EXPECT_EQ(logs::last_lines({"1", "2", "3"}, 2), (Lines{"2", "3"}));
  EXPECT_EQ(logs::last_lines({"1", "2"}, 5), (Lines{"1", "2"}));
  EXPECT_EQ(logs::last_lines({"1", "2"}, 0), Lines{});
}

TEST(DiagLogLines, ReplacesEachInvalidSequenceOnce) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xE2\x82", fffd},                    // truncated three-byte form
      {"\xC0\xAF", fffd + fffd},             // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& row : rows) EXPECT_EQ(logs::decode_utf8_lossy(row.in), row.out);
}

class DiagLogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("diag-logs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& text, bool executable = false) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    if (executable) fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  fs::path dir_;
  kestrella_async::Runtime runtime_{kestrella_async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(DiagLogFiles, TailKeepsTheLastLinesWithoutCarriageReturns) {
  std::string text;
  for (int i = 1; i <= 250; ++i) text += "line " + std::to_string(i) + "\r\n";
  const auto lines = run(logs::read_log_tail(write("daemon.log", text), 100));
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "line 151");
  EXPECT_EQ(lines.back(), "line 250");

  EXPECT_EQ(run(logs::read_log_tail(dir_ / "missing.log", 100)), Lines{});
  EXPECT_EQ(run(logs::read_log_tail(write("bad.log", "ok\n\xFF\n"), 100)), Lines{});
}

// A day's file far larger than any excerpt: only its end is read, from the
// first whole line on, so a bad byte long before the end (or a line cut by
// the read's start) does not reach the excerpt.
TEST_F(DiagLogFiles, TailOfALargeFileIsItsLastWholeLines) {
  std::string text = "early \xFF junk\n";
  const std::string filler(200, 'x');
  for (int i = 1; i <= 30000; ++i) text += "line " + std::to_string(i) + " " + filler + "\n";
  ASSERT_GT(text.size(), 4u << 20);
  const auto lines = run(logs::read_log_tail(write("daemon.log", text), 100));
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "line 29901 " + filler);
  EXPECT_EQ(lines.back(), "line 30000 " + filler);

  // Fewer lines in the read window than asked for: every one of them whole.
  std::string long_lines;
  const std::string wide(100000, 'y');
  for (int i = 1; i <= 30; ++i) long_lines += std::to_string(i) + wide + "\n";
  const auto few = run(logs::read_log_tail(write("wide.log", long_lines), 100));
  ASSERT_FALSE(few.empty());
  EXPECT_LT(few.size(), 30u);
  for (const auto& line : few) EXPECT_EQ(line.size() - line.find('y'), wide.size()) << line.substr(0, 8);
  EXPECT_EQ(few.back(), "30" + wide);
}

TEST_F(DiagLogFiles, DayFilesOfTheDateAreReadAndMissingOnesAreEmpty) {
  write("daemon.2026-01-02.log", "d1\nd2\n");
  write("driver.2026-01-02.log", "v1\n");
  write("daemon.2026-01-01.log", "old\n");
  const auto collected = run(logs::collect_logs_in(dir_, "2026-01-02"));
  EXPECT_EQ(collected.daemon_log, (Lines{"d1", "d2"}));
  EXPECT_EQ(collected.driver_file_log, Lines{"v1"});
  EXPECT_EQ(collected.ui_log, Lines{});
  EXPECT_EQ(collected.collection_errors, Lines{});
}

// The folder is shared with other users: only this user's regular files are
// read (a planted FIFO must not hang the dump), and the fresh name the log
// writer took beside a planted file is found.
TEST_F(DiagLogFiles, OnlyThisUsersFilesAreReadAndAFreshNameIsFound) {
  ASSERT_EQ(::mkfifo((dir_ / "ui.2026-01-02.log").c_str(), 0666), 0);
  write("driver.2026-01-02.log", "v1\n");
  if (::geteuid() == 0) {
    write("daemon.2026-01-02.log", "planted\n");
    ASSERT_EQ(::chown((dir_ / "daemon.2026-01-02.log").c_str(), 65534, 65534), 0);
    write("daemon.2026-01-02.1.log", "ours\n");
  }
  const auto collected = run(logs::collect_logs_in(dir_, "2026-01-02"));
  if (::geteuid() == 0) {
    EXPECT_EQ(collected.daemon_log, Lines{"ours"});
  }
  EXPECT_EQ(collected.driver_file_log, Lines{"v1"});
  EXPECT_EQ(collected.ui_log, Lines{});
}

TEST_F(DiagLogFiles, QueryRunnerKeepsTheLinesAfterTheHeader) {
  // The fake tool prints a header, then its arguments one per line, then
  // numbered lines.
  const auto tool = write("log",
                          "#!/bin/sh\n"
                          "echo header\n"
                          "for a in \"$@\"; do echo \"arg:$a\"; done\n"
                          "i=1; while [ $i -le 51 ]; do echo \"n$i\"; i=$((i+1)); done\n",
                          true);
  const auto lines = logs::run_log_query(tool.string(), R"(process == "coreaudiod")", 60, 5s);
  const Lines args = {"arg:show",    "arg:--predicate", R"(arg:process == "coreaudiod")", "arg:--last", "arg:5m",
                      "arg:--style", "arg:compact"};
  ASSERT_EQ(lines.size(), 58u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 7), args);
  EXPECT_EQ(lines.back(), "n51");

  const auto kept = logs::run_log_query(tool.string(), "p", 50, 5s);
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front(), "n2");
  EXPECT_EQ(kept.back(), "n51");
}

TEST_F(DiagLogFiles, QueryFailuresGiveEmptyLists) {
  struct Row {
    const char* name;
    const char* script;
  };
  const Row rows[] = {
      {"header-only", "#!/bin/sh\necho header\n"},
      {"failing", "#!/bin/sh\necho header; echo a; echo oops >&2; exit 1\n"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(logs::run_log_query(write(row.name, row.script, true).string(), "p", 50, 5s), Lines{}) << row.name;
  }
  EXPECT_EQ(logs::run_log_query((dir_ / "absent").string(), "p", 50, 5s), Lines{});
}

TEST_F(DiagLogFiles, AQueryPastItsLimitIsEndedAndAFloodNeverStallsIt) {
  // Records its pid, then floods both streams forever.
  const auto pid_file = dir_ / "pid";
  const auto tool = write(
      "flood",
      "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sh -c 'while :; do echo spam; echo spam >&2; done'\n",
      true);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(logs::run_log_query(tool.string(), "p", 50, 300ms), Lines{});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // Killed and already reaped: nothing of it is left to wait for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);

  // Megabytes on stderr before the output: both pipes are drained together.
  const auto noisy = write("noisy", "#!/bin/sh\nhead -c 2097152 /dev/zero >&2\necho header\necho last\n", true);
  EXPECT_EQ(logs::run_log_query(noisy.string(), "p", 50, 20s), Lines{"last"});
}

TEST_F(DiagLogFiles, SystemLogsRunFiveQueriesThroughThePlatformRoot) {
  ::setenv("PLATFORM_ROOT", dir_.c_str(), 1);
  // No tool in the root: five empty lists, and the call still returns.
  const auto without = run(logs::collect_system_logs());
  for (const auto* list : {&without.coreaudiod_log, &without.audioclocksyncd_log, &without.driver_system_log,
                           &without.launchd_log, &without.audio_subsystem_log}) {
    EXPECT_EQ(*list, Lines{});
  }

  // A tool that prints its predicate on 60 lines after the header.
  fs::create_directories(dir_ / "usr" / "bin");
  write("usr/bin/log", "#!/bin/sh\necho header\ni=0; while [ $i -lt 60 ]; do echo \"$3\"; i=$((i+1)); done\n", true);
  const auto with = run(logs::collect_system_logs());
  ::unsetenv("PLATFORM_ROOT");
  struct Row {
    const Lines* list;
    const char* predicate;
    std::size_t lines;
  };
  const Row rows[] = {
      {&with.coreaudiod_log, R"(process == "coreaudiod")", 50},
      {&with.audioclocksyncd_log, R"(process == "audioclocksyncd")", 30},
      {&with.driver_system_log, R"(senderImagePath CONTAINS "Kestrella")", 50},
      {&with.launchd_log, R"(process == "launchd" AND eventMessage CONTAINS[c] "kestrella")", 30},
      {&with.audio_subsystem_log, R"(subsystem BEGINSWITH "com.apple.audio")", 30},
  };
  for (const auto& row : rows) {
    ASSERT_EQ(row.list->size(), row.lines) << row.predicate;
    EXPECT_EQ(row.list->front(), row.predicate);
  }
}

}  // namespace

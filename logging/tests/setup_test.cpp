// Set-up of the process-wide logging. Every scenario runs in a forked child
// so that each one starts from a process without logging installed.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_logging/line_writer.hpp"
#include "kestrella_logging/logger.hpp"
#include "kestrella_logging/logging.hpp"
#include "kestrella_logging/testing.hpp"
#include "kestrella_testing/other_user.hpp"
#include "test_support.hpp"

namespace kestrella_logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::list_dir;
using test::read_lines;
using test::run_in_child;
using test::TempDir;

// The pretended time in nanoseconds since the epoch. It is atomic so that a thread other than the
// one moving the clock may read it.
std::atomic<std::int64_t> g_fake_ns{0};
// A plain function, so that its address can be handed to testing::set_clock. The cast drops what
// the system clock's own tick can't hold.
TimePoint fake_now() { return TimePoint(duration_cast<system_clock::duration>(nanoseconds(g_fake_ns.load()))); }
void set_fake_time(sys_time<nanoseconds> t) { g_fake_ns = t.time_since_epoch().count(); }

// Takes UTC fields, so a test that wants a local time has to add the offset itself: 20:00 at five
// hours west is passed as 01:00 on the next day.
sys_time<nanoseconds> setup_at(int y, unsigned mo, unsigned d, int h, int mi = 0, int s = 0, long ns = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

// No value removes the variable, which is not the same as setting it to an empty string. An
// inherited value is replaced or removed either way, so the caller's shell can't influence the
// case.
void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Installs the plug-in's ("driver", debug) or the daemon's ("daemon", info,
// no console) logging, as those components do.
bool install(bool daemon, std::optional<WriterGuard>& guard) {
  // The plug-in's set-up gives back just a bool and leaves `guard` empty, so resetting the guard
  // later does nothing in that case.
  if (!daemon) return init_file_logging_sync("driver", LoggingLevel::Debug);
  // The guard goes to the caller, who must hold it for as long as lines are to be written: it owns
  // the end of the writer thread. An empty guard means that the set-up failed.
  guard = init_file_logging(
      "daemon", FileLoggingOptions{.console = false, .level = LoggingLevel::Info, .console_level = std::nullopt});
  return guard.has_value();
}

// Must match the prefixes used in install(), because the tests find the log files by this name.
const char* component(bool daemon) { return daemon ? "daemon" : "driver"; }

// The one log file of `prefix` in `dir`.
fs::path only_file(const fs::path& dir, const std::string& prefix) {
  // The dot after the prefix keeps a longer name that starts the same way from matching. A folder
  // that doesn't exist makes the directory iterator throw.
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix + ".")) found.push_back(e.path());
  }
  // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
  // function that returns a path. With no match the caller gets an empty path, with several the
  // first one found.
  EXPECT_EQ(found.size(), 1u) << "log files of " << prefix << " in " << dir;
  return found.empty() ? fs::path() : found.front();
}

// levels_of() searches for these exact texts at the end of a line, so the two have to be changed
// together.
void log_each_level(const std::string& target) {
  auto log = logger(target);
  log->trace("level trace");
  log->debug("level debug");
  log->info("level info");
  log->warn("level warn");
  log->error("level error");
}

// The levels whose "level X" line of `target` appears, e.g. "info warn error".
std::string levels_of(const std::vector<std::string>& lines, const std::string& target) {
  // The result follows the order of the list below, not the order in the file, and names a level
  // once however often it was logged. The tests can therefore compare it with a fixed string.
  std::string found;
  for (const char* level : {"trace", "debug", "info", "warn", "error"}) {
    // The leading space anchors the start of the target, so a longer target that merely ends in
    // the same words doesn't match.
    const std::string needle = " " + target + ": level " + level;
    for (const auto& line : lines) {
      if (line.ends_with(needle)) {
        if (!found.empty()) found += ' ';
        found += level;
        // Leaves only the search through the lines; the next level is still looked for.
        break;
      }
    }
  }
  return found;
}

// Linux lists one entry for each thread of the process in this folder, the calling thread
// included.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// `text` against `shape`, where '#' stands for a digit, '~' for a sign and
// every other character for itself.
bool has_shape(std::string_view text, std::string_view shape) {
  // Equal lengths are what makes indexing `text` by positions of `shape` valid below.
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = text[i];
    const bool ok = shape[i] == '#' ? (c >= '0' && c <= '9') : shape[i] == '~' ? (c == '+' || c == '-') : c == shape[i];
    if (!ok) return false;
  }
  return true;
}

// "<RFC 3339 time stamp> <LEVEL> <target>: <message>"
bool has_line_layout(std::string_view line) {
  // The stamp is 32 characters and a level field 7, so a line under 39 is turned down before
  // anything is cut off. The length check has to come first, as remove_prefix() past the end is
  // undefined.
  constexpr std::string_view stamp = "####-##-##T##:##:##.######~##:##";
  if (line.size() < stamp.size() + 7 || !has_shape(line.substr(0, stamp.size()), stamp)) return false;
  line.remove_prefix(stamp.size());
  bool level_ok = false;
  // The names are right-aligned to five characters with a space on either side, hence the two
  // spaces before INFO and WARN. Each field is seven characters long, which the length check above
  // relies on.
  for (std::string_view level : {" TRACE ", " DEBUG ", "  INFO ", "  WARN ", " ERROR "}) {
    if (line.starts_with(level)) {
      line.remove_prefix(level.size());
      level_ok = true;
      break;
    }
  }
  // The first colon followed by a space ends the target. The "::" inside `kestrella_test::late` is
  // passed over, because no space follows it. Position 0 would mean an empty target.
  const auto colon = line.find(": ");
  if (!level_ok || colon == 0 || colon == std::string_view::npos) return false;
  // Targets may hold lower-case letters, underscores and colons; a test target with a digit or a
  // capital would be reported as a broken layout.
  return line.substr(0, colon).find_first_not_of("abcdefghijklmnopqrstuvwxyz_:") == std::string_view::npos;
}

// One row of the level table: which component is set up, what SPDLOG_LEVEL holds (no value means
// unset), and which levels should reach the file, written the way levels_of() returns them.
struct LevelCase {
  const char* name;
  bool daemon;
  std::optional<std::string> level_env;
  const char* expected;                   // for kestrella_test::levels
  const char* expected_chatty = nullptr;  // for kestrella_test::chatty, when different
};

// Needs no state of its own; it only carries the parameter type for the cases below.
class LevelFromEnvironment : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LevelFromEnvironment, FiltersTheFileOutput) {
  const LevelCase& c = GetParam();
  TempDir tmp;
  const int status = run_in_child([&] {
    ::setenv("KESTRELLA_LOG_DIR", tmp.path().c_str(), 1);
    // Changed in the child and before the set-up, so that neither the other cases nor the test
    // process see the value.
    set_env("SPDLOG_LEVEL", c.level_env);
    // Declared inside the child's function so that it is destroyed on return. For the daemon that
    // writes out the queue before the parent reads the file.
    std::optional<WriterGuard> guard;
    CHILD_CHECK(install(c.daemon, guard));
    log_each_level("kestrella_test::levels");
    log_each_level("kestrella_test::chatty");
    return 0;
  });
  // Stops here if the child failed, since the file the next lines read may not exist then.
  ASSERT_EQ(status, 0);
  const auto lines = read_lines(only_file(tmp.path(), component(c.daemon)));
  EXPECT_EQ(levels_of(lines, "kestrella_test::levels"), c.expected);
  EXPECT_EQ(levels_of(lines, "kestrella_test::chatty"), c.expected_chatty ? c.expected_chatty : c.expected);
}

// The invalid cases fall back to the component's own default: "info,x=loud" is refused as a whole
// because of its second part. In the per-target case `levels` gets the general "error", while
// `chatty` gets down to trace, below the daemon's default of info.
INSTANTIATE_TEST_SUITE_P(
    Cases, LevelFromEnvironment,
    ::testing::Values(LevelCase{"DriverDefaultIsDebug", false, std::nullopt, "debug info warn error"},
                      LevelCase{"DaemonDefaultIsInfo", true, std::nullopt, "info warn error"},
                      LevelCase{"DriverWarn", false, "warn", "warn error"},
                      LevelCase{"DaemonWarn", true, "warn", "warn error"},
                      LevelCase{"DriverInvalidFallsBack", false, "verbose", "debug info warn error"},
                      LevelCase{"DaemonInvalidFallsBack", true, "info,x=loud", "info warn error"},
                      LevelCase{"DaemonPerTarget", true, "error,kestrella_test::chatty=trace", "error",
                                "trace debug info warn error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileLogging, LoggersFromBeforeAndAfterSetUpWriteTheLineLayout) {
  TempDir tmp;
  const int status = run_in_child([&] {
    ::setenv("KESTRELLA_LOG_DIR", tmp.path().c_str(), 1);
    ::unsetenv("SPDLOG_LEVEL");
    // Taken before any set-up and kept across it: the same logger object has to start writing once
    // logging is installed, without being fetched again.
    auto early = logger("kestrella_test::early");
    early->info("dropped before set-up");
    CHILD_CHECK(init_file_logging_sync("driver", LoggingLevel::Debug));
    early->info("answer={} after set-up", 42);
    logger("kestrella_test::late")->warn("created after set-up");
    return 0;
  });
  ASSERT_EQ(status, 0);
  const fs::path file = only_file(tmp.path(), "driver");
  // This test runs on the real clock, so only the shape of the date can be checked.
  EXPECT_TRUE(has_shape(file.filename().string(), "driver.####-##-##.log")) << file;
  const auto lines = read_lines(file);
  // Two lines, not three, show that the message from before the set-up was dropped and not held
  // back for later. It is an ASSERT because both lines are indexed below.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_TRUE(has_line_layout(line)) << line;
  EXPECT_TRUE(lines[0].ends_with("  INFO kestrella_test::early: answer=42 after set-up")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("  WARN kestrella_test::late: created after set-up")) << lines[1];
}

TEST(FileLogging, PluginWritesOnTheCallingThreadDaemonThroughOneWriterThread) {
  for (const bool daemon : {false, true}) {
    SCOPED_TRACE(component(daemon));
    TempDir tmp;
    const int status = run_in_child([&] {
      ::setenv("KESTRELLA_LOG_DIR", tmp.path().c_str(), 1);
      ::unsetenv("SPDLOG_LEVEL");
      // A sanitizer starts a helper thread of its own with the first thread
      // a process creates: have it started before counting.
      std::thread([] {}).join();
      // Taken after the helper thread has had its chance to start and before the set-up, so the
      // difference is what the set-up itself adds.
      const std::size_t before = thread_count();
      std::optional<WriterGuard> guard;
      CHILD_CHECK(install(daemon, guard));
      // The daemon adds exactly one thread. The plug-in adds none, as it writes on the thread that
      // logs.
      CHILD_CHECK(thread_count() == before + (daemon ? 1 : 0));
      logger("kestrella_test::io")->info("written");
      const fs::path file = only_file(tmp.path(), component(daemon));
      // Synchronous: the line is in the file when the call returns.
      if (!daemon) CHILD_CHECK(read_lines(file).size() == 1);
      // Dropping the guard writes out the queue and stops the thread.
      guard.reset();
      CHILD_CHECK(read_lines(file).size() == 1);
      // Back at the starting count, so the writer thread has ended by the time the guard is gone,
      // not merely been told to stop.
      CHILD_CHECK(thread_count() == before);
      return 0;
    });
    EXPECT_EQ(status, 0);
  }
}

// A disk that refuses the log's lines (full, or over a quota; here a file
// size limit) loses them: that is said once on standard error, again once
// writing works again, and the count reaches the diagnostics. The status
// names the file really written, with its date.
TEST(FileLogging, LostLinesAreSaidOnceAndCountedAndTheStatusNamesTheDatedFile) {
  for (const bool daemon : {false, true}) {
    SCOPED_TRACE(component(daemon));
    TempDir tmp;
    const int status = run_in_child([&] {
      ::setenv("KESTRELLA_LOG_DIR", tmp.path().c_str(), 1);
      ::unsetenv("SPDLOG_LEVEL");
      // Standard error becomes a pipe so that the child can read back what was said on it. It
      // doesn't block, because the write end stays open in this process and a blocking read of an
      // empty pipe would wait forever.
      int err[2];
      CHILD_CHECK(::pipe2(err, O_NONBLOCK) == 0);
      CHILD_CHECK(::dup2(err[1], STDERR_FILENO) == STDERR_FILENO);
      std::optional<WriterGuard> guard;
      CHILD_CHECK(install(daemon, guard));
      // The file is already there before the first line is logged, because the set-up itself
      // creates it.
      const fs::path file = only_file(tmp.path(), component(daemon));
      CHILD_CHECK(log_file_status().file == file);
      CHILD_CHECK(file.filename().string() != std::string(component(daemon)) + ".log");
      CHILD_CHECK(log_file_status().lines_lost == 0);
      auto log = logger("kestrella_test::io");
      log->info("fits");
      auto written = [&] { return read_lines(file).size(); };
      // The daemon's line arrives from another thread, so this polls for up to about ten seconds;
      // the plug-in's line is there at the first look. It must have landed before the file size is
      // taken as the limit below.
      for (int i = 0; i < 1000 && written() < 1; ++i) std::this_thread::sleep_for(10ms);
      CHILD_CHECK(written() == 1);

      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{};
      CHILD_CHECK(::getrlimit(RLIMIT_FSIZE, &limit) == 0);
      // The limit is the present size, so the next byte appended is already too much. The hard
      // limit stays as it was, because a process without privileges could not raise it again
      // afterwards.
      const rlimit full{static_cast<rlim_t>(fs::file_size(file)), limit.rlim_max};
      // With SIGXFSZ ignored, a write beyond the limit fails with an error; by default the signal
      // would end the process.
      CHILD_CHECK(::setrlimit(RLIMIT_FSIZE, &full) == 0);
      for (int i = 0; i < 20; ++i) log->info("lost {}", i);
      // The limit may be lifted only after all twenty are counted. Lines still in the daemon's
      // queue would otherwise be written and not lost.
      for (int i = 0; i < 1000 && log_file_status().lines_lost < 20; ++i) std::this_thread::sleep_for(10ms);
      CHILD_CHECK(log_file_status().lines_lost == 20);
      CHILD_CHECK(!log_file_status().last_error.empty());
      CHILD_CHECK(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
      // The first line that succeeds after the losses is what brings out the second message, with
      // the count.
      log->info("written again");
      for (int i = 0; i < 1000 && written() < 2; ++i) std::this_thread::sleep_for(10ms);
      CHILD_CHECK(written() == 2);

      std::string said(65536, '\0');
      // One read is enough for the few short messages expected. With nothing in the pipe it
      // returns -1, which the next line turns into an empty text.
      const ssize_t n = ::read(err[0], said.data(), said.size());
      said.resize(n > 0 ? std::size_t(n) : 0);
      // Goes to standard output because standard error is the pipe by now; it shows the messages
      // if one of the counts below is wrong.
      std::fprintf(stdout, "%s", said.c_str());
      // Counts occurrences of `text`, moving on by one character after each match.
      auto count = [&](std::string_view text) {
        std::size_t found = 0;
        for (auto at = said.find(text); at != std::string::npos; at = said.find(text, at + 1)) ++found;
        return found;
      };
      CHILD_CHECK(count("log lines are being lost") == 1);
      // Once in the message about the loss and once in the one about the recovery.
      CHILD_CHECK(count(file.string()) == 2);
      // The number has to match the twenty lines logged under the limit; "fits" and "written
      // again" are not part of it.
      CHILD_CHECK(count("again; 20 log lines were lost") == 1);
      return 0;
    });
    EXPECT_EQ(status, 0);
  }
}

TEST(FileLogging, UtcDateNamesTheFileLocalOffsetStampsTheLine) {
  for (const bool daemon : {false, true}) {
    SCOPED_TRACE(component(daemon));
    TempDir tmp;
    const int status = run_in_child([&] {
      ::setenv("KESTRELLA_LOG_DIR", tmp.path().c_str(), 1);
      ::unsetenv("SPDLOG_LEVEL");
      ::setenv("TZ", "EST5", 1);  // five hours west of UTC, no daylight saving
      ::tzset();
      // 20:00 local on 31 January is 01:00 UTC on 1 February.
      set_fake_time(setup_at(2026, 2, 1, 1, 0, 0, 123'456'000));
      // The clock is replaced before the set-up, because the set-up creates the first file. With
      // the real clock that file would carry today's date and turn up as an extra one in the
      // listing.
      testing::set_clock(&fake_now);
      std::optional<WriterGuard> guard;
      CHILD_CHECK(install(daemon, guard));
      logger("kestrella_test::tz")->info("evening");
      set_fake_time(setup_at(2026, 2, 1, 23, 59, 59, 999'999'000));
      // The clock moves on right after this call, while the daemon's line may still be queued. The
      // stamps expected below hold only if the time is taken when the line is logged, not when it
      // is written.
      logger("kestrella_test::tz")->info("before midnight UTC");
      set_fake_time(setup_at(2026, 2, 2, 0, 0, 0));
      logger("kestrella_test::tz")->info("after midnight UTC");
      return 0;
    });
    ASSERT_EQ(status, 0);
    const std::string c = component(daemon);
    // Two files although all three lines fall on 31 January or 1 February in local time: the split
    // is at midnight UTC, which is 19:00 here.
    EXPECT_EQ(list_dir(tmp.path()), (std::vector<std::string>{c + ".2026-02-01.log", c + ".2026-02-02.log"}));
    EXPECT_EQ(
        read_lines(tmp.path() / (c + ".2026-02-01.log")),
        (std::vector<std::string>{"2026-01-31T20:00:00.123456-05:00  INFO kestrella_test::tz: evening",
                                  "2026-02-01T18:59:59.999999-05:00  INFO kestrella_test::tz: before midnight UTC"}));
    // 00:00 UTC on 2 February less five hours is 19:00 on 1 February, so the line's date is a day
    // behind the date in its file's name.
    EXPECT_EQ(
        read_lines(tmp.path() / (c + ".2026-02-02.log")),
        (std::vector<std::string>{"2026-02-01T19:00:00.000000-05:00  INFO kestrella_test::tz: after midnight UTC"}));
  }
}

TEST(FileLogging, EightDaysLeaveTheSevenNewestFiles) {
  for (const bool daemon : {false, true}) {
    SCOPED_TRACE(component(daemon));
    TempDir tmp;
    const int status = run_in_child([&] {
      ::setenv("KESTRELLA_LOG_DIR", tmp.path().c_str(), 1);
      // Set before the set-up, so that the file made there is already that of day 1 and no ninth
      // file appears.
      set_fake_time(setup_at(2026, 3, 1, 9));
      testing::set_clock(&fake_now);
      std::optional<WriterGuard> guard;
      CHILD_CHECK(install(daemon, guard));
      // Each step is a new UTC day and opens a new file. Day 8 makes the eighth, and the file of 1
      // March has to go.
      for (unsigned d = 1; d <= 8; ++d) {
        set_fake_time(setup_at(2026, 3, d, 9));
        logger("kestrella_test::days")->info("day {}", d);
      }
      return 0;
    });
    ASSERT_EQ(status, 0);
    std::vector<std::string> expected;
    // The zero is part of the pattern, which works because the days have a single digit.
    for (unsigned d = 2; d <= 8; ++d) expected.push_back(fmt::format("{}.2026-03-0{}.log", component(daemon), d));
    EXPECT_EQ(list_dir(tmp.path()), expected);
  }
}

// Both orders are tried, and after each the two kinds of set-up are attempted again, so a first
// set-up of one kind has to block the other kind as well as its own.
TEST(FileLogging, SecondSetUpInTheSameProcessFails) {
  for (const bool daemon_first : {false, true}) {
    SCOPED_TRACE(daemon_first ? "daemon first" : "driver first");
    TempDir tmp;
    const int status = run_in_child([&] {
      ::setenv("KESTRELLA_LOG_DIR", tmp.path().c_str(), 1);
      ::unsetenv("SPDLOG_LEVEL");
      std::optional<WriterGuard> guard;
      CHILD_CHECK(install(daemon_first, guard));
      // Asks for trace, unlike the first set-up, but has to be refused all the same and not
      // treated as a change of level.
      CHILD_CHECK(!init_file_logging_sync("driver", LoggingLevel::Trace));
      CHILD_CHECK(!init_file_logging("daemon", FileLoggingOptions{}).has_value());
      // The first installation still works, once.
      logger("kestrella_test::twice")->warn("still logging");
      return 0;
    });
    ASSERT_EQ(status, 0);
    // A refused set-up must not leave a file behind: after "daemon first" there is no driver file,
    // and the other way round.
    EXPECT_EQ(list_dir(tmp.path()).size(), 1u);
    // Exactly one line: had a refused set-up added a second output to the same file, the warning
    // would be there twice.
    EXPECT_EQ(read_lines(only_file(tmp.path(), component(daemon_first))).size(), 1u);
  }
}

// Without a usable folder both set-ups fail and the lines go to standard
// error, the first of them saying why; a later set-up with a usable folder
// takes over.
TEST(FileLogging, UncreatableDirectoryFailsBothAndLogsToStandardErrorOnly) {
  for (const bool daemon : {false, true}) {
    SCOPED_TRACE(component(daemon));
    TempDir tmp;
    // A plain file stands where a folder is needed, so making "logs" below it fails with "Not a
    // directory". Unlike missing permissions, this also stops root.
    const fs::path blocker = tmp.path() / "file";
    const fs::path err = tmp.path() / "stderr.txt";
    std::ofstream(blocker) << "x";
    const int status = run_in_child([&] {
      ::setenv("KESTRELLA_LOG_DIR", (blocker / "logs").c_str(), 1);
      ::unsetenv("SPDLOG_LEVEL");
      // A file rather than a pipe, so that the parent can still read it after the child has ended.
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      CHILD_CHECK(fd >= 0 && ::dup2(fd, STDERR_FILENO) == STDERR_FILENO);
      std::optional<WriterGuard> guard;
      // Three set-ups fail in a row, of both kinds. None of them may count as the one installation
      // allowed, or the later set-up with a good folder would be refused.
      CHILD_CHECK(!install(daemon, guard));
      CHILD_CHECK(!init_file_logging_sync("driver", LoggingLevel::Debug));
      CHILD_CHECK(!init_file_logging("daemon", FileLoggingOptions{}).has_value());
      logger("kestrella_test::nowhere")->error("to standard error");
      // The daemon's lines reach standard error through its writer thread.
      for (int i = 0; i < 2000 && read_lines(err).size() < 2; ++i) std::this_thread::sleep_for(milliseconds(10));
      // Only standard error was set up, so a later set-up with a usable
      // directory works.
      ::setenv("KESTRELLA_LOG_DIR", (tmp.path() / "good").c_str(), 1);
      // This folder doesn't exist yet either, but its parent does, so the set-up can make it.
      CHILD_CHECK(init_file_logging_sync("driver", LoggingLevel::Debug));
      logger("kestrella_test::nowhere")->error("arrives");
      return 0;
    });
    ASSERT_EQ(status, 0);
    const auto lines = read_lines(only_file(tmp.path() / "good", "driver"));
    // Only the line logged after the good set-up is here; the earlier one is not copied over from
    // standard error.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("ERROR kestrella_test::nowhere: arrives"));
    const auto errors = read_lines(err);
    // Two lines after three failures: the reason is given once, not at each attempt. "arrives" is
    // missing too, so standard error is no longer used once the file has taken over.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors[0].ends_with("WARN kestrella_logging: Log folder " + (blocker / "logs").string() +
                                    " cannot be used: Not a directory; logging to standard error only"))
        << errors[0];
    EXPECT_TRUE(errors[1].ends_with("ERROR kestrella_test::nowhere: to standard error")) << errors[1];
  }
}

// A log folder named by the variable that the set-up makes is the user's
// alone, whatever the file-creation mask: made open to everyone under umask
// 000, it let another user delete the log in it.
TEST(FileLogging, ANamedLogFolderMadeHereIsPrivateUnderAnyUmask) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  for (const bool daemon : {false, true}) {
    SCOPED_TRACE(component(daemon));
    TempDir tmp;
    // The other user must be able to pass through the parent folder. Otherwise the deletion below
    // would fail there already and say nothing about the log folder's own mode.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    // Not created here on purpose: the mode under test is the one the set-up gives to a folder it
    // makes.
    const fs::path dir = tmp.path() / "logs";
    const int status = run_in_child([&] {
      ::umask(0);
      ::setenv("KESTRELLA_LOG_DIR", dir.c_str(), 1);
      ::unsetenv("SPDLOG_LEVEL");
      std::optional<WriterGuard> guard;
      CHILD_CHECK(install(daemon, guard));
      logger("kestrella_test::private")->warn("kept");
      return 0;
    });
    ASSERT_EQ(status, 0);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // With a mask of 0 nothing is taken away from the requested mode, so 0700 has to come from the
    // set-up itself.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const fs::path file = only_file(dir, component(daemon));
    ASSERT_FALSE(file.empty());
    // The function returns 1 if the file could be deleted, so 0 is the refusal. Deleting needs
    // write and search permission on the folder, not on the file, which is why the folder's mode
    // decides.
    EXPECT_EQ(kestrella_testing::as_other_user([&] { return ::unlink(file.c_str()) == 0 ? 1 : 0; }), 0);
    EXPECT_EQ(read_lines(file).size(), 1u);
  }
}

TEST(FileLogging, ConsoleOutputHasItsOwnLevel) {
  TempDir tmp;
  // Kept outside the log folder, so that the folder holds nothing but what the set-up puts there.
  const fs::path console = tmp.path() / "stderr.txt";
  const fs::path dir = tmp.path() / "logs";
  const int status = run_in_child([&] {
    ::setenv("KESTRELLA_LOG_DIR", dir.c_str(), 1);
    ::unsetenv("SPDLOG_LEVEL");
    const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    CHILD_CHECK(fd >= 0 && ::dup2(fd, STDERR_FILENO) == STDERR_FILENO);
    // The console is set lower than the file, so it has to receive lines that the file leaves out.
    // One shared threshold would give both the same levels.
    auto guard = init_file_logging(
        "daemon",
        FileLoggingOptions{.console = true, .level = LoggingLevel::Error, .console_level = LoggingLevel::Debug});
    CHILD_CHECK(guard.has_value());
    log_each_level("kestrella_test::console");
    return 0;
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(levels_of(read_lines(only_file(dir, "daemon")), "kestrella_test::console"), "error");
  const auto console_lines = read_lines(console);
  // Trace is below the console's level as well, so four of the five lines appear here and just one
  // in the file.
  EXPECT_EQ(levels_of(console_lines, "kestrella_test::console"), "debug info warn error");
  // The console uses the same line layout as the file, which also means that nothing else was
  // printed to standard error.
  for (const auto& line : console_lines) EXPECT_TRUE(has_line_layout(line)) << line;
}

}  // namespace
}  // namespace kestrella_logging

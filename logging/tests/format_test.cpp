/*
 * Checks three pure text functions: level filter parsing, time stamp formatting and the naming of
 * daily files. The first two tests walk a table of rows, and the third compares single calls.
 * Nothing here touches files, threads or the real clock: times are built from fixed UTC fields, so
 * results don't depend on the machine's time zone.
 */
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kestrella_logging/level_filter.hpp"
#include "kestrella_logging/line_writer.hpp"
#include "kestrella_logging/logging.hpp"

namespace kestrella_logging {
namespace {

using namespace std::chrono;
using spdlog::level::level_enum;

// The fields are read as UTC, since sys_days counts from the epoch without any zone. The parts are
// simply added up.
sys_time<nanoseconds> format_at(int y, unsigned mo, unsigned d, int h, int mi, int s, long ns = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

TEST(LevelFilter, ParsesLevelWordsAndTargetDirectives) {
  struct Row {
    const char* expression;
    bool valid;
    const char* target;
    level_enum expected;  // for `target`, with fallback debug
  };
  // The most specific directive decides, and it covers whole path segments:
  // `kestrella_driver::ipc` reaches `ipc::client` but not `ipcx`. One bad directive makes the
  // whole expression invalid.
  const Row rows[] = {
      {"warn", true, "any::thing", level_enum::warn},
      {" ERROR ", true, "x", level_enum::err},
      {"trace", true, "x", level_enum::trace},
      {"off", true, "x", level_enum::off},
      {"info,kestrella_driver::ipc=trace", true, "kestrella_driver::ipc::client", level_enum::trace},
      {"info,kestrella_driver::ipc=trace", true, "kestrella_driver::ipcx", level_enum::info},
      {"info,kestrella_driver::ipc=trace", true, "kestrella_driver", level_enum::info},
      {"a=warn,a::b=trace", true, "a::b::c", level_enum::trace},
      {"a=warn,a::b=trace", true, "a::c", level_enum::warn},
      // Targets a directive does not cover keep the built-in default.
      {"audio_ring=error", true, "kestrella_daemon", level_enum::debug},
      {"warn,", true, "x", level_enum::warn},
      {"", false, "x", level_enum::debug},
      {" , ", false, "x", level_enum::debug},
      {"loud", false, "x", level_enum::debug},
      {"warning", false, "x", level_enum::debug},
      {"info,a=loud", false, "x", level_enum::debug},
      {"=info", false, "x", level_enum::debug},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expression);
    const auto filter = LevelFilter::parse(row.expression, level_enum::debug);
    // A mismatch ends the test here, so later rows are not tried.
    ASSERT_EQ(filter.has_value(), row.valid);
    if (filter) {
      EXPECT_EQ(filter->level_for(row.target), row.expected);
    }
  }
}

TEST(LocalTimeFormatter, WritesRfc3339WithMicrosecondsInTheFixedOffset) {
  struct Row {
    seconds offset;
    sys_time<nanoseconds> t;
    const char* expected;
  };
  // In the first row 01:00 UTC less five hours is 20:00 on the day before. Digits below a
  // microsecond are cut, not rounded: 999'999'999 ns gives .999999 and doesn't carry into the new
  // year.
  const Row rows[] = {
      {-hours(5), format_at(2026, 2, 1, 1, 0, 0, 123'456'789), "2026-01-31T20:00:00.123456-05:00"},
      {hours(5) + minutes(30), format_at(2026, 1, 31, 20, 0, 0), "2026-02-01T01:30:00.000000+05:30"},
      {seconds(0), format_at(2026, 12, 31, 23, 59, 59, 999'999'999), "2026-12-31T23:59:59.999999+00:00"},
      {-(hours(3) + minutes(30)), format_at(2024, 2, 29, 2, 0, 0, 1000), "2024-02-28T22:30:00.000001-03:30"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(LocalTimeFormatter(row.offset).format(time_point_cast<system_clock::duration>(row.t)), row.expected);
  }
}

TEST(DailyFileName, UsesTheUtcDate) {
  EXPECT_EQ(daily_file_name("driver", "log", format_at(2026, 2, 1, 1, 0, 0)), "driver.2026-02-01.log");
  EXPECT_EQ(daily_file_name("daemon", "log", format_at(2026, 1, 31, 23, 59, 59, 999'999'999)), "daemon.2026-01-31.log");
  EXPECT_EQ(daily_file_name("daemon", "log", format_at(2026, 2, 1, 0, 0, 0)), "daemon.2026-02-01.log");
}

}  // namespace
}  // namespace kestrella_logging

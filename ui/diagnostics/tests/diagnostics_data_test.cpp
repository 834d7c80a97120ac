// The report model: the edge cases of a stored report as one table of
// documents derived from a complete dump, the uptime text and the log
// counts.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "kestrella_ui/diagnostics/diagnostics_data.hpp"
#include "report_fixture.hpp"

namespace {

using namespace kestrella_ui;
using kestrella_ui::test::dumpText;
using kestrella_ui::test::fullDump;
using Value = kestrella_core::json::Value;

// One row of the table. `change` edits a fresh copy of the complete dump, `decodes` says whether
// decodeDiagnostics has to accept the result, and `check` looks at the decoded report. A row that
// must fail leaves `check` empty, since there is no report to look at.
struct ReportCase {
  const char* name;
  std::function<void(Value&)> change;
  bool decodes;
  std::function<void(const DiagnosticsData&)> check = {};
};

TEST(DiagnosticsDataTest, EdgeCasesOfAStoredReport) {
  const std::vector<ReportCase> cases = {
      {"the complete dump, ignored keys included", [](Value&) {}, true,
       [](const DiagnosticsData& d) {
         // Both parts are optional and are dereferenced below. A failed ASSERT leaves this lambda,
         // not the test, so the table goes on with its next row.
         ASSERT_TRUE(d.daemon && d.driver);
         EXPECT_EQ(d.daemon->uptimeSecs, 3725u);
         EXPECT_EQ(d.daemon->settingsSnapshot.at("501").appName, "Music");
         EXPECT_FALSE(d.daemon->previousOutputDevice.has_value());
         EXPECT_EQ(d.driver->counters.ringWriteCount, 1234567u);
         EXPECT_FLOAT_EQ(d.driver->masterVolume, 0.8f);
         ASSERT_EQ(d.issues.size(), 3u);
         EXPECT_EQ(d.issues[0].severity, IssueSeverity::error);
         EXPECT_EQ(d.issues[2].severity, IssueSeverity::info);
         EXPECT_EQ(d.system.outputDevices[1].uid, "spk");
       }},
      {"daemon and driver absent",
       [](Value& v) {
         // A missing key here and an explicit null in the next row must both give an empty
         // optional, not an error.
         v.erase("daemon");
         v.erase("driver");
       },
       true, [](const DiagnosticsData& d) { EXPECT_FALSE(d.daemon || d.driver); }},
      {"daemon and driver null",
       [](Value& v) {
         v["daemon"] = nullptr;
         v["driver"] = nullptr;
       },
       true, [](const DiagnosticsData& d) { EXPECT_FALSE(d.daemon || d.driver); }},
      {"one severity outside the three", [](Value& v) { v["issues"][1]["severity"] = "critical"; }, false},
      {"a severity differing only in case", [](Value& v) { v["issues"][0]["severity"] = "Error"; }, false},
      {"a severity in the single-key object form",
       [](Value& v) {
         // A severity must be a plain string; an object whose key is a valid severity name is
         // refused too.
         v["issues"][0]["severity"] = {{"error", nullptr}};
       },
       false},
      {"suggestion absent and null", [](Value&) {}, true,
       [](const DiagnosticsData& d) {
         // The unchanged dump already holds all forms: issue 0 has the text, issues 1 and 2 end up
         // with no suggestion.
         EXPECT_EQ(d.issues[0].suggestion, "Restart the daemon");
         EXPECT_FALSE(d.issues[1].suggestion.has_value());
         EXPECT_FALSE(d.issues[2].suggestion.has_value());
       }},
      {"pid -1", [](Value& v) { v["daemon"]["pid"] = -1; }, false},
      {"pid 4294967296", [](Value& v) { v["daemon"]["pid"] = 4294967296ULL; }, false},
      {"uptime at the largest unsigned 64-bit value",
       [](Value& v) { v["daemon"]["uptime_secs"] = std::numeric_limits<std::uint64_t>::max(); }, true,
       [](const DiagnosticsData& d) { EXPECT_EQ(d.daemon->uptimeSecs, std::numeric_limits<std::uint64_t>::max()); }},
      {"a fraction in an integer field", [](Value& v) { v["daemon"]["app_count"] = 1.5; }, false},
      {"a whole float in a counter", [](Value& v) { v["driver"]["counters"]["io_start_count"] = 3.0; }, false},
      {"null in a required number", [](Value& v) { v["driver"]["master_volume"] = nullptr; }, false},
      {"null gain of one application", [](Value& v) { v["daemon"]["settings_snapshot"]["501"]["gain"] = nullptr; },
       false},
      {"a record written as an array",
       [](Value& v) {
         // Records are read by key, so values listed by position must not pass.
         v["system"] = Value::array({"14.2", true, true, nullptr, Value::array()});
       },
       false},
      {"the whole report as an array",
       [](Value& v) {
         v = Value::array({"t", "v", "b"});
       },
       false},
      {"a missing required key", [](Value& v) { v.erase("logs"); }, false},
      {"a text where a list belongs", [](Value& v) { v["logs"]["ui_log"] = "x"; }, false},
      {"an empty issue list", [](Value& v) { v["issues"] = Value::array(); }, true,
       [](const DiagnosticsData& d) { EXPECT_TRUE(d.issues.empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that the edit of one row does not reach the next.
    Value doc = fullDump();
    c.change(doc);
    auto decoded = decodeDiagnostics(dumpText(doc));
    // error() is asked for only when decoding failed. A mismatch ends the whole test here, because
    // the check below relies on the outcome.
    ASSERT_EQ(decoded.has_value(), c.decodes) << (decoded ? "" : decoded.error().to_string());
    if (decoded && c.check) c.check(*decoded);
  }
}

TEST(DiagnosticsDataTest, TextThatIsNotJsonFailsWithTheReadersMessage) {
  auto decoded = decodeDiagnostics("{ not json");
  ASSERT_FALSE(decoded);
  EXPECT_FALSE(decoded.error().to_string().empty());
  auto empty = decodeDiagnostics("");
  // Empty text is an error as well, not a report without content.
  EXPECT_FALSE(empty);
}

TEST(DiagnosticsDataTest, UptimeText) {
  // At most two units show, and the smaller one is cut, not rounded: 3725 is 1 h, 2 min and 5 s
  // and gives "1h 2m". A zero second unit stays, as in "1m 0s". Hours do not turn into days: 90061
  // is 25 h, 1 min and 1 s, so "25h 1m".
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0s"},         {42, "42s"},     {59, "59s"},     {60, "1m 0s"},      {125, "2m 5s"},
      {3599, "59m 59s"}, {3600, "1h 0m"}, {3725, "1h 2m"}, {86399, "23h 59m"}, {90061, "25h 1m"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(formatUptime(seconds), text) << seconds;
}

TEST(DiagnosticsDataTest, CollectionErrorsCountAsNoLog) {
  LogDiagnostics logs;
  // Errors alone leave both answers as for an empty record.
  logs.collectionErrors = {"log show failed"};
  EXPECT_FALSE(logs.hasLogs());
  EXPECT_EQ(logs.totalLines(), 0);
  logs.launchdLog = {"a"};
  logs.daemonLog = {"b", "c"};
  EXPECT_TRUE(logs.hasLogs());
  // One launchd line and two daemon lines make 3; the collection error is still set and adds
  // nothing.
  EXPECT_EQ(logs.totalLines(), 3);
}

TEST(DiagnosticsDataTest, IssuesWithOneCodeShareTheirIdentity) {
  Value doc = fullDump();
  // With the code of issue 1 set to "E1", both ids agree while the records still differ. An id
  // therefore cannot tell two issues of one report apart.
  doc["issues"][1]["code"] = "E1";
  auto decoded = decodeDiagnostics(dumpText(doc));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->issues[0].id(), decoded->issues[1].id());
  EXPECT_NE(decoded->issues[0], decoded->issues[1]);
}

}  // namespace

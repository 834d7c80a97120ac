// The report pane's model: the collection time, the build warning, the rows
// and badges the page shows, and a report that does not load.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include "diagnostics_report_model.hpp"
#include "kestrella_ui/diagnostics/diagnostics_manager.hpp"
#include "report_fixture.hpp"

namespace {

using namespace kestrella_ui;
using kestrella_ui::test::dumpText;
using kestrella_ui::test::fullDump;
using Value = kestrella_core::json::Value;

// Writes the text under the given name, replacing an earlier file, and returns its path. The QFile
// is local, so it is flushed and closed before the caller passes the path on.
QString reportWrite(const QTemporaryDir& dir, const QString& name, const std::string& text) {
  const QString path = dir.filePath(name);
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  file.write(text.data(), static_cast<qint64>(text.size()));
  return path;
}

// Returns the first row with this label, or an empty map if there is none. Tests of a left-out row
// therefore check isEmpty(), and a value looked up in a missing row fails its comparison with the
// expected text.
QVariantMap rowNamed(const QVariantList& rows, const QString& label) {
  for (const auto& row : rows) {
    if (row.toMap().value("label").toString() == label) return row.toMap();
  }
  return {};
}

// The offset is applied before the time is shown: 22:49 at +02:00 is 20:49 UTC, so 8:49 PM.
// Fractions of 1, 3, 6 and 9 digits are covered, and text that is no valid time, such as month 13,
// comes back unchanged.
TEST(ReportModelTest, CollectionTimes) {
  // TZ=UTC and an English locale (the test's environment).
  const std::vector<std::pair<QString, QString>> cases = {
      {"2025-12-12T20:49:00.123+00:00", "December 12, 2025 at 8:49 PM"},
      {"2025-12-12T20:49:00.123456+00:00", "December 12, 2025 at 8:49 PM"},
      {"2026-12-14T09:49:08.877996268+00:00", "December 14, 2026 at 9:49 AM"},
      {"2025-12-12T20:49:00.123Z", "December 12, 2025 at 8:49 PM"},
      {"2025-12-12T22:49:00.5+02:00", "December 12, 2025 at 8:49 PM"},
      // Without fractional seconds the text stands as it is.
      {"2025-12-12T20:49:00Z", "2025-12-12T20:49:00Z"},
      {"2025-12-12T20:49:00+00:00", "2025-12-12T20:49:00+00:00"},
      {"yesterday", "yesterday"},
      {"2025-13-12T20:49:00.123Z", "2025-13-12T20:49:00.123Z"},
  };
  for (const auto& [stamp, text] : cases)
    EXPECT_EQ(DiagnosticsReportModel::collectionTimeText(stamp), text) << stamp.toStdString();
}

TEST(ReportModelTest, BuildWarning) {
  struct Case {
    const char* report;
    const char* own;
    bool shown;
  };
  // A build id of dev on either side keeps the warning away. Otherwise the ids are compared
  // exactly, so an empty id or one that differs only in case counts as another build.
  const std::vector<Case> cases = {{"abc1234", "abc1234", false}, {"dev", "abc1234", false},
                                   {"abc1234", "dev", false},     {"fff0000", "abc1234", true},
                                   {"", "abc1234", true},         {"ABC1234", "abc1234", true}};
  QTemporaryDir dir;
  for (const auto& c : cases) {
    Value doc = fullDump();
    doc["build_hash"] = c.report;
    DiagnosticsReportModel model;
    model.setOwnBuildId(QString::fromUtf8(c.own));
    model.setPath(reportWrite(dir, QStringLiteral("r-%1-%2.json").arg(c.report, c.own), dumpText(doc)));
    EXPECT_EQ(model.showBuildMismatch(), c.shown) << c.report << " / " << c.own;
  }
}

TEST(ReportModelTest, WhatThePageShows) {
  QTemporaryDir dir;
  DiagnosticsReportModel model;
  model.setOwnBuildId("dev");
  model.setPath(reportWrite(dir, "full.json", dumpText(fullDump())));
  // setPath() has finished loading when it returns, so the phase is read without running an event
  // loop. The assertion ends the test here if the load failed, as the row checks below need a
  // loaded report.
  ASSERT_EQ(model.phase(), "loaded");
  EXPECT_EQ(model.version(), "0.1.37");
  EXPECT_EQ(model.issues().size(), 3);
  EXPECT_EQ(rowNamed(model.daemonRows(), "Uptime").value("value"), "1h 2m");
  EXPECT_EQ(rowNamed(model.daemonRows(), "Output Device").value("value"), "spk");
  EXPECT_EQ(rowNamed(model.daemonCountRows(), "Broadcast Lag Events").value("tone"), "orange");
  EXPECT_EQ(rowNamed(model.ringRows(), "Available Samples").value("value"), "1234567");
  EXPECT_EQ(rowNamed(model.ringRows(), "Total Written").value("value"), "1,234,567");
  EXPECT_EQ(rowNamed(model.ringRows(), "Overruns/Underruns").value("value"), "0 / 7");
  EXPECT_EQ(rowNamed(model.driverRows(), "Master Volume").value("value"), "80%");
  EXPECT_EQ(rowNamed(model.counterRows(), "IPC Messages").value("value"), "sent: 12, recv: 10");
  EXPECT_EQ(rowNamed(model.counterRows(), "IPC Failures").value("value"), "1");
  EXPECT_EQ(model.logsBadge(), "3");
  ASSERT_EQ(model.logs().size(), 2);
  EXPECT_EQ(model.logs()[0].toMap().value("title"), "Daemon");
  EXPECT_EQ(model.logs()[1].toMap().value("countText"), "1 lines");
  EXPECT_EQ(model.expanded().value("logs"), false);
  EXPECT_EQ(model.expanded().value("issues"), true);

  // Without the optional rows: no lag, a clean ring, no daemon record.
  Value quiet = fullDump();
  quiet["daemon"]["broadcast_lag_events"] = 0;
  quiet["daemon"]["ring_buffer"]["underruns"] = 0;
  // The volume is not capped at 1: 1.5 times 100 is shown as 150%.
  quiet["driver"]["master_volume"] = 1.5;
  quiet["driver"]["output_device"] = nullptr;
  // Both log lists with lines are emptied while the collection error stays, so hasLogs() being
  // false shows that the error alone does not count as a log.
  quiet["logs"]["daemon_log"] = Value::array();
  quiet["logs"]["driver_file_log"] = Value::array();
  model.setExpanded("issues", false);
  model.setPath(reportWrite(dir, "quiet.json", dumpText(quiet)));
  EXPECT_TRUE(rowNamed(model.daemonCountRows(), "Broadcast Lag Events").isEmpty());
  EXPECT_TRUE(rowNamed(model.ringRows(), "Overruns/Underruns").isEmpty());
  EXPECT_EQ(rowNamed(model.driverRows(), "Master Volume").value("value"), "150%");
  EXPECT_EQ(rowNamed(model.driverRows(), "Output Device").value("value"), "None");
  EXPECT_FALSE(model.hasLogs());
  EXPECT_EQ(model.logsBadge(), "");
  // The open sections outlive another report.
  EXPECT_EQ(model.expanded().value("issues"), false);
}

TEST(ReportModelTest, AReportThatDoesNotLoadShowsWhy) {
  QTemporaryDir dir;
  DiagnosticsReportModel model;
  model.setPath(reportWrite(dir, "good.json", dumpText(fullDump())));
  ASSERT_EQ(model.phase(), "loaded");
  Value noLogs = fullDump();
  noLogs.erase("logs");
  for (const auto& [name, text] : std::vector<std::pair<QString, std::string>>{{"notjson.json", "{ not json"},
                                                                               {"nologs.json", dumpText(noLogs)}}) {
    // The model already holds a good report, so the first failure must also drop the earlier data
    // rather than leave it beside the error.
    model.setPath(reportWrite(dir, name, text));
    EXPECT_EQ(model.phase(), "failed");
    EXPECT_FALSE(model.data().has_value());
    EXPECT_FALSE(model.loadError().isEmpty());
  }
  // Reads the error of the last entry in the loop, nologs.json, so the order of that list matters.
  EXPECT_TRUE(model.loadError().contains("missing field `logs`")) << model.loadError().toStdString();
  model.setPath(dir.filePath("gone.json"));
  EXPECT_EQ(model.phase(), "failed");
  // A valid report afterwards replaces the notice.
  model.setPath(dir.filePath("good.json"));
  EXPECT_EQ(model.phase(), "loaded");
  EXPECT_TRUE(model.loadError().isEmpty());
}

// The process's peak resident size since the last reset, in kB.
long peakKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The prefix is six characters long, so substr(6) starts right after it; stol skips the blanks
    // and stops before the unit.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  // Without such a line the result is -1, which makes the caller skip its memory check.
  return -1;
}

// Lets the next peakKb() start from the current size.
bool resetPeak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// Whatever stands in the report folder under a report's name (a FIFO, a
// link to an endless device, a huge file) gives an error row at once
// without filling memory.
TEST(ReportModelTest, AnyFileUnderAReportsNameGivesAnErrorRowAtOnce) {
  QTemporaryDir dir;
  const QString fifo = dir.filePath("diagnostics-2025-01-01-000000.json");
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  const QString zero = dir.filePath("diagnostics-2025-01-02-000000.json");
  // Reading /dev/zero never reaches an end, so a load that followed the link would not finish by
  // itself.
  ASSERT_TRUE(QFile::link("/dev/zero", zero));
  const QString huge = dir.filePath("diagnostics-2025-01-03-000000.json");
  {
    // 100 MB of real bytes (a sparse file would cost nothing to read).
    QFile file(huge);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // One chunk is 1,048,576 bytes; 100 of them make 104,857,600, the 104.9 MB of the expected
    // message. The limit of 16 MiB is 16,777,216 bytes.
    const QByteArray chunk(1 << 20, ' ');
    for (int i = 0; i < 100; ++i) ASSERT_EQ(file.write(chunk), chunk.size());
  }
  struct Case {
    QString path;
    QString error;
  } cases[] = {
      {fifo, "The file “diagnostics-2025-01-01-000000.json” couldn’t be opened: it is not a regular file"},
      {zero, "The file “diagnostics-2025-01-02-000000.json” couldn’t be opened: it is a link, not a report"},
      {huge,
       "Report too large: “diagnostics-2025-01-03-000000.json” holds 104.9 MB; reports over 16 MiB are not "
       "opened"},
  };
  for (const auto& c : cases) {
    // The reset must come before the first reading: the peak then starts from the current size,
    // and an earlier case's peak cannot hide a rise during this load.
    const bool peakReset = resetPeak();
    const long before = peakKb();
    const auto started = std::chrono::steady_clock::now();
    // On a thread, so that a load that hangs shows as a failure here.
    auto load = std::async(std::launch::async, [&c] {
      // The model is made, used and destroyed on the worker thread; only the phase and the error
      // text are handed back.
      DiagnosticsReportModel model;
      model.setPath(c.path);
      return std::pair{model.phase(), model.loadError()};
    });
    if (load.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Release a reader stuck on the FIFO, then fail.
      const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
      // A non-blocking open for writing fails when nobody reads the FIFO, hence the check. Opening
      // and closing it gives a blocked reader an end of file, so that its load can return.
      if (writer >= 0) ::close(writer);
      load.wait();
      ADD_FAILURE() << c.path.toStdString() << " hung";
      continue;
    }
    const auto [phase, error] = load.get();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(phase, "failed") << c.path.toStdString();
    EXPECT_EQ(error, c.error);
    EXPECT_LT(took, std::chrono::seconds(1)) << c.path.toStdString();
    // Allows a rise of 50 * 1024 kB, half the size of the 100 MiB file, so a load that took the
    // whole file into memory would exceed it. The check is left out where the peak cannot be read
    // or reset.
    if (peakReset && before > 0) {
      EXPECT_LT(peakKb() - before, 50 * 1024) << c.path.toStdString();
    }
  }
  // The list's issue count of such a file is none, also at once.
  DiagnosticsManager manager(dir.path());
  // A result of -1 means that there is no count. These calls run on the test's own thread, so a
  // hang here would stall the whole test.
  for (const auto& c : cases) EXPECT_EQ(manager.issueCount(c.path), -1);
}

}  // namespace

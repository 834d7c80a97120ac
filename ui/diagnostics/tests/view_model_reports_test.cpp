// The view model's report actions on a state without a daemon: the
// selection after deleting, delete-all and its failure, export failures,
// and the status line's automatic clearing.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "../../state/tests/support.hpp"
#include "kestrella_ui/diagnostics/diagnostics_manager.hpp"
#include "kestrella_ui/diagnostics/diagnostics_view_model.hpp"

namespace kestrella_ui {
namespace {

using namespace std::chrono_literals;

struct ReportsViewModel {
  test::StateFixture fixture;
  QTemporaryDir folder;
  DiagnosticsManager manager{folder.path()};
  DiagnosticsViewModel viewModel{fixture.state, manager};

  ReportsViewModel() { viewModel.setAutoClearDelay(200ms); }
  ~ReportsViewModel() {
    // The status check's launchctl answer, and the message clearings
    // (also the cancelled ones, whose wait still runs out), come before the
    // state goes.
    (void)QTest::qWaitFor([this] { return !viewModel.isCheckingStatus(); }, 10000);
    QTest::qWait(400);
  }

  void add(const QString& stamp) {
    QFile file(QDir(folder.path()).filePath("diagnostics-" + stamp + ".json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{}");
  }
  // A folder named like a report, which cannot be removed.
  void block(const QString& stamp) {
    const QString name = "diagnostics-" + stamp + ".json";
    ASSERT_TRUE(QDir(folder.path()).mkpath(name + "/inside"));
  }
  QString path(int row) const { return manager.files()[row].path; }
};

TEST(ViewModelReportsTest, TheSelectionAfterDeleting) {
  ReportsViewModel r;
  for (const auto* stamp : {"2025-01-03-000000", "2025-01-02-000000", "2025-01-01-000000"}) r.add(stamp);
  r.manager.refresh();
  ASSERT_EQ(r.manager.files().size(), 3);
  // No selection before appearing; the newest after.
  EXPECT_FALSE(r.viewModel.selectedFile());
  r.viewModel.onAppear();
  EXPECT_EQ(r.viewModel.selectedPath(), r.path(0));

  // Deleting another report keeps the selection.
  r.viewModel.selectPath(r.path(1));
  const QString kept = r.path(1);
  r.viewModel.deleteFile(r.path(2));
  EXPECT_EQ(r.viewModel.selectedPath(), kept);
  // Deleting the selected one selects the newest left.
  r.viewModel.deleteFile(kept);
  EXPECT_EQ(r.viewModel.selectedPath(), r.path(0));
  // Deleting the last one clears it.
  r.viewModel.deleteFile(r.path(0));
  EXPECT_FALSE(r.viewModel.selectedFile());
  EXPECT_FALSE(r.viewModel.hasError());
}

TEST(ViewModelReportsTest, DeleteAllClearsTheSelectionFirstAndReportsAFailure) {
  ReportsViewModel r;
  r.add("2025-01-05-000000");
  r.add("2025-01-04-000000");
  r.block("2025-01-03-000000");
  r.add("2025-01-02-000000");
  r.add("2025-01-01-000000");
  r.manager.refresh();
  r.viewModel.onAppear();
  ASSERT_TRUE(r.viewModel.selectedFile());
  r.viewModel.deleteAllFiles();
  EXPECT_FALSE(r.viewModel.selectedFile());
  EXPECT_TRUE(r.viewModel.errorMessageText().startsWith("Failed to delete all: "))
      << r.viewModel.errorMessageText().toStdString();
  EXPECT_EQ(QDir(r.folder.path()).entryList(QDir::Files).size(), 2);
  r.viewModel.dismissError();
  EXPECT_FALSE(r.viewModel.hasError());

  // A report that cannot be deleted alone: the alert, the selection stays.
  r.viewModel.selectPath(r.path(2));
  const QString selected = r.viewModel.selectedPath();
  r.viewModel.deleteFile(selected);
  EXPECT_TRUE(r.viewModel.errorMessageText().startsWith("Failed to delete: "));
  EXPECT_EQ(r.viewModel.selectedPath(), selected);
}

TEST(ViewModelReportsTest, ExportingOntoAnExistingFileFails) {
  ReportsViewModel r;
  r.add("2025-01-01-000000");
  r.manager.refresh();
  r.viewModel.onAppear();
  QTemporaryDir out;
  const QString taken = out.filePath("taken.json");
  QFile file(taken);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("mine");
  file.close();
  r.viewModel.exportSelected(QUrl::fromLocalFile(taken).toString());
  EXPECT_TRUE(r.viewModel.errorMessageText().startsWith("Failed to export: "));
  r.viewModel.dismissError();
  r.viewModel.exportSelected(out.filePath("fresh.json"));
  EXPECT_FALSE(r.viewModel.hasError());
  EXPECT_TRUE(QFileInfo::exists(out.filePath("fresh.json")));
  EXPECT_TRUE(r.viewModel.exportProposal().endsWith("/diagnostics-2025-01-01-000000.json"));
}

TEST(ViewModelReportsTest, StatusMessagesClearThemselvesUnlessReplaced) {
  ReportsViewModel r;
  r.viewModel.showStatus("Daemon killed", "green", true);
  EXPECT_EQ(r.viewModel.statusMessageText(), "Daemon killed");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !r.viewModel.statusMessage().has_value(); }, 3000));

  // A later message without clearing stays.
  r.viewModel.showStatus("Socket removed", "green", true);
  r.viewModel.showStatus("Stopping daemon...", "orange", false);
  QTest::qWait(500);
  EXPECT_EQ(r.viewModel.statusMessageText(), "Stopping daemon...");
  EXPECT_EQ(r.viewModel.statusColor(), "orange");

  // The log folder that is not there.
  r.viewModel.setLogFolder(r.folder.filePath("no-logs-here"));
  r.viewModel.openLogsFolder();
  EXPECT_EQ(r.viewModel.statusMessageText(), "Log directory not found");
  EXPECT_EQ(r.viewModel.statusColor(), "orange");
}

TEST(ViewModelReportsTest, TheMalformedRequestWithoutAConnectionIsShownInGreen) {
  ReportsViewModel r;
  r.viewModel.sendCorruptRequestAction();
  ASSERT_TRUE(QTest::qWaitFor([&] { return r.viewModel.statusMessageText().startsWith("Error (expected): "); }, 5000))
      << r.viewModel.statusMessageText().toStdString();
  EXPECT_EQ(r.viewModel.statusColor(), "green");
}

}  // namespace
}  // namespace kestrella_ui

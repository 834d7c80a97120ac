// The report folder: which names list, the order, saving, exporting and
// deleting with their failures, and the relative dates. CI runs as root, so
// failures come from a non-empty folder named like a report, not from modes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "kestrella_ui/diagnostics/diagnostics_manager.hpp"

namespace {

using namespace kestrella_ui;

// An existing file is overwritten. The bytes are on disk once `file` closes at the end of the
// function, so a manager made afterwards sees them. A failed ASSERT returns from this helper and
// marks the test as failed, but the caller runs on.
void managerWrite(const QString& path, const QByteArray& bytes = "{}") {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

// A folder named like a report, with something in it: removing it fails.
void managerBlocker(const QDir& folder, const QString& name) {
  // The folder has to come first: managerWrite creates no folders.
  ASSERT_TRUE(folder.mkpath(name));
  managerWrite(folder.filePath(name + QStringLiteral("/keep")));
}

// Local time, as are the stamps in the report names, which carry no zone.
QDateTime local(int y, int mo, int d, int h, int mi, int s) { return QDateTime(QDate(y, mo, d), QTime(h, mi, s)); }

TEST(DiagnosticsManagerTest, WhichNamesList) {
  QTemporaryDir root;
  QDir folder(root.path());
  // Near misses: another kind of file, the extension in capitals, a leading dot, no stamp, a stamp
  // that is no real date (month 13, day 40) and a stamp without seconds.
  const QStringList unlisted = {"notes.txt",
                                "diagnostics-2025-01-02-030405.JSON",
                                ".diagnostics-2025-01-02-030405.json",
                                "diagnostics-latest.json",
                                "diagnostics-2025-13-40-999999.json",
                                "diagnostics-2025-01-02-0304.json"};
  for (const auto& name : unlisted) managerWrite(folder.filePath(name));
  // Text in front of "diagnostics-" does not keep a report off the list, while the leading dot
  // above does.
  managerWrite(folder.filePath("copy of diagnostics-2025-01-02-030405.json"));
  managerWrite(folder.filePath("diagnostics-2025-01-01-000000.json"));
  managerWrite(folder.filePath("diagnostics-2025-03-01-120000.json"));

  DiagnosticsManager manager(root.path());
  const auto files = manager.files();
  ASSERT_EQ(files.size(), 3);
  // Newest first by the stamp, not by the name: sorted by name, "copy of ..." would stand at one
  // end, but its stamp of 2 January puts it between March and 1 January.
  EXPECT_EQ(files[0].filename, "diagnostics-2025-03-01-120000.json");
  EXPECT_EQ(files[1].filename, "copy of diagnostics-2025-01-02-030405.json");
  // The date comes from the name, 030405 being 3:04:05, and not from the file's own time, which is
  // the moment of this test.
  EXPECT_EQ(files[1].date, local(2025, 1, 2, 3, 4, 5));
  EXPECT_EQ(files[1].path, folder.filePath("copy of diagnostics-2025-01-02-030405.json"));
  EXPECT_EQ(files[2].filename, "diagnostics-2025-01-01-000000.json");
  EXPECT_EQ(manager.filesModel()->rowCount(), 3);
}

TEST(DiagnosticsManagerTest, AMissingFolderListsNothingAndOnlyASaveMakesIt) {
  QTemporaryDir root;
  const QString folder = root.filePath("Kestrella/diagnostics");
  DiagnosticsManager manager(folder);
  EXPECT_TRUE(manager.files().isEmpty());
  // Neither the constructor nor reading the list may create the folder.
  EXPECT_FALSE(QFileInfo::exists(folder));

  // The clock fixes both the name of the saved file and the date in its record.
  manager.setClock([] { return local(2025, 1, 2, 3, 4, 5); });
  auto saved = manager.saveDiagnostics("{\"a\": 1}\n");
  ASSERT_TRUE(saved) << saved.error().toStdString();
  EXPECT_EQ(saved->filename, "diagnostics-2025-01-02-030405.json");
  EXPECT_EQ(saved->date, local(2025, 1, 2, 3, 4, 5));
  // The list follows from the event loop, not inside the save.
  EXPECT_TRUE(manager.files().isEmpty());
  // The spy can be attached after the save because the signal waits for the event loop. If the
  // save emitted it directly, the spy would miss it and the wait would run out.
  QSignalSpy changed(&manager, &DiagnosticsManager::filesChanged);
  ASSERT_TRUE(changed.wait(2000));
  ASSERT_EQ(manager.files().size(), 1);
  EXPECT_EQ(manager.files()[0].path, saved->path);
  QFile file(saved->path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), "{\"a\": 1}\n");
}

// Reports name the user's applications and paths: 0600 files in a 0700
// folder, whatever the umask, and an older 0755 folder is closed up.
TEST(DiagnosticsManagerTest, ReportsAreForTheirUserOnly) {
  QTemporaryDir root;
  // Under this mask plain creation would give 0644 files and 0755 folders, so the modes below can
  // come only from the manager itself.
  const mode_t oldMask = ::umask(022);
  const QString folder = root.filePath("Application Support/Kestrella/diagnostics");
  DiagnosticsManager manager(folder);
  const auto saved = manager.saveDiagnostics("{}");
  ASSERT_TRUE(saved.has_value()) << saved.error().toStdString();
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(saved->path).constData(), &st), 0);
  // The mask drops the file type bits that st_mode also holds and keeps the permission and special
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Both levels the save had to create below "Application Support" are checked, not just the last
  // one.
  for (const auto& made : {folder, root.filePath("Application Support/Kestrella")}) {
    ASSERT_EQ(::stat(QFile::encodeName(made).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made.toStdString();
  }
  ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
  // Another second gives another name, so this save adds a file to the existing folder, whose mode
  // it has to tighten.
  manager.setClock([] { return QDateTime(QDate(2030, 1, 1), QTime(1, 2, 3)); });
  ASSERT_TRUE(manager.saveDiagnostics("{}").has_value());
  ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ::umask(oldMask);
}

TEST(DiagnosticsManagerTest, TwoSavesInOneSecondLeaveOneReport) {
  QTemporaryDir root;
  DiagnosticsManager manager(root.path());
  // Names go down to the second, so both saves write diagnostics-2025-06-01-100000.json and the
  // later one replaces the earlier.
  manager.setClock([] { return local(2025, 6, 1, 10, 0, 0).addMSecs(250); });
  ASSERT_TRUE(manager.saveDiagnostics("first"));
  auto second = manager.saveDiagnostics("second");
  ASSERT_TRUE(second);
  // Lets the refresh queued by the saves run before the list is read.
  QTest::qWait(0);
  QCoreApplication::processEvents();
  ASSERT_EQ(manager.files().size(), 1);
  // The saved record carries the moment of the save, the listed one the
  // stamp of its name.
  EXPECT_EQ(manager.files()[0].path, second->path);
  // Same path, different dates: the saved record has 10:00:00.250, the listed one 10:00:00.000.
  EXPECT_NE(manager.files()[0], *second);
  QFile file(second->path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), "second");
}

TEST(DiagnosticsManagerTest, APlainFileInPlaceOfTheFolderCountsAsPresentAndTheSaveFails) {
  QTemporaryDir root;
  const QString folder = root.filePath("diagnostics");
  managerWrite(folder, "not a folder");
  DiagnosticsManager manager(folder);
  // This answers only whether something exists under that name. That it is no folder shows up when
  // the save tries to write into it.
  EXPECT_TRUE(manager.ensureDirectoryExists());
  auto saved = manager.saveDiagnostics("{}");
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().isEmpty());
  QFile file(folder);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), "not a folder");
}

TEST(DiagnosticsManagerTest, ExportAndDeleteFailures) {
  QTemporaryDir root;
  QDir folder(root.path());
  managerWrite(folder.filePath("diagnostics-2025-01-01-000000.json"), "report");
  DiagnosticsManager manager(root.path());
  ASSERT_EQ(manager.files().size(), 1);
  // A copy, so it can still be handed to the manager once the file behind it is gone.
  const auto report = manager.files()[0];

  // Exporting onto an existing file fails and keeps that file.
  QTemporaryDir out;
  const QString existing = out.filePath("taken.json");
  managerWrite(existing, "mine");
  EXPECT_FALSE(manager.exportFile(report, existing));
  QFile kept(existing);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), "mine");
  ASSERT_TRUE(manager.exportFile(report, out.filePath("copy.json")));
  EXPECT_TRUE(QFileInfo::exists(out.filePath("copy.json")));

  // A report already gone: the delete fails and the list stays.
  ASSERT_TRUE(QFile::remove(report.path));
  auto gone = manager.deleteFile(report);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().contains("No such file")) << gone.error().toStdString();
  // The failed delete does not read the folder again, so the list still has the report that is no
  // longer there.
  EXPECT_EQ(manager.files().size(), 1);
}

TEST(DiagnosticsManagerTest, DeleteAllStopsAtTheFirstFailure) {
  QTemporaryDir root;
  QDir folder(root.path());
  // Newest first: two files, then the blocker, then two more.
  managerWrite(folder.filePath("diagnostics-2025-01-05-000000.json"));
  managerWrite(folder.filePath("diagnostics-2025-01-04-000000.json"));
  managerBlocker(folder, "diagnostics-2025-01-03-000000.json");
  managerWrite(folder.filePath("diagnostics-2025-01-02-000000.json"));
  managerWrite(folder.filePath("diagnostics-2025-01-01-000000.json"));
  managerWrite(folder.filePath("notes.txt"));
  DiagnosticsManager manager(root.path());
  // The blocker counts because its name matches, though it is a folder; notes.txt does not.
  ASSERT_EQ(manager.files().size(), 5);

  // Works down the list: the reports of 5 and 4 January go, the blocker of 3 January fails, and
  // the two older ones are not tried.
  auto result = manager.deleteAll();
  ASSERT_FALSE(result);
  EXPECT_FALSE(QFileInfo::exists(folder.filePath("diagnostics-2025-01-05-000000.json")));
  EXPECT_FALSE(QFileInfo::exists(folder.filePath("diagnostics-2025-01-04-000000.json")));
  EXPECT_TRUE(QFileInfo::exists(folder.filePath("diagnostics-2025-01-02-000000.json")));
  EXPECT_TRUE(QFileInfo::exists(folder.filePath("diagnostics-2025-01-01-000000.json")));
  EXPECT_TRUE(QFileInfo::exists(folder.filePath("notes.txt")));
  // After a failure the list is left as it was, still naming the two deleted reports. The indexes
  // below rely on that.
  EXPECT_EQ(manager.files().size(), 5);

  // One report at a time: the blocker fails alone, the others go.
  auto blocked = manager.files()[2];
  EXPECT_FALSE(manager.deleteFile(blocked));
  ASSERT_TRUE(manager.deleteFile(manager.files()[3]));
  // A delete that succeeds reads the folder again. That drops the deleted report and the two stale
  // entries, so 5 becomes 2: the blocker and 1 January.
  EXPECT_EQ(manager.files().size(), 2);
}

TEST(DiagnosticsManagerTest, RevealMakesTheFolderAndOpensIt) {
  QTemporaryDir root;
  const QString folder = root.filePath("a/b/diagnostics");
  DiagnosticsManager manager(folder);
  QStringList opened;
  // Stands in for the desktop's file manager and records each path it is asked to open.
  manager.setFolderOpener([&opened](const QString& path) {
    opened << path;
    return true;
  });
  manager.revealInFinder();
  EXPECT_TRUE(QFileInfo(folder).isDir());
  // Exactly one call, with the folder itself and not a file in it.
  EXPECT_EQ(opened, QStringList{folder});
}

TEST(DiagnosticsManagerTest, RelativeDates) {
  // TZ=UTC and an English locale (the test's environment).
  const QDateTime now = local(2025, 12, 12, 16, 30, 0);  // a Friday
  // Calendar days count, not hours: 23:59 on the 11th is under 17 hours before `now` and still
  // "Yesterday". Three days back gives the weekday, eight days back the full date, and tomorrow a
  // weekday as well.
  const std::vector<std::pair<QDateTime, QString>> cases = {
      {local(2025, 12, 12, 9, 15, 0), "Today, 9:15 AM"},     {local(2025, 12, 11, 23, 59, 0), "Yesterday, 11:59 PM"},
      {local(2025, 12, 9, 16, 7, 0), "Tuesday, 4:07 PM"},    {local(2025, 12, 4, 8, 0, 0), "Dec 4, 2025, 8:00 AM"},
      {local(2025, 12, 13, 10, 0, 0), "Saturday, 10:00 AM"},
  };
  for (const auto& [date, text] : cases) {
    DiagnosticsFile file{"x", date, "x"};
    EXPECT_EQ(file.displayDate(now), text) << date.toString(Qt::ISODate).toStdString();
  }
}

TEST(DiagnosticsManagerTest, TheListChangesByPathWithoutAReset) {
  QTemporaryDir root;
  QDir folder(root.path());
  managerWrite(folder.filePath("diagnostics-2025-01-01-000000.json"));
  DiagnosticsManager manager(root.path());
  auto* model = manager.filesModel();
  // Both spies start after the constructor has filled the list, so they see the refresh alone.
  QSignalSpy resets(model, &QAbstractItemModel::modelReset);
  QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
  managerWrite(folder.filePath("diagnostics-2025-02-01-000000.json"));
  manager.refresh();
  EXPECT_EQ(resets.count(), 0);
  ASSERT_EQ(inserted.count(), 1);
  // The second argument of rowsInserted is the first new row. February is newer than January, so
  // it goes in at 0 and the old row moves to 1.
  EXPECT_EQ(inserted[0][1].toInt(), 0);
  EXPECT_EQ(model->data(model->index(1), DiagnosticsFileListModel::FilenameRole).toString(),
            "diagnostics-2025-01-01-000000.json");
}

TEST(DiagnosticsManagerTest, IssueCountOfAReport) {
  QTemporaryDir root;
  QDir folder(root.path());
  managerWrite(folder.filePath("bad.json"), "{ not json");
  DiagnosticsManager manager(root.path());
  // -1 stands for both a file that does not parse and one that does not exist. The path need not
  // be that of a listed report: "bad.json" has no stamp.
  EXPECT_EQ(manager.issueCount(folder.filePath("bad.json")), -1);
  EXPECT_EQ(manager.issueCount(folder.filePath("missing.json")), -1);
}

}  // namespace

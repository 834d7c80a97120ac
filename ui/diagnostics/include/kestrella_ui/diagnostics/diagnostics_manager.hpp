#pragma once
// The stored diagnostics reports: one JSON file per collected dump in
// "~/Library/Application Support/Kestrella/diagnostics", named
// "diagnostics-yyyy-MM-dd-HHmmss.json" in local time. The manager writes
// them (atomically, 0600 in a 0700 folder: they name the user's
// applications and paths), lists them newest first, copies one elsewhere, deletes
// one or all, and opens the folder in the file manager. It never rewrites or
// deletes a file it was not asked to. Main thread only.

#include <QAbstractListModel>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <expected>
#include <functional>
#include <optional>

namespace kestrella_ui {

// One stored report. Its identity is the file's path.
struct DiagnosticsFile {
  QString path;
  // The stamp of its name for a listed file; the moment of the save for the
  // record a save returns.
  QDateTime date;
  QString filename;

  const QString& id() const { return path; }
  // "Today, 9:15 AM", "Yesterday, …", the weekday and time within a week
  // (a future date included), else the date and time.
  QString displayDate(const QDateTime& now = QDateTime::currentDateTime()) const;
  bool operator==(const DiagnosticsFile&) const = default;
};

// The listed reports as rows (path, file name, relative date); changed by a
// diff keyed on the path, never reset.
class DiagnosticsFileListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { PathRole = Qt::UserRole + 1, FilenameRole, DisplayDateRole };
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(files_.size()); }
  const QList<DiagnosticsFile>& files() const { return files_; }
  void apply(const QList<DiagnosticsFile>& next);
  // -1 when absent.
  int indexOfPath(const QString& path) const;

 signals:
  void countChanged();

 private:
  QList<DiagnosticsFile> files_;
};

class DiagnosticsManager : public QObject {
  Q_OBJECT
  Q_PROPERTY(kestrella_ui::DiagnosticsFileListModel* files READ filesModel CONSTANT)
  Q_PROPERTY(int count READ count NOTIFY filesChanged)

 public:
  // Opens a folder in the desktop's file manager; false when it could not.
  using FolderOpener = std::function<bool(const QString& folder)>;
  using Clock = std::function<QDateTime()>;

  // The one instance, on the user's folder, listed when made.
  static DiagnosticsManager& shared();
  // A manager of `folder` (tests), listed when made.
  explicit DiagnosticsManager(QString folder, QObject* parent = nullptr);

  // map_path("~/Library/Application Support/Kestrella/diagnostics").
  static QString defaultDirectory();
  QString diagnosticsDirectory() const { return folder_; }

  const QList<DiagnosticsFile>& files() const { return model_.files(); }
  DiagnosticsFileListModel* filesModel() { return &model_; }
  int count() const { return model_.count(); }

  // Makes the folder and its parents when nothing is at its path; anything
  // there, a plain file too, counts as present. The error text on failure.
  std::expected<void, QString> ensureDirectoryExists();
  // The reports in the folder, newest first; never fails (an unreadable
  // folder is logged and lists nothing) and never creates the folder.
  QList<DiagnosticsFile> listFiles() const;
  // Writes `text` as a new report (replacing one of the same second) and
  // returns its record; the list follows from the event loop.
  std::expected<DiagnosticsFile, QString> saveDiagnostics(const QByteArray& text);
  // Copies the report to `destination`; an existing file there is kept and
  // the copy fails.
  std::expected<void, QString> exportFile(const DiagnosticsFile& file, const QString& destination);
  // Removes the report and lists again; on failure the list stays.
  std::expected<void, QString> deleteFile(const DiagnosticsFile& file);
  // Removes every listed report, newest first, stopping at the first
  // failure (the list then stays as it was); lists again on success.
  std::expected<void, QString> deleteAll();
  // Makes the folder and opens it; a failure is only logged.
  Q_INVOKABLE void revealInFinder();
  // Sets files to a fresh listing.
  Q_INVOKABLE void refresh();
  // The number of issues of the report at `path`, or -1 when it cannot be
  // read or decoded (a list row then shows none).
  Q_INVOKABLE int issueCount(const QString& path) const;

  void setFolderOpener(FolderOpener opener) { opener_ = std::move(opener); }
  void setClock(Clock clock) { clock_ = std::move(clock); }

 signals:
  void filesChanged();

 private:
  QString folder_;
  DiagnosticsFileListModel model_;
  FolderOpener opener_;
  Clock clock_;
};

// "diagnostics-yyyy-MM-dd-HHmmss.json" for a local time.
QString diagnosticsFileName(const QDateTime& time);

// No stored report is read beyond this size (a dump is well under 1 MiB).
inline constexpr qint64 MAX_REPORT_BYTES = 16 << 20;

// The bytes of the report at `path`: only a regular file, opened without
// following a link or waiting on a FIFO, and at most MAX_REPORT_BYTES
// ("Report too large: …" beyond). The text for the report view otherwise
// ("The file “…” couldn’t be opened: …").
std::expected<QByteArray, QString> readReportFile(const QString& path);

}  // namespace kestrella_ui

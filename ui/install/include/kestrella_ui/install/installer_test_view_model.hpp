#pragma once
// The installer self-test: checks the whole privileged installation path
// against a real package. It makes sure the installer helper is registered,
// approved and answering, unpacks the chosen package with pkgutil into a
// scratch folder, finds the plug-in bundle and the daemon in it, has the
// helper install them and restarts the audio server when a plug-in was
// installed. Every step is a line of `logLines`, which the self-test view
// shows live.
//
// Main thread only. Every helper operation goes through InstallerClient.
// Cancellation is cooperative: a run looks at its flag only between steps,
// so an outstanding helper call or extraction completes and is logged.

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <QCoroTask>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kestrella_ui/install/installer_client.hpp"

namespace kestrella_ui {

struct InstallerTestLogLine {
  enum class Status { info, inProgress, success, error };
  QUuid id;
  QDateTime timestamp;
  QString message;
  Status status = Status::info;
};

QString statusWord(InstallerTestLogLine::Status status);  // "info", "inProgress", ...

// The run's log, oldest first. Appending inserts a row; replacing the last
// line changes that row in place (its id changes, its time stays).
class InstallerTestLogModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by the self-test's model.")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { IdRole = Qt::UserRole + 1, MessageRole, StatusRole, TimestampRole };

  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(lines_.size()); }
  const std::vector<InstallerTestLogLine>& lines() const { return lines_; }
  void append(const QString& message, InstallerTestLogLine::Status status);
  // Replaces the last line, or appends when there is none.
  void replaceLast(const QString& message, InstallerTestLogLine::Status status);
  void clear();

 signals:
  void countChanged();

 private:
  std::vector<InstallerTestLogLine> lines_;
};

class InstallerTestViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString serviceStatusText READ serviceStatusText NOTIFY serviceStatusChanged)
  Q_PROPERTY(bool serviceEnabled READ serviceEnabled NOTIFY serviceStatusChanged)
  Q_PROPERTY(QString selectedPKGPath READ selectedPKGPath NOTIFY selectedPKGPathChanged)
  Q_PROPERTY(QString selectedPKGName READ selectedPKGName NOTIFY selectedPKGPathChanged)
  Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY selectedPKGPathChanged)
  Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
  Q_PROPERTY(bool canRunTest READ canRunTest NOTIFY canRunTestChanged)
  Q_PROPERTY(kestrella_ui::InstallerTestLogModel* logLines READ logLines CONSTANT)

 public:
  using Status = InstallerTestLogLine::Status;
  // Asks the user for a package; none when the user cancels. Without one,
  // selectPKG() asks the view (choosePackageRequested) and the view answers
  // with choosePackage().
  using PackageChooser = std::function<std::optional<QString>()>;

  // `client` is InstallerClient::shared() when null.
  explicit InstallerTestViewModel(InstallerClient* client = nullptr, QObject* parent = nullptr);
  ~InstallerTestViewModel() override;

  InstallerClient::InstallerStatus serviceStatus() const { return serviceStatus_; }
  QString serviceStatusText() const { return InstallerClient::description(serviceStatus_); }
  bool serviceEnabled() const { return serviceStatus_ == InstallerClient::InstallerStatus::enabled; }
  QString selectedPKGPath() const { return selectedPKGPath_.value_or(QString()); }
  QString selectedPKGName() const;
  bool hasSelection() const { return selectedPKGPath_.has_value(); }
  bool isRunning() const { return isRunning_; }
  bool canRunTest() const { return selectedPKGPath_.has_value() && !isRunning_; }
  InstallerTestLogModel* logLines() { return &log_; }

  void setPackageChooser(PackageChooser chooser) { chooser_ = std::move(chooser); }
  void setSelectedPKGPath(std::optional<QString> path);

  Q_INVOKABLE void refresh();
  Q_INVOKABLE void selectPKG();
  // The view's file dialog answered (a file URL or a path).
  Q_INVOKABLE void choosePackage(const QUrl& url);
  Q_INVOKABLE void clearSelection();
  Q_INVOKABLE void runTest();
  Q_INVOKABLE void cancelTest();

  void log(const QString& message, Status status) { log_.append(message, status); }
  void updateLastLog(const QString& message, Status status) { log_.replaceLast(message, status); }

  // The scratch folder's name prefix inside QDir::tempPath().
  static constexpr const char* kScratchPrefix = "kestrella-pkg-test-";
  // Unpacks `pkgPath` with pkgutil into a new scratch folder; the error
  // text is the whole message.
  static std::expected<QString, QString> extractPKG(const QString& pkgPath);
  static std::optional<QString> findDriver(const QString& folder);
  static std::optional<QString> findDaemon(const QString& folder);

 signals:
  void serviceStatusChanged();
  void selectedPKGPathChanged();
  void isRunningChanged();
  void canRunTestChanged();
  void choosePackageRequested();
  // A run's task returned (whatever the outcome).
  void runFinished();

 private:
  QCoro::Task<void> performTest(QString pkgPath, std::shared_ptr<bool> cancelled);
  void setIsRunning(bool running);
  void readServiceStatus();

  InstallerClient* client_;
  InstallerClient::InstallerStatus serviceStatus_ = InstallerClient::InstallerStatus::unknown;
  std::optional<QString> selectedPKGPath_;
  bool isRunning_ = false;
  InstallerTestLogModel log_;
  // The cancellation flag of the last run started (the run's task slot).
  std::shared_ptr<bool> testTask_;
  PackageChooser chooser_;
  // Lets a run that outlives the model end quietly.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kestrella_ui

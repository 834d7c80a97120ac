#pragma once
// The state and the actions behind the diagnostics window: the selected
// report, the daemon's service state with a one-line status message and its
// colour, the busy and confirmation flags, the error alert, and every
// action of the window (status check, reconnect, restart, stop, kill,
// socket removal, enable and disable, the malformed request, collecting,
// exporting and deleting reports). It owns the resilience runner the
// window's panel shows. Main thread only.
//
// Long actions run as coroutines in one of three slots (status, restart,
// automatic clearing of the message): starting one cancels the task in its
// slot, and a cancelled task applies its result only where the window
// expects it to (see each action).

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "kestrella_ui/diagnostics/diagnostics_manager.hpp"
#include "kestrella_ui/diagnostics/resilience_test_runner.hpp"

namespace kestrella_ui {

class KestrellaState;

class DiagnosticsViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* state READ stateObject CONSTANT)
  Q_PROPERTY(QObject* manager READ managerObject CONSTANT)
  Q_PROPERTY(QObject* testRunner READ testRunnerObject CONSTANT)
  // The selected report's path; empty for none.
  Q_PROPERTY(QString selectedPath READ selectedPath WRITE selectPath NOTIFY selectedFileChanged)
  // Where the save dialog proposes to export the selection: the report's
  // name in the user's documents folder (a file URL).
  Q_PROPERTY(QString exportProposal READ exportProposal NOTIFY selectedFileChanged)
  Q_PROPERTY(bool isCollecting READ isCollecting NOTIFY isCollectingChanged)
  Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)
  Q_PROPERTY(bool hasError READ hasError NOTIFY errorMessageChanged)
  Q_PROPERTY(bool showDeleteAllConfirmation MEMBER showDeleteAllConfirmation_ NOTIFY confirmationsChanged)
  Q_PROPERTY(bool showKillConfirmation MEMBER showKillConfirmation_ NOTIFY confirmationsChanged)
  Q_PROPERTY(bool showRemoveSocketConfirmation MEMBER showRemoveSocketConfirmation_ NOTIFY confirmationsChanged)
  Q_PROPERTY(QString daemonStatus READ daemonStatus NOTIFY daemonStatusChanged)
  Q_PROPERTY(bool isCheckingStatus READ isCheckingStatus NOTIFY busyChanged)
  Q_PROPERTY(bool isRestarting READ isRestarting NOTIFY busyChanged)
  Q_PROPERTY(QString statusMessage READ statusMessageText NOTIFY statusChanged)
  // "secondary", "green", "red", "orange" or "blue".
  Q_PROPERTY(QString statusColor READ statusColor NOTIFY statusChanged)
  // Whether the daemon's socket file exists, tested at every read.
  Q_PROPERTY(bool socketFileExists READ socketFileExists NOTIFY socketCheckChanged)

 public:
  // Opens a folder in the file manager; false when it could not.
  using FolderOpener = std::function<bool(const QString& folder)>;

  DiagnosticsViewModel(KestrellaState& state, DiagnosticsManager& manager, QObject* parent = nullptr);
  ~DiagnosticsViewModel() override;

  KestrellaState& state() const { return state_; }
  DiagnosticsManager& manager() const { return manager_; }
  ResilienceTestRunner& testRunner() { return *testRunner_; }
  QObject* stateObject() const;
  QObject* managerObject() const { return &manager_; }
  QObject* testRunnerObject() const { return testRunner_.get(); }

  const std::optional<DiagnosticsFile>& selectedFile() const { return selectedFile_; }
  QString selectedPath() const { return selectedFile_ ? selectedFile_->path : QString(); }
  // Selects the listed report at `path` (none for an empty or unknown path).
  void selectPath(const QString& path);
  QString exportProposal() const;
  bool isCollecting() const { return isCollecting_; }
  const std::optional<QString>& errorMessage() const { return errorMessage_; }
  QString errorMessageText() const { return errorMessage_.value_or(QString()); }
  bool hasError() const { return errorMessage_.has_value(); }
  const QString& daemonStatus() const { return daemonStatus_; }
  bool isCheckingStatus() const { return isCheckingStatus_; }
  bool isRestarting() const { return isRestarting_; }
  const std::optional<QString>& statusMessage() const { return statusMessage_; }
  QString statusMessageText() const { return statusMessage_.value_or(QString()); }
  const QString& statusColor() const { return statusColor_; }
  bool socketFileExists() const;
  bool showDeleteAllConfirmation() const { return showDeleteAllConfirmation_; }
  bool showKillConfirmation() const { return showKillConfirmation_; }
  bool showRemoveSocketConfirmation() const { return showRemoveSocketConfirmation_; }

  // Tests shorten the 3 s after which a success message clears itself.
  void setAutoClearDelay(std::chrono::milliseconds delay) { autoClearDelay_ = delay; }
  void setLogFolderOpener(FolderOpener opener) { openFolder_ = std::move(opener); }
  // "/tmp/kestrella" through the platform's paths unless set (tests).
  void setLogFolder(QString folder) { logFolder_ = std::move(folder); }

  Q_INVOKABLE void onAppear();
  Q_INVOKABLE void showStatus(const QString& message, const QString& color, bool autoClear);
  Q_INVOKABLE void checkDaemonStatus();
  Q_INVOKABLE void reconnect();
  Q_INVOKABLE void restartDaemon();
  Q_INVOKABLE void enableKestrella();
  Q_INVOKABLE void disableKestrella();
  Q_INVOKABLE void stopDaemon();
  Q_INVOKABLE void killDaemon();
  Q_INVOKABLE void removeSocket();
  Q_INVOKABLE void openLogsFolder();
  Q_INVOKABLE void collectDiagnostics();
  // Copies the selected report to a file chosen in the save dialog (a
  // local path or file URL); an existing file there is kept and reported.
  Q_INVOKABLE void exportSelected(const QString& destination);
  Q_INVOKABLE void deleteFile(const QString& path);
  Q_INVOKABLE void deleteAllFiles();
  // The debug group's "Disconnect": drops the connection now; the
  // connection's own recovery takes over.
  Q_INVOKABLE void disconnectNow();
  // The debug group's "Corrupt Request": the starting message, then the
  // malformed line in a task of its own.
  Q_INVOKABLE void sendCorruptRequestAction();
  Q_INVOKABLE void dismissError();
  QCoro::Task<void> sendCorruptRequest();

  void exportFile(const DiagnosticsFile& file, const QString& destination);
  void deleteFile(const DiagnosticsFile& file);

 signals:
  void selectedFileChanged();
  void isCollectingChanged();
  void errorMessageChanged();
  void confirmationsChanged();
  void daemonStatusChanged();
  void busyChanged();
  void statusChanged();
  void socketCheckChanged();
  // A collection ended (with a report or an error).
  void collectionFinished();

 private:
  // One slot: starting a task there cancels the one before.
  struct Slot {
    std::optional<RunToken> token;
    RunToken start() {
      cancel();
      token = RunToken();
      return *token;
    }
    void cancel() {
      if (token) token->cancel();
      token.reset();
    }
  };

  QCoro::Task<void> runStatusCheck(RunToken token);
  QCoro::Task<void> runReconnect(RunToken token);
  QCoro::Task<void> runRestart(RunToken token);
  QCoro::Task<void> runAutoClear(RunToken token, QString message);
  QCoro::Task<void> runCollect();
  // The status slot's actions: the starting message, one call, then the
  // success message (clearing itself) or the failure message (staying).
  struct SlotAction {
    QString starting;
    QString startingColor;
    std::function<QCoro::Task<void>()> call;
    QString success;
    QString failurePrefix;
    bool checkStatusAfter = false;
    bool dropWhenCancelled = false;
  };
  void startSlotAction(SlotAction action);
  QCoro::Task<void> runSlotAction(RunToken token, SlotAction action);

  void setSelectedFile(std::optional<DiagnosticsFile> file);
  void setIsCollecting(bool value);
  void setErrorMessage(std::optional<QString> value);
  void setDaemonStatus(const QString& value);
  void setIsCheckingStatus(bool value);
  void setIsRestarting(bool value);
  void setStatusMessage(std::optional<QString> value);

  KestrellaState& state_;
  DiagnosticsManager& manager_;
  std::unique_ptr<ResilienceTestRunner> testRunner_;

  std::optional<DiagnosticsFile> selectedFile_;
  bool isCollecting_ = false;
  std::optional<QString> errorMessage_;
  bool showDeleteAllConfirmation_ = false;
  QString daemonStatus_ = QStringLiteral("Checking...");
  bool isCheckingStatus_ = false;
  bool isRestarting_ = false;
  std::optional<QString> statusMessage_;
  QString statusColor_ = QStringLiteral("secondary");
  bool showKillConfirmation_ = false;
  bool showRemoveSocketConfirmation_ = false;

  Slot statusTask_;
  Slot restartTask_;
  Slot autoClearTask_;
  std::chrono::milliseconds autoClearDelay_{3000};
  FolderOpener openFolder_;
  QString logFolder_;
};

}  // namespace kestrella_ui

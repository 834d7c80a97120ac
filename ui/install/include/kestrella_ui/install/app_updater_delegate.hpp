#pragma once
// AppUpdaterDelegate: follows an update through the update framework's
// events. It keeps a backup of a downloaded installer package outside the
// framework's folders, finds the extracted update that holds the plug-in
// and the daemon and, before the relaunch, has the installer helper install
// them. When the framework's own installation of a package fails, it
// installs the backup itself (the helper, else the administrator prompt)
// and relaunches the application; every cycle ends by removing the backup.
//
// Threads: the event methods run on the framework's worker thread. The
// system-log lines (standard error, "[Kestrella] Updater: ..."), the checks
// of the installation type and the package backups run there, before the
// method returns; everything else (the fields, interface-log lines, the
// searches for the extracted update, the helper and the fallback) runs in
// main-thread tasks, one per event.

#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>

#include "kestrella_ui/install/installer_client.hpp"
#include "platform_updater/updater.hpp"

namespace kestrella_ui {

// Where the administrator script keeps its copy of a package while it
// checks and installs it: a folder only root can change.
inline constexpr const char* kPackageStagingFolder = "/Library/Application Support/Kestrella/PKGStaging";

class AppUpdaterDelegate : public QObject, public platform_updater::UpdaterDelegate {
  Q_OBJECT

 public:
  static AppUpdaterDelegate& shared();
  explicit AppUpdaterDelegate(QObject* parent = nullptr);
  ~AppUpdaterDelegate() override;

  const QString driverBundleName = QStringLiteral("KestrellaAudioDevice.driver");
  const QString daemonBinaryName = QStringLiteral("kestrella-daemon");
  const QString appBundleName = QStringLiteral("Kestrella.app");

  // Main thread; empty means none.
  QString extractedUpdatePath() const { return extractedUpdatePath_; }
  QString backedUpPkgPath() const { return backedUpPkgPath_; }
  QString updateVersion() const { return updateVersion_; }

  // The framework's events (its worker thread).
  void didFindValidUpdate(const platform_updater::AppcastItem& item) override;
  void didDownloadUpdate(const platform_updater::AppcastItem& item) override;
  void didExtractUpdate(const platform_updater::AppcastItem& item) override;
  void willInstallUpdate(const platform_updater::AppcastItem& item) override;
  bool willInstallUpdateOnQuit(const platform_updater::AppcastItem& item,
                               const std::function<void()>& installNow) override;
  void updaterWillRelaunchApplication() override;
  void didAbortWithError(const platform_updater::UpdateError& error) override;
  void didFinishUpdateCycle(const std::optional<platform_updater::UpdateError>& error) override;

  // The package backup (calling thread).
  void backUpDownloadedPackage(const QString& version);
  // The backup file for a version: in the backup folder (created), or in the
  // temporary folder when there is no caches folder. Empty for a version
  // that would name another folder.
  QString backupURL(const QString& version) const;
  QString findDownloadedPackage() const;
  QString findPackage(const QString& folder, int maxDepth) const;

  // The extracted update (main thread).
  QString locateExtractedUpdate() const;
  QString findExtractedUpdate(const QString& folder, int maxDepth) const;
  QCoro::Task<void> installThroughInstallerService();

  // The end of a cycle (main thread).
  QString findBackedUpPackageOnDisk() const;
  QCoro::Task<void> attemptFallbackPackageInstallation();
  QCoro::Task<void> installPackageWithAdministratorScript(QString path);
  void relaunchApplication();
  void cleanUpBackedUpPackage();

  // The caches folder (map_path("~/Library/Caches")), "io.kestrella" in it,
  // and "PKGBackup" in that; empty when there is no caches folder.
  QString cachesFolder() const { return cachesFolder_; }
  QString applicationCacheFolder() const;
  QString backupFolder() const;

  // True while a task of ours runs or a relaunch is pending.
  bool busy() const { return runningTasks_ > 0 || relaunchPending_; }

  // Seams: set before the updater starts.
  void setCachesFolder(QString folder) { cachesFolder_ = std::move(folder); }
  void setTemporaryRoots(QStringList roots) { temporaryRoots_ = std::move(roots); }
  void setInstallerClient(InstallerClient* client) { client_ = client; }
  // The application bundle: relaunched, and its Info.plist holds the
  // maker's package key ("KestrellaPackageSigningKey").
  void setBundlePath(QString path) { bundlePath_ = std::move(path); }
  void setOpenProgram(QString program) { openProgram_ = std::move(program); }
  void setAdministratorRunner(QString program) { administratorRunner_ = std::move(program); }
  void setQuit(std::function<void()> quit) { quit_ = std::move(quit); }
  // The system log; standard error by default.
  void setSystemLog(std::function<void(const QString&)> sink) { systemLog_ = std::move(sink); }

 signals:
  void idle();

 private:
  // Starts `body` as a main-thread task; returns at once.
  void onMain(std::function<QCoro::Task<void>()> body);
  void systemLog(const QString& text) const;
  bool backupExists() const;
  QCoro::Task<void> runFallback();
  void taskEnded();

  QString extractedUpdatePath_;
  QString backedUpPkgPath_;
  QString updateVersion_;

  QString cachesFolder_;
  QStringList temporaryRoots_;
  InstallerClient* client_ = nullptr;
  QString bundlePath_;
  QString openProgram_;
  QString administratorRunner_;
  std::function<void()> quit_;
  std::function<void(const QString&)> systemLog_;

  int runningTasks_ = 0;
  bool relaunchPending_ = false;
  bool fallbackRunning_ = false;
  bool fallbackTriedThisCycle_ = false;

 signals:
  void fallbackEnded();
};

}  // namespace kestrella_ui

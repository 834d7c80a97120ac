#pragma once
// KestrellaInstaller: installs the system from inside the interface, as the
// logged-in user. It copies the daemon out of the application bundle into
// the user's Application Support folder, writes the daemon's LaunchAgent,
// starts it through launchctl, and either copies the audio server plug-in
// into the system's plug-in folder (an administrator script) or, when the
// plug-in is there but its device is missing, restarts the audio server
// (the installer helper when it is enabled, else an administrator script).
// It also takes the whole system off the machine again (uninstall).
//
// Never instantiated; main thread only. The fixed paths pass through
// platform::map_path. The application bundle is the ".app" folder around
// the running executable (Contents/MacOS/<exe>); its resources folder holds
// "kestrella-daemon" and "KestrellaAudioDevice.driver".

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kestrella_ui {

// A failed installation step, with the text callers show.
class InstallationError : public std::runtime_error {
 public:
  enum class Case { bundledResourceNotFound, driverInstallFailed, launchctlFailed, scriptCreationFailed, platform };

  static InstallationError bundledResourceNotFound(const QString& resource);
  static InstallationError driverInstallFailed(const QString& error);
  static InstallationError launchctlFailed();
  static InstallationError scriptCreationFailed();
  // A file-system or process-launch failure, passed on with its own text.
  static InstallationError platform(const QString& description);

  Case kind() const noexcept { return kind_; }
  QString localizedDescription() const { return QString::fromStdString(what()); }

 private:
  InstallationError(Case kind, const QString& description);
  Case kind_;
};

using ProgressFunction = std::function<void(const QString&)>;

class KestrellaInstaller {
 public:
  KestrellaInstaller() = delete;

  // The bounded waits, shortened by tests.
  struct Timing {
    // After the plug-in copy, before looking for its device.
    std::chrono::milliseconds driverSettle{2000};
    int deviceChecks = 25;
    std::chrono::milliseconds deviceCheckInterval{200};
    // After SIGTERM to leftover daemons: checks and their interval.
    int stopChecks = 30;
    std::chrono::milliseconds stopCheckInterval{100};
    std::chrono::milliseconds afterKill{500};
  };
  static Timing& timing();

  static QString binDirectory();
  static QString daemonPath();
  static QString launchAgentsDirectory();
  static QString launchAgentPlistPath();
  static QString driverInstallPath();
  static constexpr const char* kDeviceUid = "io.kestrella.device";

  // The ".app" folder around the running executable, or empty.
  static QString mainBundlePath();
  // <bundle>/Contents/Resources, or empty without a bundle.
  static QString resourcesPath();

  // Throws InstallationError.
  static QCoro::Task<void> install(ProgressFunction progress = {});
  static QCoro::Task<bool> restartCoreAudio();

  static void installDaemon();
  static QString launchAgentPlistContent();
  static void installLaunchAgent();
  static void startDaemon();
  static QCoro::Task<void> installDriver();
  static bool isKestrellaDeviceInstalled();
  static bool isAnyAudioDeviceRunning();
  static QCoro::Task<bool> waitForKestrellaDevice();
  // The restart as an administrator script.
  static bool restartCoreAudioViaAppleScript();

  // Never throws: every failing step is logged and the next one runs.
  static QCoro::Task<void> uninstall(ProgressFunction progress = {});
  static QCoro::Task<void> stopDaemonProcesses();
  // This user's processes running the installed daemon (from /proc).
  static std::vector<pid_t> findDaemonPIDs();
  // Where an item lies decides what of it may go. Every removal works by
  // descriptor and never follows a link at or below the item.
  enum class Place {
    // The user's own folders: everything at the path goes.
    own,
    // A name in a folder every user shares (/tmp): only the user's own
    // entries go, and only the user's own folders are entered.
    shared,
    // A folder every user shares (the log folder): the same for what is
    // inside it; the folder itself stays.
    sharedFolder,
  };
  static void removeItemIfPresent(const QString& path, const QString& description, Place place = Place::own);
  // The application's preferences store (removed whole by uninstall).
  static QString preferencesFilePath();
};

}  // namespace kestrella_ui

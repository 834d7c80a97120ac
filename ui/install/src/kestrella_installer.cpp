/*
 * Installs and removes a per-user background daemon, its launchd agent and an audio server
 * plug-in. Installation copies the daemon out of the application bundle, writes the agent's plist,
 * loads it through launchctl, and then either copies the driver with an administrator script or,
 * if a driver is already there, restarts the audio server when its device is missing. Failures
 * while installing are mostly thrown as InstallationError, while removal logs a failed step and
 * carries on. Both are coroutines that wait with timed sleeps, whose lengths and counts come from
 * one shared Timing object.
 */
#include "kestrella_ui/install/kestrella_installer.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>

#include <QCoroTimer>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "coreaudio_utils/audio_object.hpp"
#include "coreaudio_utils/devices/properties.hpp"
#include "kestrella_core/remove_tree.hpp"
#include "kestrella_shared/installer_error.hpp"
#include "kestrella_ui/client/logging.hpp"
#include "kestrella_ui/client/service_control.hpp"
#include "kestrella_ui/install/admin_script.hpp"
#include "kestrella_ui/install/installer_client.hpp"
#include "kestrella_ui/state/preferences.hpp"
#include "platform/audio_object.h"
#include "platform/paths.h"

namespace kestrella_ui {

namespace {

// Paths written with a leading "~" depend on this call, since Qt's file classes do not expand the
// tilde themselves.
QString mapped(const QString& path) { return QString::fromStdString(platform::map_path(path.toStdString())); }

// An empty callback is allowed and means that nobody wants progress.
void report(const ProgressFunction& progress, const QString& text) {
  if (progress) progress(text);
}

// Gives "[12, 34]" for the process ids 12 and 34, and "[]" for an empty list.
QString pidList(const std::vector<pid_t>& pids) {
  QStringList items;
  for (const pid_t pid : pids) items << QString::number(pid);
  return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// The text between the tags of an XML element: a path holding "&" or "<"
// must not end the element or make the file unreadable.
QString xmlText(const QString& text) {
  // The ampersand has to be replaced first. "a<b" becomes "a&lt;b", and a later pass over "&"
  // would turn that into "a&amp;lt;b".
  QString out = text;
  out.replace(QLatin1Char('&'), QLatin1String("&amp;"));
  out.replace(QLatin1Char('<'), QLatin1String("&lt;"));
  out.replace(QLatin1Char('>'), QLatin1String("&gt;"));
  return out;
}

// A status of -1 stands for a launchctl that did not exit normally, so comparing with zero covers
// crashes as well as error codes.
struct LaunchctlRun {
  int status = -1;
  QString errorText;
};

// Runs launchctl with its standard error read and its standard output
// passed through; throws when it cannot be started.
LaunchctlRun runLaunchctl(const QStringList& arguments) {
  QProcess process;
  process.setProgram(launchctlPath());
  process.setArguments(arguments);
  process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
  process.start();
  if (!process.waitForStarted(-1)) throw InstallationError::platform(process.errorString());
  // Blocks the calling thread with no time limit. QProcess keeps draining standard error into its
  // own buffer meanwhile, so the child cannot stall on a full pipe.
  process.waitForFinished(-1);
  LaunchctlRun run;
  run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  const QByteArray err = process.readAllStandardError();
  const QString decoded = QString::fromUtf8(err);
  // Decoding replaces invalid bytes with U+FFFD, so encoding the text again no longer gives the
  // same bytes. A lone 0xFF byte, for instance, comes back as three bytes, and the message falls
  // back to "unknown error".
  run.errorText = decoded.toUtf8() == err ? decoded : QStringLiteral("unknown error");
  return run;
}

QString audioHostControlPath() { return mapped(QStringLiteral("/usr/bin/audiohostctl")); }

// The audio server restart inside an administrator script: the server is
// asked to quit and its supervisor, which keeps it alive, starts a new one.
QStringList restartAudioServerStep() { return {audioHostControlPath(), QStringLiteral("quit")}; }

}  // namespace

// --- InstallationError ---

InstallationError::InstallationError(Case kind, const QString& description)
    : std::runtime_error(description.toStdString()), kind_(kind) {}

// These factories pair a fixed message with its Case, so a handler can branch on the kind while
// what() still carries the detail, such as the path that was looked for.
InstallationError InstallationError::bundledResourceNotFound(const QString& resource) {
  return {Case::bundledResourceNotFound, QStringLiteral("Bundled resource not found: ") + resource};
}
InstallationError InstallationError::driverInstallFailed(const QString& error) {
  return {Case::driverInstallFailed, QStringLiteral("Driver installation failed: ") + error};
}
InstallationError InstallationError::launchctlFailed() {
  return {Case::launchctlFailed, QStringLiteral("Failed to load LaunchAgent")};
}
InstallationError InstallationError::scriptCreationFailed() {
  return {Case::scriptCreationFailed, QStringLiteral("Failed to create AppleScript")};
}
// Passes the description through without a prefix, so callers have to name the operation and the
// path themselves.
InstallationError InstallationError::platform(const QString& description) { return {Case::platform, description}; }

// --- paths ---

KestrellaInstaller::Timing& KestrellaInstaller::timing() {
  // Built once, on the first call, so a later change to the environment variable has no effect.
  // Callers get a reference to the one instance, and a change made through it is seen by the waits
  // that follow.
  static Timing timing = [] {
    Timing initial;
    // A whole-program test holds an installation at its wait for the
    // device for as long as it needs (the device comes when the test lets
    // the audio server start again), so the count of checks can be raised.
    bool ok = false;
    // An unset or non-numeric value leaves ok false, and zero or a negative count is ignored too.
    // In those cases the default count stays.
    const int checks = qEnvironmentVariableIntValue("KESTRELLA_INSTALL_DEVICE_CHECKS", &ok);
    if (ok && checks > 0) initial.deviceChecks = checks;
    return initial;
  }();
  return timing;
}

QString KestrellaInstaller::binDirectory() {
  return mapped(QStringLiteral("~/Library/Application Support/Kestrella/bin"));
}
QString KestrellaInstaller::daemonPath() { return binDirectory() + QStringLiteral("/kestrella-daemon"); }
QString KestrellaInstaller::launchAgentsDirectory() { return mapped(QStringLiteral("~/Library/LaunchAgents")); }
QString KestrellaInstaller::launchAgentPlistPath() {
  return launchAgentsDirectory() + QStringLiteral("/io.kestrella.daemon.plist");
}
QString KestrellaInstaller::driverInstallPath() {
  return mapped(QStringLiteral("/Library/Audio/Plug-Ins/HAL/KestrellaAudioDevice.driver"));
}

// Climbs from the executable's folder and checks each level's name.
// /Applications/X.app/Contents/MacOS gives /Applications/X.app, while /usr/bin fails the first
// check and gives an empty string. The uninstaller deletes the returned path recursively, so
// loosening these checks would widen what it may remove.
QString KestrellaInstaller::mainBundlePath() {
  // <bundle>.app/Contents/MacOS/<executable>
  const QDir macos(QCoreApplication::applicationDirPath());
  if (macos.dirName() != QLatin1String("MacOS")) return {};
  QDir contents = macos;
  if (!contents.cdUp() || contents.dirName() != QLatin1String("Contents")) return {};
  QDir bundle = contents;
  if (!bundle.cdUp() || !bundle.dirName().endsWith(QLatin1String(".app"))) return {};
  return bundle.absolutePath();
}

// Empty both outside a bundle and when the bundle has no Resources folder. Callers turn that into
// bundledResourceNotFound.
QString KestrellaInstaller::resourcesPath() {
  const QString bundle = mainBundlePath();
  if (bundle.isEmpty()) return {};
  const QString resources = bundle + QStringLiteral("/Contents/Resources");
  return QFileInfo(resources).isDir() ? resources : QString();
}

QString KestrellaInstaller::preferencesFilePath() { return PreferencesManager::defaultSettingsFile(); }

// --- install ---

QCoro::Task<void> KestrellaInstaller::install(ProgressFunction progress) {
  // QFileInfo::exists follows symbolic links and reports false for a dangling one, so the link
  // test is needed to count that as an installed driver too.
  const bool driverAlreadyInstalled =
      QFileInfo::exists(driverInstallPath()) || QFileInfo(driverInstallPath()).isSymLink();
  qCInfo(lcUi()).noquote() << QStringLiteral("Starting Kestrella installation%1...")
                                  .arg(driverAlreadyInstalled ? QStringLiteral(" (driver already installed)")
                                                              : QString());
  report(progress, QStringLiteral("Copying files..."));
  // The order matters: the plist names the daemon binary and launchctl reads the plist, so both
  // files must be in place before the start. An exception from any of these calls ends the
  // installation before the driver is touched.
  installDaemon();
  installLaunchAgent();
  report(progress, QStringLiteral("Starting background service..."));
  startDaemon();

  if (driverAlreadyInstalled) {
    qCInfo(lcUi()) << "Driver already installed, skipping...";
    // With the device already present there is no need for a restart, which would interrupt sound
    // and might ask for an administrator password.
    if (isKestrellaDeviceInstalled()) {
      qCInfo(lcUi()) << "Kestrella device already available, skipping coreaudiod restart";
      qCInfo(lcUi()) << "Installation complete!";
      co_return;
    }
    // Whether a device is running only selects the wording; the restart happens either way.
    report(progress, isAnyAudioDeviceRunning() ? QStringLiteral("Restarting audio system, this may take a moment...")
                                               : QStringLiteral("Restarting audio system..."));
    // A refused or failed restart is logged and not thrown, because the daemon and the driver
    // files are already in place.
    const bool restarted = co_await restartCoreAudio();
    if (!restarted) qCWarning(lcUi()) << "coreaudiod restart cancelled/failed";
    qCInfo(lcUi()) << "Installation complete!";
    co_return;
  }

  report(progress, QStringLiteral("Installing driver..."));
  // Errors thrown here reach the caller, but the daemon installed and started above is not rolled
  // back.
  co_await installDriver();
  qCInfo(lcUi()) << "Installation complete!";
}

void KestrellaInstaller::installDaemon() {
  qCInfo(lcUi()) << "Installing daemon...";
  const QString resources = resourcesPath();
  if (resources.isEmpty()) throw InstallationError::bundledResourceNotFound(QStringLiteral("kestrella-daemon"));
  const QString source = resources + QStringLiteral("/kestrella-daemon");
  if (!QFileInfo::exists(source)) {
    throw InstallationError::bundledResourceNotFound(QStringLiteral("kestrella-daemon at ") + source);
  }
  if (!QDir().mkpath(binDirectory())) {
    throw InstallationError::platform(QStringLiteral("Could not create the folder ") + binDirectory());
  }
  const QString target = daemonPath();
  // QFile::copy refuses to overwrite, so whatever holds the name has to go first, including a
  // dangling link that exists() does not see. Removal unlinks the name only: a daemon still
  // running from the old file keeps its contents.
  if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
    if (!QFile::remove(target)) {
      throw InstallationError::platform(QStringLiteral("Could not remove ") + target);
    }
  }
  // A QFile object is used instead of the static copy so that errorString() can explain a failure.
  QFile sourceFile(source);
  if (!sourceFile.copy(target)) {
    throw InstallationError::platform(
        QStringLiteral("Could not copy %1 to %2: %3").arg(source, target, sourceFile.errorString()));
  }
  // Set explicitly so that the result does not depend on the mode of the bundled file. The owner
  // gets read, write and execute (7); group and others get read and execute (5 each).
  constexpr auto mode0755 = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                            QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser |
                            QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                            QFileDevice::ExeOther;
  if (!QFile::setPermissions(target, mode0755)) {
    throw InstallationError::platform(QStringLiteral("Could not set the permissions of ") + target);
  }
  qCInfo(lcUi()).noquote() << "Daemon installed at:" << target;
}

// RunAtLoad starts the daemon as soon as the agent is loaded, and KeepAlive makes launchd start it
// again whenever it exits, which is why removal must unload the agent before stopping processes.
// Both paths go through one arg() call, which substitutes in a single pass, so a "%2" inside the
// daemon's path is left alone. A folder named "R&D" is written as "R&amp;D".
QString KestrellaInstaller::launchAgentPlistContent() {
  return QStringLiteral(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n"
             "<dict>\n"
             "    <key>Label</key>\n"
             "    <string>io.kestrella.daemon</string>\n"
             "\n"
             "    <key>ProgramArguments</key>\n"
             "    <array>\n"
             "        <string>%1</string>\n"
             "    </array>\n"
             "\n"
             "    <key>WorkingDirectory</key>\n"
             "    <string>%2</string>\n"
             "\n"
             "    <key>RunAtLoad</key>\n"
             "    <true/>\n"
             "\n"
             "    <key>KeepAlive</key>\n"
             "    <true/>\n"
             "\n"
             "    <key>ProcessType</key>\n"
             "    <string>Interactive</string>\n"
             "\n"
             "    <key>ExitTimeOut</key>\n"
             "    <integer>5</integer>\n"
             "\n"
             "    <key>HardResourceLimits</key>\n"
             "    <dict>\n"
             "        <key>NumberOfFiles</key>\n"
             "        <integer>1024</integer>\n"
             "    </dict>\n"
             "</dict>\n"
             "</plist>")
      .arg(xmlText(daemonPath()), xmlText(binDirectory()));
}

void KestrellaInstaller::installLaunchAgent() {
  qCInfo(lcUi()) << "Installing LaunchAgent...";
  if (!QDir().mkpath(launchAgentsDirectory())) {
    throw InstallationError::platform(QStringLiteral("Could not create the folder ") + launchAgentsDirectory());
  }
  const QString path = launchAgentPlistPath();
  // Written beside and renamed into place: the supervisor never reads half
  // a file, and a failed write leaves the previous one.
  QSaveFile file(path);
  // The conditions run from left to right, so commit() is reached only after a successful open and
  // write. Without a commit, QSaveFile discards its temporary file.
  if (!file.open(QIODevice::WriteOnly) || file.write(launchAgentPlistContent().toUtf8()) < 0 || !file.commit()) {
    throw InstallationError::platform(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
  }
  qCInfo(lcUi()).noquote() << "LaunchAgent plist created at:" << path;
}

void KestrellaInstaller::startDaemon() {
  qCInfo(lcUi()) << "Starting daemon via launchctl bootstrap...";
  // Loading the agent is what starts the daemon, through RunAtLoad; nothing here launches the
  // binary directly.
  const LaunchctlRun bootstrap = runLaunchctl({QStringLiteral("bootstrap"), serviceDomain(), launchAgentPlistPath()});
  if (bootstrap.status != 0) {
    qCWarning(lcUi()).noquote()
        << QStringLiteral("launchctl bootstrap failed (%1): %2").arg(bootstrap.status).arg(bootstrap.errorText);
    qCInfo(lcUi()) << "Trying legacy launchctl load...";
    // Only when both commands return a non-zero status is the start given up. A launchctl that
    // cannot be started at all throws from the first call and never gets here.
    const LaunchctlRun load = runLaunchctl({QStringLiteral("load"), launchAgentPlistPath()});
    if (load.status != 0) {
      qCCritical(lcUi()).noquote()
          << QStringLiteral("launchctl load also failed (%1): %2").arg(load.status).arg(load.errorText);
      throw InstallationError::launchctlFailed();
    }
  }
  qCInfo(lcUi()) << "Daemon started successfully";
}

QCoro::Task<void> KestrellaInstaller::installDriver() {
  qCInfo(lcUi()) << "Installing driver (requires admin privileges)...";
  const QString resources = resourcesPath();
  if (resources.isEmpty())
    throw InstallationError::bundledResourceNotFound(QStringLiteral("KestrellaAudioDevice.driver"));
  const QString source = resources + QStringLiteral("/KestrellaAudioDevice.driver");
  const QString destination = driverInstallPath();
  // The old driver is deleted before the copy because cp -R into an existing folder would place
  // the new bundle inside it. The restart comes last, so that the audio server finds the complete
  // plug-in when it starts.
  const AdminScriptResult result = runAdminScript({
      {QStringLiteral("mkdir"), QStringLiteral("-p"), QFileInfo(destination).path()},
      {QStringLiteral("rm"), QStringLiteral("-rf"), destination},
      {QStringLiteral("cp"), QStringLiteral("-R"), source, destination},
      restartAudioServerStep(),
  });
  // A script that could not be created and one that ran but failed are reported as different
  // cases; only the second has an error text worth passing on.
  if (!result.created) throw InstallationError::scriptCreationFailed();
  if (!result.succeeded) {
    qCCritical(lcUi()).noquote() << "Driver installation failed:" << result.errorText();
    throw InstallationError::driverInstallFailed(result.errorText());
  }
  qCInfo(lcUi()).noquote() << "Driver copied to" << destination;
  qCInfo(lcUi()) << "Waiting for CoreAudio to restart and load driver...";
  // Gives the server time to go down and come back before the first look at its devices. The sleep
  // suspends the coroutine, so the event loop keeps running.
  co_await QCoro::sleepFor(timing().driverSettle);
  // A device that does not show up in time is not an error: the files are installed, and the
  // outcome is only logged.
  const bool ready = co_await waitForKestrellaDevice();
  if (ready) {
    qCInfo(lcUi()) << "Kestrella device ready";
  } else {
    qCInfo(lcUi()) << "Device not ready yet, will continue checking in background";
  }
}

// Looks for the device by its UID. A device list that cannot be read counts as "not installed",
// which during a server restart simply leads waitForKestrellaDevice to try again.
bool KestrellaInstaller::isKestrellaDeviceInstalled() {
  const auto ids = coreaudio_utils::devices::properties::get_all_device_ids();
  if (!ids) return false;
  for (const AudioObjectID id : *ids) {
    if (coreaudio_utils::devices::properties::get_device_uid_from_id(id) == kDeviceUid) return true;
  }
  return false;
}

bool KestrellaInstaller::isAnyAudioDeviceRunning() {
  const auto ids = coreaudio_utils::devices::properties::get_all_device_ids();
  if (!ids) return false;
  for (const AudioObjectID id : *ids) {
    const auto running = coreaudio_utils::audio_object::get_property<UInt32>(
        id, coreaudio_utils::audio_object::address(kAudioDevicePropertyDeviceIsRunning));
    // A device whose state cannot be read is passed over, so one failing query does not hide
    // another device that is running.
    if (running && *running != 0) return true;
  }
  return false;
}

// Looks first and sleeps afterwards, so a device that is already there costs no delay. With three
// checks and an interval t, it looks at about 0, t and 2t and gives up at 3t.
QCoro::Task<bool> KestrellaInstaller::waitForKestrellaDevice() {
  for (int check = 0; check < timing().deviceChecks; ++check) {
    if (isKestrellaDeviceInstalled()) co_return true;
    co_await QCoro::sleepFor(timing().deviceCheckInterval);
  }
  co_return false;
}

// Prefers the installer service when it is enabled and falls back to the administrator script when
// it is not, or when it reports an InstallerError. Any other exception type passes through to the
// caller.
QCoro::Task<bool> KestrellaInstaller::restartCoreAudio() {
  InstallerClient& client = InstallerClient::shared();
  if (client.status() == InstallerClient::InstallerStatus::enabled) {
    try {
      co_await client.restartCoreAudio();
      qCInfo(lcUi()) << "coreaudiod restarted via installer service";
      co_return true;
    } catch (const kestrella_shared::InstallerError& error) {
      qCWarning(lcUi()).noquote() << "Installer service restart failed:" << QString::fromStdString(error.description());
    }
  }
  co_return restartCoreAudioViaAppleScript();
}

bool KestrellaInstaller::restartCoreAudioViaAppleScript() {
  qCInfo(lcUi()) << "Restarting coreaudiod via AppleScript (admin prompt)";
  const AdminScriptResult result = runAdminScript({restartAudioServerStep()});
  if (!result.created) return false;
  if (result.succeeded) {
    qCInfo(lcUi()) << "coreaudiod restarted via AppleScript";
    return true;
  }
  // Declining the prompt is a normal choice by the user, so it is logged as information and not as
  // a warning. The caller gets false in both cases.
  if (result.errorNumber == AdminScriptResult::kUserCanceled) {
    qCInfo(lcUi()) << "User cancelled admin prompt";
    return false;
  }
  qCWarning(lcUi()).noquote() << "AppleScript restart failed:" << result.errorText();
  return false;
}

// --- uninstall ---

QCoro::Task<void> KestrellaInstaller::uninstall(ProgressFunction progress) {
  qCInfo(lcUi()) << "Uninstalling Kestrella...";
  report(progress, QStringLiteral("Stopping background service..."));
  {
    QProcess bootout;
    bootout.setProgram(launchctlPath());
    // The last argument must equal the Label in the plist, since launchd finds the service in the
    // domain by that name.
    bootout.setArguments({QStringLiteral("bootout"), serviceDomain(), QStringLiteral("io.kestrella.daemon")});
    bootout.setProcessChannelMode(QProcess::ForwardedChannels);
    bootout.start();
    // A launchctl that cannot start is only logged here, whereas runLaunchctl would throw and end
    // the removal.
    if (!bootout.waitForStarted(-1)) {
      qCWarning(lcUi()).noquote() << "Failed to unload LaunchAgent:" << bootout.errorString();
    } else {
      bootout.waitForFinished(-1);
      const int status = bootout.exitStatus() == QProcess::NormalExit ? bootout.exitCode() : -1;
      if (status != 0) qCWarning(lcUi()).noquote() << "launchctl bootout returned status" << status;
    }
  }
  // Must follow the bootout: while the agent is loaded, KeepAlive would have launchd replace each
  // daemon that is stopped.
  co_await stopDaemonProcesses();

  report(progress, QStringLiteral("Removing files..."));
  removeItemIfPresent(daemonPath(), QStringLiteral("daemon binary"));
  removeItemIfPresent(launchAgentPlistPath(), QStringLiteral("LaunchAgent plist"));
  // The fixed places, whatever another environment told the daemon.
  // Both lie in folders every user shares: only this user's own files go,
  // and the log folder itself stays for the others.
  removeItemIfPresent(mapped(QStringLiteral("/tmp/kestrella")), QStringLiteral("logs directory"), Place::sharedFolder);
  removeItemIfPresent(mapped(QStringLiteral("/tmp/kestrella.sock")), QStringLiteral("socket file"), Place::shared);

  report(progress, QStringLiteral("Removing settings..."));
  // The bin folder that held the daemon lies inside this one and goes with it.
  removeItemIfPresent(mapped(QStringLiteral("~/Library/Application Support/Kestrella")),
                      QStringLiteral("settings directory"));
  const QString preferences = preferencesFilePath();
  // The lock file beside the preferences is removed as well. Each path is handled separately, so a
  // failure on the first does not spare the second.
  for (const QString& file : {preferences, preferences + QStringLiteral(".lock")}) {
    const auto removed = kestrella_core::files::remove_path(std::filesystem::path(file.toStdString()));
    if (!removed.ok()) {
      qCWarning(lcUi()).noquote() << QStringLiteral("Failed to remove app preferences: %1 (%2)")
                                         .arg(QString::fromStdString(removed.error.message()), file);
    }
  }
  qCInfo(lcUi()) << "Removed app preferences";

  report(progress, QStringLiteral("Removing driver and app..."));
  // The privileged removals are collected into one administrator script instead of running one
  // script for each.
  QList<QStringList> steps{{QStringLiteral("rm"), QStringLiteral("-rf"), driverInstallPath()}};
  // Only an application bundle is the application's own to delete: an
  // executable outside one shares its folder with other files (a build
  // tree, /usr/bin).
  const QString bundle = mainBundlePath();
  if (bundle.isEmpty()) {
    qCWarning(lcUi()).noquote() << "Driver/app removal warning: not inside an application bundle, leaving"
                                << QCoreApplication::applicationDirPath() << "in place";
  } else {
    steps.push_back({QStringLiteral("rm"), QStringLiteral("-rf"), bundle});
  }
  // Placed after the removals so that the server starts again with the plug-in already gone.
  steps.push_back(restartAudioServerStep());
  const AdminScriptResult result = runAdminScript(steps);
  if (!result.created) {
    // Nothing was removed: the plug-in and the bundle are still there.
    qCWarning(lcUi()).noquote() << "Driver/app removal warning: the administrator script could not start:"
                                << result.startError;
  } else if (!result.succeeded) {
    qCWarning(lcUi()).noquote() << "Driver/app removal warning:" << result.errorText();
  }
  qCInfo(lcUi()) << "Uninstallation complete";
}

// Escalates in stages: wait for nothing if no daemon is found, otherwise send SIGTERM and poll,
// then SIGKILL for those that remain. Survivors are logged and not thrown, so the removal of files
// still goes ahead.
QCoro::Task<void> KestrellaInstaller::stopDaemonProcesses() {
  const std::vector<pid_t> running = findDaemonPIDs();
  if (running.empty()) {
    qCInfo(lcUi()) << "Daemon stopped successfully";
    co_return;
  }
  qCInfo(lcUi()).noquote()
      << QStringLiteral("Daemon still running (PIDs: %1), sending SIGTERM...").arg(pidList(running));
  // The result of kill is ignored because a process may have exited since the search; the searches
  // that follow decide what is still running.
  for (const pid_t pid : running) ::kill(pid, SIGTERM);
  for (int check = 0; check < timing().stopChecks; ++check) {
    // Sleeps before looking, so the daemon gets at least one interval to shut down. With five
    // checks and an interval t, it has about 5t in all before SIGKILL.
    co_await QCoro::sleepFor(timing().stopCheckInterval);
    if (findDaemonPIDs().empty()) {
      qCInfo(lcUi()) << "Daemon stopped gracefully";
      co_return;
    }
  }
  // Searched anew instead of reusing the first list: an id from that list may belong to a process
  // that is gone, and the system can give the number to another one.
  const std::vector<pid_t> stubborn = findDaemonPIDs();
  if (!stubborn.empty()) {
    qCWarning(lcUi()) << "Daemon still running, sending SIGKILL...";
    for (const pid_t pid : stubborn) ::kill(pid, SIGKILL);
    co_await QCoro::sleepFor(timing().afterKill);
  }
  const std::vector<pid_t> left = findDaemonPIDs();
  if (!left.empty()) {
    qCCritical(lcUi()).noquote() << QStringLiteral("Failed to stop daemon (PIDs: %1)").arg(pidList(left));
  } else {
    qCInfo(lcUi()) << "Daemon killed";
  }
}

std::vector<pid_t> KestrellaInstaller::findDaemonPIDs() {
  // Passing the current user's id and the installed path keeps the search to this user's own copy
  // of the daemon.
  return findDaemonProcesses(QStringLiteral("/proc"), ::getuid(), daemonPath());
}

void KestrellaInstaller::removeItemIfPresent(const QString& path, const QString& description, Place place) {
  kestrella_core::files::RemovalOptions options;
  // For both kinds of shared place, removal is restricted to items owned by the current user. For
  // Place::own the owner option keeps its default.
  if (place != Place::own) options.owner = ::getuid();
  options.keep_folder = place == Place::sharedFolder;
  const auto result = kestrella_core::files::remove_path(std::filesystem::path(path.toStdString()), options);
  // Nothing there and no error means there was nothing to do, so it is not logged. A path that was
  // not found but came with an error still gets the warning below.
  if (!result.found && result.ok()) return;
  if (!result.ok()) {
    qCWarning(lcUi()).noquote() << QStringLiteral("Failed to remove %1: %2 (%3)")
                                       .arg(description, QString::fromStdString(result.error.message()),
                                            QString::fromStdString(result.failed_path));
  } else if (result.kept == 0) {
    qCInfo(lcUi()).noquote() << "Removed" << description;
  } else if (result.removed > 0) {
    qCInfo(lcUi()).noquote()
        << QStringLiteral("Removed %1, kept %2 item(s) of other users").arg(description).arg(result.kept);
  } else {
    qCWarning(lcUi()).noquote()
        << QStringLiteral("Kept %1: %2 item(s) belong to other users").arg(description).arg(result.kept);
  }
}

}  // namespace kestrella_ui

#pragma once
// Which of the other deliverables are in place at launch: the audio server
// plug-in, the daemon executable, its LaunchAgent, whether the service
// manager runs the daemon, and whether the audio server publishes the
// virtual device. Every check runs synchronously and reports failure as
// false; none logs.
//
// On this platform the fixed paths pass through platform::map_path, and
// "/bin/launchctl" is the stand-in's tool found there.

#include <QString>

namespace kestrella_ui {

struct ComponentStatus {
  bool driverInstalled = false;
  bool daemonInstalled = false;
  bool launchAgentInstalled = false;
  bool daemonRunning = false;
  bool deviceAvailable = false;

  // home + "Library/Application Support/Kestrella/daemon_state.json" exists.
  static bool hasDaemonState();
  // The installed daemon executable exists.
  static bool isDaemonInstalled();
  // The LaunchAgent property list exists.
  static bool isLaunchAgentInstalled();
  // `launchctl print gui/<uid>/io.kestrella.daemon` exits 0 (its output
  // is not read); a launchctl that cannot start counts as not running.
  static bool isDaemonRunning();
  // The plug-in bundle exists and is a directory.
  static bool isDriverInstalled();
  // Anything at all exists at the plug-in path (the launch's own test).
  static bool isDriverPresent();
  // The system's device list holds a device whose UID is
  // "io.kestrella.device"; devices whose UID cannot be read are skipped.
  static bool isDeviceAvailable();

  static QString driverBundlePath();
  static QString daemonStatePath();
};

}  // namespace kestrella_ui

#pragma once
// The daemon's service as the interface sees it from outside: the service
// manager's command-line tool, the LaunchAgent, the installed executable and
// the processes running it. Pure functions and a child-process runner; the
// connection manager builds its repair steps on them.
//
// On this platform the fixed paths pass through platform::map_path:
//   launchctlPath()         map_path("/bin/launchctl")
//   launchAgentPlistPath()  map_path("~/Library/LaunchAgents/io.kestrella.daemon.plist")
//   installedDaemonPath()   map_path("~/Library/Application Support/Kestrella/bin/kestrella-daemon")

#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QObject;

namespace kestrella_ui {

// "gui/<uid>" and "gui/<uid>/io.kestrella.daemon" for the process's own uid.
QString serviceDomain();
QString serviceTarget();
QString launchctlPath();
QString launchAgentPlistPath();
QString installedDaemonPath();
// KESTRELLA_SOCKET_PATH when present (also empty), else "/tmp/kestrella.sock".
QString daemonSocketFilePath();

// A failure of a service operation: the domain "ConnectionManager" with the
// tool's exit status (or -1) as code, or one of the two recovery cases.
struct ServiceError {
  enum class Kind { failed, plistMissing, bootstrapFailed };
  Kind kind = Kind::failed;
  QString domain;
  int code = 0;
  QString description;

  static ServiceError plistMissing() {
    return {Kind::plistMissing, QStringLiteral("DaemonRecoveryError"), 0,
            QStringLiteral("LaunchAgent plist not found. Please reinstall Kestrella.")};
  }
  static ServiceError bootstrapFailed() {
    return {Kind::bootstrapFailed, QStringLiteral("DaemonRecoveryError"), 1,
            QStringLiteral("Failed to start daemon service")};
  }
  static ServiceError tool(int code, QString description) {
    return {Kind::failed, QStringLiteral("ConnectionManager"), code, std::move(description)};
  }
  // The tool could not be started (the runner's own text).
  static ServiceError notStarted(QString description) {
    return {Kind::failed, QStringLiteral("ConnectionManager"), -1, std::move(description)};
  }
};

// The status text of `launchctl print <target>`: "Not loaded" for a status
// other than 0; then "Running" for "state = running", "Waiting" for
// "state = waiting", else "Loaded but not running".
QString serviceStatusText(int exitStatus, const QString& output);
// The pid on the first line holding "pid = " (the text after the last "="
// trimmed of spaces and tabs, an optional sign and digits, no overflow).
std::optional<std::int32_t> parseLaunchctlPid(const QString& output);
// One signed 32-bit decimal per line; blank and other lines are skipped.
std::vector<std::int32_t> parsePidLines(const QString& output);

// The processes of real uid `uid` whose executable (/proc/<pid>/exe) is the
// file at `installedPath`, compared by device and inode, so that a path
// through a link (a home folder under one) finds them too; a process whose
// executable was replaced on disk (" (deleted)") counts when its resolved
// path is that of `installedPath`. Zombies skipped, oldest (earliest start
// time) first. `procRoot` is "/proc" outside tests. Command
// lines are never looked at, so an editor or `tail -f` on a file of that
// name, or a process renamed to look like the daemon, is never listed.
std::vector<pid_t> findDaemonProcesses(const QString& procRoot, uid_t uid, const QString& installedPath);

// How long the process has run: its start time (field 22 of
// <procRoot>/<pid>/stat, in clock ticks since boot) against the time since
// boot (<procRoot>/uptime). None when either cannot be read (the process
// is gone).
std::optional<std::chrono::milliseconds> processAge(const QString& procRoot, pid_t pid);

// One run of a tool. `output` is standard output and error together when
// `captureOutput` is set (Qt reads the pipe while the child runs, so large
// output cannot block it), else empty.
struct ToolCommand {
  QString program;
  QStringList arguments;
  bool captureOutput = false;
};
struct ToolResult {
  bool started = false;
  QString startError;  // when not started
  int exitStatus = -1;
  QString output;
};
// Runs the command and calls `done` once, on the main thread, from the
// event loop. The default runs a QProcess; tests script the answers.
using ToolRunner = std::function<void(const ToolCommand&, std::function<void(ToolResult)> done)>;
ToolRunner processToolRunner();

// kill(2) by default; tests record the signals instead.
using SignalSender = std::function<int(pid_t pid, int signal)>;
SignalSender systemSignalSender();

}  // namespace kestrella_ui

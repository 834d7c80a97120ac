#pragma once
// What a test may replace in the connection manager; the defaults are the
// real ones (Qt timers, launchctl through QProcess, kill(2), /proc, the
// client's own socket path, QProcess::startDetached for a relaunch).

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "kestrella_ui/client/service_control.hpp"
#include "kestrella_ui/client/timer_source.hpp"

namespace kestrella_ui {

// Starts the program again: the command (program and arguments) that the
// relaunch runs detached. True when it started.
using RelaunchRunner = std::function<bool(const QString& program, const QStringList& arguments)>;

struct ConnectionOptions {
  std::shared_ptr<TimerSource> timers;  // QtTimerSource
  ToolRunner runTool;                   // processToolRunner()
  SignalSender sendSignal;              // systemSignalSender()
  QString procRoot = QStringLiteral("/proc");
  std::optional<QString> socketPath;  // the client's default
  RelaunchRunner relaunch;            // QProcess::startDetached
  // Registers for the system's sleep and wake notifications in
  // setupCallbacks(); tests without a power source leave it off.
  bool watchPower = true;
  // Attempts per reconnect cycle before it gives up and offers Reconnect;
  // a try turned away by a busy daemon is not one of them.
  int maxReconnectAttempts = 10;
  // The longest wait between two tries at a daemon that is busy (at its
  // connection cap), so that a freed slot is taken within this and a try.
  std::chrono::milliseconds busyRetryLimit{3000};
  // A daemon process younger than this is starting: it is waited for, never
  // restarted, however silent.
  std::chrono::milliseconds kickstartMinAge{10000};
};

}  // namespace kestrella_ui

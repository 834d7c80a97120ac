#pragma once
// What a test may replace in the connection manager; the defaults are the
// real ones (Qt timers, launchctl through QProcess, kill(2), /proc, the
// client's own socket path, QProcess::startDetached for a relaunch).

#include <QString>
#include <QStringList>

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
};

}  // namespace kestrella_ui

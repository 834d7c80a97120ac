#pragma once
// What the application's launch and quit call in modules that are built
// apart from the shell: the first-launch installer, the audio server's
// restart, the update wrapper, the installer helper's registration and the
// command-line resilience suite. Each module installs its own entry into
// appHooks() before the launch runs; an entry left empty logs one line and
// does nothing, so the shell builds, runs and is tested alone.
//
// requestTermination() is the application's quit, for code that must end it
// (the resilience suite, the installer's "Quit"): the application installs
// its ordered termination; without one it leaves the event loop.

#include <QCoroTask>
#include <QString>

#include <functional>

#include "kestrella_ui/state/component_status.hpp"

namespace kestrella_ui {

class KestrellaState;

struct UpdaterHooks {
  // Makes the shared update wrapper, whose start decision logs one line.
  std::function<void()> start;
  std::function<void(bool)> setAutomaticallyChecksForUpdates;
  std::function<bool()> canCheckForUpdates;
  std::function<void()> checkForUpdatesInBackground;
};

struct AppHooks {
  // Shows the first-launch alerts and installs; calls `onComplete` only
  // after a successful installation, and ends the application itself when
  // the user quits or the installation fails.
  std::function<QCoro::Task<void>(KestrellaState& state, ComponentStatus status, std::function<void()> onComplete)>
      performInstallation;
  // Restarts the audio server; true on success, false when it failed or the
  // user cancelled.
  std::function<QCoro::Task<bool>()> restartCoreAudio;
  UpdaterHooks updater;
  std::function<QCoro::Task<void>()> registerPrivilegedHelperIfNeeded;
  // Runs the suite, prints its report and ends the application
  // (requestTermination with its exit status).
  std::function<QCoro::Task<void>(KestrellaState& state)> runResilienceTestsCLI;
};

// The process's hooks (empty entries until a module installs its own).
AppHooks& appHooks();

// The calls the launch makes: the installed entry, or the logged stand-in.
QCoro::Task<void> performInstallation(KestrellaState& state, ComponentStatus status, std::function<void()> onComplete);
QCoro::Task<bool> restartCoreAudio();
QCoro::Task<void> registerPrivilegedHelperIfNeeded();
QCoro::Task<void> runResilienceTestsCLI(KestrellaState& state);
void startUpdater();
void setAutomaticallyChecksForUpdates(bool value);
bool canCheckForUpdates();
void checkForUpdatesInBackground();

// Ends the application with `exitCode` through the installed termination.
using Terminator = std::function<void(int exitCode)>;
void setTerminator(Terminator terminator);
void requestTermination(int exitCode = 0);

}  // namespace kestrella_ui

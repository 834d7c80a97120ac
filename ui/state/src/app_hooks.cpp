/*
 * Passes shell operations such as installation, the audio restart and updates on to functions held
 * in one process-wide table. The table is read at each call, so a hook set later serves the calls
 * that follow. Without a hook an operation does nothing or returns false, and some of them log
 * that they were skipped. Ending the application goes through a separate, replaceable function.
 */
#include "kestrella_ui/state/app_hooks.hpp"

#include <QCoreApplication>

#include "kestrella_ui/state/logger.hpp"

namespace kestrella_ui {

namespace {

// Built on first use, so it does not depend on the order in which static objects of other source
// files are made.
Terminator& terminator() {
  static Terminator value;
  return value;
}

void unavailable(const char* what) {
  qCInfo(lcShell).noquote() << QStringLiteral("%1 is not part of this build; skipped").arg(QLatin1String(what));
}

}  // namespace

AppHooks& appHooks() {
  static AppHooks hooks;
  return hooks;
}

QCoro::Task<void> performInstallation(KestrellaState& state, ComponentStatus status, std::function<void()> onComplete) {
  if (auto& hook = appHooks().performInstallation) {
    QCoro::Task<void> task = hook(state, status, std::move(onComplete));
    co_await task;
    co_return;
  }
  unavailable("The first-launch installer");
}

// False is also the answer without a hook, so a skipped restart is not taken for a successful one.
QCoro::Task<bool> restartCoreAudio() {
  if (auto& hook = appHooks().restartCoreAudio) {
    QCoro::Task<bool> task = hook();
    co_return co_await task;
  }
  unavailable("The audio server restart");
  co_return false;
}

QCoro::Task<void> registerPrivilegedHelperIfNeeded() {
  if (auto& hook = appHooks().registerPrivilegedHelperIfNeeded) {
    QCoro::Task<void> task = hook();
    co_await task;
    co_return;
  }
  unavailable("The installer helper's registration");
}

QCoro::Task<void> runResilienceTestsCLI(KestrellaState& state) {
  if (auto& hook = appHooks().runResilienceTestsCLI) {
    QCoro::Task<void> task = hook(state);
    co_await task;
    co_return;
  }
  unavailable("The resilience test suite");
  // The suite would end the application; without it nothing else will.
  requestTermination(1);
}

void startUpdater() {
  if (auto& hook = appHooks().updater.start) {
    hook();
    return;
  }
  unavailable("The updater");
}

void setAutomaticallyChecksForUpdates(bool value) {
  if (auto& hook = appHooks().updater.setAutomaticallyChecksForUpdates) hook(value);
}

bool canCheckForUpdates() {
  if (auto& hook = appHooks().updater.canCheckForUpdates) return hook();
  return false;
}

void checkForUpdatesInBackground() {
  if (auto& hook = appHooks().updater.checkForUpdatesInBackground) hook();
}

// An empty function brings back the default way of ending, QCoreApplication::exit().
void setTerminator(Terminator value) { terminator() = std::move(value); }

void requestTermination(int exitCode) {
  if (terminator()) {
    terminator()(exitCode);
    return;
  }
  // This only asks the event loop to end and then returns, so the caller's code goes on running.
  QCoreApplication::exit(exitCode);
}

}  // namespace kestrella_ui

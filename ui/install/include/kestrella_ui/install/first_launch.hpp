#pragma once
// The first launch: when the plug-in, the daemon or its LaunchAgent is
// missing and the daemon does not connect, the launch hands over to
// performInstallation(). A welcome alert asks to install (or to finish a
// partial set-up), a small "Installing..." window follows the installation,
// an alert reports its outcome, and after success the launch goes on while
// a background task waits for the virtual device and then, when the daemon
// manages the output device, makes it the system's output.
//
// Main thread only. The alerts and the progress window are shown through a
// FirstLaunchPresenter (QML windows in the application, scripted in tests).

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

#include "kestrella_ui/install/installer_registration.hpp"
#include "kestrella_ui/install/kestrella_installer.hpp"

namespace kestrella_ui {

class KestrellaState;

class FirstLaunchPresenter : public DialogPresenter {
 public:
  // The 400 x 100 "Installing..." window, its label reading "Preparing...".
  virtual void showProgress() = 0;
  virtual void setProgressText(const QString& text) = 0;
  virtual void closeProgress() = 0;
};

struct FirstLaunchOptions {
  // The QML presenter when none is given.
  std::shared_ptr<FirstLaunchPresenter> presenter;
  // Ends the application (Quit, or after a failed installation).
  std::function<void()> terminate;
  // KestrellaInstaller::install by default.
  std::function<QCoro::Task<void>(ProgressFunction)> install;
  // KestrellaInstaller::isKestrellaDeviceInstalled by default.
  std::function<bool()> isDeviceAvailable;
  // "~/Library/Application Support/Kestrella/daemon_state.json" exists.
  std::function<bool()> hasDaemonState;
  // The background wait: a look at once, then up to `devicePolls` more,
  // `devicePollInterval` apart (about 30 s in all).
  int devicePolls = 60;
  std::chrono::milliseconds devicePollInterval{500};
};

// The three welcome variants, chosen by whether the plug-in is installed and
// whether the daemon's state file exists; and the outcome alerts.
ApprovalAlert welcomeAlert(bool driverInstalled, bool hasDaemonState);
ApprovalAlert installationCompleteAlert();
ApprovalAlert installationFailedAlert(const QString& errorDescription);
ApprovalAlert deviceNotReadyAlert();

// `onComplete` runs once, after a successful installation and its alert;
// on Quit or a failure it never runs and `options.terminate` is called.
QCoro::Task<void> performInstallation(KestrellaState& state, bool driverInstalled, std::function<void()> onComplete,
                                      FirstLaunchOptions options = {});
QCoro::Task<void> waitForDeviceAndAutoEnable(KestrellaState& state, FirstLaunchOptions options = {});

}  // namespace kestrella_ui

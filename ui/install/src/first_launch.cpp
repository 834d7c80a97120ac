/*
 * Leads the user through the first-launch installation: it asks for consent, runs the install step
 * behind a progress display, reports the outcome and then waits for the audio device. Presenting,
 * installing, quitting and probing go through the callbacks in FirstLaunchOptions, and
 * withDefaults() fills in those left empty. performInstallation() holds the sequence and, when the
 * device is missing after a successful install, starts waitForDeviceAndAutoEnable(). The first
 * coroutine raises the waiting flag in KestrellaState and the second lowers it once its polling
 * ends.
 */
#include "kestrella_ui/install/first_launch.hpp"

#include <QCoreApplication>
#include <QFileInfo>

#include <QCoroTimer>

#include "kestrella_ui/client/daemon_error.hpp"
#include "kestrella_ui/client/logging.hpp"
#include "kestrella_ui/install/qml_first_launch_presenter.hpp"
#include "kestrella_ui/state/device_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "platform/paths.h"

namespace kestrella_ui {

namespace {

// Compared with the result of runModal(): the welcome alerts list the go-ahead button first, so 0
// means proceed and any other value quits.
constexpr int kFirstButton = 0;

// Members that are already set stay as they are, so a second pass changes nothing.
// waitForDeviceAndAutoEnable() relies on this when it gets options that performInstallation() has
// completed, and so keeps the same presenter.
FirstLaunchOptions withDefaults(FirstLaunchOptions options) {
  if (!options.presenter) options.presenter = std::make_shared<QmlFirstLaunchPresenter>();
  if (!options.terminate) options.terminate = [] { QCoreApplication::quit(); };
  if (!options.install) {
    options.install = [](ProgressFunction progress) { return KestrellaInstaller::install(std::move(progress)); };
  }
  if (!options.isDeviceAvailable)
    options.isDeviceAvailable = [] { return KestrellaInstaller::isKestrellaDeviceInstalled(); };
  if (!options.hasDaemonState) {
    // The presence of the file alone marks an earlier installation; its contents are not read.
    options.hasDaemonState = [] {
      return QFileInfo::exists(
          QString::fromStdString(platform::map_path("~/Library/Application Support/Kestrella/daemon_state.json")));
    };
  }
  return options;
}

}  // namespace

// An earlier installation outranks the driver check: with state present the text is "Welcome
// Back!" even when the driver is missing. Without state, a missing driver gives the text that
// announces the password, and an installed one gives the shorter "Continue" text.
ApprovalAlert welcomeAlert(bool driverInstalled, bool hasDaemonState) {
  if (hasDaemonState) {
    return {QStringLiteral("Welcome Back!"),
            QStringLiteral("Reinstalling components. Your settings are preserved.\n\nClick Install to continue."),
            {QStringLiteral("Install"), QStringLiteral("Quit")}};
  }
  if (!driverInstalled) {
    return {QStringLiteral("Welcome to Kestrella!"),
            QStringLiteral("The installer will add:\n- An audio daemon (starts at login)\n- An audio driver (password "
                           "required)\n\nClick Install to continue or Quit to exit."),
            {QStringLiteral("Install"), QStringLiteral("Quit")}};
  }
  return {QStringLiteral("Welcome to Kestrella!"),
          QStringLiteral("Setting up the background service.\nThis runs automatically at login.\n\nClick Continue to "
                         "finish setup."),
          {QStringLiteral("Continue"), QStringLiteral("Quit")}};
}

ApprovalAlert installationCompleteAlert() {
  return {QStringLiteral("Installation Complete!"),
          QStringLiteral("Kestrella is ready to use."),
          {QStringLiteral("OK")}};
}

ApprovalAlert installationFailedAlert(const QString& errorDescription) {
  return {QStringLiteral("Installation Failed"),
          QStringLiteral("Error: ") + errorDescription + QStringLiteral("\n\nPlease try again or contact support."),
          {QStringLiteral("Quit")},
          AlertStyle::critical};
}

ApprovalAlert deviceNotReadyAlert() {
  return {QStringLiteral("Audio Device Not Ready"),
          QStringLiteral("The audio driver was installed but the device is not yet available.\n\nTry: System Settings "
                         "> Sound > Output and select Kestrella.\nIf that doesn't work, restart your Mac."),
          {QStringLiteral("OK")},
          AlertStyle::warning};
}

// The options are taken by value, so the coroutine keeps its own copy across suspensions, while
// `state` is a reference and must outlive it. onComplete runs on success only, after the
// completion alert and before the device is looked for.
QCoro::Task<void> performInstallation(KestrellaState& state, bool driverInstalled, std::function<void()> onComplete,
                                      FirstLaunchOptions options) {
  options = withDefaults(std::move(options));
  FirstLaunchPresenter& presenter = *options.presenter;
  const bool hasState = options.hasDaemonState();
  if (presenter.runModal(welcomeAlert(driverInstalled, hasState)) != kFirstButton) {
    options.terminate();
    co_return;
  }

  presenter.showProgress();
  // The error text is carried out of the handlers so that the progress display is closed on both
  // paths before an alert appears.
  std::optional<QString> failure;
  try {
    // Named: a temporary with a destructor inside co_await miscompiles
    // with g++ 12.
    auto presenterRef = options.presenter;
    ProgressFunction progress = [presenterRef](const QString& text) { presenterRef->setProgressText(text); };
    QCoro::Task<void> installing = options.install(std::move(progress));
    co_await installing;
  } catch (const InstallationError& error) {
    failure = error.localizedDescription();
  } catch (const std::exception& error) {
    failure = QString::fromUtf8(error.what());
  }
  presenter.closeProgress();
  if (failure) {
    presenter.runModal(installationFailedAlert(*failure));
    options.terminate();
    co_return;
  }

  presenter.runModal(installationCompleteAlert());
  if (onComplete) onComplete();
  if (!options.isDeviceAvailable()) {
    // Raised before the call, because the coroutine runs at once up to its first suspension and
    // may already lower the flag there.
    state.setIsWaitingForDevice(true);
    // Not awaited: the launch goes on while this waits between its looks.
    (void)waitForDeviceAndAutoEnable(state, options);
  }
}

QCoro::Task<void> waitForDeviceAndAutoEnable(KestrellaState& state, FirstLaunchOptions options) {
  options = withDefaults(std::move(options));
  // The device is probed before each sleep. With devicePolls at 3 and no device, the loop probes
  // four times and sleeps three times; a device that is there from the start costs no sleep.
  for (int waits = 0; !options.isDeviceAvailable() && waits < options.devicePolls; ++waits) {
    co_await QCoro::sleepFor(options.devicePollInterval);
  }
  state.setIsWaitingForDevice(false);
  // Asked afresh, since the loop ends both when the device is found and when the polls are used
  // up.
  if (!options.isDeviceAvailable()) {
    qCWarning(lcUi()) << "Device not available after installation (timeout)";
    options.presenter->runModal(deviceNotReadyAlert());
    co_return;
  }
  DeviceManager& devices = state.devices();
  try {
    // A failure here is only logged: the auto-enable step below does not depend on this answer.
    const bool isDefault = co_await devices.isKestrellaSystemDefault();
    state.setIsKestrellaDefault(isDefault);
  } catch (const ClientError& error) {
    qCWarning(lcUi()).noquote() << "Failed to check system default status:"
                                << QString::fromStdString(error.description());
  }
  try {
    const bool autoManaged = co_await devices.getAutoManageOutputDevice();
    if (autoManaged) co_await devices.setKestrellaAsSystemDefault();
  } catch (const ClientError& error) {
    qCWarning(lcUi()).noquote() << "Auto-enable check failed:" << QString::fromStdString(error.description());
  }
}

}  // namespace kestrella_ui

/*
 * Takes the application from launch to exit. The launch checks the installed components and picks
 * a road: finish at once, repair the daemon and device, wait for the daemon and then install, or
 * run the resilience suite, which sets up no interface. The first three lead to finishLaunching,
 * which makes the connection, updater, tray item, shortcut and panel. Quitting goes through
 * terminate, which may first give the output device back, and ends in finishTermination. Work that
 * outlasts a call holds a QPointer to the delegate and tests it when it resumes, because the
 * delegate may be gone by then.
 */
#include "kestrella_ui/app/app_delegate.hpp"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickView>

#include "kestrella_ui/app/main_window_controller.hpp"
#include "kestrella_ui/client/daemon_error.hpp"
#include "kestrella_ui/state/app_hooks.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/device_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/logger.hpp"
#include "kestrella_ui/state/neighbour_windows.hpp"
#include "kestrella_ui/state/preferences.hpp"

namespace kestrella_ui {

namespace {

// Ten checks with a pause of 200 ms after each give the daemon about two seconds before the
// installation starts.
constexpr int kWaitingChecks = 10;
constexpr std::chrono::milliseconds kWaitingPause{200};
constexpr std::chrono::seconds kUpdateCheckDelay{5};

}  // namespace

// Fills in what the caller left out: the shared preferences, a real process runner and Qt timers.
// Tests can pass their own through the options.
AppDelegate::AppDelegate(AppDelegateOptions options, PreferencesManager* preferences, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      preferences_(preferences ? preferences : &PreferencesManager::shared()) {
  if (!options_.runTool) options_.runTool = processToolRunner();
  if (!options_.timers) options_.timers = std::make_shared<QtTimerSource>();
  state_ = std::make_unique<KestrellaState>(*preferences_, options_.connection, nullptr);
  setTerminator([this](int exitCode) { terminate(exitCode); });
  // The connection is torn down on the way out, whatever ended the loop.
  connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
    if (state_) state_->connection().disconnect();
  });
}

AppDelegate::~AppDelegate() {
  // The terminator captures this, so it is cleared before any member goes.
  setTerminator({});
  // The panel's views hold the state: they go first.
  mainWindowController_.reset();
  // The key object was created in settingsKeyEngine_, so it is deleted while that engine still
  // exists.
  settingsKey_.reset();
}

// Made on first use: after a minimized start the controller exists only once a tray click, the
// shortcut or a reopen asks for it.
MainWindowController& AppDelegate::mainWindowController() {
  if (!mainWindowController_) {
    mainWindowController_ = std::make_unique<MainWindowController>(state_.get(), options_.activity);
  }
  return *mainWindowController_;
}

// --- Launch ---

void AppDelegate::applicationDidFinishLaunching(const QStringList& arguments) {
  // Returns before the settings key, the component checks and finishLaunching, so this run never
  // enables the device; terminate relies on road_ to know that.
  if (arguments.contains(QStringLiteral("--run-resilience-tests"))) {
    road_ = Road::resilienceTests;
    QPointer<AppDelegate> self(this);
    // The delegate is a parameter, not a capture: the lambda object dies at the end of this
    // statement, while the coroutine frame keeps its parameters across each co_await.
    [](QPointer<AppDelegate> delegate) -> QCoro::Task<void> {
      if (!delegate) co_return;
      co_await runResilienceTestsCLI(delegate->state());
    }(self);
    return;
  }

  setupSettingsKey();

  ComponentStatus status;
  status.driverInstalled = options_.checks.driverPresent();
  status.daemonInstalled = options_.checks.daemonInstalled();
  status.launchAgentInstalled = options_.checks.launchAgentInstalled();
  status.daemonRunning = options_.checks.daemonRunning();
  status.deviceAvailable = options_.checks.deviceAvailable();
  status_ = status;

  // Installed parts decide between repairing and waiting, the running ones between repairing and
  // finishing. With all three installed but the daemon stopped the road is repair; with the launch
  // agent missing it is waitForDaemon, whatever the daemon's state.
  const bool installed = status.driverInstalled && status.daemonInstalled && status.launchAgentInstalled;
  const bool healthy = status.daemonRunning && status.deviceAvailable;
  if (installed && healthy) {
    road_ = Road::finishedAtOnce;
    finishLaunching();
  } else if (installed) {
    road_ = Road::repair;
    repairComponents(status);
  } else {
    road_ = Road::waitForDaemon;
    waitForDaemonOrInstall(status, 0);
  }
}

// Starts the daemon if it is not running, then goes on to the device. Both branches continue from
// the event loop or the tool's callback.
void AppDelegate::repairComponents(ComponentStatus status) {
  QPointer<AppDelegate> self(this);
  if (status.daemonRunning) {
    QTimer::singleShot(0, this, [self, status] {
      if (self) self->restartAudioServerThenFinish(status);
    });
    return;
  }
  qCInfo(lcShell).noquote() << QStringLiteral("Daemon not running — kickstarting via launchctl");
  options_.runTool({launchctlPath(), {QStringLiteral("kickstart"), serviceTarget()}, false},
                   [self, status](const ToolResult& result) {
                     if (!self) return;
                     // A launchctl that could not start is only logged: the launch goes on either
                     // way, so the user still gets an interface.
                     if (!result.started) {
                       qCWarning(lcShell).noquote()
                           << QStringLiteral("Failed to kickstart daemon: ") + result.startError;
                     }
                     emit self->kickstartRan();
                     self->restartAudioServerThenFinish(status);
                   });
}

// Restarts the audio server only if the device was missing at launch and the driver is installed.
// The status is the one taken at launch, not read again after the kickstart. A failed or cancelled
// restart still finishes the launch.
void AppDelegate::restartAudioServerThenFinish(ComponentStatus status) {
  QPointer<AppDelegate> self(this);
  [](QPointer<AppDelegate> delegate, ComponentStatus status) -> QCoro::Task<void> {
    if (!delegate) co_return;
    if (!status.deviceAvailable && delegate->options_.checks.driverInstalled()) {
      qCInfo(lcShell).noquote() << QStringLiteral("Device missing — restarting coreaudiod to reload driver");
      const bool restarted = co_await restartCoreAudio();
      if (!restarted) qCWarning(lcShell).noquote() << QStringLiteral("coreaudiod restart cancelled/failed");
    }
    if (delegate) delegate->finishLaunching();
  }(self, status);
}

// Calls itself through the timer with the next pass number. Passes 0 to 9 report checks 1 to 10
// and end early once the state is connected; pass 10 starts the installation.
void AppDelegate::waitForDaemonOrInstall(ComponentStatus status, int pass) {
  if (pass < kWaitingChecks) {
    emit waitingCheck(pass + 1);
    if (state_->isConnected()) {
      qCInfo(lcShell).noquote() << QStringLiteral("Daemon already running, skipping installation");
      finishLaunching();
      return;
    }
    QPointer<AppDelegate> self(this);
    options_.timers->singleShot(kWaitingPause, this, [self, status, pass] {
      if (self) self->waitForDaemonOrInstall(status, pass + 1);
    });
    return;
  }
  QPointer<AppDelegate> self(this);
  [](QPointer<AppDelegate> delegate, ComponentStatus status) -> QCoro::Task<void> {
    if (!delegate) co_return;
    // On this path only this callback finishes the launch, so an installation that never calls it
    // leaves the tray item, shortcut and panel unmade.
    std::function<void()> onComplete = [delegate] {
      if (delegate) delegate->finishLaunching();
    };
    QCoro::Task<void> installation = performInstallation(delegate->state(), status, std::move(onComplete));
    co_await installation;
  }(self, status);
}

// Runs once, however many roads or callbacks reach it. Dock visibility and appearance are applied
// before the panel can be shown, and launchFinished comes after the setup.
void AppDelegate::finishLaunching() {
  if (finishedLaunching_) return;
  finishedLaunching_ = true;
  preferences_->applyDockVisibility();
  preferences_->applyAppearance();

  QPointer<AppDelegate> self(this);
  // Connecting waits for the next turn of the event loop, so the setup below is done first. The
  // task autoEnableIfNeeded returns starts at once and runs on without being awaited.
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    self->state_->connection().connect([self] {
      if (self) self->autoEnableIfNeeded();
    });
  });
  setupUpdater();
  setupStatusItem();
  setupShortcut();
  observePreferences();
  if (!preferences_->startMinimized()) mainWindowController().show(false);
  emit launchFinished();
}

void AppDelegate::setupUpdater() {
  startUpdater();
  const bool automatic = preferences_->checkForUpdatesAutomatically();
  setAutomaticallyChecksForUpdates(automatic);
  // The preference is read once, at launch. When it is on, a single check follows after five
  // seconds, and whether checking is possible is asked only then.
  if (automatic) {
    options_.timers->singleShot(kUpdateCheckDelay, this, [] {
      if (canCheckForUpdates()) checkForUpdatesInBackground();
    });
  }
  // The registration hook may open a modal message box; run from here directly, it would hold up
  // the tray item, shortcut and panel.
  QTimer::singleShot(0, this, [] { registerPrivilegedHelperIfNeeded(); });
}

void AppDelegate::setupStatusItem() {
  // Without a factory, as in a resilience run, there is no item, and a reopen then treats the tray
  // as unreachable.
  if (!options_.makeStatusItem) return;
  QPointer<AppDelegate> self(this);
  statusItem_ = options_.makeStatusItem([self] {
    if (self) self->toggleMainWindow();
  });
  if (statusItem_) statusItem_->setVisible(preferences_->showMenuBarIcon());
}

void AppDelegate::setupShortcut() {
  if (!options_.makeShortcut) return;
  QPointer<AppDelegate> self(this);
  // The shortcut object keeps a reference to these settings, so they must outlive it.
  shortcut_ = options_.makeShortcut(preferences_->userDefaults(), [self] {
    // A task of its own, as a key handler should not do the work inline.
    QTimer::singleShot(0, self, [self] {
      if (self) self->handleShortcut();
    });
  });
}

// Set up before the component checks, so Ctrl+, works while the launch still waits or installs. A
// failure costs only the key.
void AppDelegate::setupSettingsKey() {
  if (settingsKey_) return;
  settingsKeyEngine_ = std::make_unique<QQmlEngine>();
  QQmlComponent component(settingsKeyEngine_.get());
  component.setData(QByteArrayLiteral("import QtQuick\n"
                                      "Shortcut { sequences: [\"Ctrl+,\"]; context: Qt.ApplicationShortcut }\n"),
                    QUrl());
  settingsKey_.reset(component.create());
  if (!settingsKey_) {
    qCWarning(lcShell).noquote() << QStringLiteral("The settings key is unavailable: ") + component.errorString();
    return;
  }
  // The Shortcut type is known only to QML, so the connection goes by name and is checked at run
  // time: renaming the slot would break it without a compile error.
  connect(settingsKey_.get(), SIGNAL(activated()), this, SLOT(openSettingsFromKey()));
}

void AppDelegate::openSettingsFromKey() {
  if (state_) settingsWindows().show(state_.get());
}

void AppDelegate::observePreferences() {
  QPointer<AppDelegate> self(this);
  connect(preferences_, &PreferencesManager::showMenuBarIconChanged, this, [self] {
    if (self && self->statusItem_) self->statusItem_->setVisible(self->preferences_->showMenuBarIcon());
  });
}

// --- Window toggling ---

void AppDelegate::toggleMainWindow() {
  MainWindowController& controller = mainWindowController();
  if (controller.isPanelVisible()) {
    controller.hide();
  } else {
    controller.show(false);
  }
}

// Differs from the tray click in toggleMainWindow only in the flag given to show.
void AppDelegate::handleShortcut() {
  MainWindowController& controller = mainWindowController();
  if (controller.isPanelVisible()) {
    controller.hide();
  } else {
    controller.show(true);
  }
}

void AppDelegate::applicationShouldHandleReopen() {
  // A second launch is a user asking for Kestrella: a reconnect cycle that
  // gave up starts afresh, whether or not the panel is already shown.
  if (state_) state_->connection().reconnectIfGivenUp();
  // Without a tray item to click (no tray on this desktop, or the icon
  // turned off) launching again is the way back to the panel, also while
  // another window such as Settings is open.
  const bool trayReachable = statusItem_ && statusItem_->isReachable();
  // With a reachable tray item, any window that is visible and not minimized ends the request
  // here. If Settings is open, the panel therefore appears only when the tray cannot be clicked.
  if (trayReachable) {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
      if (window->isVisible() && !window->windowStates().testFlag(Qt::WindowMinimized)) return;
    }
  }
  mainWindowController().show(false);
}

// --- Automatic enabling and disabling ---

QCoro::Task<void> AppDelegate::autoEnableIfNeeded() {
  QPointer<AppDelegate> self(this);
  QString failure;
  try {
    const bool manages = co_await state_->devices().getAutoManageOutputDevice();
    if (manages && self) co_await state_->devices().setKestrellaAsSystemDefault();
  } catch (const ClientError& error) {
    failure = QString::fromStdString(error.description());
  }
  if (!failure.isEmpty()) qCWarning(lcShell).noquote() << QStringLiteral("Auto-enable check failed: ") + failure;
}

// The counterpart for quitting. Since a ClientError ends here as a warning, a failing daemon does
// not stop terminate from going on.
QCoro::Task<void> AppDelegate::autoDisableIfNeeded() {
  QPointer<AppDelegate> self(this);
  QString failure;
  try {
    const bool manages = co_await state_->devices().getAutoManageOutputDevice();
    if (manages && self) co_await state_->devices().disableKestrella();
  } catch (const ClientError& error) {
    failure = QString::fromStdString(error.description());
  }
  if (!failure.isEmpty()) qCWarning(lcShell).noquote() << QStringLiteral("Auto-disable check failed: ") + failure;
}

// --- Termination ---

void AppDelegate::terminate(int exitCode) {
  if (terminating_) return;
  terminating_ = true;
  // The automatic disable undoes the automatic enable of a normal launch. A
  // resilience run enabled nothing, and must leave the output as it found
  // it.
  if (!state_->isConnected() || road_ == Road::resilienceTests) {
    finishTermination(exitCode);
    return;
  }
  QPointer<AppDelegate> self(this);
  // A daemon that accepts but never answers must not keep the
  // application from quitting: the wait has a bound of its own.
  options_.timers->singleShot(options_.quitBound, this, [self, exitCode] {
    if (!self || self->terminationFinished_) return;
    qCWarning(lcShell).noquote()
        << QStringLiteral("Auto-disable did not finish within %1 ms; quitting").arg(self->options_.quitBound.count());
    self->finishTermination(exitCode);
  });
  [](QPointer<AppDelegate> delegate, int exitCode) -> QCoro::Task<void> {
    if (!delegate) co_return;
    co_await delegate->autoDisableIfNeeded();
    // If the bound won, its disconnect lets this task resume with an error, and the flag keeps it
    // from finishing a second time.
    if (delegate && !delegate->terminationFinished_) delegate->finishTermination(exitCode);
  }(self, exitCode);
}

void AppDelegate::finishTermination(int exitCode) {
  if (terminationFinished_) return;
  // Set before disconnect, which may resume the waiting task and lead back here.
  terminationFinished_ = true;
  // Fails a request still waiting, so its task ends before the loop does.
  state_->connection().disconnect();
  emit terminationReady(exitCode);
  // Exit is posted because QCoreApplication::exit has no effect before exec has started, and a
  // termination can come during the launch. The context is qApp, so the exit still happens if the
  // delegate is gone.
  QTimer::singleShot(0, qApp, [exitCode] { QCoreApplication::exit(exitCode); });
}

}  // namespace kestrella_ui

#pragma once
// The application's delegate: it holds the app-wide state and the
// preferences, runs the launch sequence, owns the main panel's controller,
// the tray icon and the global shortcut, answers a reopen, and ends the
// application in order.
//
// Launch: with "--run-resilience-tests" among the arguments only the
// command-line suite runs. Otherwise the component checks choose one road:
// everything healthy finishes the launch at once; installed but the daemon
// stopped or the device missing repairs (kickstart, audio server restart)
// and then finishes; anything not installed waits up to 2 s for a
// connection and then hands over to the first-launch installer.
//
// Termination (the menu's "Quit Kestrella", SIGTERM, SIGINT) runs once:
// while connected it gives the system's output back when the daemon
// manages it, waiting at most 3 s for that, then leaves the event loop;
// aboutToQuit disconnects.
//
// Ctrl+, opens the settings window from any window of the interface, from
// the start of the launch on (the installer's windows come before the
// panel, which may never be built when the interface starts minimised).

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "kestrella_ui/client/connection_options.hpp"
#include "kestrella_ui/client/service_control.hpp"
#include "kestrella_ui/client/timer_source.hpp"
#include "kestrella_ui/state/component_status.hpp"

class QQmlEngine;
class QSettings;

namespace kestrella_ui {

class KestrellaState;
class MainWindowController;
class PreferencesManager;
class ApplicationActivity;

// The menu-bar item's stand-in (a tray icon here).
class StatusItem {
 public:
  virtual ~StatusItem() = default;
  virtual void setVisible(bool visible) = 0;
  virtual bool isVisible() const = 0;
  // The user can click it: it is shown and the desktop has a place for it.
  virtual bool isReachable() const { return isVisible(); }
};

// The launch's checks, each once and in this order; tests script them.
struct ComponentChecks {
  std::function<bool()> driverPresent = &ComponentStatus::isDriverPresent;
  std::function<bool()> daemonInstalled = &ComponentStatus::isDaemonInstalled;
  std::function<bool()> launchAgentInstalled = &ComponentStatus::isLaunchAgentInstalled;
  std::function<bool()> daemonRunning = &ComponentStatus::isDaemonRunning;
  std::function<bool()> deviceAvailable = &ComponentStatus::isDeviceAvailable;
  // The repair's own test (a directory at the plug-in path).
  std::function<bool()> driverInstalled = &ComponentStatus::isDriverInstalled;
};

struct AppDelegateOptions {
  ComponentChecks checks;
  // The state's connection (its defaults watch the system's sleep and wake).
  ConnectionOptions connection;
  // Runs launchctl for the repair's kickstart (a QProcess by default).
  ToolRunner runTool;
  // The waiting road's 200 ms pauses and the quit's bound (Qt timers).
  std::shared_ptr<TimerSource> timers;
  // Makes the tray icon; its trigger toggles the panel. None: no tray.
  std::function<std::unique_ptr<StatusItem>(std::function<void()> trigger)> makeStatusItem;
  // Grabs the global shortcut; its key release runs `pressed`. None: no
  // shortcut. The object lives as long as the delegate.
  std::function<std::unique_ptr<QObject>(QSettings& preferences, std::function<void()> pressed)> makeShortcut;
  // The panel's deactivation source (the system's by default).
  ApplicationActivity* activity = nullptr;
  // How long the quit waits for the automatic disabling.
  std::chrono::milliseconds quitBound{3000};
};

class AppDelegate : public QObject {
  Q_OBJECT

 public:
  enum class Road { none, resilienceTests, finishedAtOnce, repair, waitForDaemon };

  // Makes the state with `preferences` (the shared preferences when null).
  explicit AppDelegate(AppDelegateOptions options = {}, PreferencesManager* preferences = nullptr,
                       QObject* parent = nullptr);
  ~AppDelegate() override;

  KestrellaState& state() { return *state_; }
  PreferencesManager& preferences() { return *preferences_; }
  // Made on first use, then kept.
  MainWindowController& mainWindowController();
  bool hasMainWindowController() const { return mainWindowController_ != nullptr; }
  StatusItem* statusItem() const { return statusItem_.get(); }

  // The launch sequence (the system's "finished launching").
  void applicationDidFinishLaunching(const QStringList& arguments);
  Road road() const { return road_; }
  const std::optional<ComponentStatus>& componentStatus() const { return status_; }
  bool hasFinishedLaunching() const { return finishedLaunching_; }

  // The tray icon's click and the shortcut's key release.
  void toggleMainWindow();
  void handleShortcut();
  // Another launch asked this one to show itself.
  void applicationShouldHandleReopen();

  QCoro::Task<void> autoEnableIfNeeded();
  QCoro::Task<void> autoDisableIfNeeded();

  // Starts the one termination; later calls while it runs do nothing.
  void terminate(int exitCode = 0);
  bool isTerminating() const { return terminating_; }

 signals:
  void launchFinished();
  // The road's work ended: the checks of the waiting road, the repair's
  // steps. For observers and tests.
  void waitingCheck(int pass);
  void kickstartRan();
  // Termination decided to leave the event loop with this status.
  void terminationReady(int exitCode);

 private slots:
  void openSettingsFromKey();

 private:
  void finishLaunching();
  void repairComponents(ComponentStatus status);
  void restartAudioServerThenFinish(ComponentStatus status);
  void waitForDaemonOrInstall(ComponentStatus status, int pass);
  void setupUpdater();
  void setupStatusItem();
  void setupShortcut();
  void setupSettingsKey();
  void observePreferences();
  void finishTermination(int exitCode);

  AppDelegateOptions options_;
  PreferencesManager* preferences_;
  std::unique_ptr<KestrellaState> state_;
  std::unique_ptr<MainWindowController> mainWindowController_;
  std::unique_ptr<StatusItem> statusItem_;
  std::unique_ptr<QObject> shortcut_;
  // The settings key: a Qt Quick shortcut, as the widgets' shortcut map
  // matches only widget windows, and the panel is none.
  std::unique_ptr<QQmlEngine> settingsKeyEngine_;
  std::unique_ptr<QObject> settingsKey_;
  std::optional<ComponentStatus> status_;
  Road road_ = Road::none;
  bool finishedLaunching_ = false;
  bool terminating_ = false;
  bool terminationFinished_ = false;
};

}  // namespace kestrella_ui

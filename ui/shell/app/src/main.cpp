// Kestrella: the menu-bar interface. A widgets application for the tray
// icon; it keeps running with no window open.
//
//   Kestrella                           the interface (one per user: a second
//                                       launch shows the first one's panel)
//   Kestrella --run-resilience-tests    the resilience suite, no interface
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QQuickWindow>

#include "diagnostics_window.hpp"
#include "kestrella_ui/app/app_delegate.hpp"
#include "kestrella_ui/app/global_shortcut.hpp"
#include "kestrella_ui/app/single_instance.hpp"
#include "kestrella_ui/app/termination_signals.hpp"
#include "kestrella_ui/app/tray_status_item.hpp"
#include "kestrella_ui/app/windows_on_screen.hpp"
#include "kestrella_ui/diagnostics/resilience_cli.hpp"
#include "kestrella_ui/install/app_updater.hpp"
#include "kestrella_ui/install/first_launch.hpp"
#include "kestrella_ui/install/installer_client.hpp"
#include "kestrella_ui/install/installer_registration.hpp"
#include "kestrella_ui/install/intel_update_checker.hpp"
#include "kestrella_ui/install/kestrella_installer.hpp"
#include "kestrella_ui/state/app_hooks.hpp"
#include "kestrella_ui/state/logger.hpp"
#include "kestrella_ui/state/preferences.hpp"
#include "settings_window_controller.hpp"
#include "update_check_model.hpp"

namespace {

// The installer helper's approval guidance as a message box.
class MessageBoxPresenter : public kestrella_ui::DialogPresenter {
 public:
  int runModal(const kestrella_ui::ApprovalAlert& alert) override {
    QMessageBox box;
    box.setText(alert.messageText);
    box.setInformativeText(alert.informativeText);
    QList<QAbstractButton*> buttons;
    for (const QString& title : alert.buttons) buttons.append(box.addButton(title, QMessageBox::AcceptRole));
    if (!buttons.isEmpty()) box.setDefaultButton(qobject_cast<QPushButton*>(buttons.first()));
    box.exec();
    return static_cast<int>(buttons.indexOf(box.clickedButton()));
  }
};

void installRegistrationHook() {
  kestrella_ui::appHooks().registerPrivilegedHelperIfNeeded = []() -> QCoro::Task<void> {
    static MessageBoxPresenter presenter;
    kestrella_ui::registerPrivilegedHelperIfNeeded(kestrella_ui::InstallerClient::shared(), presenter,
                                                   kestrella_ui::PreferencesManager::shared().userDefaults(),
                                                   kestrella_ui::desktopUrlOpener());
    co_return;
  };
}

// The first launch's installer and the audio server's restart.
void installInstallationHooks() {
  auto& hooks = kestrella_ui::appHooks();
  hooks.performInstallation = [](kestrella_ui::KestrellaState& state, kestrella_ui::ComponentStatus status,
                                 std::function<void()> onComplete) -> QCoro::Task<void> {
    kestrella_ui::FirstLaunchOptions options;
    options.terminate = [] { kestrella_ui::requestTermination(0); };
    co_await kestrella_ui::performInstallation(state, status.driverInstalled, std::move(onComplete),
                                               std::move(options));
  };
  hooks.restartCoreAudio = []() -> QCoro::Task<bool> {
    const bool restarted = co_await kestrella_ui::KestrellaInstaller::restartCoreAudio();
    co_return restarted;
  };
}

// The update wrapper (made at launch, never started by the product; it
// tells package-manager copies apart itself).
void installUpdateHooks() {
  auto& hooks = kestrella_ui::appHooks();
  hooks.updater.start = [] { kestrella_ui::AppUpdater::shared().startUpdaterIfAllowed(); };
  hooks.updater.setAutomaticallyChecksForUpdates = [](bool value) {
    kestrella_ui::AppUpdater::shared().updaterController().updater().setAutomaticallyChecksForUpdates(value);
  };
  hooks.updater.canCheckForUpdates = [] { return kestrella_ui::AppUpdater::shared().canCheckForUpdates(); };
  hooks.updater.checkForUpdatesInBackground = [] {
    kestrella_ui::AppUpdater::shared().updaterController().updater().checkForUpdatesInBackground();
  };
}

// The settings window the panel opens, its uninstallation and its release
// check.
void installSettingsWindow() {
  kestrella_ui::SettingsWindowController::install();
  kestrella_ui::SettingsWindowController::shared().setUninstaller(
      [](std::function<void(QString)> progress) -> QCoro::Task<void> {
        kestrella_ui::ProgressFunction report = [progress](const QString& text) {
          if (progress) progress(text);
        };
        co_await kestrella_ui::KestrellaInstaller::uninstall(std::move(report));
      });
  auto& model = kestrella_ui::UpdateCheckModel::shared();
  model.setCurrentVersion(kestrella_ui::IntelUpdateChecker::shared().runningVersion());
  model.setFetcher([]() -> QCoro::Task<std::expected<kestrella_ui::PublishedRelease, QString>> {
    auto& checker = kestrella_ui::IntelUpdateChecker::shared();
    co_await checker.checkForUpdates();
    const kestrella_ui::IntelUpdateState state = checker.state();
    using Kind = kestrella_ui::IntelUpdateState::Kind;
    if (state.kind == Kind::updateAvailable) co_return kestrella_ui::PublishedRelease{state.version, state.downloadURL};
    if (state.kind == Kind::upToDate) co_return kestrella_ui::PublishedRelease{checker.runningVersion(), QUrl()};
    co_return std::unexpected(state.message);
  });
}

// The diagnostics window the panel opens, and the command-line resilience
// suite.
void installDiagnostics() {
  kestrella_ui::DiagnosticsWindowController::install();
  // Its sidebar carries the installer self-test panel.
  kestrella_ui::DiagnosticsWindowController::shared().setInstallerTestPanel(
      QUrl(QStringLiteral("qrc:/Kestrella/Install/InstallerTestView.qml")));
  kestrella_ui::appHooks().runResilienceTestsCLI = [](kestrella_ui::KestrellaState& state) {
    return kestrella_ui::runResilienceTestsCLI(state, [](int status) { kestrella_ui::requestTermination(status); });
  };
}

// The views are flat (no shader effects, no 3D) and the panel is small, so
// Qt's software scene graph draws them as well as a GPU would. A GPU
// context is what makes a launch slow: it loads the whole OpenGL driver
// (with Mesa, LLVM too) and compiles shaders before the panel's first
// frame, about half of the time to the panel on a desktop without a fast
// GPU. Whoever asks for a backend through Qt's own variables still gets it.
void chooseSceneGraph() {
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND")) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }
}

}  // namespace

int main(int argc, char** argv) {
  chooseSceneGraph();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Kestrella"));
  QApplication::setOrganizationName(QStringLiteral("Kestrella"));
  QApplication::setQuitOnLastWindowClosed(false);
  kestrella_ui::Logger::install();
  kestrella_ui::WindowsOnScreen::install();

  const QStringList arguments = QCoreApplication::arguments();
  const bool resilienceRun = arguments.contains(QStringLiteral("--run-resilience-tests"));
  // Only the application proper keeps the user's preferences and login
  // item; a diagnostic run leaves them as they are.
  if (!resilienceRun) kestrella_ui::PreferencesManager::setUpForApplication();

  // A second launch hands over to the first and ends.
  kestrella_ui::SingleInstance instance;
  // Relaunched by our own Restart: the old process is still quitting (it
  // gives the output device back first) and holds the socket meanwhile.
  if (qEnvironmentVariableIsSet("KESTRELLA_RELAUNCHED")) {
    qunsetenv("KESTRELLA_RELAUNCHED");
    if (!resilienceRun) instance.waitForPrevious(std::chrono::seconds(30));
  }
  if (!resilienceRun && instance.start() == kestrella_ui::SingleInstance::Outcome::forwarded) {
    // The running interface shows its panel; this launch was no start.
    qCInfo(kestrella_ui::lcShell).noquote() << QStringLiteral("Handed over to the running instance");
    kestrella_ui::Logger::shared().flush();
    return 0;
  }
  kestrella_ui::Logger::shared().announceStart();

  installRegistrationHook();
  installInstallationHooks();
  installUpdateHooks();
  installSettingsWindow();
  installDiagnostics();
  kestrella_ui::AppDelegateOptions options;
  if (!resilienceRun) {
    options.makeStatusItem = &kestrella_ui::TrayStatusItem::make;
    options.makeShortcut = &kestrella_ui::GlobalShortcut::make;
  }
  kestrella_ui::AppDelegate delegate(std::move(options));

  kestrella_ui::TerminationSignals termination;
  QObject::connect(&termination, &kestrella_ui::TerminationSignals::received, &delegate,
                   [&delegate](int) { delegate.terminate(0); });
  QObject::connect(&instance, &kestrella_ui::SingleInstance::reopenRequested, &delegate,
                   [&delegate] { delegate.applicationShouldHandleReopen(); });

  delegate.applicationDidFinishLaunching(arguments);
  return QApplication::exec();
}

// The in-app banner and the build check that follows every full snapshot.
//
// One banner at a time in KestrellaState::currentNotification. Each show
// draws a new dismiss token and starts a 4 s auto-dismiss that acts only
// while its token is still the current one, so a newer banner or a
// dismissal in between makes it do nothing.

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>

#include "kestrella_ui/client/logging.hpp"
#include "kestrella_ui/state/app_hooks.hpp"
#include "kestrella_ui/state/component_versions.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/neighbour_windows.hpp"

namespace kestrella_ui::state {

using namespace std::chrono_literals;

namespace {

bool contains(const std::vector<KestrellaComponent>& list, KestrellaComponent component) {
  return std::find(list.begin(), list.end(), component) != list.end();
}

}  // namespace

void ConnectionManager::showNotification(const QString& message, AppNotification::NotificationType type,
                                         std::optional<NotificationAction> action) {
  KestrellaState* state = coordinator();
  if (state == nullptr) return;
  const QUuid token = QUuid::createUuid();
  notificationDismissID = token;
  state->setCurrentNotification(AppNotification::make(message, type, std::move(action)));
  QPointer<ConnectionManager> self(this);
  timers().singleShot(4s, this, [self, token] {
    if (!self || self->notificationDismissID != token) return;
    if (KestrellaState* s = self->coordinator()) s->setCurrentNotification(std::nullopt);
    // A passing banner covered the settings-file banner; it comes back.
    self->showStateFileBanner();
  });
}

void ConnectionManager::dismissNotification() {
  notificationDismissID = QUuid::createUuid();
  KestrellaState* state = coordinator();
  if (state == nullptr) return;
  const auto& shown = state->currentNotification();
  if (shown && stateFileBanner_ && shown->id == *stateFileBanner_) {
    // The user has seen it: not shown again for the same cause.
    if (stateFile_.saveError) {
      dismissedSaveError_ = stateFile_.saveError;
    } else {
      dismissedDamage_ = stateFile_.damage;
    }
    stateFileBanner_.reset();
    state->setCurrentNotification(std::nullopt);
    // With a save failure dismissed, a damaged file still has its say.
    showStateFileBanner();
    return;
  }
  state->setCurrentNotification(std::nullopt);
}

void ConnectionManager::handleStateFileStatus(const StateFileStatus& status) {
  if (status == stateFile_) return;
  if (status.saveError && status.saveError != stateFile_.saveError) {
    qCWarning(lcUi).noquote() << "Settings cannot be saved: " + QString::fromStdString(*status.saveError);
  } else if (!status.saveError && stateFile_.saveError) {
    qCInfo(lcUi).noquote() << "Settings are saved again";
  }
  if (status.damage && status.damage != stateFile_.damage) {
    qCWarning(lcUi).noquote() << QStringLiteral("Settings file was damaged: %1 settings restored, kept as %2")
                                     .arg(status.damage->restored)
                                     .arg(QString::fromStdString(status.damage->keptAs));
  }
  // A cause that went away may come back later and is then shown again.
  if (!status.saveError) dismissedSaveError_.reset();
  stateFile_ = status;
  showStateFileBanner();
}

void ConnectionManager::showStateFileBanner() {
  KestrellaState* state = coordinator();
  if (state == nullptr) return;
  std::optional<AppNotification> wanted;
  if (stateFile_.saveError && stateFile_.saveError != dismissedSaveError_) {
    QPointer<ConnectionManager> self(this);
    NotificationAction diagnostics{QStringLiteral("Diagnostics"), [self] {
                                     if (self) diagnosticsWindows().show(self->coordinator());
                                   }};
    wanted = AppNotification::make(
        QStringLiteral("Kestrella cannot save its settings: %1").arg(QString::fromStdString(*stateFile_.saveError)),
        AppNotification::NotificationType::error, std::move(diagnostics));
  } else if (stateFile_.damage && stateFile_.damage != dismissedDamage_) {
    const auto& damage = *stateFile_.damage;
    // The daemon names several kept copies together: "a and b".
    const bool copies = damage.keptAs.find(" and ") != std::string::npos;
    QString message;
    if (damage.restored == 0) {
      // Nothing could be kept: a reset, not a restore of nothing.
      message = copies ? QStringLiteral("Kestrella's settings files were damaged and its settings were reset")
                       : QStringLiteral("Kestrella's settings file was damaged and its settings were reset");
    } else {
      message = QStringLiteral("Kestrella's settings file was damaged; %1 settings were restored").arg(damage.restored);
    }
    // No copy to name when the file could not be moved aside, or was gone.
    if (!damage.keptAs.empty()) {
      message += QStringLiteral("%1the damaged %2 kept as %3")
                     .arg(damage.restored == 0 ? QStringLiteral("; ") : QStringLiteral(", "),
                          copies ? QStringLiteral("copies are") : QStringLiteral("copy is"),
                          QString::fromStdString(damage.keptAs));
    }
    wanted = AppNotification::make(std::move(message), AppNotification::NotificationType::warning);
  }
  const auto& shown = state->currentNotification();
  const bool ours = shown && stateFileBanner_ && shown->id == *stateFileBanner_;
  if (!wanted) {
    if (ours) state->setCurrentNotification(std::nullopt);
    stateFileBanner_.reset();
    return;
  }
  if (ours && shown->message == wanted->message) return;
  // Stored directly, like the build check: no auto-dismiss, and one that
  // is still pending for an earlier banner does nothing.
  notificationDismissID = QUuid::createUuid();
  stateFileBanner_ = wanted->id;
  state->setCurrentNotification(std::move(wanted));
}

void ConnectionManager::checkBuildMismatch(const QString& daemonVersion, const QString& daemonBuildSha) {
  KestrellaState* state = coordinator();
  if (state == nullptr) return;
  const ComponentVersions versions{ComponentBuildInfo::forUI(), ComponentBuildInfo{daemonVersion, daemonBuildSha},
                                   ComponentBuildInfo::forDriver()};
  const QList<KestrellaComponent> found = versions.mismatchedComponents();
  if (found.isEmpty()) {
    qCDebug(lcUi).noquote() << "All component builds match: " + versions.description();
    return;
  }
  const std::vector<KestrellaComponent> mismatched(found.begin(), found.end());
  QStringList names;
  for (const auto component : mismatched) names.push_back(rawValue(component));
  qCWarning(lcUi).noquote() << "Build mismatch detected: " + versions.description();
  qCWarning(lcUi).noquote() << "Mismatched components: " + names.join(QStringLiteral(", "));
  const QString message = contains(mismatched, KestrellaComponent::ui)
                              ? QStringLiteral("A newer version is installed. Restart to update.")
                              : QStringLiteral("Some components are outdated. Restart recommended.");
  QPointer<ConnectionManager> self(this);
  NotificationAction restart{QStringLiteral("Restart"), [self, mismatched] {
                               if (self) self->handleRestartAction(mismatched);
                             }};
  // Stored directly: no new token and no auto-dismiss, so it stays until
  // the user acts or another banner replaces it.
  state->setCurrentNotification(
      AppNotification::make(message, AppNotification::NotificationType::warning, std::move(restart)));
}

void ConnectionManager::handleRestartAction(const std::vector<KestrellaComponent>& mismatched) {
  if (mismatched == std::vector<KestrellaComponent>{KestrellaComponent::ui}) {
    relaunchApp();
    return;
  }
  QPointer<ConnectionManager> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, mismatched] {
        if (!self) return;
        if (!contains(mismatched, KestrellaComponent::daemon)) {
          self->relaunchApp();
          return;
        }
        qCInfo(lcUi).noquote() << "Restarting daemon via kickstart...";
        self->kickstartDaemon([self](std::optional<ServiceError> error) {
          if (!self) return;
          if (error) qCCritical(lcUi).noquote() << "Failed to restart daemon: " + error->description;
          self->timers().singleShot(1s, self.data(), [self] {
            if (self) self->relaunchApp();
          });
        });
      },
      Qt::QueuedConnection);
}

void ConnectionManager::relaunchApp() {
  // The running program with its arguments, handed to the shell as its own
  // positional parameters: paths and arguments with spaces or quotes reach
  // exec unchanged, with no quoting of ours.
  const QStringList argv = QCoreApplication::arguments();
  const QString program = QCoreApplication::applicationFilePath();
  // The new process waits for this one to let go of the single-instance
  // socket (KESTRELLA_RELAUNCHED) instead of handing over to it.
  QStringList arguments{QStringLiteral("-c"),
                        QStringLiteral("sleep 0.5 && KESTRELLA_RELAUNCHED=1 && export KESTRELLA_RELAUNCHED && "
                                       "exec \"$0\" \"$@\""),
                        program};
  arguments += argv.mid(1);
  if (!relaunch_ || !relaunch_(QStringLiteral("/bin/sh"), arguments)) {
    qCCritical(lcUi).noquote() << "Failed to schedule relaunch: could not start /bin/sh";
    return;
  }
  qCInfo(lcUi).noquote() << "Scheduled app relaunch, terminating...";
  // The application's own quit: it hands the output device back first.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [] { requestTermination(0); }, Qt::QueuedConnection);
}

}  // namespace kestrella_ui::state

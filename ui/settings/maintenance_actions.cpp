/*
 * Turns a confirmed maintenance alert into one daemon command and reports how it ended. run() maps
 * the page's text to an Action; perform() raises that action's busy flag and awaits
 * settleAction(), which turns an exception from the client into text. The outcome then goes to the
 * settings model's error line and the flag falls. The app state, the settings model and the object
 * itself are watched through QPointer, since they may be destroyed while a command is under way.
 */
#include "maintenance_actions.hpp"

#include "kestrella_ui/client/daemon_client.hpp"
#include "kestrella_ui/client/daemon_error.hpp"
#include "kestrella_ui/settings/settings_view_model.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"

namespace kestrella_ui {

namespace {

QCoro::Task<void> sendAction(DaemonClient& client, MaintenanceActions::Action action) {
  switch (action) {
    case MaintenanceActions::Action::resetVolumes:
      return client.resetKestrellas();
    case MaintenanceActions::Action::clearHistory:
      return client.clearAppHistory();
    case MaintenanceActions::Action::resetDeviceSettings:
      return client.resetDeviceSettings();
    case MaintenanceActions::Action::clearKnownDevices:
      return client.clearKnownDevices();
  }
  // The switch has no default, so a value outside the four enumerators would otherwise run off the
  // end of a function that must return a task.
  return client.resetKestrellas();
}

QString failurePrefix(MaintenanceActions::Action action) {
  switch (action) {
    case MaintenanceActions::Action::resetVolumes:
      return QStringLiteral("Failed to reset volumes: ");
    case MaintenanceActions::Action::clearHistory:
      return QStringLiteral("Failed to clear history: ");
    case MaintenanceActions::Action::resetDeviceSettings:
      return QStringLiteral("Failed to reset device settings: ");
    case MaintenanceActions::Action::clearKnownDevices:
      return QStringLiteral("Failed to clear known devices: ");
  }
  return {};
}

// Runs a command and gives its failure's description, none on success.
QCoro::Task<std::optional<QString>> settleAction(DaemonClient& client, MaintenanceActions::Action action) {
  try {
    // Made inside the try, so an exception thrown while creating the command is caught like one
    // thrown while awaiting it.
    auto sending = sendAction(client, action);
    co_await std::move(sending);
  } catch (const ClientError& error) {
    co_return QString::fromStdString(error.description());
  } catch (const std::exception& error) {
    co_return QString::fromUtf8(error.what());
  }
  co_return std::nullopt;
}

}  // namespace

QObject* MaintenanceActions::appState() const { return state_.data(); }

void MaintenanceActions::setAppState(QObject* state) {
  auto* typed = qobject_cast<KestrellaState*>(state);
  if (typed == state_) return;
  state_ = typed;
  emit appStateChanged();
}

QObject* MaintenanceActions::settingsVM() const { return settings_.data(); }

void MaintenanceActions::setSettingsVM(QObject* model) {
  auto* typed = qobject_cast<SettingsViewModel*>(model);
  if (typed == settings_) return;
  settings_ = typed;
  emit settingsVMChanged();
}

void MaintenanceActions::setBusy(Action action, bool busy) {
  // The enumerator's value is the index: the order of Action has to match the getters, which read
  // busy_[0] to busy_[3].
  bool& flag = busy_[static_cast<int>(action)];
  if (flag == busy) return;
  flag = busy;
  emit busyChanged();
}

void MaintenanceActions::run(const QString& action) {
  // A QCoro task starts at once and runs on when its handle is dropped, so the void casts lose
  // nothing but the handle. An unknown text does nothing.
  if (action == QLatin1String("resetVolumes")) {
    (void)perform(Action::resetVolumes);
  } else if (action == QLatin1String("clearHistory")) {
    (void)perform(Action::clearHistory);
  } else if (action == QLatin1String("resetDeviceSettings")) {
    (void)perform(Action::resetDeviceSettings);
  } else if (action == QLatin1String("clearKnownDevices")) {
    (void)perform(Action::clearKnownDevices);
  }
}

QCoro::Task<void> MaintenanceActions::perform(Action action) {
  if (!state_) co_return;
  setBusy(action, true);
  const QPointer<MaintenanceActions> self(this);
  auto running = settleAction(state_->connection().client(), action);
  const std::optional<QString> failure = co_await std::move(running);
  // The tab may have closed meanwhile: its flags and line went with it.
  if (!self) co_return;
  // Written before the flag falls, so a page that reacts to busyChanged finds the outcome already
  // there.
  if (settings_) {
    settings_->setErrorMessage(failure ? std::optional<QString>(failurePrefix(action) + *failure) : std::nullopt);
  }
  setBusy(action, false);
}

}  // namespace kestrella_ui

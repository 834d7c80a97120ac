#pragma once
// The Advanced tab's four maintenance actions (reset every application's
// volume, clear the previously played applications, reset the device
// settings, forget the known devices): each sends its one command and
// shows its busy flag until the daemon answered; a failure goes to the
// tab's SettingsViewModel error line with its prefix, a success clears it.

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

namespace kestrella_ui {

class KestrellaState;
class SettingsViewModel;

class MaintenanceActions : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* appState READ appState WRITE setAppState NOTIFY appStateChanged)
  Q_PROPERTY(QObject* settingsVM READ settingsVM WRITE setSettingsVM NOTIFY settingsVMChanged)
  Q_PROPERTY(bool isResettingVolumes READ isResettingVolumes NOTIFY busyChanged)
  Q_PROPERTY(bool isClearingHistory READ isClearingHistory NOTIFY busyChanged)
  Q_PROPERTY(bool isResettingDeviceSettings READ isResettingDeviceSettings NOTIFY busyChanged)
  Q_PROPERTY(bool isClearingKnownDevices READ isClearingKnownDevices NOTIFY busyChanged)

 public:
  enum class Action { resetVolumes, clearHistory, resetDeviceSettings, clearKnownDevices };

  explicit MaintenanceActions(QObject* parent = nullptr) : QObject(parent) {}

  QObject* appState() const;
  void setAppState(QObject* state);
  QObject* settingsVM() const;
  void setSettingsVM(QObject* model);
  bool isResettingVolumes() const { return busy_[0]; }
  bool isClearingHistory() const { return busy_[1]; }
  bool isResettingDeviceSettings() const { return busy_[2]; }
  bool isClearingKnownDevices() const { return busy_[3]; }

  QCoro::Task<void> perform(Action action);
  // A confirmed alert: "resetVolumes", "clearHistory",
  // "resetDeviceSettings" or "clearKnownDevices".
  Q_INVOKABLE void run(const QString& action);

 signals:
  void appStateChanged();
  void settingsVMChanged();
  void busyChanged();

 private:
  void setBusy(Action action, bool busy);

  QPointer<KestrellaState> state_;
  QPointer<SettingsViewModel> settings_;
  bool busy_[4] = {false, false, false, false};
};

}  // namespace kestrella_ui

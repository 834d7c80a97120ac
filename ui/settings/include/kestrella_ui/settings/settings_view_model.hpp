#pragma once
// The model behind the audio part of the settings window: the daemon-side
// audio preferences as properties the Devices page shows, loaded from the
// daemon and sent back through the state's device manager, with one error
// text for the last failed change. A switch to priority-based switching
// first gives the devices their initial order. It also makes the virtual
// device the system output on request, opens the system's sound settings
// and runs the uninstallation. Main thread only.
//
// Only the user's gestures send: the page calls the choose*() operations
// (a toggle toggled, a menu item activated, the stepper pressed), which
// write the property and send it. A load, a push or a fallback writes the
// properties and sends nothing. The set*() operations send without
// writing (only setSampleRate writes, on success).

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

#include "kestrella_ui/client/device_models.hpp"
#include "kestrella_ui/settings/uninstall_session.hpp"

namespace kestrella_ui {

class KestrellaState;

class SettingsViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool autoManageOutputDevice READ autoManageOutputDevice NOTIFY autoManageOutputDeviceChanged)
  Q_PROPERTY(
      bool isLoadingAudioPrefs READ isLoadingAudioPrefs WRITE setIsLoadingAudioPrefs NOTIFY isLoadingAudioPrefsChanged)
  Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)
  // The row whose change failed, for the page to say it there:
  // "sampleRate" (the rate or following the device), "autoManage",
  // "activate", "strategy", "gracePeriod", "allowVirtual", "uninstall";
  // empty with no message.
  Q_PROPERTY(QString errorSource READ errorSourceText NOTIFY errorMessageChanged)
  Q_PROPERTY(bool isUninstalling READ isUninstalling NOTIFY isUninstallingChanged)
  Q_PROPERTY(QString uninstallProgress READ uninstallProgressText NOTIFY uninstallProgressChanged)
  // "follow_system", "auto" or "manual".
  Q_PROPERTY(QString deviceSwitchingStrategy READ strategyText NOTIFY deviceSwitchingStrategyChanged)
  // Decimal text: a number may be up to 2^64-1, more than a QML number holds.
  Q_PROPERTY(QString bluetoothGracePeriod READ gracePeriodText NOTIFY bluetoothGracePeriodChanged)
  Q_PROPERTY(bool allowVirtualDevices READ allowVirtualDevices NOTIFY allowVirtualDevicesChanged)
  Q_PROPERTY(bool nativeSampleRate READ nativeSampleRate NOTIFY nativeSampleRateChanged)
  Q_PROPERTY(quint32 sampleRate READ sampleRate NOTIFY sampleRateChanged)

 public:
  // The uninstaller: reports one text per step, throws on failure.
  using Uninstaller = UninstallSession::Uninstaller;

  static constexpr std::uint64_t kGraceStepperMax = 30;

  explicit SettingsViewModel(KestrellaState& state, QObject* parent = nullptr);

  bool autoManageOutputDevice() const { return autoManageOutputDevice_; }
  bool isLoadingAudioPrefs() const { return isLoadingAudioPrefs_; }
  void setIsLoadingAudioPrefs(bool value);
  const std::optional<QString>& errorMessage() const { return errorMessage_; }
  QString errorMessageText() const { return errorMessage_.value_or(QString()); }
  QString errorSourceText() const { return errorSource_; }
  bool isUninstalling() const { return isUninstalling_; }
  QString uninstallProgressText() const { return uninstallProgress_.value_or(QString()); }
  DeviceSwitchingStrategy deviceSwitchingStrategy() const { return strategy_; }
  QString strategyText() const;
  std::uint64_t bluetoothGracePeriod() const { return gracePeriod_; }
  QString gracePeriodText() const { return QString::number(gracePeriod_); }
  bool allowVirtualDevices() const { return allowVirtualDevices_; }
  bool nativeSampleRate() const { return nativeSampleRate_; }
  std::uint32_t sampleRate() const { return sampleRate_; }

  // Called after every switching-strategy change the daemon accepted.
  std::function<void()> onPrioritiesInitialized;
  // Replaces the uninstaller of the session this model shows (none:
  // uninstall() fails at once).
  void setUninstaller(Uninstaller uninstaller);
  // The application's uninstallation, which outlives this model and its
  // window; until one is given the model has one of its own. The model
  // shows its state at once: a running step, or the completion.
  void setUninstallSession(UninstallSession* session);
  UninstallSession& uninstallSession();

  // The six queries in turn; each failure is logged and its field gets its
  // fallback; ends with isLoadingAudioPrefs false. Sends nothing else.
  QCoro::Task<void> loadAudioPreferences();
  QCoro::Task<void> setAutoManageOutputDevice(bool enabled);
  QCoro::Task<void> activateKestrella();
  QCoro::Task<void> setDeviceSwitchingStrategy(DeviceSwitchingStrategy strategy);
  QCoro::Task<void> setBluetoothGracePeriod(std::uint64_t seconds);
  QCoro::Task<void> setAllowVirtualDevices(bool enabled);
  QCoro::Task<void> setNativeSampleRate(bool enabled);
  QCoro::Task<void> setSampleRate(std::uint32_t sampleRate);
  // Gives every known or listed device a priority 0, 1, 2 ... unless an
  // unexcluded device has one already. Throws the first failure.
  QCoro::Task<void> initializeDevicePrioritiesIfNeeded();

  // --- The user's gestures (the page's handlers) ---
  Q_INVOKABLE void startLoad();
  Q_INVOKABLE void chooseAutoManageOutputDevice(bool enabled);
  Q_INVOKABLE void chooseAllowVirtualDevices(bool enabled);
  Q_INVOKABLE void chooseDeviceSwitchingStrategy(const QString& wire);
  // The stepper's press: one step from the shown value, kept in 0...30.
  Q_INVOKABLE void stepBluetoothGracePeriod(int direction);
  Q_INVOKABLE bool canStepBluetoothGracePeriod(int direction) const;
  // 0 follows the output device; any other rate is fixed (the daemon stops
  // following the device once it takes the rate).
  Q_INVOKABLE void chooseSampleRate(quint32 rate);
  Q_INVOKABLE void activate();
  Q_INVOKABLE void openSoundSettings();
  Q_INVOKABLE void uninstall();
  // Ends the process at once: nothing is written on the way out (no
  // settings sync that would recreate the removed preferences).
  Q_INVOKABLE void quitAfterUninstall();

  // The removal script run by uninstall(): waits for the pid ("$1") to
  // end, then moves the bundle ("$2") into the Trash folder ("$3": its
  // "files", with a .trashinfo in its "info"), or deletes it when the move
  // fails. Every value reaches the script as an argument, never as text.
  static QString removalScript();
  // Starts the removal for the bundle around this executable; false (after
  // a warning) when there is none or the shell cannot start.
  static bool scheduleAppRemoval();

 signals:
  void autoManageOutputDeviceChanged();
  void isLoadingAudioPrefsChanged();
  void errorMessageChanged();
  void isUninstallingChanged();
  void uninstallProgressChanged();
  void deviceSwitchingStrategyChanged();
  void bluetoothGracePeriodChanged();
  void allowVirtualDevicesChanged();
  void nativeSampleRateChanged();
  void sampleRateChanged();
  // After every switching-strategy change the daemon accepted (with the
  // callback above): the page reloads its device list.
  void prioritiesInitialized();
  // The uninstallation succeeded: the page shows "Uninstall Complete".
  void uninstallCompleted();

 public:
  // Field writers (no sending).
  void setAutoManageField(bool value);
  void setStrategyField(DeviceSwitchingStrategy value);
  void setGracePeriodField(std::uint64_t value);
  void setAllowVirtualField(bool value);
  void setNativeSampleRateField(bool value);
  void setSampleRateField(std::uint32_t value);
  // A message of no row (or none).
  void setErrorMessage(std::optional<QString> value);

 private:
  void setError(QString source, std::optional<QString> value);
  // A failed change of `source`'s row.
  void fail(const QString& source, const QString& text);
  void showUninstallState();

  QPointer<KestrellaState> state_;
  bool autoManageOutputDevice_ = true;
  bool isLoadingAudioPrefs_ = false;
  std::optional<QString> errorMessage_;
  QString errorSource_;
  bool isUninstalling_ = false;
  std::optional<QString> uninstallProgress_;
  DeviceSwitchingStrategy strategy_ = DeviceSwitchingStrategy::followSystem;
  std::uint64_t gracePeriod_ = 5;
  bool allowVirtualDevices_ = false;
  bool nativeSampleRate_ = true;
  std::uint32_t sampleRate_ = 48000;
  QPointer<UninstallSession> session_;
  QMetaObject::Connection sessionProgress_;
  QMetaObject::Connection sessionFailed_;
  QMetaObject::Connection sessionCompleted_;
};

}  // namespace kestrella_ui

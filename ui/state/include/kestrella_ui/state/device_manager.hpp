#pragma once
// The interface's one place for output-device matters: every device and
// audio-format command of the daemon, and the handlers that turn the
// daemon's device pushes into log lines, state changes, banners, the
// device-change counter and the delayed unavailable-device warning. Main
// thread only.
//
// The state owns it, with the connection's client and the device-state
// cache; every operation first checks the state and does nothing (or fails
// with KestrellaError::notConnected, before anything is sent) once it is
// gone. Command failures of the client reach the caller unchanged.

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrella_ui/client/device_models.hpp"
#include "kestrella_ui/client/request.hpp"
#include "kestrella_ui/client/snapshots.hpp"
#include "kestrella_ui/state/app_notification.hpp"

namespace kestrella_ui {

class DaemonClient;
class DeviceStateCache;
class KestrellaState;

// The handle of a started device warning. Cancelling it keeps it from
// acting when its wait ends; copies share the one flag.
class WarningTask {
 public:
  WarningTask() : cancelled_(std::make_shared<bool>(false)) {}
  void cancel() { *cancelled_ = true; }
  bool isCancelled() const { return *cancelled_; }

 private:
  std::shared_ptr<bool> cancelled_;
};

class DeviceManager : public QObject {
  Q_OBJECT

 public:
  // `client` and `cache` belong to the same state as `coordinator`.
  DeviceManager(KestrellaState* coordinator, DaemonClient* client, DeviceStateCache* cache, QObject* parent = nullptr);

  // The pending unavailable-device warning, if any.
  std::optional<WarningTask> pendingWarningTask;
  // Cancels the pending warning and clears the field.
  void cancelPendingWarning();

  // --- Commands: one daemon command each (two for the default switch). ---
  QCoro::Task<std::vector<AudioDevice>> listDevices();
  QCoro::Task<std::optional<std::string>> getOutputDevice();
  // "setoutputdevice"; the device the daemon then plays on, which is
  // another one when it had to fall back (none when the reply omits it).
  QCoro::Task<std::optional<std::string>> setOutputDevice(std::string deviceUid);
  QCoro::Task<bool> getAutoManageOutputDevice();
  QCoro::Task<void> setAutoManageOutputDevice(bool enabled);
  // "setkestrellaassystemdefault", then "list" rebuilds the app list (a
  // failed list leaves the switch made).
  QCoro::Task<void> setKestrellaAsSystemDefault();
  // "disablekestrella"; once the daemon confirms it, the default flag goes
  // false and every application shows inactive (sorted once at the end).
  // A refusal ({"success": false}) changes nothing here.
  QCoro::Task<void> disableKestrella();
  QCoro::Task<bool> isKestrellaSystemDefault();
  QCoro::Task<std::string> diagnostics();
  QCoro::Task<DeviceSwitchingStrategy> getDeviceSwitchingStrategy();
  QCoro::Task<void> setDeviceSwitchingStrategy(DeviceSwitchingStrategy strategy);
  QCoro::Task<std::uint64_t> getBluetoothGracePeriod();
  QCoro::Task<void> setBluetoothGracePeriod(std::uint64_t seconds);
  QCoro::Task<bool> getAllowVirtualDevices();
  QCoro::Task<void> setAllowVirtualDevices(bool enabled);
  QCoro::Task<bool> getNativeSampleRate();
  QCoro::Task<void> setNativeSampleRate(bool enabled);
  QCoro::Task<std::uint32_t> getSampleRate();
  QCoro::Task<void> setSampleRate(std::uint32_t sampleRate);
  QCoro::Task<std::vector<KnownDevice>> getKnownDevices();
  // "updateknowndevice" ("priority" left out when none); an "err" reply
  // fails with the daemon's message, "ok" succeeds whatever its data.
  QCoro::Task<void> updateKnownDevice(std::string deviceUid, std::string deviceName,
                                      std::optional<std::uint32_t> priority, bool excluded);

  // How long an unavailable device waits before it is marked (1.5 s).
  static constexpr std::chrono::milliseconds kUnavailableWarningDelay{1500};

  // Device events: each logs one line, then (as the daemon's event asks)
  // cancels the pending warning, clears or sets the unavailable device,
  // counts a device change and shows a banner.
  void handleDeviceAutoSwitched(const std::string& deviceUid, const std::optional<std::string>& previousDeviceUid,
                                const std::string& reason);
  void handleSystemDefaultDeviceChanged(const std::string& deviceUid, bool isKestrella);
  void handleOutputDeviceChanged(const std::string& deviceUid, const std::optional<std::string>& previousDeviceUid,
                                 const std::string& reason);
  void handleDeviceSwitchFailed(const std::string& deviceUid, const std::string& error);
  void handleDeviceUnavailable(const std::string& deviceUid, const std::string& deviceName, bool isBluetooth,
                               bool awaitingReconnect);
  void handleDeviceReconnected(const std::string& deviceUid, const std::string& deviceName);
  void handleDeviceListChanged(const std::string& reason);
  void handleFallbackDeviceSelected(const std::string& deviceUid, const std::string& deviceName,
                                    const std::string& disconnectedDeviceUid, const std::string& reason);
  void handleFallbackFailed(const std::string& deviceUid, const std::string& error);
  void handleKnownDeviceChanged(const std::string& deviceUid, const std::optional<KnownDevice>& device);
  void handleAllowVirtualDevicesChanged(bool enabled);

  // Device settings: each logs the new value; the first four count a device
  // change (the native-rate one after storing the flag), the last two store
  // the rate and the rates.
  void handleAutoManageOutputDeviceChanged(bool enabled);
  void handleDeviceSwitchingStrategyChanged(DeviceSwitchingStrategy strategy);
  void handleBluetoothGracePeriodChanged(std::uint64_t seconds);
  void handleNativeSampleRateChanged(bool enabled);
  void handleSampleRateChanged(std::uint32_t sampleRate);
  void handleSupportedSampleRatesChanged(const std::vector<std::uint32_t>& supportedSampleRates);

  // Applies the snapshot to the cache (stale ones are dropped there), sets
  // the unavailable-device marker from it and counts a device change.
  void handleDeviceStateSnapshot(const DeviceStateSnapshot& snapshot);

  // Cancels the pending warning (also without the state) and clears the
  // state's unavailableDeviceUid.
  void clearUnavailableDeviceWarning();

 signals:
  // The output device is being switched or has been: the interface asked
  // for another one (at the request and at its reply), or the daemon said
  // that it switched. The master volume that follows is the new device's.
  void outputDeviceSwitching();

 private:
  // The client of a present state; throws KestrellaError::notConnected.
  DaemonClient& requireClient() const;
  QCoro::Task<void> runSetDefault();
  QCoro::Task<void> runDisable();
  QCoro::Task<void> runUpdateKnownDevice(Request request);
  void countDeviceChange();
  void banner(const QString& message, AppNotification::NotificationType type);
  // Cancels the pending warning and starts a new one for `deviceUid`.
  void restartWarning(const std::string& deviceUid);

  QPointer<KestrellaState> coordinator_;
  DaemonClient* client_;
  QPointer<DeviceStateCache> cache_;
};

}  // namespace kestrella_ui

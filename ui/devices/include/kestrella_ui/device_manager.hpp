#pragma once
// The interface's device manager as the connection and the push routing use
// it: the device pushes, the device settings (also fed from each full state
// snapshot), the device-state snapshots, the pending unavailable-device
// warning and the two device queries of a resync. Main thread only.
//
// The state owns it, with the connection's client and the device-state
// cache; every operation first checks the state and does nothing (or fails
// with KestrellaError::notConnected) once it is gone.

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrella_ui/device_models.hpp"
#include "kestrella_ui/snapshots.hpp"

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

  // "getoutputdevice": the daemon's output device UID. Throws
  // KestrellaError::notConnected without the state, else the client's error.
  QCoro::Task<std::optional<std::string>> getOutputDevice();
  // "iskestrellasystemdefault": whether the virtual device is the system's
  // default output. Throws like getOutputDevice().
  QCoro::Task<bool> isKestrellaSystemDefault();

  // Device events: each logs one line.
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

 private:
  QCoro::Task<std::optional<std::string>> fetchOutputDevice();
  QCoro::Task<bool> fetchIsDefault();
  void countDeviceChange();

  QPointer<KestrellaState> coordinator_;
  DaemonClient* client_;
  QPointer<DeviceStateCache> cache_;
};

}  // namespace kestrella_ui

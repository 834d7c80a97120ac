#pragma once
// The interface's record of the output device as the daemon's device-state
// snapshots describe it. Written by the device manager (every snapshot) and
// by the connection manager (reset when the connection ends). Main thread.
//
// Snapshots are applied in rising sequence; an older or repeated one is
// dropped. The daemon opens every connection with a snapshot of sequence 0
// (its counter starts anew for each client), which that rule would drop, so
// the first snapshot after a reset (or after creation) is applied whatever
// its sequence, and leaves the last applied sequence where it was.

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrella_ui/client/snapshots.hpp"

namespace kestrella_ui {

class DeviceStateCache : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString currentDeviceUid READ currentDeviceUidText NOTIFY currentDeviceUidChanged)
  Q_PROPERTY(QString currentDeviceName READ currentDeviceName NOTIFY currentDeviceNameChanged)
  Q_PROPERTY(bool isDeviceUnavailable READ isDeviceUnavailable NOTIFY isDeviceUnavailableChanged)
  Q_PROPERTY(bool isAwaitingReconnect READ isAwaitingReconnect NOTIFY isAwaitingReconnectChanged)
  Q_PROPERTY(QVariantList availableDevices READ availableDeviceList NOTIFY availableDevicesChanged)

 public:
  explicit DeviceStateCache(QObject* parent = nullptr);

  const std::optional<std::string>& currentDeviceUid() const { return currentDeviceUid_; }
  QString currentDeviceUidText() const;
  const QString& currentDeviceName() const { return currentDeviceName_; }
  bool isDeviceUnavailable() const { return isDeviceUnavailable_; }
  bool isAwaitingReconnect() const { return isAwaitingReconnect_; }
  const std::vector<SnapshotDeviceInfo>& availableDevices() const { return availableDevices_; }
  // Each device as {uid, name, isBluetooth, isDefault}.
  QVariantList availableDeviceList() const;
  std::uint64_t lastSequence() const { return lastSequence_; }

  // Applies the snapshot when its sequence is above the last applied one,
  // or when it is the first since the last reset; otherwise logs (debug)
  // "Ignoring stale snapshot <seq> <= <last>" and keeps the state. True
  // when applied.
  bool apply(const DeviceStateSnapshot& snapshot);
  // No device, "No device", both flags false, no devices, sequence 0.
  void reset();

 signals:
  void currentDeviceUidChanged();
  void currentDeviceNameChanged();
  void isDeviceUnavailableChanged();
  void isAwaitingReconnectChanged();
  void availableDevicesChanged();

 private:
  std::optional<std::string> currentDeviceUid_;
  QString currentDeviceName_;
  bool isDeviceUnavailable_ = false;
  bool isAwaitingReconnect_ = false;
  std::vector<SnapshotDeviceInfo> availableDevices_;
  std::uint64_t lastSequence_ = 0;
  bool appliedSinceReset_ = false;
};

}  // namespace kestrella_ui

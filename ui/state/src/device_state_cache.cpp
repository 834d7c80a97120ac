/*
 * Holds the latest device snapshot for the views and announces its parts one signal at a time.
 * apply() takes a snapshot in only when its sequence is newer than the last one, while reset()
 * goes back to "No device" and lets the next snapshot in whatever its number. Both write a field
 * and emit its signal before they touch the next field, so a directly connected slot can see a mix
 * of new and old values.
 */
#include "kestrella_ui/state/device_state_cache.hpp"

#include <QVariantMap>

#include "kestrella_ui/client/logging.hpp"

namespace kestrella_ui {

DeviceStateCache::DeviceStateCache(QObject* parent) : QObject(parent) { reset(); }

// No device gives a null QString, which also counts as empty.
QString DeviceStateCache::currentDeviceUidText() const {
  return currentDeviceUid_ ? QString::fromStdString(*currentDeviceUid_) : QString();
}

QVariantList DeviceStateCache::availableDeviceList() const {
  QVariantList out;
  for (const auto& d : availableDevices_) {
    out.push_back(QVariantMap{{QStringLiteral("uid"), QString::fromStdString(d.uid)},
                              {QStringLiteral("name"), QString::fromStdString(d.name)},
                              {QStringLiteral("isBluetooth"), d.isBluetooth},
                              {QStringLiteral("isDefault"), d.isDefault}});
  }
  return out;
}

bool DeviceStateCache::apply(const DeviceStateSnapshot& snapshot) {
  const bool opening = !appliedSinceReset_;
  // After a reset a snapshot 0 passes and leaves lastSequence_ at 0; a second 0 is then refused (0
  // <= 0), and 1 passes.
  if (!opening && snapshot.sequence <= lastSequence_) {
    qCDebug(lcUi).noquote()
        << QStringLiteral("Ignoring stale snapshot %1 <= %2").arg(snapshot.sequence).arg(lastSequence_);
    return false;
  }
  appliedSinceReset_ = true;
  // The opening snapshot (sequence 0) leaves the last sequence alone, so the
  // next periodic one (1 and up) still passes.
  if (snapshot.sequence > lastSequence_) lastSequence_ = snapshot.sequence;
  currentDeviceUid_ = snapshot.outputDeviceUid;
  // Emitted even when the uid is the same as before, so a listener that cares about real changes
  // has to compare for itself.
  emit currentDeviceUidChanged();
  currentDeviceName_ =
      snapshot.outputDeviceName ? QString::fromStdString(*snapshot.outputDeviceName) : QStringLiteral("Unknown");
  emit currentDeviceNameChanged();
  isDeviceUnavailable_ = snapshot.outputDeviceUnavailable;
  emit isDeviceUnavailableChanged();
  isAwaitingReconnect_ = snapshot.awaitingReconnect;
  emit isAwaitingReconnectChanged();
  availableDevices_ = snapshot.availableDevices;
  emit availableDevicesChanged();
  return true;
}

void DeviceStateCache::reset() {
  currentDeviceUid_.reset();
  emit currentDeviceUidChanged();
  currentDeviceName_ = QStringLiteral("No device");
  emit currentDeviceNameChanged();
  isDeviceUnavailable_ = false;
  emit isDeviceUnavailableChanged();
  isAwaitingReconnect_ = false;
  emit isAwaitingReconnectChanged();
  availableDevices_.clear();
  emit availableDevicesChanged();
  // The two are cleared together: the flag admits the first snapshot, and the zero lets a count
  // that starts from 1 again pass after it.
  lastSequence_ = 0;
  appliedSinceReset_ = false;
}

}  // namespace kestrella_ui

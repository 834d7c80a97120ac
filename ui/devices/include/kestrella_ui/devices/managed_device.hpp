#pragma once
// One row of the Devices page's list: a device the daemon remembers, one
// that is present now, or both; and how the rows are merged and ordered.

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "kestrella_ui/client/device_models.hpp"

namespace kestrella_ui {

struct ManagedDevice {
  QString id;  // the device UID
  QString name;
  bool isBluetooth = false;
  std::optional<QDateTime> lastUsed;
  bool isCurrentlyAvailable = false;
  std::optional<std::uint32_t> priority;
  bool excluded = false;

  bool operator==(const ManagedDevice&) const = default;
};

// Whether a present-only device is Bluetooth (by its UID).
using BluetoothLookup = std::function<bool(const QString& uid)>;

// One row per UID: a known device (a later record with the same UID wins)
// shows the daemon's record, available when a present device has its UID;
// a present device the daemon does not know is available, unranked, not
// excluded, its Bluetooth flag from `isBluetooth`. In no particular order.
std::vector<ManagedDevice> mergeDevices(const std::vector<KnownDevice>& known, const std::vector<AudioDevice>& present,
                                        const BluetoothLookup& isBluetooth);

// Display order: ranked rows first by priority (equal priorities tie);
// then the most recently used (equal times tie), used before never used;
// then available before unavailable; then by name, compared in composed
// normal form code point by code point (so "Z" before "a").
void sortDevices(std::vector<ManagedDevice>& rows);
bool comesBefore(const ManagedDevice& a, const ManagedDevice& b);

}  // namespace kestrella_ui

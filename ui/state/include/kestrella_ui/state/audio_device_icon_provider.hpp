#pragma once
// Chooses the symbol shown beside an output device: from the device's name
// first, else from its transport as the audio system reports it, and
// remembers the choice per device UID. One shared instance; the
// connection's disconnect() empties its cache, since a device UID may name
// another device afterwards. Main thread only.
//
// The same file answers the two lookups the device list uses to tell a
// Bluetooth device: the audio object of a UID and the transport of a UID.

#include <QHash>
#include <QString>

#include <cstdint>
#include <optional>

namespace kestrella_ui {

enum class AudioTransportType {
  unknown,
  builtIn,
  aggregate,
  virtualDevice,  // the audio system's "virtual" ('virt')
  pci,
  usb,
  fireWire,
  bluetooth,
  bluetoothLE,
  hdmi,
  displayPort,
  airPlay,
  avb,
  thunderbolt,
};

// The transport code ('bltn', 'usb ', 'blue', ...) as a kind; any other
// code is unknown.
AudioTransportType transportTypeFromCode(std::uint32_t code) noexcept;
// "builtIn", "usb", ... ("virtual" for virtualDevice).
QString rawValue(AudioTransportType type);

// The audio object of the first device (in the system's list) with this
// UID; none when the list cannot be read or no device matches.
std::optional<std::uint32_t> audioDeviceID(const QString& uid);
// The transport of the device with this UID; unknown when it is not found,
// lacks the property or the read fails.
AudioTransportType transportType(const QString& deviceUid);

class AudioDeviceIconProvider {
 public:
  static AudioDeviceIconProvider& shared();

  // The cached symbol for the UID; else the name's symbol, else the
  // transport's; stored under the UID for good.
  QString iconName(const QString& deviceUid, const QString& deviceName);
  // The first row of the name table found in the lower-cased name; none
  // when no row matches.
  static std::optional<QString> iconName(const QString& deviceName);
  static QString iconName(AudioTransportType transport);

  // Device UID -> symbol name.
  QHash<QString, QString> cache;

  void clearCache() { cache.clear(); }
};

}  // namespace kestrella_ui

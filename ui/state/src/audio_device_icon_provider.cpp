/*
 * Picks a symbol name for an audio device, first from words in its display name and, when none
 * match, from how the device is connected. The connection is found by turning the UID into a Core
 * Audio object ID, reading its transport property and mapping the code to an enum; a failed step
 * gives unknown, so a lookup by UID and name still ends in a symbol. That result is kept in a
 * per-UID cache in one shared provider, which ConnectionManager clears on a deliberate disconnect
 * but not on a lost connection.
 */
#include "kestrella_ui/state/audio_device_icon_provider.hpp"

#include <string>

#include "coreaudio_utils/audio_object.hpp"
#include "coreaudio_utils/devices/properties.hpp"
#include "platform/audio_object.h"
#include "platform/core_audio_types.h"

namespace kestrella_ui {

namespace {

// The lookup lowers the device name but not this text, so a row with a capital letter would never
// match. Both strings are read as Latin-1.
struct NameRow {
  const char* text;
  const char* symbol;
};

// Checked in order; the more specific names come first ("airpods pro"
// before "airpods", "macbook" before "speaker").
constexpr NameRow kNameRows[] = {
    {"airpods max", "airpodsmax"},
    {"airpods pro", "airpodspro"},
    {"airpods", "airpods"},
    {"homepod mini", "homepodmini"},
    {"homepod", "homepod"},
    {"apple tv", "appletv"},
    {"beats", "headphones"},
    {"macbook", "laptopcomputer"},
    {"imac", "desktopcomputer"},
    {"mac mini", "desktopcomputer"},
    {"mac studio", "desktopcomputer"},
    {"mac pro", "desktopcomputer"},
    {"built-in", "laptopcomputer"},
    {"internal", "laptopcomputer"},
    {"headphone", "headphones"},
    {"earphone", "headphones"},
    {"earbud", "headphones"},
    {"speaker", "hifispeaker"},
    {"display", "display"},
    {"monitor", "display"},
    {"tv", "display"},
    {"microphone", "mic"},
    {"mic", "mic"},
};

}  // namespace

// Codes without a case become unknown, so a further Core Audio transport gets the generic symbol
// until the enum and the switches over it include it.
AudioTransportType transportTypeFromCode(std::uint32_t code) noexcept {
  switch (code) {
    case kAudioDeviceTransportTypeBuiltIn:
      return AudioTransportType::builtIn;
    case kAudioDeviceTransportTypeAggregate:
      return AudioTransportType::aggregate;
    case kAudioDeviceTransportTypeVirtual:
      return AudioTransportType::virtualDevice;
    case kAudioDeviceTransportTypePCI:
      return AudioTransportType::pci;
    case kAudioDeviceTransportTypeUSB:
      return AudioTransportType::usb;
    case kAudioDeviceTransportTypeFireWire:
      return AudioTransportType::fireWire;
    case kAudioDeviceTransportTypeBluetooth:
      return AudioTransportType::bluetooth;
    case kAudioDeviceTransportTypeBluetoothLE:
      return AudioTransportType::bluetoothLE;
    case kAudioDeviceTransportTypeHDMI:
      return AudioTransportType::hdmi;
    case kAudioDeviceTransportTypeDisplayPort:
      return AudioTransportType::displayPort;
    case kAudioDeviceTransportTypeAirPlay:
      return AudioTransportType::airPlay;
    case kAudioDeviceTransportTypeAVB:
      return AudioTransportType::avb;
    case kAudioDeviceTransportTypeThunderbolt:
      return AudioTransportType::thunderbolt;
    default:
      return AudioTransportType::unknown;
  }
}

// There is no default case, so a compiler that checks enum switches can point at a missing
// enumerator; the return after the switch covers a value outside the enum. Note that virtualDevice
// is spelled "virtual" here.
QString rawValue(AudioTransportType type) {
  switch (type) {
    case AudioTransportType::unknown:
      return QStringLiteral("unknown");
    case AudioTransportType::builtIn:
      return QStringLiteral("builtIn");
    case AudioTransportType::aggregate:
      return QStringLiteral("aggregate");
    case AudioTransportType::virtualDevice:
      return QStringLiteral("virtual");
    case AudioTransportType::pci:
      return QStringLiteral("pci");
    case AudioTransportType::usb:
      return QStringLiteral("usb");
    case AudioTransportType::fireWire:
      return QStringLiteral("fireWire");
    case AudioTransportType::bluetooth:
      return QStringLiteral("bluetooth");
    case AudioTransportType::bluetoothLE:
      return QStringLiteral("bluetoothLE");
    case AudioTransportType::hdmi:
      return QStringLiteral("hdmi");
    case AudioTransportType::displayPort:
      return QStringLiteral("displayPort");
    case AudioTransportType::airPlay:
      return QStringLiteral("airPlay");
    case AudioTransportType::avb:
      return QStringLiteral("avb");
    case AudioTransportType::thunderbolt:
      return QStringLiteral("thunderbolt");
  }
  return QStringLiteral("unknown");
}

// Empty when the lookup yields no ID for the UID; transportType then answers unknown without
// querying Core Audio.
std::optional<std::uint32_t> audioDeviceID(const QString& uid) {
  const std::string wanted = uid.toStdString();
  const auto id = coreaudio_utils::devices::properties::get_device_id_by_uid(wanted);
  if (!id) return std::nullopt;
  return static_cast<std::uint32_t>(*id);
}

AudioTransportType transportType(const QString& deviceUid) {
  const auto id = audioDeviceID(deviceUid);
  if (!id) return AudioTransportType::unknown;
  const auto address = coreaudio_utils::audio_object::address(kAudioDevicePropertyTransportType);
  // A device need not publish this property, so its absence is an ordinary answer and no read is
  // tried.
  if (!AudioObjectHasProperty(*id, &address)) return AudioTransportType::unknown;
  const auto code = coreaudio_utils::audio_object::get_property<UInt32>(*id, address);
  if (!code) return AudioTransportType::unknown;
  return transportTypeFromCode(*code);
}

AudioDeviceIconProvider& AudioDeviceIconProvider::shared() {
  static AudioDeviceIconProvider provider;
  return provider;
}

// Matches anywhere in the name and stops at the first row that fits, so row order decides.
// "MacBook Pro Speakers" contains both "macbook" and "speaker" and gives "laptopcomputer", because
// the "macbook" row stands earlier. With no match the result is empty and the caller chooses the
// fallback.
std::optional<QString> AudioDeviceIconProvider::iconName(const QString& deviceName) {
  const QString lower = deviceName.toLower();
  for (const auto& row : kNameRows) {
    if (lower.contains(QLatin1String(row.text))) return QString::fromLatin1(row.symbol);
  }
  return std::nullopt;
}

QString AudioDeviceIconProvider::iconName(AudioTransportType transport) {
  switch (transport) {
    case AudioTransportType::unknown:
      return QStringLiteral("speaker.wave.2");
    case AudioTransportType::builtIn:
      return QStringLiteral("laptopcomputer");
    case AudioTransportType::aggregate:
      return QStringLiteral("square.stack.3d.up");
    case AudioTransportType::virtualDevice:
      return QStringLiteral("waveform");
    case AudioTransportType::pci:
    case AudioTransportType::avb:
      return QStringLiteral("rectangle.connected.to.line.below");
    case AudioTransportType::usb:
    case AudioTransportType::fireWire:
      return QStringLiteral("cable.connector");
    case AudioTransportType::bluetooth:
    case AudioTransportType::bluetoothLE:
      return QStringLiteral("headphones");
    case AudioTransportType::hdmi:
    case AudioTransportType::displayPort:
      return QStringLiteral("display");
    case AudioTransportType::airPlay:
      return QStringLiteral("airplayaudio");
    case AudioTransportType::thunderbolt:
      return QStringLiteral("bolt.horizontal");
  }
  return QStringLiteral("speaker.wave.2");
}

QString AudioDeviceIconProvider::iconName(const QString& deviceUid, const QString& deviceName) {
  // The key is the UID alone: once an entry exists, a different name passed for the same UID still
  // gets the first symbol until the cache is cleared.
  if (auto it = cache.constFind(deviceUid); it != cache.constEnd()) return *it;
  QString symbol = iconName(deviceName).value_or(QString());
  // No row has an empty symbol, so an empty string here can only mean that no name matched. The
  // transport is read only then, which spares named devices the Core Audio calls.
  if (symbol.isEmpty()) symbol = iconName(transportType(deviceUid));
  cache.insert(deviceUid, symbol);
  return symbol;
}

}  // namespace kestrella_ui

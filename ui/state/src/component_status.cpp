/*
 * Answers whether the parts of an installation are there and working: files on disk, the launchd
 * service and the virtual audio device. Each call looks afresh and keeps nothing, and a check that
 * cannot be carried out counts as no.
 */
#include "kestrella_ui/state/component_status.hpp"

#include <QFileInfo>
#include <QProcess>

#include <cstdint>
#include <string>
#include <vector>

#include "kestrella_ui/client/service_control.hpp"
#include "platform/audio_object.h"
#include "platform/paths.h"

namespace kestrella_ui {

namespace {

constexpr const char* kVirtualDeviceUid = "io.kestrella.device";

QString mapped(const char* path) { return QString::fromStdString(platform::map_path(path)); }

bool exists(const QString& path) {
  // Any entry counts, a dangling link too, as a plain existence test would.
  const QFileInfo info(path);
  // QFileInfo::exists follows links and is false for one whose target is gone; isSymLink adds that
  // case.
  return info.exists() || info.isSymLink();
}

AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// The UID of a device, or empty when it cannot be read.
std::string deviceUid(AudioObjectID device) {
  const AudioObjectPropertyAddress address = globalAddress(kAudioDevicePropertyDeviceUID);
  CFStringRef uid = nullptr;
  UInt32 size = sizeof(uid);
  if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &uid) != 0 || uid == nullptr) return {};
  std::string text;
  // The maximum size leaves out the terminating zero, hence the extra byte. The buffer below gets
  // at least one byte, so data() is usable even when the capacity is not positive.
  const CFIndex capacity = CFStringGetMaximumSizeForEncoding(CFStringGetLength(uid), kCFStringEncodingUTF8) + 1;
  std::vector<char> buffer(static_cast<std::size_t>(capacity > 0 ? capacity : 1));
  if (CFStringGetCString(uid, buffer.data(), capacity, kCFStringEncodingUTF8)) text = buffer.data();
  // Core Audio hands this string over with a reference that the caller owns, so it is released
  // whether or not the conversion worked.
  CFRelease(uid);
  return text;
}

}  // namespace

QString ComponentStatus::driverBundlePath() {
  return mapped("/Library/Audio/Plug-Ins/HAL/KestrellaAudioDevice.driver");
}

QString ComponentStatus::daemonStatePath() {
  return mapped("~/Library/Application Support/Kestrella/daemon_state.json");
}

bool ComponentStatus::hasDaemonState() { return exists(daemonStatePath()); }
bool ComponentStatus::isDaemonInstalled() { return exists(installedDaemonPath()); }
bool ComponentStatus::isLaunchAgentInstalled() { return exists(launchAgentPlistPath()); }
bool ComponentStatus::isDriverPresent() { return exists(driverBundlePath()); }
// Stricter than isDriverPresent: a plain file or a dangling link at the bundle path counts as
// present but not as installed.
bool ComponentStatus::isDriverInstalled() { return QFileInfo(driverBundlePath()).isDir(); }

bool ComponentStatus::isDaemonRunning() {
  QProcess process;
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  process.start(launchctlPath(), {QStringLiteral("print"), serviceTarget()});
  // A launchctl that cannot be started counts as not running, and there is then no process to wait
  // for.
  if (!process.waitForStarted()) return false;
  // -1 means no time limit, so the calling thread blocks until launchctl exits.
  process.waitForFinished(-1);
  return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool ComponentStatus::isDeviceAvailable() {
  const AudioObjectPropertyAddress devices = globalAddress(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size) != 0) return false;
  if (size < sizeof(AudioObjectID)) return false;
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  // In: the room in bytes; out: the bytes written. Devices can vanish between the two calls, so
  // the list is cut to what arrived: room for three 4-byte IDs is 12, and 8 written leaves two.
  // Without the cut, leftover zero IDs would be queried as devices.
  UInt32 read = static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &read, ids.data()) != 0) return false;
  ids.resize(read / sizeof(AudioObjectID));
  for (const AudioObjectID id : ids) {
    if (deviceUid(id) == kVirtualDeviceUid) return true;
  }
  return false;
}

}  // namespace kestrella_ui

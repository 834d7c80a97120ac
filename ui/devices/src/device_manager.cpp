/*
 * Receives the daemon's device notifications, writes a log line for them and passes some on to the
 * shared KestrellaState; it also answers two queries through the daemon client. A handler returns
 * at once when there is no coordinator, before it logs anything. Handlers that raise the device
 * change counter do so last, after any state they store. A snapshot takes the longest path: it
 * cancels the pending warning, updates the cache, sets or clears the unavailable device and then
 * counts one change. The snapshot handler and clearUnavailableDeviceWarning share the pending
 * task, and both cancel it before they write the unavailable device.
 */
#include "kestrella_ui/device_manager.hpp"

#include <QStringList>

#include "kestrella_ui/daemon_client.hpp"
#include "kestrella_ui/device_state_cache.hpp"
#include "kestrella_ui/kestrella_error.hpp"
#include "kestrella_ui/kestrella_state.hpp"
#include "kestrella_ui/logging.hpp"

namespace kestrella_ui {

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }
QString q(const std::string& text) { return QString::fromStdString(text); }
// An absent UID is logged as "unknown", while one that is present but empty stays empty.
QString orUnknown(const std::optional<std::string>& text) {
  return text ? QString::fromStdString(*text) : QStringLiteral("unknown");
}

}  // namespace

DeviceManager::DeviceManager(KestrellaState* coordinator, DaemonClient* client, DeviceStateCache* cache,
                             QObject* parent)
    : QObject(parent), coordinator_(coordinator), client_(client), cache_(cache) {}

// Cancels before dropping the handle: reset alone only forgets this copy, and the task itself
// would not be told to stop. With nothing pending it does nothing, so callers need no check.
void DeviceManager::cancelPendingWarning() {
  if (pendingWarningTask) pendingWarningTask->cancel();
  pendingWarningTask.reset();
}

// Uses coordinator_ without a null check, so callers must have tested the coordinator first.
void DeviceManager::countDeviceChange() {
  coordinator_->setDeviceChangeCounter(coordinator_->deviceChangeCounter() + 1);
}

// --- Queries ---

QCoro::Task<std::optional<std::string>> DeviceManager::getOutputDevice() { return fetchOutputDevice(); }

// Being a coroutine, it keeps the notConnected error in the task, so the caller meets it when
// awaiting and not at the call. An empty optional from the client is passed on as it is.
QCoro::Task<std::optional<std::string>> DeviceManager::fetchOutputDevice() {
  if (!coordinator_ || client_ == nullptr) throw KestrellaError::notConnected();
  co_return co_await client_->getOutputDevice();
}

QCoro::Task<bool> DeviceManager::isKestrellaSystemDefault() { return fetchIsDefault(); }

// Follows the same rule as fetchOutputDevice: coordinator and client must both be there before the
// client is asked, and a missing one surfaces on await.
QCoro::Task<bool> DeviceManager::fetchIsDefault() {
  if (!coordinator_ || client_ == nullptr) throw KestrellaError::notConnected();
  co_return co_await client_->isKestrellaSystemDefault();
}

// --- Device events ---

void DeviceManager::handleDeviceAutoSwitched(const std::string& deviceUid,
                                             const std::optional<std::string>& previousDeviceUid,
                                             const std::string& reason) {
  if (!coordinator_) return;
  // noquote keeps QDebug from wrapping the text in quotes and escaping it. The three-argument arg
  // fills its markers in one pass, so a "%2" inside a UID is printed as text and not taken for a
  // marker.
  qCInfo(lcUi).noquote() << QStringLiteral("Device auto-switched to %1 from %2 (reason: %3)")
                                .arg(q(deviceUid), orUnknown(previousDeviceUid), q(reason));
}

void DeviceManager::handleSystemDefaultDeviceChanged(const std::string& deviceUid, bool isKestrella) {
  if (!coordinator_) return;
  qCInfo(lcUi).noquote() << QStringLiteral("System default device changed to %1 (isKestrella: %2)")
                                .arg(q(deviceUid), boolText(isKestrella));
}

void DeviceManager::handleOutputDeviceChanged(const std::string& deviceUid,
                                              const std::optional<std::string>& previousDeviceUid,
                                              const std::string& reason) {
  if (!coordinator_) return;
  qCInfo(lcUi).noquote() << QStringLiteral("Output device changed to %1 from %2 (reason: %3)")
                                .arg(q(deviceUid), orUnknown(previousDeviceUid), q(reason));
}

void DeviceManager::handleDeviceSwitchFailed(const std::string& deviceUid, const std::string& error) {
  if (!coordinator_) return;
  qCCritical(lcUi).noquote() << QStringLiteral("Device switch failed for %1: %2").arg(q(deviceUid), q(error));
}

void DeviceManager::handleDeviceUnavailable(const std::string& deviceUid, const std::string& deviceName,
                                            bool isBluetooth, bool awaitingReconnect) {
  (void)deviceUid;
  if (!coordinator_) return;
  qCInfo(lcUi).noquote() << QStringLiteral("Device unavailable: %1 (bluetooth: %2, awaiting: %3)")
                                .arg(q(deviceName), boolText(isBluetooth), boolText(awaitingReconnect));
}

void DeviceManager::handleDeviceReconnected(const std::string& deviceUid, const std::string& deviceName) {
  (void)deviceUid;
  if (!coordinator_) return;
  qCInfo(lcUi).noquote() << QStringLiteral("Device reconnected: %1").arg(q(deviceName));
}

void DeviceManager::handleDeviceListChanged(const std::string& reason) {
  if (!coordinator_) return;
  qCInfo(lcUi).noquote() << QStringLiteral("Device list changed: %1").arg(q(reason));
}

void DeviceManager::handleFallbackDeviceSelected(const std::string& deviceUid, const std::string& deviceName,
                                                 const std::string& disconnectedDeviceUid, const std::string& reason) {
  (void)deviceUid;
  if (!coordinator_) return;
  qCInfo(lcUi).noquote() << QStringLiteral("Fallback device selected: %1 (reason: %2, disconnected: %3)")
                                .arg(q(deviceName), q(reason), q(disconnectedDeviceUid));
}

void DeviceManager::handleFallbackFailed(const std::string& deviceUid, const std::string& error) {
  if (!coordinator_) return;
  qCCritical(lcUi).noquote() << QStringLiteral("Fallback failed for device %1: %2").arg(q(deviceUid), q(error));
}

// An empty optional means that the record is gone, which leaves only the UID to log. A record
// without a priority is logged as 0, the same text as a real priority of 0.
void DeviceManager::handleKnownDeviceChanged(const std::string& deviceUid, const std::optional<KnownDevice>& device) {
  if (!coordinator_) return;
  if (device) {
    qCInfo(lcUi).noquote() << QStringLiteral("Known device updated: %1 (priority=%2, excluded=%3)")
                                  .arg(q(device->deviceName))
                                  .arg(device->priority.value_or(0))
                                  .arg(boolText(device->excluded));
  } else {
    qCInfo(lcUi).noquote() << QStringLiteral("Known device removed: %1").arg(q(deviceUid));
  }
}

void DeviceManager::handleAllowVirtualDevicesChanged(bool enabled) {
  if (!coordinator_) return;
  qCInfo(lcUi).noquote() << QStringLiteral("Allow virtual devices changed: %1").arg(boolText(enabled));
}

// --- Device settings ---

void DeviceManager::handleAutoManageOutputDeviceChanged(bool enabled) {
  if (!coordinator_) return;
  qCInfo(lcUi).noquote() << QStringLiteral("Auto-manage output device changed: %1").arg(boolText(enabled));
  countDeviceChange();
}

void DeviceManager::handleDeviceSwitchingStrategyChanged(DeviceSwitchingStrategy strategy) {
  if (!coordinator_) return;
  // The length is passed along with the pointer, so the wire text need not end in a null
  // character.
  qCInfo(lcUi).noquote() << QStringLiteral("Device switching strategy changed: %1")
                                .arg(
                                    QString::fromUtf8(wireText(strategy).data(), qsizetype(wireText(strategy).size())));
  countDeviceChange();
}

void DeviceManager::handleBluetoothGracePeriodChanged(std::uint64_t seconds) {
  if (!coordinator_) return;
  // The unsigned 64-bit overload of arg is chosen here, so the largest value prints as
  // 18446744073709551615 and not as a negative number.
  qCInfo(lcUi).noquote() << QStringLiteral("Bluetooth grace period changed: %1 seconds").arg(seconds);
  countDeviceChange();
}

void DeviceManager::handleNativeSampleRateChanged(bool enabled) {
  if (!coordinator_) return;
  qCInfo(lcUi).noquote() << QStringLiteral("Native sample rate changed: %1").arg(boolText(enabled));
  // Stored before the count, so code that reacts to the counter already reads the new mode.
  coordinator_->setNativeSampleRate(enabled);
  countDeviceChange();
}

void DeviceManager::handleSampleRateChanged(std::uint32_t sampleRate) {
  if (!coordinator_) return;
  qCInfo(lcUi).noquote() << QStringLiteral("Sample rate changed: %1 Hz").arg(sampleRate);
  // The rate goes into the state without raising the device change counter.
  coordinator_->setSampleRate(sampleRate);
}

void DeviceManager::handleSupportedSampleRatesChanged(const std::vector<std::uint32_t>& supportedSampleRates) {
  if (!coordinator_) return;
  // One pass builds both forms: text for the log, such as "[44100, 48000]", and the QList handed
  // to the state. An empty vector logs "[]" and hands over an empty list.
  QStringList parts;
  QList<quint32> rates;
  for (const auto rate : supportedSampleRates) {
    parts.push_back(QString::number(rate));
    rates.push_back(rate);
  }
  qCInfo(lcUi).noquote()
      << QStringLiteral("Supported sample rates changed: [%1]").arg(parts.join(QStringLiteral(", ")));
  coordinator_->setSupportedSampleRates(rates);
}

// --- Snapshots and the warning ---

void DeviceManager::handleDeviceStateSnapshot(const DeviceStateSnapshot& snapshot) {
  if (!coordinator_) return;
  qCInfo(lcUi).noquote() << QStringLiteral("Device state snapshot %1: %2 (device=%3, unavailable=%4)")
                                .arg(snapshot.sequence)
                                .arg(q(snapshot.reason),
                                     snapshot.outputDeviceUid ? q(*snapshot.outputDeviceUid) : QStringLiteral("none"),
                                     boolText(snapshot.outputDeviceUnavailable));
  // Comes before the state is written: a warning left waiting from an earlier event could
  // otherwise mark its device after this snapshot had cleared the mark.
  cancelPendingWarning();
  if (cache_) cache_->apply(snapshot);
  // Needs both the flag and a UID. A snapshot flagged unavailable but without a UID clears the
  // mark, and so does one that names a device and leaves the flag unset.
  if (snapshot.outputDeviceUnavailable && snapshot.outputDeviceUid) {
    coordinator_->setUnavailableDeviceUid(q(*snapshot.outputDeviceUid));
  } else {
    coordinator_->setUnavailableDeviceUid(std::nullopt);
  }
  // Comes last, so that whoever follows the counter finds the cache and the mark already up to
  // date.
  countDeviceChange();
}

// Cancels even without a coordinator, and before clearing, so that a waiting warning cannot put
// the mark back.
void DeviceManager::clearUnavailableDeviceWarning() {
  cancelPendingWarning();
  if (coordinator_) coordinator_->setUnavailableDeviceUid(std::nullopt);
}

}  // namespace kestrella_ui

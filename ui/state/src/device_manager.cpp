/*
 * Sends the device commands to the daemon and turns the device pushes routed by ConnectionManager
 * into UI state. A command checks that the coordinator and the client are there, sends its request
 * and resumes when the reply arrives; a refusal reaches the awaiter as an exception. The push
 * handlers return early without a coordinator; otherwise they log the event and, depending on its
 * kind, write to the coordinator, raise its change counter, emit outputDeviceSwitching or show a
 * banner. They share one delayed warning, which marks a lost device as unavailable only if no
 * later event cancels it first.
 */
#include "kestrella_ui/state/device_manager.hpp"

#include <QStringList>

#include "kestrella_ui/client/daemon_client.hpp"
#include "kestrella_ui/client/kestrella_error.hpp"
#include "kestrella_ui/client/logging.hpp"
#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/device_state_cache.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"

namespace kestrella_ui {

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }
QString q(const std::string& text) { return QString::fromStdString(text); }
// For log lines: an absent previous device reads "unknown" instead of an empty gap.
QString orUnknown(const std::optional<std::string>& text) {
  return text ? QString::fromStdString(*text) : QStringLiteral("unknown");
}

}  // namespace

// The client and the cache are borrowed, not owned. The cache may be null, and a null client makes
// the commands fail in requireClient.
DeviceManager::DeviceManager(KestrellaState* coordinator, DaemonClient* client, DeviceStateCache* cache,
                             QObject* parent)
    : QObject(parent), coordinator_(coordinator), client_(client), cache_(cache) {}

// The handle is shared with the timer's callback, so cancelling here makes that callback do
// nothing when it wakes. Dropping the handle does not stop the timer itself. Harmless when nothing
// is pending or the warning has already fired; a mark already set stays.
void DeviceManager::cancelPendingWarning() {
  if (pendingWarningTask) pendingWarningTask->cancel();
  pendingWarningTask.reset();
}

// The counter's size has no meaning, only the fact that it moved: 4 becomes 5, and a reader that
// remembered 4 knows to look again. Callers must have checked coordinator_ first, since it is
// dereferenced here.
void DeviceManager::countDeviceChange() {
  coordinator_->setDeviceChangeCounter(coordinator_->deviceChangeCounter() + 1);
}

// --- Commands ---

DaemonClient& DeviceManager::requireClient() const {
  // The coordinator is required too, though only the client sends: once the state is gone, a
  // command fails as not connected instead of reaching the daemon.
  if (!coordinator_ || client_ == nullptr) throw KestrellaError::notConnected();
  return *client_;
}

// Each command is a coroutine, so that the missing state reaches the
// awaiter as the command's failure, before anything is sent.
QCoro::Task<std::vector<AudioDevice>> DeviceManager::listDevices() {
  auto task = requireClient().listDevices();
  co_return co_await std::move(task);
}

QCoro::Task<std::optional<std::string>> DeviceManager::getOutputDevice() {
  auto task = requireClient().getOutputDevice();
  co_return co_await std::move(task);
}

// The signal goes out twice, once when the request is under way and once when its reply is in. The
// second comes before the reply is examined, so a refused switch emits it as well. The result is
// the device_uid the daemon reports, not the one asked for.
QCoro::Task<std::optional<std::string>> DeviceManager::setOutputDevice(std::string deviceUid) {
  Request request = Request::SetOutputDevice{std::move(deviceUid)};
  auto sending = requireClient().sendRequest(std::move(request));
  // The manager may be destroyed while the reply is awaited. After the await the code therefore
  // touches only the reply and this guarded pointer, never the bare members.
  const QPointer<DeviceManager> self(this);
  emit outputDeviceSwitching();
  const Response response = co_await std::move(sending);
  if (self) emit self->outputDeviceSwitching();
  if (const auto* message = response.message()) throw DaemonError::serverError(*message);
  const auto* data = response.data();
  // A reply without an object as its data is no failure: the switch was accepted, but the daemon
  // named no device, so the result is empty.
  if (data == nullptr || !data->value().is_object()) co_return std::nullopt;
  // A reply can carry no error message and still report {"success": false}. That has to throw too,
  // or the caller would take the refusal for a finished switch.
  if (boolValue("success", data->value()) == false) {
    throw DaemonError::serverError("The daemon could not complete setoutputdevice");
  }
  co_return stringValue("device_uid", data->value());
}

QCoro::Task<bool> DeviceManager::getAutoManageOutputDevice() {
  auto task = requireClient().getAutoManageOutputDevice();
  co_return co_await std::move(task);
}

// Only sends. The change counter moves when a push or a full snapshot reaches
// handleAutoManageOutputDeviceChanged, so a refused request leaves the UI state as it was.
QCoro::Task<void> DeviceManager::setAutoManageOutputDevice(bool enabled) {
  auto task = requireClient().setAutoManageOutputDevice(enabled);
  co_await std::move(task);
}

// Not a coroutine itself, but the checks run inside runSetDefault, so a missing client still
// arrives through the returned task. disableKestrella works the same way.
QCoro::Task<void> DeviceManager::setKestrellaAsSystemDefault() { return runSetDefault(); }

QCoro::Task<void> DeviceManager::runSetDefault() {
  DaemonClient& client = requireClient();
  // Held across the two requests: the list is applied only to a state
  // that still exists.
  const QPointer<KestrellaState> state = coordinator_;
  if (!state) throw KestrellaError::notConnected();
  auto switching = client.setKestrellaAsSystemDefault();
  // The list is requested only after the switch has succeeded. If this throws, no second request
  // is sent and the apps shown stay as they are.
  co_await std::move(switching);
  auto listing = client.list();
  const auto apps = co_await std::move(listing);
  if (state) state->appList().replaceApps(apps);
}

QCoro::Task<void> DeviceManager::disableKestrella() { return runDisable(); }

// Clears the default flag and sets every app it visits to inactive once the daemon has agreed.
// After the await it works through the local state pointer alone, so it does not depend on this
// manager still existing.
QCoro::Task<void> DeviceManager::runDisable() {
  DaemonClient& client = requireClient();
  const QPointer<KestrellaState> state = coordinator_;
  if (!state) throw KestrellaError::notConnected();
  // A refusal ({"success": false}) throws here: the system output is still
  // the virtual device, so the flag and the apps stay as they are.
  auto disabling = client.disableKestrella();
  co_await std::move(disabling);
  // With the state gone there is nothing left to update, and the daemon has already done its part,
  // so the command ends as a success.
  if (!state) co_return;
  state->setIsKestrellaDefault(false);
  const qsizetype count = state->apps().size();
  // The list is read anew on each pass, because setApps and updateSections call out and the list
  // may differ afterwards. The second bound keeps the index valid if it shrinks: with 5 apps at
  // the start and 3 left, the loop ends at i = 3. Rows beyond the first count are not visited.
  for (qsizetype i = 0; i < count && i < state->apps().size(); ++i) {
    if (state->apps().at(i).audioState == AudioState::inactive) continue;
    // Edits a copy and hands it back through setApps, so the change passes through the state's
    // setter. Apps that are already inactive were skipped above and cause no update.
    QList<AppEntry> apps = state->apps();
    apps[i].audioState = AudioState::inactive;
    state->setApps(apps);
    state->appList().updateSections();
  }
  // Sorting waits until the loop is done, since the loop goes by position and a reordering in
  // between could make it skip or repeat an app.
  state->appList().sortApps();
}

QCoro::Task<bool> DeviceManager::isKestrellaSystemDefault() {
  auto task = requireClient().isKestrellaSystemDefault();
  co_return co_await std::move(task);
}

QCoro::Task<std::string> DeviceManager::diagnostics() {
  auto task = requireClient().diagnostics();
  co_return co_await std::move(task);
}

QCoro::Task<DeviceSwitchingStrategy> DeviceManager::getDeviceSwitchingStrategy() {
  auto task = requireClient().getDeviceSwitchingStrategy();
  co_return co_await std::move(task);
}

QCoro::Task<void> DeviceManager::setDeviceSwitchingStrategy(DeviceSwitchingStrategy strategy) {
  auto task = requireClient().setDeviceSwitchingStrategy(strategy);
  co_await std::move(task);
}

QCoro::Task<std::uint64_t> DeviceManager::getBluetoothGracePeriod() {
  auto task = requireClient().getBluetoothGracePeriod();
  co_return co_await std::move(task);
}

QCoro::Task<void> DeviceManager::setBluetoothGracePeriod(std::uint64_t seconds) {
  auto task = requireClient().setBluetoothGracePeriod(seconds);
  co_await std::move(task);
}

QCoro::Task<bool> DeviceManager::getAllowVirtualDevices() {
  auto task = requireClient().getAllowVirtualDevices();
  co_return co_await std::move(task);
}

QCoro::Task<void> DeviceManager::setAllowVirtualDevices(bool enabled) {
  auto task = requireClient().setAllowVirtualDevices(enabled);
  co_await std::move(task);
}

QCoro::Task<bool> DeviceManager::getNativeSampleRate() {
  auto task = requireClient().getNativeSampleRate();
  co_return co_await std::move(task);
}

QCoro::Task<void> DeviceManager::setNativeSampleRate(bool enabled) {
  auto task = requireClient().setNativeSampleRate(enabled);
  co_await std::move(task);
}

QCoro::Task<std::uint32_t> DeviceManager::getSampleRate() {
  auto task = requireClient().getSampleRate();
  co_return co_await std::move(task);
}

// Does not write the coordinator's rate; handleSampleRateChanged does that with the value the
// daemon reports.
QCoro::Task<void> DeviceManager::setSampleRate(std::uint32_t sampleRate) {
  auto task = requireClient().setSampleRate(sampleRate);
  co_await std::move(task);
}

QCoro::Task<std::vector<KnownDevice>> DeviceManager::getKnownDevices() {
  auto task = requireClient().getKnownDevices();
  co_return co_await std::move(task);
}

// Packs the arguments into a Request that runUpdateKnownDevice takes by value, so its coroutine
// owns the strings for as long as it is suspended.
QCoro::Task<void> DeviceManager::updateKnownDevice(std::string deviceUid, std::string deviceName,
                                                   std::optional<std::uint32_t> priority, bool excluded) {
  Request request = Request::UpdateKnownDevice{std::move(deviceUid), std::move(deviceName), priority, excluded};
  return runUpdateKnownDevice(std::move(request));
}

QCoro::Task<void> DeviceManager::runUpdateKnownDevice(Request request) {
  DaemonClient& client = requireClient();
  auto sending = client.sendRequest(std::move(request));
  const Response response = co_await std::move(sending);
  // Only an error message counts as failure here; the data of the reply is not looked at.
  if (const auto* message = response.message()) throw DaemonError::serverError(*message);
}

// --- Device events ---

void DeviceManager::handleDeviceAutoSwitched(const std::string& deviceUid,
                                             const std::optional<std::string>& previousDeviceUid,
                                             const std::string& reason) {
  if (!coordinator_) return;
  // Passing all texts to one arg call fills the markers in a single pass. Chained calls would
  // search text already inserted, so a uid containing "%2" would be filled in by mistake.
  qCInfo(lcUi).noquote() << QStringLiteral("Device auto-switched to %1 from %2 (reason: %3)")
                                .arg(q(deviceUid), orUnknown(previousDeviceUid), q(reason));
  // A new output device makes the lost one irrelevant, so both the waiting warning and a mark
  // already set are cleared. Cancelling first keeps the old timer from setting the mark again.
  cancelPendingWarning();
  coordinator_->setUnavailableDeviceUid(std::nullopt);
  emit outputDeviceSwitching();
  countDeviceChange();
}

void DeviceManager::handleSystemDefaultDeviceChanged(const std::string& deviceUid, bool isKestrella) {
  if (!coordinator_) return;
  qCInfo(lcUi).noquote() << QStringLiteral("System default device changed to %1 (isKestrella: %2)")
                                .arg(q(deviceUid), boolText(isKestrella));
  // This concerns the system's default device, not the daemon's output device, so the unavailable
  // mark and its timer are left alone and no switching signal is emitted.
  coordinator_->setIsKestrellaDefault(isKestrella);
  countDeviceChange();
}

void DeviceManager::handleOutputDeviceChanged(const std::string& deviceUid,
                                              const std::optional<std::string>& previousDeviceUid,
                                              const std::string& reason) {
  if (!coordinator_) return;
  qCInfo(lcUi).noquote() << QStringLiteral("Output device changed to %1 from %2 (reason: %3)")
                                .arg(q(deviceUid), orUnknown(previousDeviceUid), q(reason));
  cancelPendingWarning();
  coordinator_->setUnavailableDeviceUid(std::nullopt);
  emit outputDeviceSwitching();
  countDeviceChange();
}

// Nothing has changed on the device side, so the counter, the mark and a waiting warning stay as
// they are; only the banner tells the user.
void DeviceManager::handleDeviceSwitchFailed(const std::string& deviceUid, const std::string& error) {
  if (!coordinator_) return;
  qCCritical(lcUi).noquote() << QStringLiteral("Device switch failed for %1: %2").arg(q(deviceUid), q(error));
  banner(QStringLiteral("Failed to switch audio device: ") + q(error), AppNotification::NotificationType::error);
}

// The banner appears at once, but the device is not marked unavailable here. That happens after
// kUnavailableWarningDelay, unless a switch, a reconnect, a fallback, a snapshot or a reset
// cancels it, so a short dropout leaves no mark.
void DeviceManager::handleDeviceUnavailable(const std::string& deviceUid, const std::string& deviceName,
                                            bool isBluetooth, bool awaitingReconnect) {
  if (!coordinator_) return;
  qCInfo(lcUi).noquote() << QStringLiteral("Device unavailable: %1 (bluetooth: %2, awaiting: %3)")
                                .arg(q(deviceName), boolText(isBluetooth), boolText(awaitingReconnect));
  countDeviceChange();
  if (awaitingReconnect) {
    banner(QStringLiteral("Waiting for %1 to reconnect...").arg(q(deviceName)),
           AppNotification::NotificationType::info);
  } else {
    banner(q(deviceName) + QStringLiteral(" disconnected"), AppNotification::NotificationType::warning);
  }
  // Checked again because showing the banner calls out to the connection, and restartWarning
  // dereferences the coordinator.
  if (coordinator_) restartWarning(deviceUid);
}

void DeviceManager::handleDeviceReconnected(const std::string& deviceUid, const std::string& deviceName) {
  if (!coordinator_) return;
  qCInfo(lcUi).noquote() << QStringLiteral("Device reconnected: %1").arg(q(deviceName));
  cancelPendingWarning();
  // Clears the mark only if it names this device. With A marked, the return of B leaves A marked;
  // with no mark set, the comparison is simply false.
  if (coordinator_->unavailableDeviceUid() == q(deviceUid)) coordinator_->setUnavailableDeviceUid(std::nullopt);
  countDeviceChange();
  banner(q(deviceName) + QStringLiteral(" reconnected"), AppNotification::NotificationType::info);
}

void DeviceManager::handleDeviceListChanged(const std::string& reason) {
  if (!coordinator_) return;
  qCInfo(lcUi).noquote() << QStringLiteral("Device list changed: %1").arg(q(reason));
  countDeviceChange();
}

void DeviceManager::handleFallbackDeviceSelected(const std::string& deviceUid, const std::string& deviceName,
                                                 const std::string& disconnectedDeviceUid, const std::string& reason) {
  (void)deviceUid;
  if (!coordinator_) return;
  qCInfo(lcUi).noquote() << QStringLiteral("Fallback device selected: %1 (reason: %2, disconnected: %3)")
                                .arg(q(deviceName), q(reason), q(disconnectedDeviceUid));
  // The lost device stays marked: the fallback does not bring it back.
  cancelPendingWarning();
  banner(QStringLiteral("Switched to ") + q(deviceName), AppNotification::NotificationType::info);
  emit outputDeviceSwitching();
  countDeviceChange();
}

void DeviceManager::handleFallbackFailed(const std::string& deviceUid, const std::string& error) {
  if (!coordinator_) return;
  qCCritical(lcUi).noquote() << QStringLiteral("Fallback failed for device %1: %2").arg(q(deviceUid), q(error));
  banner(QStringLiteral("No fallback device available: ") + q(error), AppNotification::NotificationType::error);
}

// An empty device means the entry was removed, so the uid is all there is to log. Both cases raise
// the counter, as either one changes the known devices.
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
  countDeviceChange();
}

void DeviceManager::handleAllowVirtualDevicesChanged(bool enabled) {
  if (!coordinator_) return;
  qCInfo(lcUi).noquote() << QStringLiteral("Allow virtual devices changed: %1").arg(boolText(enabled));
  countDeviceChange();
}

// --- Device settings ---

void DeviceManager::handleAutoManageOutputDeviceChanged(bool enabled) {
  if (!coordinator_) return;
  qCInfo(lcUi).noquote() << QStringLiteral("Auto-manage output device changed: %1").arg(boolText(enabled));
  countDeviceChange();
}

// The new strategy is logged but not stored here. The raised counter is the only trace, and the
// current value comes from getDeviceSwitchingStrategy.
void DeviceManager::handleDeviceSwitchingStrategyChanged(DeviceSwitchingStrategy strategy) {
  if (!coordinator_) return;
  qCInfo(lcUi).noquote() << QStringLiteral("Device switching strategy changed: %1")
                                .arg(
                                    QString::fromUtf8(wireText(strategy).data(), qsizetype(wireText(strategy).size())));
  countDeviceChange();
}

void DeviceManager::handleBluetoothGracePeriodChanged(std::uint64_t seconds) {
  if (!coordinator_) return;
  qCInfo(lcUi).noquote() << QStringLiteral("Bluetooth grace period changed: %1 seconds").arg(seconds);
  countDeviceChange();
}

// Unlike the three settings above, this value is also kept in the coordinator. A full-state
// snapshot runs all four of these handlers after the device snapshot, so together they raise the
// counter by 5, say from 7 to 12.
void DeviceManager::handleNativeSampleRateChanged(bool enabled) {
  if (!coordinator_) return;
  qCInfo(lcUi).noquote() << QStringLiteral("Native sample rate changed: %1").arg(boolText(enabled));
  coordinator_->setNativeSampleRate(enabled);
  countDeviceChange();
}

// Stores the rate without raising the change counter, so code that watches only the counter does
// not notice it. The supported rates below behave the same way.
void DeviceManager::handleSampleRateChanged(std::uint32_t sampleRate) {
  if (!coordinator_) return;
  qCInfo(lcUi).noquote() << QStringLiteral("Sample rate changed: %1 Hz").arg(sampleRate);
  coordinator_->setSampleRate(sampleRate);
}

// Replaces the whole list, in the order received. The rates 44100 and 48000 are logged as "[44100,
// 48000]"; an empty input logs "[]" and empties the stored list.
void DeviceManager::handleSupportedSampleRatesChanged(const std::vector<std::uint32_t>& supportedSampleRates) {
  if (!coordinator_) return;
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
  // A timer started by an earlier push must not fire later and overwrite what this snapshot says.
  cancelPendingWarning();
  // The cache is filled before the counter moves, so whoever reacts to the counter finds the new
  // data there.
  if (cache_) cache_->apply(snapshot);
  // Both parts are needed, since the mark is a uid. Unavailable with uid "A" marks A; unavailable
  // without a uid names no device and clears the mark, as an available device does.
  if (snapshot.outputDeviceUnavailable && snapshot.outputDeviceUid) {
    coordinator_->setUnavailableDeviceUid(q(*snapshot.outputDeviceUid));
  } else {
    coordinator_->setUnavailableDeviceUid(std::nullopt);
  }
  countDeviceChange();
}

void DeviceManager::banner(const QString& message, AppNotification::NotificationType type) {
  if (coordinator_) {
    coordinator_->connection().showNotification(message, type);
  }
}

// Keeps at most one warning alive. If A is lost and then B before the delay is over, A's callback
// finds itself cancelled and only B gets marked. The caller must have checked coordinator_.
void DeviceManager::restartWarning(const std::string& deviceUid) {
  cancelPendingWarning();
  WarningTask task;
  // The field and the callback hold copies of one handle, which is how cancelPendingWarning
  // reaches a timer that is already running.
  pendingWarningTask = task;
  const QPointer<KestrellaState> state = coordinator_;
  const QString uid = q(deviceUid);
  // One single-shot timer per warning; a cancelled one wakes and sets
  // nothing. The field keeps the fired handle until the next cancel.
  coordinator_->connection().timers().singleShot(kUnavailableWarningDelay, this, [state, uid, task] {
    // The state is checked as well as the handle, because it can be destroyed during the delay
    // without anyone cancelling.
    if (task.isCancelled() || !state) return;
    state->setUnavailableDeviceUid(uid);
  });
}

// Goes further than cancelPendingWarning by also removing a mark already set. It is used on a
// settings reset, where an old mark must not outlive the state it came from. The cancel works even
// without a coordinator.
void DeviceManager::clearUnavailableDeviceWarning() {
  cancelPendingWarning();
  if (coordinator_) coordinator_->setUnavailableDeviceUid(std::nullopt);
}

}  // namespace kestrella_ui

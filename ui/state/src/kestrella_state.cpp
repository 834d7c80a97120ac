/*
 * Builds the UI's central state object together with its managers, and gives its properties
 * setters that write the value and emit the matching signal. The constructor makes the connection
 * first, since the requests, the device manager and the volume manager work through its client,
 * and sets up the callbacks last. The managers get a pointer back to this object and are reached
 * from outside through the reference accessors. The plain setters all go through publish(), so a
 * signal tells that a value was written, not that it differs.
 */
#include "kestrella_ui/state/kestrella_state.hpp"

#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/state/client_requests.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/device_manager.hpp"
#include "kestrella_ui/state/device_state_cache.hpp"
#include "kestrella_ui/state/health_monitor.hpp"
#include "kestrella_ui/state/preferences.hpp"
#include "kestrella_ui/state/selection_manager.hpp"
#include "kestrella_ui/state/toggle_view_model.hpp"
#include "kestrella_ui/state/volume_manager.hpp"

namespace kestrella_ui {

namespace {

// Assigns and announces; every write announces, as the views expect.
template <class T>
void publish(KestrellaState* state, T& field, T value, void (KestrellaState::*changed)()) {
  // Stored before the signal goes out, so a directly connected slot already reads the new value.
  // As equal values are announced too, a slot that writes the same property back without a check
  // would call itself without end.
  field = std::move(value);
  emit(state->*changed)();
}

QString typeText(AppNotification::NotificationType type) {
  switch (type) {
    case AppNotification::NotificationType::error:
      return QStringLiteral("error");
    case AppNotification::NotificationType::warning:
      return QStringLiteral("warning");
    case AppNotification::NotificationType::info:
      return QStringLiteral("info");
  }
  // Reached only by a value outside the enum; the text is then empty.
  return {};
}

}  // namespace

QString rawValue(MenuItem item) {
  switch (item) {
    case MenuItem::about:
      return QStringLiteral("About");
  }
  return {};
}

namespace {

// Used by the constructor that takes preferences but no connection options, so a state made that
// way does not watch the power events.
state::ConnectionManager::Options withoutPowerWatch() {
  state::ConnectionManager::Options options;
  options.watchPower = false;
  return options;
}

}  // namespace

KestrellaState::KestrellaState(QObject* parent)
    : KestrellaState(PreferencesManager::shared(), state::ConnectionManager::Options{}, parent) {}

KestrellaState::KestrellaState(PreferencesManager& preferences, QObject* parent)
    : KestrellaState(preferences, withoutPowerWatch(), parent) {}

KestrellaState::KestrellaState(PreferencesManager& preferences, ConnectionOptions connection, QObject* parent)
    : QObject(parent), preferences_(&preferences) {
  // Written straight to the field: nothing is announced, and the value just read is not saved back
  // to the preferences.
  showSavedApps_ = preferences_->showSavedApps();
  // Must come before the requests, the device manager and the volume manager below, which are
  // handed its client.
  connection_ = std::make_unique<state::ConnectionManager>(this, std::move(connection));
  requests_ = std::make_unique<ClientRequests>(connection_->client(), *this);
  appList_ = std::make_unique<AppListManager>(this);
  // Made before the device manager, which receives a plain pointer to it.
  deviceStateCache_ = std::make_unique<DeviceStateCache>();
  devices_ = std::make_unique<DeviceManager>(this, &connection_->client(), deviceStateCache_.get());
  volume_ = std::make_unique<state::VolumeManager>(this, &connection_->client());
  // The third mismatching heartbeat in a row asks for a resync.
  healthMonitor_ = std::make_unique<state::HealthMonitor>(this, 3);
  selectionManager_ = std::make_unique<SelectionManager>(this);
  toggleVM_ = std::make_unique<KestrellaToggleViewModel>(this);
  // The list and the default device through the connection's client, the
  // volume through the volume manager.
  setServices(requests_.get(), volume_.get(), requests_.get());
  // Last on purpose: by now the managers and the three service pointers are in place for whatever
  // the callbacks reach.
  connection_->setupCallbacks();
}

KestrellaState::~KestrellaState() {
  // The services' requests may still be waiting; they see the state go
  // through their weak references.
  requests_.reset();
  // Goes after requests_, which was built on a reference to this connection's client.
  connection_.reset();
}

namespace {

// The text is not valid JSON, as its key has no quotes. The coroutine keeps only a reference to
// the client, which must therefore live until the send has ended.
QCoro::Task<void> sendCorruptLine(DaemonClient& client) {
  // Held in a local, the task stays in this coroutine's frame for as long as it is awaited.
  auto send = client.sendRaw(QStringLiteral("{ invalid json }"));
  co_await std::move(send);
}

}  // namespace

QCoro::Task<void> KestrellaState::sendCorruptRequest() { return sendCorruptLine(connection_->client()); }

// These accessors dereference their pointers unchecked. The managers receive this object while it
// is still being built, so a manager whose constructor asks for one made after it would hit a null
// pointer.
state::ConnectionManager& KestrellaState::connection() { return *connection_; }
AppListManager& KestrellaState::appList() { return *appList_; }
DeviceManager& KestrellaState::devices() { return *devices_; }
state::VolumeManager& KestrellaState::volume() { return *volume_; }
DeviceStateCache& KestrellaState::deviceStateCache() { return *deviceStateCache_; }
state::HealthMonitor& KestrellaState::healthMonitor() { return *healthMonitor_; }
SelectionManager& KestrellaState::selectionManager() { return *selectionManager_; }
KestrellaToggleViewModel& KestrellaState::toggleVM() { return *toggleVM_; }

// The pointers are not owned here; whoever passes other services has to keep them alive while they
// are set. By default the list and the device requests are the same object, seen through two
// interfaces.
void KestrellaState::setServices(AppListRequests* appListRequests, VolumeRequests* volume, DeviceRequests* devices) {
  appListRequests_ = appListRequests;
  volumeRequests_ = volume;
  deviceRequests_ = devices;
}

void KestrellaState::setApps(const QList<AppEntry>& apps) { publish(this, apps_, apps, &KestrellaState::appsChanged); }
void KestrellaState::setIsConnected(bool value) {
  publish(this, isConnected_, value, &KestrellaState::isConnectedChanged);
}
// An empty optional clears the message, and that is announced like a new one.
void KestrellaState::setErrorMessage(std::optional<QString> value) {
  publish(this, errorMessage_, std::move(value), &KestrellaState::errorMessageChanged);
}
void KestrellaState::setIsResyncing(bool value) {
  publish(this, isResyncing_, value, &KestrellaState::isResyncingChanged);
}
void KestrellaState::setDeviceChangeCounter(qint64 value) {
  publish(this, deviceChangeCounter_, value, &KestrellaState::deviceChangeCounterChanged);
}
void KestrellaState::setIsKestrellaDefault(bool value) {
  publish(this, isKestrellaDefault_, value, &KestrellaState::isKestrellaDefaultChanged);
}
void KestrellaState::setIsWaitingForDevice(bool value) {
  publish(this, isWaitingForDevice_, value, &KestrellaState::isWaitingForDeviceChanged);
}
void KestrellaState::setActiveSheet(std::optional<MenuItem> value) {
  publish(this, activeSheet_, value, &KestrellaState::activeSheetChanged);
}
void KestrellaState::setCurrentNotification(std::optional<AppNotification> value) {
  publish(this, currentNotification_, std::move(value), &KestrellaState::currentNotificationChanged);
}
QVariantMap KestrellaState::currentNotificationMap() const {
  // Without a notification the map is empty, so a reader can test for that instead of for single
  // keys.
  if (!currentNotification_) return {};
  const auto& n = *currentNotification_;
  QVariantMap map{{QStringLiteral("id"), n.id.toString(QUuid::WithoutBraces)},
                  {QStringLiteral("message"), n.message},
                  {QStringLiteral("type"), typeText(n.type)},
                  {QStringLiteral("timestamp"), n.timestamp}};
  // The key is there only when the notification has an action; of the action itself, only the
  // label goes into the map.
  if (n.action) map.insert(QStringLiteral("actionLabel"), n.action->label);
  return map;
}
void KestrellaState::setMasterVolume(float value) {
  publish(this, masterVolume_, value, &KestrellaState::masterVolumeChanged);
}
void KestrellaState::setMasterMute(bool value) {
  publish(this, masterMute_, value, &KestrellaState::masterMuteChanged);
}
void KestrellaState::setUnavailableDeviceUid(std::optional<QString> value) {
  publish(this, unavailableDeviceUid_, std::move(value), &KestrellaState::unavailableDeviceUidChanged);
}
void KestrellaState::setNativeSampleRate(bool value) {
  publish(this, nativeSampleRate_, value, &KestrellaState::nativeSampleRateChanged);
}
void KestrellaState::setSampleRate(quint32 value) {
  publish(this, sampleRate_, value, &KestrellaState::sampleRateChanged);
}
void KestrellaState::setSupportedSampleRates(const QList<quint32>& value) {
  publish(this, supportedSampleRates_, value, &KestrellaState::supportedSampleRatesChanged);
}

// Does more than the plain setters: the choice is also saved to the preferences and the sections
// are rebuilt. The rebuild comes last, when the field already holds the new value.
void KestrellaState::setShowSavedApps(bool value) {
  publish(this, showSavedApps_, value, &KestrellaState::showSavedAppsChanged);
  preferences_->setShowSavedApps(showSavedApps_);
  appList().updateSections();
}

void KestrellaState::setReconnectOffered(bool value) {
  publish(this, reconnectOffered_, value, &KestrellaState::reconnectOfferedChanged);
}

void KestrellaState::setConnectionIssue(const QString& value) {
  publish(this, connectionIssue_, value, &KestrellaState::connectionIssueChanged);
}

void KestrellaState::setAudioSystemResponding(bool value) {
  publish(this, audioSystemResponding_, value, &KestrellaState::audioSystemRespondingChanged);
}

void KestrellaState::reconnect() { connection().reconnectNow(); }

}  // namespace kestrella_ui

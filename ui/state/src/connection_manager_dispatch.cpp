// Push dispatch and the reset resync: every push the daemon sends is held
// by receivePush until its delivery (at once in a quiet frame, else at the
// frame's end), then reaches
// handleNotification, which routes it to the owner of the state it changes.
// While a resync after "all_settings_reset" runs, every push but the four
// whole-state kinds waits in the resync queue and is replayed, in order,
// when the resync ends or after 10 s, whichever comes first.

#include <QMetaObject>
#include <QTimer>

#include <memory>
#include <type_traits>
#include <variant>

#include "kestrella_ui/client/logging.hpp"
#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/device_manager.hpp"
#include "kestrella_ui/state/health_monitor.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/selection_manager.hpp"
#include "kestrella_ui/state/volume_manager.hpp"

namespace kestrella_ui::state {

using namespace std::chrono_literals;

namespace {

// Applied at once, also during a resync: they carry whole state (the
// audio system's status is whole too, and the banner must not wait).
bool isSnapshotKind(const ClientNotification& push) {
  return std::holds_alternative<ClientNotification::AudioSystemStatusChanged>(push.value) ||
         std::holds_alternative<ClientNotification::DeviceStateSnapshotPush>(push.value) ||
         std::holds_alternative<ClientNotification::AppListSnapshotPush>(push.value) ||
         std::holds_alternative<ClientNotification::FullStateSnapshotPush>(push.value) ||
         std::holds_alternative<ClientNotification::HeartbeatPush>(push.value);
}

// "settings_updated {"pid":42,...}": for reading only.
QString debugText(const ClientNotification& push) {
  const auto name = push.name();
  return QString::fromUtf8(name.data(), qsizetype(name.size())) + QLatin1Char(' ') +
         QString::fromStdString(push.fieldsJson());
}

QString q(const std::string& text) { return QString::fromStdString(text); }

// A frame's prompt deliveries: pushes that come one by one, as another
// client's quick changes do, are shown at once; past these, the frame's
// pushes go together at its end, so a flood costs at most this many
// updates a frame however many pushes it sends.
constexpr auto kFrame = 16ms;
constexpr int kPromptDeliveriesPerFrame = 32;

}  // namespace

void ConnectionManager::receivePush(const ClientNotification& push) {
  if (const auto* update = std::get_if<ClientNotification::SettingsUpdated>(&push.value)) {
    if (const auto held = incomingSettings_.find(update->pid); held != incomingSettings_.end()) {
      incoming_[held->second] = push;
      return;
    }
    incomingSettings_.emplace(update->pid, incoming_.size());
  } else {
    incomingSettings_.clear();
  }
  incoming_.push_back(push);
  scheduleDelivery();
}

void ConnectionManager::scheduleDelivery() {
  if (deliveryScheduled_) return;
  deliveryScheduled_ = true;
  auto wait = std::chrono::milliseconds(0);
  if (frameStart_.isValid() && deliveriesInFrame_ >= kPromptDeliveriesPerFrame) {
    const auto since = std::chrono::milliseconds(frameStart_.elapsed());
    if (since < kFrame) {
      wait = kFrame - since;
      ++deliveriesHeldForFrame_;
    }
  }
  QPointer<ConnectionManager> self(this);
  auto deliver = [self] {
    if (self) self->deliverPushes();
  };
  // At once means queued, in order with the other queued calls (a reply's
  // wake-up among them).
  if (wait.count() == 0) {
    QMetaObject::invokeMethod(this, deliver, Qt::QueuedConnection);
  } else {
    QTimer::singleShot(wait, this, deliver);
  }
}

void ConnectionManager::deliverPushes() {
  deliveryScheduled_ = false;
  if (incoming_.isEmpty()) return;
  if (!frameStart_.isValid() || std::chrono::milliseconds(frameStart_.elapsed()) >= kFrame) {
    frameStart_.start();
    deliveriesInFrame_ = 0;
  }
  ++deliveriesInFrame_;
  QList<ClientNotification> pushes;
  pushes.swap(incoming_);
  incomingSettings_.clear();
  QPointer<ConnectionManager> self(this);
  for (const auto& push : pushes) {
    if (!self) return;
    handleNotification(push);
  }
}

void ConnectionManager::handleNotification(const ClientNotification& push) {
  KestrellaState* state = coordinator();
  if (state == nullptr) return;
  if (state->isResyncing() && !isSnapshotKind(push)) {
    qCDebug(lcUi).noquote() << "Queuing notification during resync: " + debugText(push);
    resyncNotificationQueue.push_back(push);
    return;
  }
  AppListManager& list = state->appList();
  DeviceManager& devices = state->devices();
  VolumeManager& volume = state->volume();
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        using N = ClientNotification;
        if constexpr (std::is_same_v<T, N::SettingsUpdated>) {
          volume.handleSettingsUpdated(p.pid, p.settings);
        } else if constexpr (std::is_same_v<T, N::SettingsRemoved>) {
          list.handleSettingsRemoved(p.pid);
        } else if constexpr (std::is_same_v<T, N::SettingsMigrated>) {
          list.handleSettingsMigrated(p.oldPid, p.newPid, p.settings, p.metadata);
        } else if constexpr (std::is_same_v<T, N::AudioStarted>) {
          list.handleAudioStarted(p.pid);
        } else if constexpr (std::is_same_v<T, N::AudioIdle>) {
          list.handleAudioIdle(p.pid);
        } else if constexpr (std::is_same_v<T, N::AudioStopped>) {
          list.handleAudioStopped(p.pid);
        } else if constexpr (std::is_same_v<T, N::MetadataUpdated>) {
          list.handleMetadataUpdated(p.pid, p.metadata);
        } else if constexpr (std::is_same_v<T, N::DeviceAutoSwitched>) {
          devices.handleDeviceAutoSwitched(p.deviceUid, p.previousDeviceUid, p.reason);
        } else if constexpr (std::is_same_v<T, N::SystemDefaultDeviceChanged>) {
          devices.handleSystemDefaultDeviceChanged(p.deviceUid, p.isKestrella);
        } else if constexpr (std::is_same_v<T, N::OutputDeviceChanged>) {
          devices.handleOutputDeviceChanged(p.deviceUid, p.previousDeviceUid, p.reason);
        } else if constexpr (std::is_same_v<T, N::DeviceSwitchFailed>) {
          devices.handleDeviceSwitchFailed(p.deviceUid, p.error);
        } else if constexpr (std::is_same_v<T, N::MasterVolumeChanged>) {
          volume.handleMasterVolumeChanged(p.volume);
        } else if constexpr (std::is_same_v<T, N::MasterMuteChanged>) {
          volume.handleMasterMuteChanged(p.mute);
        } else if constexpr (std::is_same_v<T, N::DeviceUnavailable>) {
          devices.handleDeviceUnavailable(p.deviceUid, p.deviceName, p.isBluetooth, p.awaitingReconnect);
        } else if constexpr (std::is_same_v<T, N::DeviceReconnected>) {
          devices.handleDeviceReconnected(p.deviceUid, p.deviceName);
        } else if constexpr (std::is_same_v<T, N::DeviceListChanged>) {
          devices.handleDeviceListChanged(p.reason);
        } else if constexpr (std::is_same_v<T, N::FallbackDeviceSelected>) {
          devices.handleFallbackDeviceSelected(p.deviceUid, p.deviceName, p.disconnectedDeviceUid, p.reason);
        } else if constexpr (std::is_same_v<T, N::FallbackFailed>) {
          devices.handleFallbackFailed(p.deviceUid, p.error);
        } else if constexpr (std::is_same_v<T, N::AutoManageOutputDeviceChanged>) {
          devices.handleAutoManageOutputDeviceChanged(p.enabled);
        } else if constexpr (std::is_same_v<T, N::DeviceSwitchingStrategyChanged>) {
          devices.handleDeviceSwitchingStrategyChanged(p.strategy);
        } else if constexpr (std::is_same_v<T, N::BluetoothGracePeriodChanged>) {
          devices.handleBluetoothGracePeriodChanged(p.seconds);
        } else if constexpr (std::is_same_v<T, N::KnownDeviceChanged>) {
          devices.handleKnownDeviceChanged(p.deviceUid, p.device);
        } else if constexpr (std::is_same_v<T, N::AllowVirtualDevicesChanged>) {
          devices.handleAllowVirtualDevicesChanged(p.enabled);
        } else if constexpr (std::is_same_v<T, N::NativeSampleRateChanged>) {
          devices.handleNativeSampleRateChanged(p.enabled);
        } else if constexpr (std::is_same_v<T, N::SampleRateChanged>) {
          devices.handleSampleRateChanged(p.sampleRate);
        } else if constexpr (std::is_same_v<T, N::SupportedSampleRatesChanged>) {
          devices.handleSupportedSampleRatesChanged(p.supportedSampleRates);
        } else if constexpr (std::is_same_v<T, N::DeviceStateSnapshotPush>) {
          devices.handleDeviceStateSnapshot(p.snapshot);
        } else if constexpr (std::is_same_v<T, N::AppListSnapshotPush>) {
          list.handleAppListSnapshot(p.snapshot);
        } else if constexpr (std::is_same_v<T, N::FullStateSnapshotPush>) {
          handleFullStateSnapshot(p.snapshot);
        } else if constexpr (std::is_same_v<T, N::HeartbeatPush>) {
          state->healthMonitor().handleHeartbeat(p.heartbeat.apps, p.heartbeat.daemonUptimeSecs, p.heartbeat.sequence);
        } else if constexpr (std::is_same_v<T, N::AllSettingsReset>) {
          // Pushes still waiting from an earlier resync are dropped: the
          // state is read afresh.
          resyncNotificationQueue.clear();
          state->setIsResyncing(true);
          list.handleAllSettingsReset();
          state->selectionManager().setSelectedPIDs({});
          devices.clearUnavailableDeviceWarning();
          QPointer<ConnectionManager> self(this);
          QMetaObject::invokeMethod(
              this,
              [self] {
                if (self) self->resyncWithTimeout();
              },
              Qt::QueuedConnection);
        } else if constexpr (std::is_same_v<T, N::StateFileStatusChanged>) {
          handleStateFileStatus(p.status);
        } else if constexpr (std::is_same_v<T, N::AudioSystemStatusChanged>) {
          handleAudioSystemStatus(p.responding, p.stalled_ms);
        } else {
          static_assert(!sizeof(T), "every kind of push is routed");
        }
      },
      push.value);
}

void ConnectionManager::handleFullStateSnapshot(const FullStateSnapshot& snapshot) {
  KestrellaState* state = coordinator();
  if (state == nullptr) return;
  qCInfo(lcUi).noquote()
      << QStringLiteral("Received FullStateSnapshot: %1 apps, seq=%2").arg(snapshot.apps.size()).arg(snapshot.sequence);
  connectionConfirmed();
  // A daemon whose audio system does not answer says so right after this
  // snapshot; without that word, the stall an earlier connection reported
  // is over.
  setAudioStalled(false);
  // The connection's opening snapshot has sequence 0; the list and the
  // device cache apply the first one after a connection (or reset) whatever
  // its sequence.
  state->appList().handleAppListSnapshot(AppListSnapshot{snapshot.apps, snapshot.sequence, "connect"});
  state->devices().handleDeviceStateSnapshot(snapshot.deviceState);
  state->setMasterVolume(snapshot.masterVolume);
  state->setMasterMute(snapshot.masterMute);
  state->volume().pendingSetRequests.clear();
  state->setIsKestrellaDefault(snapshot.isKestrellaDefault);
  DeviceManager& devices = state->devices();
  devices.handleAutoManageOutputDeviceChanged(snapshot.autoManageEnabled);
  devices.handleDeviceSwitchingStrategyChanged(snapshot.switchingStrategy);
  devices.handleBluetoothGracePeriodChanged(snapshot.bluetoothGracePeriod);
  devices.handleNativeSampleRateChanged(snapshot.nativeSampleRate);
  devices.handleSampleRateChanged(snapshot.sampleRate);
  devices.handleSupportedSampleRatesChanged(snapshot.supportedSampleRates);
  // Absent: the daemon's settings file is healthy (a new daemon, say).
  handleStateFileStatus(snapshot.stateFile.value_or(StateFileStatus{}));
  checkBuildMismatch(q(snapshot.daemonVersion), q(snapshot.daemonBuildSha));
}

void ConnectionManager::resyncWithTimeout() {
  if (coordinator() == nullptr) return;
  // Whichever ends first decides; the other one's end is ignored (the
  // requests already sent are not undone).
  auto decided = std::make_shared<bool>(false);
  QPointer<ConnectionManager> self(this);
  auto finish = [self, decided](bool timedOut) {
    if (*decided || !self) return;
    *decided = true;
    KestrellaState* state = self->coordinator();
    if (state == nullptr) return;
    if (timedOut) qCWarning(lcUi).noquote() << "Resync timed out after 10s, clearing resync state";
    state->setIsResyncing(false);
    // Nothing suspends from here to the end of the replay, so no new push
    // is handled in between; a replayed reset starts a new resync, and the
    // pushes after it are queued again.
    QList<ClientNotification> queued;
    queued.swap(self->resyncNotificationQueue);
    if (queued.isEmpty()) return;
    qCInfo(lcUi).noquote() << QStringLiteral("Replaying %1 queued notification(s)").arg(queued.size());
    for (const auto& push : queued) {
      if (!self) return;
      self->handleNotification(push);
    }
  };
  timers().singleShot(10s, this, [finish] { finish(true); });
  resyncAfterReset([finish] { finish(false); });
}

}  // namespace kestrella_ui::state

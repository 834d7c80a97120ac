#include "device_selector_view_model.hpp"

#include <QSet>

#include <algorithm>

#include "kestrella_ui/client/daemon_error.hpp"
#include "kestrella_ui/client/kestrella_error.hpp"
#include "kestrella_ui/client/logging.hpp"
#include "kestrella_ui/client/settle.hpp"
#include "kestrella_ui/state/audio_device_icon_provider.hpp"
#include "kestrella_ui/state/device_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/master_volume_view_model.hpp"
#include "kestrella_ui/state/neighbour_windows.hpp"
#include "kestrella_ui/state/toggle_view_model.hpp"
#include "kestrella_ui/state/volume_manager.hpp"

namespace kestrella_ui {

using detail::settle;
using detail::settleVoid;

namespace {

// One request of a load: its result, or why it failed and whether the
// daemon could not be asked at all (no connection, or the connection went
// or was given up while asking) rather than answering with an error.
template <class T>
struct Asked {
  std::optional<T> value;
  QString error;
  bool unreachable = false;
};

bool unreachable(const std::exception& error) {
  if (const auto* daemon = dynamic_cast<const DaemonError*>(&error)) {
    return daemon->kind() != DaemonError::Kind::serverError && daemon->kind() != DaemonError::Kind::invalidResponse;
  }
  return dynamic_cast<const ConnectionError*>(&error) != nullptr ||
         dynamic_cast<const KestrellaError*>(&error) != nullptr;
}

template <class T>
QCoro::Task<Asked<T>> ask(QCoro::Task<T> task) {
  Asked<T> asked;
  try {
    asked.value = co_await std::move(task);
  } catch (const std::exception& error) {
    asked.error = detail::describe(error);
    asked.unreachable = unreachable(error);
  }
  co_return asked;
}

}  // namespace

// --- The menu's list ---

int SelectorDeviceList::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant SelectorDeviceList::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const Row& row = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case UidRole:
      return row.uid;
    case Qt::DisplayRole:
    case NameRole:
      return row.name;
    case IconRole:
      return row.icon;
    case IsDefaultRole:
      return row.isDefault;
    default:
      return {};
  }
}

QHash<int, QByteArray> SelectorDeviceList::roleNames() const {
  return {{UidRole, "uid"}, {NameRole, "name"}, {IconRole, "symbolName"}, {IsDefaultRole, "isDefault"}};
}

void SelectorDeviceList::apply(std::vector<Row> rows) {
  const int before = count();
  // A UID listed twice keeps its first row.
  std::vector<Row> unique;
  QSet<QString> seen;
  for (auto& row : rows) {
    if (seen.contains(row.uid)) continue;
    seen.insert(row.uid);
    unique.push_back(std::move(row));
  }
  for (int i = count() - 1; i >= 0; --i) {
    if (seen.contains(rows_[static_cast<std::size_t>(i)].uid)) continue;
    beginRemoveRows({}, i, i);
    rows_.erase(rows_.begin() + i);
    endRemoveRows();
  }
  for (std::size_t target = 0; target < unique.size(); ++target) {
    const int to = static_cast<int>(target);
    int found = -1;
    for (int j = to; j < count(); ++j) {
      if (rows_[static_cast<std::size_t>(j)].uid == unique[target].uid) {
        found = j;
        break;
      }
    }
    if (found < 0) {
      beginInsertRows({}, to, to);
      rows_.insert(rows_.begin() + to, unique[target]);
      endInsertRows();
      continue;
    }
    if (found != to) {
      beginMoveRows({}, found, found, {}, to);
      Row moving = std::move(rows_[static_cast<std::size_t>(found)]);
      rows_.erase(rows_.begin() + found);
      rows_.insert(rows_.begin() + to, std::move(moving));
      endMoveRows();
    }
    if (!(rows_[target] == unique[target])) {
      rows_[target] = unique[target];
      emit dataChanged(index(to), index(to));
    }
  }
  if (count() != before) emit countChanged();
}

// --- The model ---

DeviceSelectorViewModel::DeviceSelectorViewModel(QObject* parent) : QObject(parent) {
  retry_.setSingleShot(true);
  retry_.setInterval(2000);
  connect(&retry_, &QTimer::timeout, this, [this] {
    emit retryPendingChanged();
    if (state_ && state_->isConnected()) loadDevices();
  });
}

DeviceSelectorViewModel::DeviceSelectorViewModel(KestrellaState* state, QObject* parent)
    : DeviceSelectorViewModel(parent) {
  setAppState(state);
}

DeviceSelectorViewModel::~DeviceSelectorViewModel() { retry_.stop(); }

QObject* DeviceSelectorViewModel::appState() const { return state_.data(); }

void DeviceSelectorViewModel::setAppState(QObject* object) {
  auto* state = qobject_cast<KestrellaState*>(object);
  if (state == state_) return;
  for (const auto& c : connections_) disconnect(c);
  connections_.clear();
  state_ = state;
  if (state) {
    // The retry runs only while connected: a disconnect ends the chain.
    connections_ << connect(state, &KestrellaState::isConnectedChanged, this, [this] {
      if (state_ && !state_->isConnected()) {
        cancelRetry();
        // What is shown can no longer be asked for: it stays, marked.
        if (currentUid_) setStale(true);
      }
    });
    connections_ << connect(state, &KestrellaState::unavailableDeviceUidChanged, this,
                            &DeviceSelectorViewModel::currentChanged);
  }
  emit appStateChanged();
  emit currentChanged();
}

bool DeviceSelectorViewModel::isCurrentDeviceUnavailable() const {
  return currentUid_ && state_ && state_->unavailableDeviceUid() && *state_->unavailableDeviceUid() == *currentUid_;
}

QString DeviceSelectorViewModel::currentDeviceIcon() const {
  if (!currentUid_) return QStringLiteral("speaker.wave.2");
  return AudioDeviceIconProvider::shared().iconName(*currentUid_, currentName_);
}

void DeviceSelectorViewModel::setCurrent(QString name, std::optional<QString> uid) {
  if (name == currentName_ && uid == currentUid_) return;
  currentName_ = std::move(name);
  currentUid_ = std::move(uid);
  emit currentChanged();
}

void DeviceSelectorViewModel::setStale(bool stale) {
  if (stale == stale_) return;
  stale_ = stale;
  emit currentChanged();
}

void DeviceSelectorViewModel::startRetry() {
  if (!state_ || !state_->isConnected()) return;
  retry_.start();
  emit retryPendingChanged();
}

void DeviceSelectorViewModel::cancelRetry() {
  if (!retry_.isActive()) return;
  retry_.stop();
  emit retryPendingChanged();
}

void DeviceSelectorViewModel::loadDevices() {
  if (loading_) {
    reloadWanted_ = true;
    return;
  }
  if (loadQueued_) return;
  loadQueued_ = true;
  // Started once the current event is handled: every trigger it raises
  // joins this load.
  QMetaObject::invokeMethod(
      this,
      [this] {
        loadQueued_ = false;
        (void)runLoads();
      },
      Qt::QueuedConnection);
}

QCoro::Task<void> DeviceSelectorViewModel::runLoads() {
  const QPointer<DeviceSelectorViewModel> self(this);
  loading_ = true;
  do {
    reloadWanted_ = false;
    auto loading = load();
    co_await std::move(loading);
    if (!self) co_return;
  } while (reloadWanted_);
  loading_ = false;
}

QCoro::Task<void> DeviceSelectorViewModel::load() {
  // A load started by the retry timer finds it already stopped: nothing of
  // its own is cancelled here.
  cancelRetry();
  const QPointer<DeviceSelectorViewModel> self(this);
  const QPointer<KestrellaState> state = state_;
  if (!state) co_return;
  DeviceManager& manager = state->devices();

  // The daemon could not be asked (a busy daemon takes a connection and
  // closes it, a restarting one is gone): it did not fail to list its
  // devices. What it named last stays, marked; the next connection loads
  // again. Only its own refusal reads "Error loading".
  auto couldNotAsk = [&] {
    if (currentUid_) setStale(true);
    startRetry();
    emit loadFinished();
  };

  auto listTask = manager.listDevices();
  auto listedWait = ask(std::move(listTask));
  const auto listed = co_await std::move(listedWait);
  if (!self || !state) co_return;
  if (!listed.value) {
    if (listed.unreachable || !state->isConnected()) {
      couldNotAsk();
      co_return;
    }
    setStale(false);
    setCurrent(QStringLiteral("Error loading"), std::nullopt);
    startRetry();
    emit loadFinished();
    co_return;
  }

  auto outputTask = manager.getOutputDevice();
  auto outputWait = ask(std::move(outputTask));
  const auto output = co_await std::move(outputWait);
  if (!self || !state) co_return;
  // Without the rest of the load the first listed device would stand in
  // for the one that plays.
  if (!output.value && (output.unreachable || !state->isConnected())) {
    couldNotAsk();
    co_return;
  }
  std::optional<QString> outputUid;
  if (output.value) {
    if (*output.value) outputUid = QString::fromStdString(**output.value);
  } else {
    qCDebug(lcUi).noquote() << QStringLiteral("Failed to get output device: ") + output.error;
  }

  auto knownTask = manager.getKnownDevices();
  auto knownResultWait = ask(std::move(knownTask));
  const auto knownResult = co_await std::move(knownResultWait);
  if (!self || !state) co_return;
  if (!knownResult.value && (knownResult.unreachable || !state->isConnected())) {
    couldNotAsk();
    co_return;
  }
  setStale(false);
  std::vector<KnownDevice> known;
  if (knownResult.value) {
    known = *knownResult.value;
  } else {
    qCWarning(lcUi).noquote() << QStringLiteral("Failed to get known devices: ") + knownResult.error;
  }
  const std::vector<AudioDevice>* listedDevices = &*listed.value;

  QSet<QString> hidden;
  for (const auto& k : known) {
    if (k.excluded) hidden.insert(QString::fromStdString(k.deviceUid));
  }
  std::vector<AudioDevice> available;
  for (const auto& d : *listedDevices) {
    if (!hidden.contains(QString::fromStdString(d.uid))) available.push_back(d);
  }
  auto& icons = AudioDeviceIconProvider::shared();
  std::vector<SelectorDeviceList::Row> rows;
  rows.reserve(available.size());
  for (const auto& d : available) {
    const QString uid = QString::fromStdString(d.uid);
    const QString name = QString::fromStdString(d.name);
    rows.push_back({uid, name, icons.iconName(uid, name), d.isDefault});
  }
  available_ = available;
  list_.apply(std::move(rows));

  // The device the daemon plays on is named even when the user hid it:
  // hiding keeps it out of the menu, it does not move the sound, so any
  // other name would be a device that does not play.
  const auto listedDevice = std::find_if(listedDevices->begin(), listedDevices->end(), [&](const AudioDevice& d) {
    return outputUid && QString::fromStdString(d.uid) == *outputUid;
  });
  if (outputUid && listedDevice != listedDevices->end()) {
    setCurrent(QString::fromStdString(listedDevice->name), outputUid);
  } else if (outputUid && state->unavailableDeviceUid() == outputUid) {
    // The daemon keeps a device that went away as its output and plays
    // nowhere until it returns: show that device, not a listed one that
    // does not play.
    QString name = *outputUid;
    for (const auto& k : known) {
      if (QString::fromStdString(k.deviceUid) == *outputUid && !k.deviceName.empty()) {
        name = QString::fromStdString(k.deviceName);
      }
    }
    setCurrent(name, outputUid);
  } else if (!available.empty()) {
    const auto fallback =
        std::find_if(available.begin(), available.end(), [](const AudioDevice& d) { return d.isDefault; });
    const AudioDevice& shown = fallback != available.end() ? *fallback : available.front();
    setCurrent(QString::fromStdString(shown.name), QString::fromStdString(shown.uid));
  } else {
    setCurrent(QStringLiteral("No devices"), std::nullopt);
  }
  emit loadFinished();
}

QCoro::Task<void> DeviceSelectorViewModel::select(QString uid) {
  const QPointer<DeviceSelectorViewModel> self(this);
  const QPointer<KestrellaState> state = state_;
  if (!state) co_return;
  DeviceManager& manager = state->devices();
  bool switched = false;

  auto strategyTask = manager.getDeviceSwitchingStrategy();
  auto strategyWait = settle(std::move(strategyTask));
  const auto strategy = co_await std::move(strategyWait);
  if (!state) co_return;
  if (!strategy) {
    qCWarning(lcUi).noquote() << QStringLiteral("Failed to get device switching strategy: ") + strategy.error();
  } else if (*strategy == DeviceSwitchingStrategy::followSystem) {
    auto manualTask = manager.setDeviceSwitchingStrategy(DeviceSwitchingStrategy::manual);
    auto manualWait = settleVoid(std::move(manualTask));
    const auto manual = co_await std::move(manualWait);
    if (!state) co_return;
    if (manual) {
      switched = true;
    } else {
      qCWarning(lcUi).noquote() << QStringLiteral("Failed to switch to manual mode: ") + manual.error();
    }
  }

  auto setTask = manager.setOutputDevice(uid.toStdString());
  auto setWait = settle(std::move(setTask));
  const auto set = co_await std::move(setWait);
  if (!state) co_return;
  if (!set) {
    state->setErrorMessage(QStringLiteral("Failed to switch: ") + set.error());
    co_return;
  }
  if (!self) co_return;
  auto reload = load();
  co_await std::move(reload);
  if (!self || !state || !switched) co_return;

  QPointer<DeviceSelectorViewModel> weak(this);
  NotificationAction action{QStringLiteral("Settings..."), [weak] {
                              if (!weak) return;
                              weak->openDeviceSettings();
                            }};
  state->setCurrentNotification(AppNotification::make(QStringLiteral("Switched to Manual mode"),
                                                      AppNotification::NotificationType::info, std::move(action)));
}

void DeviceSelectorViewModel::openDeviceSettings() {
  if (!state_) return;
  SettingsWindows& windows = settingsWindows();
  windows.show(state_.data());
  const int devices = windows.tabIndex(QStringLiteral("Devices"));
  if (devices >= 0) windows.selectTab(devices);
}

// --- The master volume row ---

QObject* MasterVolumeRowModel::appState() const { return state_.data(); }
QObject* MasterVolumeRowModel::volumeVM() const { return volumeVM_.data(); }
QObject* MasterVolumeRowModel::toggleVM() const { return state_ ? &state_->toggleVM() : nullptr; }

void MasterVolumeRowModel::setAppState(QObject* object) {
  auto* state = qobject_cast<KestrellaState*>(object);
  if (state == state_) return;
  state_ = state;
  // One model per row: a new state (only ever set once by the view) gets
  // its own.
  if (volumeVM_) delete volumeVM_.data();
  if (state) volumeVM_ = new MasterVolumeViewModel(state, this);
  emit appStateChanged();
}

void MasterVolumeRowModel::editingChanged(bool editing) {
  auto* vm = qobject_cast<MasterVolumeViewModel*>(volumeVM_.data());
  if (!vm) return;
  vm->setEditing(editing);
  if (editing || !state_) return;
  const QPointer<KestrellaState> state = state_;
  const QPointer<MasterVolumeViewModel> model(vm);
  // Read when it runs, as the slider's last value may still land first.
  QMetaObject::invokeMethod(
      this,
      [state, model] {
        if (!state || !model) return;
        (void)state->volume().setMasterVolume(static_cast<float>(model->sliderValue()));
      },
      Qt::QueuedConnection);
}

void MasterVolumeRowModel::rowShown() {
  auto* vm = qobject_cast<MasterVolumeViewModel*>(volumeVM_.data());
  if (!vm || !state_ || vm->isInteracting()) return;
  vm->setSliderValue(static_cast<double>(state_->masterVolume()));
}

}  // namespace kestrella_ui

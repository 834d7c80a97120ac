#include "kestrella_ui/state/master_volume_view_model.hpp"

#include <QCoroTask>

#include <exception>

#include "kestrella_ui/client/timer_source.hpp"
#include "kestrella_ui/state/accessibility_preferences.hpp"
#include "kestrella_ui/state/device_manager.hpp"
#include "kestrella_ui/state/device_state_cache.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/logger.hpp"
#include "kestrella_ui/state/volume_manager.hpp"

namespace kestrella_ui {

namespace {

QtTimerSource& realTimers() {
  static QtTimerSource timers;
  return timers;
}

constexpr std::chrono::milliseconds kInteractionEnd{200};
constexpr std::chrono::milliseconds kThrottle{100};
constexpr std::chrono::seconds kOwnChangeWindow{1};
// After a switch of the output device (the user's choice, or the daemon's
// word that it switched) the new device's volume may take a moment more:
// the daemon re-reads it once the device plays.
constexpr std::chrono::seconds kSwitchWindow{3};

std::shared_ptr<bool> cancelled(std::shared_ptr<bool>& task) {
  if (task) *task = false;
  task.reset();
  return nullptr;
}

}  // namespace

QString masterSpeakerSymbol(float volume, bool muted) {
  if (muted || volume < 0.01f) return QStringLiteral("speaker.slash.fill");
  if (volume < 0.33f) return QStringLiteral("speaker.wave.1.fill");
  if (volume < 0.66f) return QStringLiteral("speaker.wave.2.fill");
  return QStringLiteral("speaker.wave.3.fill");
}

MasterVolumeViewModel::MasterVolumeViewModel(KestrellaState* state, QObject* parent)
    : MasterVolumeViewModel(state, Options{}, parent) {}

MasterVolumeViewModel::MasterVolumeViewModel(KestrellaState* state, Options options, QObject* parent)
    : QObject(parent), state_(state), options_(std::move(options)) {
  if (options_.timers == nullptr) options_.timers = &realTimers();
  if (!options_.reduceMotion) {
    options_.reduceMotion = [] { return AccessibilityPreferences::shared().reduceMotion(); };
  }
  if (state == nullptr) return;
  sliderValue_ = static_cast<double>(state->masterVolume());
  connect(state, &KestrellaState::masterVolumeChanged, this, &MasterVolumeViewModel::masterVolumeChanged);
  connect(state, &KestrellaState::masterMuteChanged, this, &MasterVolumeViewModel::masterMuteChanged);
  connect(state, &KestrellaState::isConnectedChanged, this, [this] { connectionChangedAt_ = now(); });
  deviceUid_ = state->deviceStateCache().currentDeviceUid();
  connect(&state->deviceStateCache(), &DeviceStateCache::currentDeviceUidChanged, this, [this] {
    // Every device snapshot announces the device, changed or not.
    const auto& uid = state_->deviceStateCache().currentDeviceUid();
    if (uid == deviceUid_) return;
    deviceUid_ = uid;
    deviceChangedAt_ = now();
    // A volume that came just before its device change was the new
    // device's: the pop-out it opened closes again.
    if (openedByChangeAt_ && now() - *openedByChangeAt_ <= kOwnChangeWindow) {
      openedByChangeAt_.reset();
      cancelled(hideGeneration_);
      setExpanded(false);
    }
  });
  connect(&state->devices(), &DeviceManager::outputDeviceSwitching, this, [this] {
    switchedAt_ = now();
    // Opened by a volume that came with the switch: it closes again.
    if (openedByChangeAt_ && now() - *openedByChangeAt_ <= kSwitchWindow) {
      openedByChangeAt_.reset();
      cancelled(hideGeneration_);
      setExpanded(false);
    }
  });
  // The values there are when the row is made are nobody's change: the
  // pop-out opens under the pointer, not because a row was made (after a
  // device choice, at a start).
  if (state->isConnected()) known_ = std::pair{state->masterVolume(), state->masterMute()};
}

MasterVolumeViewModel::~MasterVolumeViewModel() { cancelTasks(); }

MasterVolumeViewModel::Clock::time_point MasterVolumeViewModel::now() const {
  return options_.now ? options_.now() : Clock::now();
}

QString MasterVolumeViewModel::iconName() const {
  if (!state_) return masterSpeakerSymbol(0.5f, false);
  return masterSpeakerSymbol(state_->masterVolume(), state_->masterMute());
}

void MasterVolumeViewModel::setSliderValue(double value) {
  if (value == sliderValue_) return;
  sliderValue_ = value;
  emit sliderValueChanged();
}

void MasterVolumeViewModel::masterVolumeChanged() {
  emit iconNameChanged();
  if (isInteracting_) return;
  if (state_) setSliderValue(static_cast<double>(state_->masterVolume()));
  takeAsExternal();
}

void MasterVolumeViewModel::masterMuteChanged() {
  emit iconNameChanged();
  takeAsExternal();
}

void MasterVolumeViewModel::takeAsExternal() {
  if (!state_) return;
  // Disconnected, the state holds placeholders, not the daemon's values.
  if (!state_->isConnected()) return;
  const std::pair<float, bool> current{state_->masterVolume(), state_->masterMute()};
  const bool same = known_ && *known_ == current;
  known_ = current;
  if (same) return;
  // The values a (re)connection brings are the daemon's as they were; those
  // after a device change are the new device's.
  if (connectionChangedAt_ && now() - *connectionChangedAt_ <= kOwnChangeWindow) return;
  if (deviceChangedAt_ && now() - *deviceChangedAt_ <= kOwnChangeWindow) return;
  if (switchedAt_ && now() - *switchedAt_ <= kSwitchWindow) return;
  const auto last = state_->volume().lastInternalVolumeChangeTime;
  // The distant past: never sent, so anything is from outside.
  const bool external = last == Clock::time_point::min() || now() - last > kOwnChangeWindow;
  if (!external) return;
  if (!isExpanded_) openedByChangeAt_ = now();
  setExpanded(true);
  restartAutoHide();
}

void MasterVolumeViewModel::setExpanded(bool value) {
  const bool animate = !options_.reduceMotion();
  if (animate != animated_) {
    animated_ = animate;
    emit animatedChanged();
  }
  if (value == isExpanded_) return;
  isExpanded_ = value;
  emit isExpandedChanged();
}

void MasterVolumeViewModel::restartAutoHide() {
  cancelled(hideGeneration_);
  auto alive = std::make_shared<bool>(true);
  hideGeneration_ = alive;
  options_.timers->singleShot(autoHideDelay, this, [this, alive] {
    if (!*alive) return;
    hideGeneration_.reset();
    // Polling, if the user opened the row, goes on.
    setExpanded(false);
  });
}

void MasterVolumeViewModel::restartPolling() {
  cancelled(pollGeneration_);
  pollGeneration_ = std::make_shared<bool>(true);
  schedulePoll(pollGeneration_);
}

namespace {

QCoro::Task<void> pollOnce(QPointer<KestrellaState> state, std::shared_ptr<bool> alive, std::function<void()> next) {
  try {
    if (state) {
      const DaemonClient::MasterVolume reply = co_await state->volume().getMasterVolume();
      if (*alive && state) {
        if (reply.volume != state->masterVolume()) state->setMasterVolume(reply.volume);
        if (reply.mute != state->masterMute()) state->setMasterMute(reply.mute);
      }
    }
  } catch (const std::exception& error) {
    KLOG_WARN(QStringLiteral("Failed to poll master volume: ") + QString::fromUtf8(error.what()));
  }
  if (*alive) next();
}

}  // namespace

void MasterVolumeViewModel::schedulePoll(std::shared_ptr<bool> alive) {
  options_.timers->singleShot(pollIntervalActive, this, [this, alive] {
    if (!*alive) return;
    std::function<void()> again = [this, alive] { schedulePoll(alive); };
    // Only while connected; otherwise keep sleeping.
    if (!state_ || !state_->isConnected()) {
      again();
      return;
    }
    QPointer<KestrellaState> state = state_;
    pollOnce(state, alive, again);
  });
}

void MasterVolumeViewModel::setVolume(double value) {
  const auto at = now();
  if (lastSend_ && at - *lastSend_ < kThrottle) return;
  lastSend_ = at;
  if (state_) state_->volume().setMasterVolume(static_cast<float>(value));
}

void MasterVolumeViewModel::toggleMute() {
  if (state_) state_->volume().setMasterMute(!state_->masterMute());
}

void MasterVolumeViewModel::setEditing(bool editing) {
  cancelled(interactionGeneration_);
  if (editing) {
    isInteracting_ = true;
    return;
  }
  auto alive = std::make_shared<bool>(true);
  interactionGeneration_ = alive;
  options_.timers->singleShot(kInteractionEnd, this, [this, alive] {
    if (!*alive) return;
    interactionGeneration_.reset();
    isInteracting_ = false;
  });
}

void MasterVolumeViewModel::expand() {
  openedByChangeAt_.reset();
  setExpanded(true);
  cancelled(hideGeneration_);
  restartPolling();
}

void MasterVolumeViewModel::collapse() {
  openedByChangeAt_.reset();
  setExpanded(false);
  cancelTasks();
}

void MasterVolumeViewModel::cancelTasks() {
  cancelled(pollGeneration_);
  cancelled(hideGeneration_);
  cancelled(interactionGeneration_);
  isInteracting_ = false;
}

}  // namespace kestrella_ui
